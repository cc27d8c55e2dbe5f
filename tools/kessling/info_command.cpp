#include <cstdio>

#include "commands.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

std::string FormatDescription(const TorrentDescription& description) {
    std::string text;
    const auto line = [&](const std::string& key, const std::string& value) { text += key + ": " + value + "\n"; };
    line("name", description.name.empty() ? "(none given)" : description.name);
    if (description.infoHashV1) line("info hash v1", *description.infoHashV1);
    if (description.infoHashV2) line("info hash v2", *description.infoHashV2);
    if (description.hasMetadata) {
        line("total size", std::to_string(description.totalSize) + " (" + FormatBytes(description.totalSize) + ")");
        line("piece length", std::to_string(description.pieceLength) + " (" + FormatBytes(description.pieceLength) + ")");
        line("pieces", std::to_string(description.pieceCount));
        line("files", std::to_string(description.files.size()));
        for (const NumberedFile& file : description.files)
            text += "  " + std::to_string(file.number) + "  " + std::to_string(file.size) + "  " + file.path + "\n";
    } else {
        line("files", "unknown until the metadata arrives");
    }
    line("trackers", std::to_string(description.trackers.size()));
    for (const DescribedTracker& tracker : description.trackers)
        text += "  tier " + std::to_string(tracker.tier) + "  " + tracker.url + "\n";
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

int RunInfo(const InfoOptions& options) {
    const ResolvedSource source(options.source);
    const TorrentDescription description =
        IsMagnetLink(source.Value()) ? DescribeMagnetLink(source.Value()) : DescribeTorrentFile(source.Value());
    const std::string text = FormatDescription(description);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? ExitSuccess : ExitFailure;
}

}  // namespace Kessling::Tool
