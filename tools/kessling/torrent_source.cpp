#include "torrent_source.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "interruption.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

constexpr std::chrono::milliseconds PollInterval{20};

// True for StreamFile's failure while the engine has not written the file yet.
bool IsFileNotCreatedYet(const std::exception& failure) {
    try {
        std::rethrow_if_nested(failure);
    } catch (const FileNotFoundException&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

TorrentErrorWatch::TorrentErrorWatch(ITorrentSession& session) : session_(session) {
    subscription_ = session.TorrentError().Subscribe([this](ITorrentSession&, const TorrentErrorEventArgs& args) {
        std::lock_guard guard(mutex_);
        error_ = args.Error();
    });
}

TorrentErrorWatch::~TorrentErrorWatch() { session_.TorrentError().Unsubscribe(subscription_); }

void TorrentErrorWatch::ThrowIfFailed() const {
    std::lock_guard guard(mutex_);
    if (error_) throw ToolError("torrent error: " + *error_);
}

std::string PrepareSavePath(const std::string& savePath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path = fs::absolute(savePath, error);
    if (error) throw ToolError("save path " + savePath + ": " + error.message());
    if (!fs::exists(path, error)) {
        fs::create_directories(path, error);
        if (error) throw ToolError("cannot create save path " + path.string() + ": " + error.message());
    }
    if (!fs::is_directory(path, error)) throw ToolError("save path " + path.string() + " is not a directory");
    if (access(path.c_str(), W_OK | X_OK) != 0) throw ToolError("save path " + path.string() + " is not writable");
    // The magnet request wants the save path's parent to exist: a trailing separator would make
    // the path itself that parent.
    return path.lexically_normal().string();
}

bool IsMagnetLink(const std::string& source) { return source.rfind("magnet:", 0) == 0; }

std::vector<std::int32_t> PrioritiesFetchingOnly(std::int32_t engineFileCount, std::int32_t engineIndex) {
    constexpr std::int32_t DefaultPriority = 4;
    std::vector<std::int32_t> priorities(static_cast<std::size_t>(engineFileCount), 0);
    priorities.at(static_cast<std::size_t>(engineIndex)) = DefaultPriority;
    return priorities;
}

TorrentId AddSource(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& source,
                    const std::string& savePath, std::chrono::seconds patience,
                    const std::optional<std::vector<std::int32_t>>& filePriorities) {
    try {
        if (IsMagnetLink(source)) {
            session.AddTorrent(AddTorrentFromMagnetLinkRequest(source, savePath));
        } else {
            AddTorrentFromTorrentFileRequest request(source, savePath);
            request.FilePriorities = filePriorities;
            session.AddTorrent(request);
        }
    } catch (const FileNotFoundException&) {
        throw ToolError(source + ": no such .torrent file");
    } catch (const std::exception& failure) {
        throw ToolError(source + ": " + DescribeFailure(failure));
    }
    const auto end = std::chrono::steady_clock::now() + patience;
    while (true) {
        errors.ThrowIfFailed();
        const std::vector<TorrentStatus> statuses = session.GetTorrentStatuses();
        if (!statuses.empty()) return statuses.front().Id();
        if (std::chrono::steady_clock::now() >= end) throw ToolError(source + ": the engine did not take the torrent");
        SleepOrThrowIfInterrupted(PollInterval);
    }
}

TorrentInfo AwaitMetadata(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                          std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (true) {
        errors.ThrowIfFailed();
        TorrentInfo info = session.GetTorrentInfo(id);
        if (!info.TorrentFileEntries().empty()) return info;
        if (std::chrono::steady_clock::now() >= end)
            throw ToolError("no metadata within " + std::to_string(patience.count()) + " s (no peer reachable?)");
        SleepOrThrowIfInterrupted(PollInterval);
    }
}

void FetchOnly(ITorrentSession& session, const TorrentInfo& info, std::int32_t engineIndex) {
    for (const TorrentFileEntry& entry : info.TorrentFileEntries())
        if (entry.FileIndex() != engineIndex) session.SetFilePriority(info.Id(), entry.FileIndex(), 0);
}

std::unique_ptr<TorrentStream> OpenStream(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex,
                                          std::chrono::seconds patience, const std::function<bool()>& keepTrying) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (true) {
        try {
            return session.StreamFile(id, fileIndex, patience);
        } catch (const InvalidOperationException& failure) {
            // The engine creates a file when it writes the file's first piece.
            if (!IsFileNotCreatedYet(failure)) throw ToolError("cannot stream file " + std::to_string(fileIndex) + ": " + DescribeFailure(failure));
            if (std::chrono::steady_clock::now() >= end)
                throw ToolError("no data for file " + std::to_string(fileIndex) + " within " +
                                std::to_string(patience.count()) + " s");
        }
        if (!keepTrying()) throw ToolError("stopped waiting for file " + std::to_string(fileIndex));
        std::this_thread::sleep_for(PollInterval);
    }
}

}  // namespace Kessling::Tool
