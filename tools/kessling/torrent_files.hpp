#pragma once
// Making and inspecting .torrent files and magnet links. The library adds torrents but neither
// makes nor describes .torrent files, so this is the one part of the tool that calls libtorrent
// directly; everything else goes through the library's public API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kessling::Tool {

struct DescribedFile {
    // The engine's index, the one `stream --file` and `/files/N` take; pad files are left out.
    std::int32_t index = 0;
    std::string path;
    std::int64_t size = 0;
};

struct DescribedTracker {
    int tier = 0;
    std::string url;
};

// What a .torrent file, or a magnet link, says about a torrent.
struct TorrentDescription {
    std::string name;
    // A magnet link carries no file list, piece length or piece count.
    bool hasMetadata = false;
    std::vector<DescribedFile> files;
    std::int64_t totalSize = 0;
    std::int32_t pieceLength = 0;
    std::int32_t pieceCount = 0;
    // Lower-case hexadecimal, as magnet links write them.
    std::optional<std::string> infoHashV1;
    std::optional<std::string> infoHashV2;
    std::vector<DescribedTracker> trackers;
    std::vector<std::string> peers;
    std::vector<std::string> webSeeds;
};

enum class TorrentVersion { V1, V2, Hybrid };

// A .torrent of one file or of a directory tree, with no trackers; the pieces are hashed here,
// which reads all of the content.
std::vector<std::uint8_t> MakeTorrent(const std::filesystem::path& content, std::int32_t pieceSize,
                                      TorrentVersion version);

// The magnet link of a .torrent's content: its info hashes and name.
std::string MagnetLinkFor(const std::vector<std::uint8_t>& torrent);

// Throw ToolError with the engine's reason for a file that cannot be read or parsed, or a link
// that is not a magnet link.
TorrentDescription DescribeTorrentFile(const std::string& path);
TorrentDescription DescribeMagnetLink(const std::string& link);

}  // namespace Kessling::Tool
