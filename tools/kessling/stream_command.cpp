#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "commands.hpp"
#include "http_handler.hpp"
#include "http_server.hpp"
#include "interruption.hpp"
#include "listen_ports.hpp"
#include "player.hpp"
#include "progress_line.hpp"
#include "stream_copy.hpp"
#include "stream_progress.hpp"
#include "temporary_directory.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace {

class Output {
public:
    explicit Output(const std::string& path) {
        if (path == "-") return;
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        owned_ = true;
    }
    ~Output() {
        if (owned_) close(fd_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once the output refuses bytes; Error() tells why.
    bool Write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t written = write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = errno;
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return true;
    }
    int Error() const { return error_; }

private:
    int fd_ = STDOUT_FILENO;
    bool owned_ = false;
    int error_ = 0;
};

// Standard output, unless it is a terminal that nobody asked for by name: video bytes on a
// terminal are noise that may also work its escape sequences.
std::string OutputPath(const StreamOptions& options) {
    if (options.output) return *options.output;
    if (isatty(STDOUT_FILENO) == 1)
        throw ToolError("standard output is a terminal: give --output FILE, --player mpv, or --output - to write the "
                        "bytes there anyway",
                        ExitUsage);
    return "-";
}

// Serves the file on 127.0.0.1 at a port of its own and plays it; returns the player's exit code.
int PlayFile(ITorrentSession& session, const TorrentId& id, const NumberedFile& file, const std::string& player,
             std::chrono::seconds patience, ProgressLine& progress, bool quiet) {
    HttpServerSettings settings;
    settings.patience = patience;
    settings.log = [&](const std::string& line) {
        if (!quiet) progress.Note("kessling: " + line);
    };
    HttpTorrentServer server(session, id, std::move(settings));
    const int port = server.Bind("127.0.0.1", 0);
    std::future<bool> serving = std::async(std::launch::async, [&] { return server.Run(); });
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + FileUrlPath({file.number, file.path, file.size});
    progress.Note("kessling: playing " + url);
    const auto stopServing = [&] {
        // A stop that comes before the server loop has started would be lost: repeat it.
        do server.Stop();
        while (serving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
        return serving.get();
    };
    std::optional<PlayerProcess> process;
    try {
        process.emplace(PlayerArguments(player, url));
    } catch (...) {
        stopServing();
        throw;
    }
    while (!process->Exited() && !InterruptionRequested() &&
           serving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    }
    process->Terminate();
    const bool served = stopServing();
    ThrowIfInterrupted();
    if (!served) throw ToolError("the HTTP server stopped unexpectedly");
    return process->ExitCode();
}

// Without --save-path the download is only the way to the output: it goes to a hidden directory
// beside the output, on the file system that is to hold the file, and goes at the end.
std::filesystem::path ScratchParent(const std::optional<std::string>& outputPath) {
    if (!outputPath || *outputPath == "-") return std::filesystem::current_path();
    return std::filesystem::absolute(*outputPath).parent_path();
}

}  // namespace

int RunStream(const StreamOptions& options) {
    std::optional<std::string> outputPath;
    if (!options.player) outputPath = OutputPath(options);
    std::optional<TemporaryDirectory> scratch;
    if (!options.savePath) scratch.emplace(ScratchParent(outputPath), ".kessling-download-");
    const std::string savePath = scratch ? scratch->Path().string() : PrepareSavePath(*options.savePath);
    std::optional<Output> output;
    if (outputPath) output.emplace(*outputPath);
    if (options.player) RequireInstalled(*options.player);
    const ResolvedSource source(options.source);
    const std::chrono::seconds patience(options.timeoutSeconds);
    const auto started = std::chrono::steady_clock::now();

    if (options.session.listenInterfaces) RequireListenPorts(*options.session.listenInterfaces);
    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);

    std::atomic<bool> hasMetadata{false};
    std::atomic<std::int64_t> fileSize{0};
    std::atomic<bool> done{false};
    // The progress thread reads the stream's buffer while the stream exists.
    std::mutex streamMutex;
    TorrentStream* openStream = nullptr;
    // A player draws on the terminal itself; only the tool's notes go beside it.
    ProgressLine progress(options.quiet || options.player.has_value(), [&] {
        StreamProgress facts;
        const std::vector<TorrentStatus> statuses = session->GetTorrentStatuses();
        if (!statuses.empty()) {
            facts.peers = statuses.front().NumPeers();
            facts.downloadRate = statuses.front().DownloadRate();
            facts.progress = statuses.front().Progress();
        }
        facts.hasMetadata = hasMetadata.load();
        facts.fileSize = fileSize.load();
        facts.done = done.load();
        std::lock_guard guard(streamMutex);
        if (openStream) facts.buffer = openStream->GetBufferState();
        return DescribeStreamProgress(facts);
    });

    const FetchingOnly added = AddFetchingOnly(*session, errors, source.Value(), savePath, patience, options.file);
    const TorrentId& id = added.id;
    const std::int32_t fileIndex = added.file.engineIndex;
    const std::int64_t size = added.file.size;
    fileSize = size;
    hasMetadata = true;

    if (options.player) {
        const int played = PlayFile(*session, id, added.file, *options.player, patience, progress, options.quiet);
        progress.Stop();
        session->Dispose();
        return played;
    }

    std::int64_t written = 0;
    CopyEnd end = CopyEnd::Complete;
    if (size > 0) {
        const std::unique_ptr<TorrentStream> stream = OpenStream(*session, id, fileIndex, patience, errors.StopToken());
        {
            std::lock_guard guard(streamMutex);
            openStream = stream.get();
        }
        {
            // Ctrl-C releases the stream, which ends a Read that waits for pieces at once.
            const std::stop_callback release(InterruptionStopToken(), [&] { stream->Dispose(); });
            end = CopyStreamRange(*stream, 0, size, [&](std::span<const std::uint8_t> bytes) {
                written += static_cast<std::int64_t>(bytes.size());
                return output->Write(bytes);
            });
        }
        {
            std::lock_guard guard(streamMutex);
            openStream = nullptr;
        }
        stream->Dispose();
        if (end == CopyEnd::NoData) {
            ThrowIfInterrupted();
            errors.ThrowIfFailed();
            throw ToolError("no data for " + std::to_string(patience.count()) + " s at offset " + std::to_string(written));
        }
    }
    done = true;
    progress.Stop();
    session->Dispose();
    // A reader that stops reading (a player that quits) ends the stream; that is no failure.
    if (end == CopyEnd::SinkRefused && output->Error() != EPIPE)
        throw ToolError(std::string("cannot write the output: ") + std::strerror(output->Error()));
    if (!options.quiet)
        progress.Note("kessling: " + Printable(added.file.path) + ": " +
                      TransferSummary(written, std::chrono::steady_clock::now() - started));
    return ExitSuccess;
}

}  // namespace Kessling::Tool
