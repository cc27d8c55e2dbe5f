/*
 * Plays one file of a torrent on a network renderer while it downloads. RunCast finds the
 * renderers and picks one, starts a session that fetches the chosen file, binds an HTTP server,
 * and gives the renderer a URL on it. Then it polls the renderer until playback ends, fails or is
 * interrupted. The bytes go from the session through the server to the renderer, while commands
 * and state go through AvTransport. The server and the progress line both use the session, so they
 * are stopped before it is disposed.
 */
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "commands.hpp"
#include "content_type.hpp"
#include "http_handler.hpp"
#include "http_server.hpp"
#include "interruption.hpp"
#include "listen_ports.hpp"
#include "progress_line.hpp"
#include "subtitles.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"
#include "upnp_renderer.hpp"

namespace Kessling::Tool {

namespace {

using namespace std::chrono_literals;

// A renderer slower than this to answer one call is taken for gone.
constexpr auto CallPatience = 5s;
// The pause before each round of checks; the time the renderer takes to answer comes on top of it.
constexpr auto PollPeriod = 1s;
// Calls that fail one after another before the renderer is given up: a busy one may miss one.
constexpr int FailuresTolerated = 3;

// Drops the milliseconds and does not wrap the hours at 24: 3725900 ms is 3725 s and gives
// 1:02:05.
std::string Clock(std::optional<std::chrono::milliseconds> time) {
    if (!time) return "-:--:--";
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(*time).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// The first SubRip file beside the video, in number order.
std::optional<NumberedFile> SubtitleBeside(const NumberedFiles& files, const NumberedFile& video) {
    for (const NumberedFile& file : files)
        if (SubRipBelongsTo(file.path, video.path)) return file;
    return std::nullopt;
}

// The flush puts the list out before RunCast writes its problem lines to standard error.
void PrintRenderers(const Discovery& discovery, std::FILE* to) {
    for (const Renderer& renderer : discovery.renderers) {
        const RendererDescription& description = renderer.description;
        std::fprintf(to, "%s\t%s\t%s\t%s\n", Printable(description.friendlyName).c_str(), renderer.address.c_str(),
                     Printable(description.modelName).c_str(), Printable(description.uniqueDeviceName).c_str());
    }
    std::fflush(to);
}

// Serving ends with the scope, whatever way it is left.
class ServingScope {
public:
    // The server is held by reference and must outlive this scope. launch::async forces a thread
    // of its own: a deferred Run would not start before get(), and the loop in End would never see
    // it ready.
    explicit ServingScope(HttpTorrentServer& server)
        : server_(server), serving_(std::async(std::launch::async, [&server] { return server.Run(); })) {}
    ~ServingScope() { End(); }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

    // A wait of zero just asks whether Run has returned. It needs a valid future, so it must not
    // be called after End.
    bool Ended() { return serving_.wait_for(0ms) == std::future_status::ready; }
    // A stop that comes before the server loop has started would be lost: repeat it.
    bool End() {
        // get() leaves the future invalid, so a second call, such as the destructor's after an
        // explicit End, returns the stored result.
        if (!serving_.valid()) return served_;
        do server_.Stop();
        while (serving_.wait_for(50ms) != std::future_status::ready);
        served_ = serving_.get();
        return served_;
    }

private:
    HttpTorrentServer& server_;
    std::future<bool> serving_;
    bool served_ = false;
};

}  // namespace

int RunCast(const CastOptions& options) {
    const std::chrono::seconds search(options.searchSeconds);
    const Discovery discovery = DiscoverRenderers(search);
    const auto noteProblems = [&] {
        for (const std::string& problem : discovery.problems) WriteErrorLine("kessling: unusable device at " + problem);
    };
    if (options.list) {
        PrintRenderers(discovery, stdout);
        noteProblems();
        // Finding nothing is a valid answer to --list: it is told on standard error and the exit
        // code stays that of success.
        if (discovery.renderers.empty())
            WriteErrorLine("kessling: no renderer answered within " + std::to_string(options.searchSeconds) + " s");
        return ExitSuccess;
    }
    if (!options.to) {
        PrintRenderers(discovery, stderr);
        noteProblems();
        throw ToolError(discovery.renderers.empty() ? "no renderer answered within " + std::to_string(options.searchSeconds) + " s"
                                                    : "choose a renderer with --to NAME",
                        ExitUsage);
    }
    const Renderer& renderer = ChooseRenderer(discovery, *options.to);
    const std::string rendererName = "'" + Printable(renderer.description.friendlyName) + "'";
    // The server is bound to this address and the URLs carry it, so it has to be one that the
    // renderer can reach; loopback would not do for another device.
    const std::string local = LocalAddressTowards(renderer.address);
    AvTransport transport(renderer, CallPatience);

    PrepareServingProcess();
    const std::string savePath = PrepareSavePath(options.savePath);
    const std::chrono::seconds patience(options.timeoutSeconds);
    // The parser refuses a cast without SOURCE unless --list is given, and --list has returned
    // above, so there is a value here.
    const ResolvedSource source(*options.source);
    if (options.session.listenInterfaces) RequireListenPorts(*options.session.listenInterfaces);
    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);
    const FetchingOnly added = AddFetchingOnly(*session, errors, source.Value(), savePath, patience, options.file);

