#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "head_start.hpp"
#include "http_handler.hpp"
#include "http_server.hpp"
#include "interruption.hpp"
#include "listen_ports.hpp"
#include "player.hpp"
#include "progress_line.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace {

// The address clients are told: a wildcard bind is reached at localhost, which the server's Host
// check takes.
std::string UrlHost(const std::string& address) {
    if (address == "0.0.0.0" || address == "::" || address == "[::]") return "localhost";
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// A magnet link's files are known only with its metadata, and the engine starts fetching the
// moment it has it, before any call can set a priority. A select-only parameter (BEP 53) that
// names the engine's highest accepted file index, which no torrent of fewer files has, starts
// every file at priority 0 instead. (Without it the engine took in blocks of a random piece
// before the metadata event's priorities landed, into the part file of a file nobody asked for,
// and a later request for that file failed.) The add holds the torrent until the played file is
// raised: a torrent wanting nothing at its metadata would tell its peers so, and the connection
// lost the quick start of its request queue. It fetches in file order from the add: the engine's
// first request, made before the head start's claim reaches it, was for a random piece, and the
// head then came a seeder's tick later in half the runs.
std::string SelectingNothing(const std::string& source, bool all) {
    if (all || !IsMagnetLink(source) || source.find("so=") != std::string::npos) return source;
    return source + (source.find('?') == std::string::npos ? "?" : "&") + "so=10000";
}

// Ends with the scope whatever way it is left, so that no event reaches the scope's locals.
class MetadataSubscription {
public:
    MetadataSubscription(ITorrentSession& session, std::function<void(const TorrentInfo&)> received)
        : session_(session),
          token_(session.TorrentMetadataReceived().Subscribe(
              [received = std::move(received)](ITorrentSession&, const TorrentMetadataEventArgs& args) { received(args.Torrent()); })) {}
    ~MetadataSubscription() { session_.TorrentMetadataReceived().Unsubscribe(token_); }
    MetadataSubscription(const MetadataSubscription&) = delete;
    MetadataSubscription& operator=(const MetadataSubscription&) = delete;

private:
    ITorrentSession& session_;
    const EventSubscription token_;
};

}  // namespace

