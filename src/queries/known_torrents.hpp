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

#include <map>
#include <mutex>
#include <optional>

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
    TorrentId IdOf(const lt::torrent_status& status) const;
    // True while the torrent's Finished waits for its flush.
    bool WaitsForWrites(const lt::torrent_handle& torrent) const;

    // The status as the library reports it (see above), and the description around it; the
    // status is to be taken with every status flag. The handle's form queries the engine and
    // throws when its torrent has gone.
    TorrentStatus Snapshot(const lt::torrent_status& status) const;
    TorrentInfo Describe(const lt::torrent_status& status) const;
    TorrentInfo Describe(const lt::torrent_handle& torrent) const;

private:
    struct Entry {
        TorrentId id;
        bool writesPending = false;
    };
    std::optional<Entry> Find(const lt::torrent_handle& torrent) const;

    mutable std::mutex mutex_;
    std::map<lt::torrent_handle, Entry> torrents_;
};

}  // namespace Kessling::detail
