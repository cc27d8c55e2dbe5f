/*
 * Turns what the user typed into a torrent inside a session and waits until it can be used. A
 * source first becomes a magnet link or a file path, then goes in with its file selection. The
 * waits after it take their stop token from one error watch, so that Ctrl-C or a torrent error
 * ends them and the watch can tell which it was. One file of a .torrent needs a single add, while
 * one file of a magnet link needs two, because its file list is known only after the first.
 */
#include "torrent_source.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "interruption.hpp"
#include "text_format.hpp"
#include "torrent_download.hpp"
#include "tool_error.hpp"
#include "torrent_files.hpp"

namespace Kessling::Tool {

namespace {

// The list has one entry for each engine file, pad files included, and 0 means not fetched. Four
// files and index 2 give {0, 0, 4, 0}. An index outside the list makes at() throw rather than
// write past the end.
std::vector<std::int32_t> PrioritiesFetchingOnly(std::int32_t engineFileCount, std::int32_t engineIndex) {
    constexpr std::int32_t DefaultPriority = 4;
    std::vector<std::int32_t> priorities(static_cast<std::size_t>(engineFileCount), 0);
    priorities.at(static_cast<std::size_t>(engineIndex)) = DefaultPriority;
    return priorities;
}

// 40 digits spell the 20 bytes of a v1 hash and 64 the 32 bytes of a v2 hash.
bool IsInfoHash(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string WithLowerCaseScheme(std::string link) {
    // Stops at the first ':', because what follows, such as names and tracker URLs, can depend on
    // case: "MAGNET:?dn=Film" becomes "magnet:?dn=Film". The cast matters, as tolower is undefined
    // for a negative char.
    for (std::size_t i = 0; i < link.size() && link[i] != ':'; ++i)
        link[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(link[i])));
    return link;
}

// A torrent file is read whole by the engine; say plainly what a path is when it is no torrent.
void CheckTorrentFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Symbolic links are followed, so a link to a directory is reported as a directory. A failure
    // goes into error instead of being thrown, and the tests below look at the status alone.
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) throw ToolError(Printable(path) + ": no such file");
    if (fs::is_directory(status)) throw ToolError(Printable(path) + ": a directory, not a .torrent file");
    if (!fs::is_regular_file(status)) throw ToolError(Printable(path) + ": not a .torrent file");
}

}  // namespace

// The order of the tests decides what a source is: magnet link, bare hash, URL, and a path when
// nothing else fits.
ResolvedSource::ResolvedSource(const std::string& source) {
    if (StartsWithIgnoringCase(source, "magnet:")) {
        value_ = WithLowerCaseScheme(source);
        return;
    }
    std::error_code error;
    // An existing file whose name happens to be 40 or 64 hexadecimal digits wins over the hash.
    if (IsInfoHash(source) && !std::filesystem::exists(source, error)) {
        // A 64-digit hash is a v2 one: a multihash of SHA-256 (0x12) with 32 bytes (0x20).
        value_ = source.size() == 40 ? "magnet:?xt=urn:btih:" + source : "magnet:?xt=urn:btmh:1220" + source;
        return;
    }
    if (IsHttpUrl(source)) {
        const std::vector<std::uint8_t> torrent = DownloadTorrent(source);
        // The directory is a member so that the file outlives this constructor. When a check below
        // throws, the member is already built and is destroyed with the unfinished object.
        downloaded_.emplace(std::filesystem::temp_directory_path(), "kessling-");
        value_ = (downloaded_->Path() / "downloaded.torrent").string();
        std::ofstream file(value_, std::ios::binary);
        file.write(reinterpret_cast<const char*>(torrent.data()), static_cast<std::streamsize>(torrent.size()));
        // The stream is still open when the file is read back below, so its buffer has to be
        // written out here. A failed open or write shows up here too, as either leaves the stream
        // in a failed state.
        if (!file.flush()) throw ToolError("cannot keep the downloaded .torrent in " + downloaded_->Path().string());
        try {
            // Parsed only as a check, with the result dropped. The error is replaced by one naming
            // the URL, since the user never saw the temporary path.
            DescribeTorrentFile(value_);
        } catch (const ToolError&) {
            throw ToolError(Printable(source) + ": the answer is not a .torrent file");
        }
        return;
    }
    CheckTorrentFile(source);
    value_ = source;
}

