#pragma once
// An immutable description of one torrent with its file list.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kessling/platform/export.hpp"
#include "kessling/queries/torrent_id.hpp"
#include "kessling/queries/torrent_status.hpp"

namespace Kessling {

class KESSLING_API TorrentFileEntry final {
public:
    TorrentFileEntry(std::int32_t fileIndex, std::string path, std::string name, std::uint64_t size,
                     std::int64_t downloaded = 0, bool isPadding = false)
        : fileIndex_(fileIndex), path_(std::move(path)), name_(std::move(name)), size_(size), downloaded_(downloaded),
          isPadding_(isPadding) {}

    // The engine's index of the file, from 0.
    std::int32_t FileIndex() const noexcept { return fileIndex_; }
    // Save path joined with the file's path inside the torrent.
    const std::string& Path() const noexcept { return path_; }
    // The last element of the file's path inside the torrent.
    const std::string& Name() const noexcept { return name_; }
    std::uint64_t Size() const noexcept { return size_; }
    // The file's bytes in pieces the engine holds, verified, when the snapshot was taken.
    std::int64_t Downloaded() const noexcept { return downloaded_; }
    // A pad file: zeros the torrent's maker put in to align the next file to a piece (v2 and
    // hybrid torrents have them). It keeps its engine index, so the indices of the files after it
    // stay the engine's, but it is no content: StreamFile and OpenStream refuse it.
    bool IsPadding() const noexcept { return isPadding_; }

private:
    std::int32_t fileIndex_;
    std::string path_;
    std::string name_;
    std::uint64_t size_;
    std::int64_t downloaded_;
    bool isPadding_;
};

class KESSLING_API TorrentInfo final {
public:
    TorrentInfo(TorrentId torrentId, std::string name, TorrentStatus status,
                std::vector<TorrentFileEntry> torrentFileEntries, std::int64_t totalSize, std::string savePath)
        : id_(std::move(torrentId)), name_(std::move(name)), status_(std::move(status)),
          files_(std::move(torrentFileEntries)), totalSize_(totalSize), savePath_(std::move(savePath)) {}

    const TorrentId& Id() const noexcept { return id_; }
    const std::string& Name() const noexcept { return name_; }
    // 0 while the metadata is missing.
    std::int64_t TotalSize() const noexcept { return totalSize_; }
    const TorrentStatus& Status() const noexcept { return status_; }
    // Every file of the engine, pad files included (IsPadding), in index order; empty while the
    // metadata is missing.
    const std::vector<TorrentFileEntry>& TorrentFileEntries() const noexcept { return files_; }
    const std::string& SavePath() const noexcept { return savePath_; }

private:
    TorrentId id_;
    std::string name_;
    TorrentStatus status_;
    std::vector<TorrentFileEntry> files_;
    std::int64_t totalSize_;
    std::string savePath_;
};

}  // namespace Kessling
