#pragma once
// Validated requests to add a torrent. A request that exists has passed its constructor's tests;
// the file-system tests are made once, when the request is built. Requests own their data.
//
// The save path follows one rule in every request: resolved against the current directory, it
// names a directory, or nothing yet inside an existing directory (the engine creates it).
// SavePath() is the resolved, absolute path. Refusals (ArgumentException, parameter "savePath"):
// "Save path cannot be null or empty.", "Save path is a file, not a directory.", "Save path is
// not a directory." (something else that exists), "Save path directory does not exist.".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kessling/platform/export.hpp"
#include "kessling/queries/torrent_id.hpp"

namespace Kessling {

class KESSLING_API AddTorrentFromMagnetLinkRequest final {
public:
    // Throws ArgumentException for a blank link, a save path the rule above refuses, or a link
    // that does not begin with "magnet:".
    AddTorrentFromMagnetLinkRequest(std::string magnetLink, std::string savePath);

    const std::string& MagnetLink() const noexcept { return magnetLink_; }
    const std::string& SavePath() const noexcept { return savePath_; }
    // The id the torrent will be known by once added: the v2 form when the link carries a v2
    // hash, else the v1 form (kept also after the metadata names a v2 hash). Parses the link;
    // throws TorrentException "Failed to parse magnet link: {0}" when it cannot.
    TorrentId Id() const;

    // The engine starts on the files a link selects the moment the metadata is in, before any
    // call can reach it; a link that selects none ("so=" naming no file of the torrent) leaves a
    // torrent that wants nothing, and its peers are told so, which costs each connection the
    // quick start of its request queue (a second at two blocks in flight, then a slow climb).
    // Set, the torrent asks no peer for pieces until the first SetFilePriority above 0 on it.
    bool HoldUntilFilePriority = false;
    // Pieces in file order from the start (a stream switches this on when it opens): the first
    // pieces the engine asks for, before any stream's claim reaches it, are then the file's head.
    bool SequentialDownload = false;

private:
    std::string magnetLink_;
    std::string savePath_;
};

class KESSLING_API AddTorrentFromTorrentFileRequest final {
public:
    // Throws ArgumentException for blank arguments, a save path the rule above refuses or a file
    // name not ending in ".torrent", and FileNotFoundException for a missing file.
    AddTorrentFromTorrentFileRequest(std::string torrentFilePath, std::string savePath);

    const std::string& TorrentFilePath() const noexcept { return torrentFilePath_; }
    const std::string& SavePath() const noexcept { return savePath_; }
    // The id the torrent will be known by once added: the v2 form when it has v2 data, else the
    // v1 form. Reads and parses the file on each call; throws TorrentException
    // "Failed to read torrent file: {0}" when it cannot.
    TorrentId Id() const;

    bool SeedMode = false;
    // Download priority per file index; only the low 8 bits of each value are passed.
    std::optional<std::vector<std::int32_t>> FilePriorities;
    // File index to the path it is stored under instead.
    std::optional<std::map<std::int32_t, std::string>> RenamedFiles;
    // Pieces already present, one flag per piece index.
    std::optional<std::vector<bool>> HavePieces;
    // Only values above 0 take effect.
    std::int32_t MaxConnections = -1;
    // As for a magnet link.
    bool SequentialDownload = false;

private:
    std::string torrentFilePath_;
    std::string savePath_;
};

class KESSLING_API AddTorrentFromByteArrayRequest final {
public:
    // Throws ArgumentException for empty data or a save path the rule above refuses.
    AddTorrentFromByteArrayRequest(std::vector<std::uint8_t> torrentData, std::string savePath);

    const std::vector<std::uint8_t>& TorrentData() const noexcept { return torrentData_; }
    const std::string& SavePath() const noexcept { return savePath_; }
    // As for a torrent file; throws TorrentException "Failed to read torrent data: {0}" for data
    // that is no .torrent.
    TorrentId Id() const;

    bool SeedMode = false;

private:
    std::vector<std::uint8_t> torrentData_;
    std::string savePath_;
};

}  // namespace Kessling