// Members are built in the header's order, so stop_ exists before onInterruption_ may use it.
// After an earlier Ctrl-C the stop callback runs right here and the watch starts out stopped. The
// subscription waits for the body, when mutex_ and error_ exist as well.
TorrentErrorWatch::TorrentErrorWatch(ITorrentSession& session)
    : session_(session), onInterruption_(InterruptionStopToken(), [this] { stop_.request_stop(); }) {
    subscription_ = session.TorrentError().Subscribe([this](ITorrentSession&, const TorrentErrorEventArgs& args) {
        {
            std::lock_guard guard(mutex_);
            error_ = args.Error();
        }
        // Comes after the error is stored, so that a wait woken by the token finds the reason. The
        // lock is released by then because request_stop runs the registered stop callbacks on this
        // thread.
        stop_.request_stop();
    });
}

// The handler uses this object's members, so it has to be gone before they are. The session is
// held by reference and must outlive the watch.
TorrentErrorWatch::~TorrentErrorWatch() { session_.TorrentError().Unsubscribe(subscription_); }

void TorrentErrorWatch::ThrowIfFailed() const {
    std::lock_guard guard(mutex_);
    if (error_) throw ToolError("torrent error: " + *error_);
}

void TorrentErrorWatch::ThrowWhyStopped() const {
    // Ctrl-C wins over a torrent error when both happened. The last throw covers a stop with
    // neither on record and keeps the [[noreturn]] promise.
    ThrowIfInterrupted();
    ThrowIfFailed();
    throw ToolError("stopped");
}

std::string PrepareSavePath(const std::string& savePath) {
    namespace fs = std::filesystem;
    std::error_code error;
    // "." and ".." are taken out by text alone, without following links: "/a/link/../b" becomes
    // "/a/b" wherever the link leads.
    fs::path path = fs::absolute(savePath, error).lexically_normal();
    if (error) throw ToolError("save path " + Printable(savePath) + ": " + error.message());
    // "down/" is "down": the engine takes the part before a trailing separator for the directory.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    if (!fs::exists(path, error)) {
        // One directory is made, not a whole tree: a mistyped path should not grow one silently.
        const fs::path parent = path.parent_path();
        if (!fs::is_directory(parent, error))
            throw ToolError("save path " + Printable(path.string()) + ": " + Printable(parent.string()) +
                            " is no directory (only the last directory of the path is made)");
        fs::create_directory(path, error);
        if (error) throw ToolError("cannot create save path " + Printable(path.string()) + ": " + error.message());
    }
    if (!fs::is_directory(path, error)) throw ToolError("save path " + Printable(path.string()) + " is not a directory");
    // Creating entries in a directory takes the write and the search permission together.
    if (access(path.c_str(), W_OK | X_OK) != 0) throw ToolError("save path " + Printable(path.string()) + " is not writable");
    return path.string();
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// Case counts, so ResolvedSource lowers the scheme beforehand.
bool IsMagnetLink(const std::string& source) { return source.rfind("magnet:", 0) == 0; }

TorrentId AddSource(ITorrentSession& session, const std::string& source, const std::string& savePath,
                    const std::optional<std::vector<std::int32_t>>& filePriorities, bool serving) {
    try {
        // filePriorities is used only for a .torrent file. A magnet link carries its selection in
        // the "&so=" that callers append.
        if (IsMagnetLink(source)) {
            AddTorrentFromMagnetLinkRequest request(source, savePath);
            request.HoldUntilFilePriority = serving;
            request.SequentialDownload = serving;
            session.AddTorrent(request);
            return request.Id();
        }
        AddTorrentFromTorrentFileRequest request(source, savePath);
        request.FilePriorities = filePriorities;
        request.SequentialDownload = serving;
        session.AddTorrent(request);
        return request.Id();
    } catch (const FileNotFoundException&) {
        throw ToolError(source + ": no such .torrent file");
    } catch (const std::exception& failure) {
        throw ToolError(source + ": " + DescribeFailure(failure));
    }
}