int RunServe(const ServeOptions& options) {
    PrepareServingProcess();
    const std::string savePath = PrepareSavePath(options.savePath);
    const std::chrono::seconds patience(options.timeoutSeconds);
    if (options.player) RequireInstalled(*options.player);
    const ResolvedSource source(options.source);

    if (options.session.listenInterfaces) RequireListenPorts(*options.session.listenInterfaces);
    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);
    // Nothing is fetched before a client asks for it, unless --all, but the file a player most
    // likely asks for, its head and tail first (head_start.hpp): a .torrent file's files start at
    // priority 0 (that one at a request's), a magnet link's as soon as its file list is known.
    std::optional<std::vector<std::int32_t>> priorities;
    if (!options.all && !IsMagnetLink(source.Value()) && std::filesystem::is_regular_file(source.Value())) {
        const TorrentDescription described = DescribeTorrentFile(source.Value());
        priorities = std::vector<std::int32_t>(static_cast<std::size_t>(described.engineFileCount), 0);
        priorities->at(static_cast<std::size_t>(ChooseFile(described.files, options.file).engineIndex)) = RequestedFilePriority;
    }
    // Once, before the server runs: a later call would undo the files requests have raised.
    std::once_flag unwanted;
    const auto leaveFilesUnwanted = [&](const TorrentInfo& info) {
        std::call_once(unwanted, [&] {
            if (options.all || priorities) return;
            std::int32_t played = -1;
            try {
                played = ChooseFile(NumberFiles(info), options.file).engineIndex;
            } catch (const ToolError&) {
                // Reported once the metadata wait ends.
            }
            for (const TorrentFileEntry& entry : info.TorrentFileEntries())
                session->SetFilePriority(info.Id(), entry.FileIndex(), entry.FileIndex() == played ? RequestedFilePriority : 0);
        });
    };
    // From the event, the engine has had the file list for the shortest time before it is told.
    const MetadataSubscription subscribed(*session, [&](const TorrentInfo& info) { leaveFilesUnwanted(info); });
    const TorrentId id = AddSource(*session, SelectingNothing(source.Value(), options.all), savePath, priorities, !options.all);

    // The progress line outlives the server, whose requests write to it.
    std::unique_ptr<ProgressLine> progressLine;
    HttpServerSettings settings;
    settings.patience = patience;
    settings.hostNames = options.hostNames;
    settings.corsOrigin = options.corsOrigin.value_or("");
    settings.raiseRequestedFiles = !options.all;
    settings.log = [&](const std::string& line) {
        if (!options.quiet) progressLine->Note("kessling: " + line);
    };
    // Set before the server runs, cleared after it has stopped.
    std::atomic<HeadStart*> headStarted = nullptr;
    settings.requested = [&](std::int32_t engineFileIndex, std::int64_t offset) {
        if (HeadStart* head = headStarted.load()) head->Requested(engineFileIndex, offset);
    };
    HttpTorrentServer server(*session, id, std::move(settings));
    // Bound before the metadata wait, so that a port in use is reported at once.
    const int port = server.Bind(options.bindAddress, options.port);

    progressLine = std::make_unique<ProgressLine>(options.quiet, [&] {
        const TorrentStatus status = session->GetTorrentStatus(id);
        // The engine keeps the last rate of a torrent that has no peer left.
        const double rate = status.NumPeers() > 0 ? status.DownloadRate() : 0;
        return std::vector<ProgressField>{{"serve: " + FormatPercent(status.Progress()) + " of the files asked for", 4},
                                          {FormatRate(rate), 3},
                                          {std::to_string(server.ActiveStreams()) + " streams open", 2},
                                          {std::to_string(status.NumPeers()) + " peers", 1}};
    });
    ProgressLine& progress = *progressLine;
    const TorrentInfo info = AwaitMetadata(*session, errors, id, patience);
    leaveFilesUnwanted(info);
    // Claimed only now: leaving the files unwanted would undo the claim.
    const NumberedFiles files = NumberFiles(info);
    const NumberedFile& played = ChooseFile(files, options.file);
    std::optional<HeadStart> headStart(std::in_place, *session, id, played.engineIndex, played.size, patience);
    headStarted = &*headStart;
    const std::string origin = "http://" + UrlHost(options.bindAddress) + ":" + std::to_string(port);
    progress.Note("kessling: serving " + Printable(info.Name()) + " at " + origin + "/");
    for (const NumberedFile& file : files)
        progress.Note("kessling:   " + origin + FileUrlPath({file.number, file.path, file.size}));

    std::future<bool> serving = std::async(std::launch::async, [&] { return server.Run(); });
    // Serving ends with the player, whose exit code the command's becomes.
    std::optional<PlayerProcess> player;
    if (options.player) {
        const std::string url = origin + FileUrlPath({played.number, played.path, played.size});
        progress.Note("kessling: playing " + url);
        try {
            player.emplace(PlayerArguments(*options.player, url));
        } catch (...) {
            do server.Stop();
            while (serving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            throw;
        }
    }
    bool interrupted = false;
    while (serving.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (InterruptionRequested()) {
            interrupted = true;
            break;
        }
        if (player && player->Exited()) break;
    }
    if (player) player->Terminate();
    // A stop that comes before the server loop has started would be lost: repeat it.
    do server.Stop();
    while (serving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    const bool served = serving.get();
    progress.Stop();
    headStarted = nullptr;
    headStart.reset();
    session->Dispose();
    if (interrupted) ThrowIfInterrupted();
    if (!served) throw ToolError("the HTTP server stopped unexpectedly");
    return player ? player->ExitCode() : ExitSuccess;
}

}  // namespace Kessling::Tool
