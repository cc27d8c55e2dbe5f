#include <cstdlib>
#include <future>
#include <thread>

#include "commands.hpp"
#include "http_server.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace {

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int RunServe(const ServeOptions& options) {
    const std::string savePath = PrepareSavePath(options.savePath);
    const std::chrono::seconds patience(options.timeoutSeconds);

    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);
    const TorrentId id = AddSource(*session, errors, options.source, savePath, patience);

    // The progress line outlives the server, whose requests write to it.
    std::unique_ptr<ProgressLine> progressLine;
    HttpTorrentServer server(*session, id, patience, [&](const std::string& line) {
        if (!options.quiet) progressLine->Note("kessling: " + line);
    });
    // Bound before the metadata wait, so that a port in use is reported at once.
    const int port = server.Bind(options.bindAddress, options.port);

    progressLine = std::make_unique<ProgressLine>(options.quiet, [&] {
        const TorrentStatus status = session->GetTorrentStatus(id);
        return "serve: " + FormatPercent(status.Progress()) + " downloaded, " + FormatRate(status.DownloadRate()) +
               ", " + std::to_string(status.NumPeers()) + " peers, " + std::to_string(server.ActiveStreams()) +
               " streams open";
    });
    ProgressLine& progress = *progressLine;
    const TorrentInfo info = AwaitMetadata(*session, errors, id, patience);
    progress.Note("kessling: serving " + Printable(info.Name()) + " at http://" + UrlHost(options.bindAddress) + ":" +
                  std::to_string(port) + "/");

    std::future<bool> serving = std::async(std::launch::async, [&] { return server.Run(); });
    bool interrupted = false;
    while (serving.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (InterruptionRequested()) {
            interrupted = true;
            break;
        }
    }
    // A stop that comes before the server loop has started would be lost: repeat it.
    do server.Stop();
    while (serving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    const bool served = serving.get();
    progress.Stop();
    session->Dispose();
    if (interrupted) throw Interrupted();
    if (!served) throw ToolError("the HTTP server stopped unexpectedly");
    return ExitSuccess;
}

}  // namespace Kessling::Tool
