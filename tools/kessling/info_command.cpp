/*
 * Describes a torrent on standard output as "key: value" lines, with files, trackers, peers and
 * web seeds as indented rows. RunInfo resolves the source, then either hands a .torrent to
 * DescribeTorrentFile or lets FetchDescription start a session for a magnet link. Both routes end
 * in one TorrentDescription, which FormatDescription turns into text. Failures travel on as
 * exceptions, after the link's own details have been printed if the metadata fetch failed.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "commands.hpp"
#include "listen_ports.hpp"
#include "progress_line.hpp"
#include "temporary_directory.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

// A link with nothing but a v1 hash gives four lines: "name: (none given)", the hash, "files:
// unknown until the metadata arrives" and "trackers: 0".
std::string FormatDescription(const TorrentDescription& description) {
    std::string text;
    const auto line = [&](const std::string& key, const std::string& value) { text += key + ": " + value + "\n"; };
    line("name", description.name.empty() ? "(none given)" : description.name);
    if (description.infoHashV1) line("info hash v1", *description.infoHashV1);
    if (description.infoHashV2) line("info hash v2", *description.infoHashV2);
    if (description.hasMetadata) {
        line("total size", std::to_string(description.totalSize) + " (" + FormatBytes(description.totalSize) + ")");
        // The library does not give the pieces of a torrent whose metadata came from peers.
        if (description.pieceLength > 0) {
            line("piece length", std::to_string(description.pieceLength) + " (" + FormatBytes(description.pieceLength) + ")");
            line("pieces", std::to_string(description.pieceCount));
        }
        line("files", std::to_string(description.files.size()));
        for (const NumberedFile& file : description.files)
            text += "  " + std::to_string(file.number) + "  " + std::to_string(file.size) + "  " + file.path + "\n";
    } else {
        line("files", "unknown until the metadata arrives");
    }
    line("trackers", std::to_string(description.trackers.size()));
    for (const DescribedTracker& tracker : description.trackers)
        text += "  tier " + std::to_string(tracker.tier) + "  " + tracker.url + "\n";
    // Unlike trackers, whose count is printed even when it is 0, peers and web seeds leave no line
    // when there are none.
    if (!description.peers.empty()) {
        line("peers", std::to_string(description.peers.size()));
        for (const std::string& peer : description.peers) text += "  " + peer + "\n";
    }
    if (!description.webSeeds.empty()) {
        line("web seeds", std::to_string(description.webSeeds.size()));
        for (const std::string& seed : description.webSeeds) text += "  " + seed + "\n";
    }
    return text;
}

namespace {

// A magnet link's files, numbered as for a .torrent, from the metadata its peers send; nothing else
// is fetched, and the session's directory goes at the end. Without the metadata in time, what the
// link itself carries goes out and the command fails.
TorrentDescription FetchDescription(const std::string& link, const InfoOptions& options) {
    // Taken before any network work, as this is what gets printed if the fetch fails. On success
    // the hashes, trackers, peers and web seeds stay as given here.
    TorrentDescription description = DescribeMagnetLink(link);
    const TemporaryDirectory scratch(std::filesystem::temp_directory_path(), "kessling-info-");
    // Locals are destroyed in reverse order, so the directory outlives the session that saves into
    // it, and the progress thread is joined before the session it queries goes away.
    const std::unique_ptr<ITorrentSession> session =
        TorrentSession::Create(SessionConfigFrom(options.session, std::getenv(ProxyPasswordVariable)));
    const TorrentErrorWatch errors(*session);
    ProgressLine progress(options.quiet, [&] {
        const std::vector<TorrentStatus> statuses = session->GetTorrentStatuses();
        const std::int32_t peers = statuses.empty() ? 0 : statuses.front().NumPeers();
        return std::vector<ProgressField>{{std::string("info: ") + (peers == 0 ? "finding peers" : "fetching metadata"), 2},
                                          {std::to_string(peers) + " peers", 1}};
    });
    try {
        const TorrentInfo info =
            FetchMetadataOnly(*session, errors, link, scratch.Path().string(), std::chrono::seconds(options.timeoutSeconds));
        // Stop joins the progress thread, so its callback cannot ask the session for statuses
        // during or after Dispose.
        progress.Stop();
        session->Dispose();
        if (!info.Name().empty()) description.name = info.Name();
        description.hasMetadata = true;
        description.files = NumberFiles(info);
        description.engineFileCount = static_cast<std::int32_t>(info.TorrentFileEntries().size());
        description.totalSize = info.TotalSize();
        return description;
    } catch (const Interrupted&) {
        // An interruption leaves without the partial description that the next handler prints.
        throw;
    } catch (const ToolError&) {
        // Clears the live line first, so that the description does not start in the middle of it
        // on a terminal.
        progress.Stop();
        const std::string text = FormatDescription(description);
        std::fwrite(text.data(), 1, text.size(), stdout);
        throw;
    }
}

}  // namespace

int RunInfo(const InfoOptions& options) {
    const ResolvedSource source(options.source);
    // Runs before a session exists, so the probe cannot collide with the engine's own listening
    // socket.
    if (options.session.listenInterfaces) RequireListenPorts(*options.session.listenInterfaces);
    const TorrentDescription description =
        IsMagnetLink(source.Value()) ? FetchDescription(source.Value(), options) : DescribeTorrentFile(source.Value());
    const std::string text = FormatDescription(description);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or closed pipe may only show at this flush.
    return std::fflush(stdout) == 0 ? ExitSuccess : ExitFailure;
}

}  // namespace Kessling::Tool
