#pragma once
// Making and inspecting .torrent files and magnet links, and the command's numbering of a
// torrent's files. The library adds torrents but neither makes nor describes .torrent files, so
// this is the one part of the tool that calls libtorrent directly; everything else goes through
// the library's public API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kessling/queries/torrent_info.hpp"

namespace Kessling::Tool {

// The command numbers a torrent's files 0, 1, 2... in the engine's order and skips the pad files
// (which hold no content), so the numbers `info` prints, `--file` takes, `/files/N` serves and the
// messages use have no gaps. The library's calls take the engine's index instead.
struct NumberedFile {
    std::int32_t number = 0;
    std::int32_t engineIndex = 0;
    // Inside the torrent, '/' separated, the torrent's directory first.
    std::string path;
    std::int64_t size = 0;

    // The last element of the path.
    std::string Name() const;
};

using NumberedFiles = std::vector<NumberedFile>;

// The content files of a torrent whose metadata is known, numbered; empty before the metadata.
NumberedFiles NumberFiles(const TorrentInfo& info);

// The files a `--file` selector names, in number order: a number (digits only), a path or file
// name, or a glob pattern (`*.mkv`, `*/episode-0?.mp4`) matched against the path and the name.
// Throws ToolError saying what the torrent has when nothing matches.
NumberedFiles SelectFiles(const NumberedFiles& files, const std::string& selector);

// The first file the selector names, or without one the largest file (the first of equals).
const NumberedFile& ChooseFile(const NumberedFiles& files, const std::optional<std::string>& selector);

struct DescribedTracker {
    int tier = 0;
    std::string url;
};

// What a .torrent file, or a magnet link, says about a torrent.
struct TorrentDescription {
    std::string name;
    // A magnet link carries no file list, piece length or piece count.
    bool hasMetadata = false;
    NumberedFiles files;
    // Pad files included: the length of a list of file priorities.
    std::int32_t engineFileCount = 0;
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
