#pragma once
// What the session keeps of each torrent from the engine's alerts, so that a snapshot costs no
// extra trip to the engine: the id it was added under (read once from its add alert instead of
// once per torrent per period from the engine), and whether its last pieces, though passed, may
// still be on their way to the disk.
//
// The engine reports a torrent finished (torrent_finished_alert, state finished or seeding,
// progress 1) once the last hash passed, which can be before its last blocks are written. When
// the engine's download queue still holds pieces then, the session asks the engine to flush the
// torrent's writes and holds Finished back until the flush is confirmed; until then the
// torrent's snapshots say Downloading, short of 1.

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/torrent_id.hpp"
#include "kessling/queries/torrent_info.hpp"
#include "kessling/queries/torrent_status.hpp"

namespace Kessling::detail {

class KnownTorrents {
public:
    // Takes in an alert before it is translated; called by the pump for every alert, on its
    // thread. Asks the engine to flush a finished torrent.
    void Note(const lt::alert& alert);
    // True once for a flush that a finished torrent waited for: its Finished is due.
    bool TakeFinishedWritten(const lt::torrent_handle& torrent);

    TorrentId IdOf(const lt::torrent_handle& torrent) const;
    // The ids of many torrents in the order of their statuses, looked up together.
    std::vector<TorrentId> IdsOf(const std::vector<lt::torrent_status>& statuses) const;
    // True while the torrent's Finished waits for its flush.
    bool WaitsForWrites(const lt::torrent_handle& torrent) const;

    // The status as the library reports it (see above), and the description around it; the
    // status is to be taken with every status flag. The handle's form queries the engine and
    // throws when its torrent has gone. The forms for many torrents look them up together and
    // keep the statuses' order; the descriptions take the statuses' texts over.
    TorrentStatus Snapshot(const lt::torrent_status& status) const;
    std::vector<TorrentStatus> Snapshots(const std::vector<lt::torrent_status>& statuses) const;
    TorrentInfo Describe(const lt::torrent_handle& torrent) const;
    std::vector<TorrentInfo> Describe(std::vector<lt::torrent_status> statuses) const;

private:
    struct Entry {
        TorrentId id;
        bool writesPending = false;
    };
    std::optional<Entry> Find(const lt::torrent_handle& torrent) const;
    // One pass under the lock for all: the pump's alerts wait for it once, not once a torrent.
    std::vector<std::optional<Entry>> FindAll(const std::vector<lt::torrent_status>& statuses) const;
    TorrentStatus Snapshot(const lt::torrent_status& status, std::optional<Entry> entry) const;
    // The torrent's place in entries_, or none; `hint` is where it is likely to be. Under the lock.
    std::optional<std::size_t> Locate(const lt::torrent_handle& torrent, std::size_t hint = 0) const;

    mutable std::mutex mutex_;
    // In the engine's own order of its torrents, which its bulk status follows: an add goes to the
    // end, a removal moves the last entry into the gap, as the engine's list does. A walk over the
    // engine's statuses then meets the entries in turn and rarely needs the index.
    std::vector<std::pair<lt::torrent_handle, Entry>> entries_;
    std::unordered_map<lt::torrent_handle, std::size_t> positions_;
};

}  // namespace Kessling::detail
