#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "stream_copy.hpp"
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

}  // namespace

int RunStream(const StreamOptions& options) {
    const std::string savePath = PrepareSavePath(options.savePath);
    Output output(options.output);
    const ResolvedSource source(options.source);
    const std::chrono::seconds patience(options.timeoutSeconds);

    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);
    const FetchingOnly added =
        AddFetchingOnly(*session, errors, source.Value(), savePath, patience, options.file);
    const TorrentId& id = added.id;

    std::atomic<std::int64_t> position{0};
    std::atomic<std::int64_t> fileSize{-1};
    std::atomic<bool> buffering{false};
    ProgressLine progress(options.quiet, [&] {
        const TorrentStatus status = session->GetTorrentStatus(id);
        std::string line = "stream: " + FormatPercent(status.Progress()) + " downloaded, " +
                           FormatRate(status.DownloadRate()) + ", " + std::to_string(status.NumPeers()) + " peers";
        if (fileSize.load() >= 0) line += ", at " + FormatBytes(position.load()) + " of " + FormatBytes(fileSize.load());
        if (buffering.load()) line += ", buffering";
        return line;
    });

    const std::int32_t fileIndex = added.file.engineIndex;
    const std::int64_t size = added.file.size;
    fileSize = size;

    CopyEnd end = CopyEnd::Complete;
    if (size > 0) {
        const std::unique_ptr<TorrentStream> stream = OpenStream(*session, id, fileIndex, patience, [&] {
            ThrowIfInterrupted();
            errors.ThrowIfFailed();
            return true;
        });
        stream->BufferingStarted().Subscribe([&](TorrentStream&, const EventArgs&) { buffering = true; });
        stream->BufferingCompleted().Subscribe([&](TorrentStream&, const EventArgs&) { buffering = false; });
        {
            const StreamWatch watch(*stream, [&] { return InterruptionRequested(); });
            end = CopyStreamRange(*stream, 0, size, [&](std::span<const std::uint8_t> bytes) {
                position += static_cast<std::int64_t>(bytes.size());
                return output.Write(bytes);
            });
        }
        stream->Dispose();
        if (end == CopyEnd::NoData) {
            ThrowIfInterrupted();
            errors.ThrowIfFailed();
            throw ToolError("no data for " + std::to_string(patience.count()) + " s at offset " +
                            std::to_string(position.load()));
        }
    }
    progress.Stop();
    session->Dispose();
    // A reader that stops reading (a player that quits) ends the stream; that is no failure.
    if (end == CopyEnd::SinkRefused && output.Error() != EPIPE)
        throw ToolError(std::string("cannot write the output: ") + std::strerror(output.Error()));
    return ExitSuccess;
}

}  // namespace Kessling::Tool
