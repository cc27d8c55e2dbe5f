#pragma once
// What the session's alert pump reports to subscribers. Event data is immutable and may be kept
// and read from any thread after the handler returns.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kessling/platform/export.hpp"
#include "kessling/queries/torrent_id.hpp"
#include "kessling/queries/torrent_info.hpp"
#include "kessling/queries/torrent_status.hpp"

namespace Kessling {

enum class TorrentOperationEvent : std::int32_t {
    Added = 0,
    // Every wanted piece has passed and is on disk: a file opened now reads the torrent's bytes.
    // Until then the torrent's snapshots say Downloading, short of 1.0, even when the engine has
    // already passed the last hash.
    Finished = 1,
    Paused = 2,
    Resumed = 3,
    Removed = 4,
};

class KESSLING_API TorrentOperationEventArgs final {
public:
    TorrentOperationEventArgs(TorrentId torrentId, TorrentOperationEvent operationEvent)
        : id_(std::move(torrentId)), operationEvent_(operationEvent) {}
    const TorrentId& Id() const noexcept { return id_; }
    TorrentOperationEvent OperationEvent() const noexcept { return operationEvent_; }

private:
    TorrentId id_;
    TorrentOperationEvent operationEvent_;
};

class KESSLING_API TorrentErrorEventArgs final {
public:
    TorrentErrorEventArgs(TorrentId torrentId, std::string error)
        : id_(std::move(torrentId)), error_(std::move(error)) {}
    const TorrentId& Id() const noexcept { return id_; }
    const std::string& Error() const noexcept { return error_; }

private:
    TorrentId id_;
    std::string error_;
};

class KESSLING_API TorrentStateUpdateEventArgs final {
public:
    explicit TorrentStateUpdateEventArgs(std::vector<TorrentStatus> updatedTorrents)
        : updatedTorrents_(std::move(updatedTorrents)) {}
    // The torrents whose status changed since the previous tick, in the engine's order.
    const std::vector<TorrentStatus>& UpdatedTorrents() const noexcept { return updatedTorrents_; }

private:
    std::vector<TorrentStatus> updatedTorrents_;
};

class KESSLING_API TorrentMetadataEventArgs final {
public:
    explicit TorrentMetadataEventArgs(TorrentInfo torrentInfo) : torrentInfo_(std::move(torrentInfo)) {}
    const TorrentInfo& Torrent() const noexcept { return torrentInfo_; }

private:
    TorrentInfo torrentInfo_;
};

}  // namespace Kessling