    // The server's log callback dereferences this pointer, so it is declared before the server,
    // outlives it, and is filled before ServingScope runs the server.
    std::unique_ptr<ProgressLine> progressLine;
    // Guards rendererState, which the poll loop writes and the progress line's callback reads.
    std::mutex stateMutex;
    std::string rendererState = "starting";
    HttpServerSettings settings;
    settings.patience = patience;
    settings.raiseRequestedFiles = true;  // the subtitles, when the renderer asks for them
    settings.allowedPeers = options.allowedPeers;
    // The chosen renderer is let in even when --allow names other addresses.
    settings.allowedPeers.push_back(renderer.address);
    settings.log = [&](const std::string& line) {
        if (!options.quiet) progressLine->Note("kessling: " + line);
    };
    HttpTorrentServer server(*session, added.id, std::move(settings));
    // With port 0 a free port is picked, and the URLs below need the real number, so binding comes
    // before they are built.
    const int port = server.Bind(local, options.port);
    progressLine = std::make_unique<ProgressLine>(options.quiet, [&] {
        const TorrentStatus status = session->GetTorrentStatus(added.id);
        std::lock_guard guard(stateMutex);
        return std::vector<ProgressField>{{"cast: " + rendererState, 4},
                                          {FormatPercent(status.Progress()) + " downloaded", 3},
                                          {FormatRate(status.DownloadRate()), 2},
                                          {std::to_string(status.NumPeers()) + " peers", 1}};
    });
    ProgressLine& progress = *progressLine;

    const std::string origin = "http://" + local + ":" + std::to_string(port);
    const NumberedFile& file = added.file;
    CastItem item;
    item.title = file.Name();
    item.url = origin + FileUrlPath({file.number, file.path, file.size});
    item.mimeType = ContentTypeForName(file.path);
    item.size = file.size;
    // Searches the whole torrent, not just the chosen file. Without a match subtitleUrl is left
    // alone and the cast goes on without subtitles.
    const std::optional<NumberedFile> subtitle = SubtitleBeside(NumberFiles(added.info), file);
    if (subtitle) item.subtitleUrl = origin + FileUrlPath({subtitle->number, subtitle->path, subtitle->size});

    bool interrupted = false;
    {
        // The server has to be running before SetUri, because a renderer may fetch the URL as soon
        // as it learns of it.
        ServingScope serving(server);
        progress.Note("kessling: casting " + Printable(file.path) + " to " + rendererName + " at " + renderer.address +
                      " from " + item.url);
        if (subtitle) progress.Note("kessling: with subtitles " + Printable(subtitle->path));
        // Swallows a ToolError, so a failed stop cannot take the place of the error or
        // interruption being handled.
        const auto tryStop = [&] {
            try {
                transport.Stop();
                return true;
            } catch (const ToolError&) {
                // Gone already, or never started: there is nothing left to stop.
                return false;
            }
        };
        try {
            transport.SetUri(item.url, DidlLite(item));
            transport.Play();
            const auto started = std::chrono::steady_clock::now();
            // STOPPED before the first PLAYING just means that the renderer has not begun, so it
            // counts as the end only once this is true.
            bool played = false;
            int failures = 0;
            while (true) {
                SleepOrThrowIfInterrupted(PollPeriod);
                if (serving.Ended()) throw ToolError("the HTTP server stopped unexpectedly");
                errors.ThrowIfFailed();
                TransportInfo info;
                PositionInfo position;
                try {
                    info = transport.GetTransportInfo();
                    position = transport.GetPositionInfo();
                    failures = 0;
                } catch (const ToolError& failure) {
                    // A missed round skips the state checks, since info and position may be
                    // unfilled. A good round sets the count back to 0, so with a limit of 3 two
                    // misses in a row are borne and the third throws.
                    if (++failures < FailuresTolerated) continue;
                    throw ToolError(std::string(failure.what()) + " (it stopped answering while playing)");
                }
                {
                    std::lock_guard guard(stateMutex);
                    rendererState = rendererName + " " + info.state + " " + Clock(position.position) + " / " +
                                    Clock(position.duration);
                }
                if (info.status == "ERROR_OCCURRED")
                    throw ToolError("renderer " + rendererName + " reported an error while " + info.state);
                if (info.state == "PLAYING") played = true;
                if (played && (info.state == "STOPPED" || info.state == "NO_MEDIA_PRESENT")) {
                    progress.Note("kessling: " + rendererName + " stopped at " + Clock(position.position));
                    break;
                }
                // The limit covers the start alone; once PLAYING was seen, a long pause is not
                // timed here.
                if (!played && std::chrono::steady_clock::now() - started > patience)
                    throw ToolError("renderer " + rendererName + " did not start playing within " +
                                    std::to_string(options.timeoutSeconds) + " s (" + info.state + ")");
            }
        } catch (const Interrupted&) {
            // An interruption is not rethrown here: the flag lets the ordinary cleanup run first,
            // and ThrowIfInterrupted reports it at the end.
            interrupted = true;
            if (tryStop()) progress.Note("kessling: told " + rendererName + " to stop");
        } catch (...) {
            // Takes the steps of the ordinary end in the same order, then passes the original
            // error on. The later End in the destructor finds its work done.
            tryStop();
            serving.End();
            progress.Stop();
            session->Dispose();
            throw;
        }
        // Ended before the progress line stops, because the server's log still writes to that
        // line.
        serving.End();
    }
    progress.Stop();
    session->Dispose();
    if (interrupted) ThrowIfInterrupted();
    return ExitSuccess;
}

}  // namespace Kessling::Tool