TorrentInfo AwaitMetadata(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                          std::chrono::seconds patience) {
    try {
        errors.ThrowIfFailed();
        return session.WaitForMetadata(id, patience, errors.StopToken());
    } catch (const OperationCanceledException&) {
        errors.ThrowWhyStopped();
    } catch (const TorrentException& failure) {
        // The torrent's own error explains more than the failed wait does, so it is reported
        // first.
        errors.ThrowIfFailed();
        // The library's wording tells the two cases apart: a message containing "added" means the
        // torrent was never taken, and any other is reported as missing metadata.
        if (std::string(failure.what()).find("added") != std::string::npos)
            throw ToolError("the engine did not take the torrent within " + std::to_string(patience.count()) + " s");
        throw ToolError("no metadata within " + std::to_string(patience.count()) + " s (no peer reachable?)");
    }
}

// The same torrent cannot go in again before the engine has let it go.
void AwaitRemoval(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                  std::chrono::seconds patience) {
    std::mutex mutex;
    std::condition_variable_any removed;
    bool gone = false;
    // Subscribed before the removal is asked for, or a quick one could pass unseen. The handler
    // refers to the locals above, so it must be unsubscribed before this function ends.
    const EventSubscription subscription =
        session.TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs& args) {
            if (args.Id() != id || args.OperationEvent() != TorrentOperationEvent::Removed) return;
            std::lock_guard guard(mutex);
            gone = true;
            removed.notify_all();
        });
    session.RemoveTorrent(id, false);
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a removal announced already counts. A stop or
    // the timeout returns it as it stands, normally false.
    const bool done = removed.wait_for(lock, errors.StopToken(), patience, [&] { return gone; });
    // A handler running now may be waiting for this mutex, so it is released before unsubscribing.
    lock.unlock();
    session.TorrentOperationChanged().Unsubscribe(subscription);
    if (!done && errors.StopToken().stop_requested()) errors.ThrowWhyStopped();
    if (!done) throw ToolError("the engine did not let the torrent go within " + std::to_string(patience.count()) + " s");
}

TorrentInfo FetchMetadataOnly(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& link,
                              const std::string& savePath, std::chrono::seconds patience) {
    // "so=" with no index selects nothing: the engine would otherwise ask for pieces the moment
    // the metadata is in, sooner than any call can stop it.
    const TorrentId id = AddSource(session, link + "&so=", savePath);
    return AwaitMetadata(session, errors, id, patience);
}

FetchingOnly AddFetchingOnly(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& source,
                             const std::string& savePath, std::chrono::seconds patience,
                             const std::optional<std::string>& selector) {
    if (!IsMagnetLink(source)) {
        // The file list can be read without the session, so the selection is ready before the only
        // add.
        const TorrentDescription description = DescribeTorrentFile(source);
        const NumberedFile chosen = ChooseFile(description.files, selector);
        const TorrentId id = AddSource(session, source, savePath,
                                       PrioritiesFetchingOnly(description.engineFileCount, chosen.engineIndex));
        return {id, AwaitMetadata(session, errors, id, patience), chosen};
    }
    // The link first goes in with nothing selected for the file list alone, then again selecting
    // the chosen file. Not one torrent changed afterwards: with nothing wanted it
    // has dropped its seeds, and would call them again only a minute later.
    const TorrentInfo probe = FetchMetadataOnly(session, errors, source, savePath, patience);
    // ChooseFile returns a reference, and the list given to it is a temporary that ends with this
    // statement, so the file is copied.
    const NumberedFile chosen = ChooseFile(NumberFiles(probe), selector);
    AwaitRemoval(session, errors, probe.Id(), patience);
    // The link takes the engine's index, not the command's number. With a pad file at index 1, the
    // file numbered 1 has index 2 and the link ends in "&so=2".
    const TorrentId id =
        AddSource(session, source + "&so=" + std::to_string(chosen.engineIndex), savePath);
    return {id, AwaitMetadata(session, errors, id, patience), chosen};
}

std::unique_ptr<TorrentStream> OpenStream(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex,
                                          std::chrono::seconds patience, std::stop_token stop) {
    try {
        return session.OpenStream(id, fileIndex, patience, patience, std::move(stop));
    } catch (const OperationCanceledException&) {
        // The token is the caller's and can stop for reasons other than Ctrl-C, so that one is
        // ruled out before the general message.
        ThrowIfInterrupted();
        throw ToolError("stopped waiting for file " + std::to_string(fileIndex));
    } catch (const std::exception& failure) {
        throw ToolError("cannot stream file " + std::to_string(fileIndex) + ": " + DescribeFailure(failure));
    }
}

}  // namespace Kessling::Tool
