/*
 * Keeps a table of torrents fed by the engine's alerts and answers questions about ids and
 * snapshots from it. Note adds an entry when a torrent is added, drops it on removal, and marks it
 * when the torrent finishes with blocks still unwritten; TakeFinishedWritten clears that mark.
 * While the mark stands, snapshots are held short of finished. The entry list and the position
 * index describe the same set and change together under the mutex, and no status or queue query to
 * the engine is made while it is held.
 */
#include "queries/known_torrents.hpp"

#include <cmath>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_info.hpp>

#include "queries/snapshots.hpp"
#include "queries/stable_id.hpp"

namespace Kessling::detail {

namespace {

// The bytes of passed pieces whose blocks the engine has not yet written, from its download queue.
std::int64_t UnwrittenBytes(const lt::torrent_handle& torrent) {
    std::int64_t unwritten = 0;
    std::vector<lt::partial_piece_info> queue;
    // Throws lt::system_error when the torrent has gone; both callers catch it. A block counts in
    // full unless it is finished: a queued piece of four 16384-byte blocks, three of them
    // finished, adds 16384.
    torrent.get_download_queue(queue);
    for (const lt::partial_piece_info& piece : queue)
        for (int b = 0; b < piece.blocks_in_piece; ++b)
            if (piece.blocks[b].state != lt::block_info::finished) unwritten += piece.blocks[b].block_size;
    return unwritten;
}

}  // namespace

void KnownTorrents::Note(const lt::alert& alert) {
    switch (alert.type()) {
        case lt::add_torrent_alert::alert_type: {
            const auto& added = static_cast<const lt::add_torrent_alert&>(alert);
            // A failed add has no torrent behind it, so it gets no entry.
            if (added.error) return;
            // The metadata's hashes are used when the add carried metadata; ti is null for a bare
            // magnet link, which leaves the hashes in the parameters.
            const lt::info_hash_t& hashes = added.params.ti ? added.params.ti->info_hashes() : added.params.info_hashes;
            Entry entry{StableTorrentId(hashes, added.params.userdata)};
            std::lock_guard guard(mutex_);
            // An add of a torrent already held reports that torrent again, under its first id.
            if (!positions_.try_emplace(added.handle, entries_.size()).second) return;
            // The index took entries_.size() as this torrent's position just above, so the entry
            // has to be appended under the same lock.
            entries_.emplace_back(added.handle, std::move(entry));
            return;
        }
        case lt::torrent_removed_alert::alert_type: {
            std::lock_guard guard(mutex_);
            const auto found = positions_.find(static_cast<const lt::torrent_removed_alert&>(alert).handle);
            if (found == positions_.end()) return;
            const std::size_t gap = found->second;
            positions_.erase(found);
            // With entries A B C D, removing B moves D to place 1 and sets D's position to 1. When
            // the last entry itself is removed this must be skipped, or its handle would go back
            // into the index just after being erased.
            if (gap + 1 != entries_.size()) {
                entries_[gap] = std::move(entries_.back());
                positions_[entries_[gap].first] = gap;
            }
            entries_.pop_back();
            return;
        }
        case lt::torrent_finished_alert::alert_type: {
            const lt::torrent_handle& torrent = static_cast<const lt::torrent_finished_alert&>(alert).handle;
            try {
                // Nothing on its way (a torrent checked complete from its files): Finished is due now.
                if (UnwrittenBytes(torrent) == 0) return;
                {
                    // The mark is set before the flush is asked for, so a confirmation cannot come
                    // ahead of it. The lock ends with this block, and the call to the engine runs
                    // without it.
                    std::lock_guard guard(mutex_);
                    const auto found = Locate(torrent);
                    if (!found) return;
                    entries_[*found].second.writesPending = true;
                }
                // The engine's promise: what it held when asked is on disk by the confirmation.
                torrent.flush_cache();
            } catch (const lt::system_error&) {
                // Removed meanwhile: its removal drops the entry.
            }
            return;
        }
        default: return;
    }
}

bool KnownTorrents::TakeFinishedWritten(const lt::torrent_handle& torrent) {
    std::lock_guard guard(mutex_);
    const auto found = Locate(torrent);
    // False for a torrent that is unknown or was not waiting, so a flush confirmation that no
    // finish depends on announces nothing.
    if (!found || !entries_[*found].second.writesPending) return false;
    entries_[*found].second.writesPending = false;
    return true;
}

bool KnownTorrents::WaitsForWrites(const lt::torrent_handle& torrent) const {
    const std::optional<Entry> entry = Find(torrent);
    return entry && entry->writesPending;
}

TorrentInfo KnownTorrents::Describe(const lt::torrent_handle& torrent) const {
    lt::torrent_status status = torrent.status(lt::status_flags_t::all());
    // Has to come before the next line, which moves the texts out of the status.
    TorrentStatus snapshot = Snapshot(status);
    return CreateTorrentInfo(std::move(status), std::move(snapshot));
}

std::vector<TorrentInfo> KnownTorrents::Describe(std::vector<lt::torrent_status> statuses) const {
    std::vector<std::optional<Entry>> entries = FindAll(statuses);
    std::vector<TorrentInfo> descriptions;
    descriptions.reserve(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Entry i belongs to status i, as FindAll keeps the order and the count. The snapshot is
        // made while the status is still whole.
        TorrentStatus snapshot = Snapshot(statuses[i], std::move(entries[i]));
        descriptions.push_back(CreateTorrentInfo(std::move(statuses[i]), std::move(snapshot)));
    }
    return descriptions;
}

std::optional<KnownTorrents::Entry> KnownTorrents::Find(const lt::torrent_handle& torrent) const {
    std::lock_guard guard(mutex_);
    const auto found = Locate(torrent);
    if (!found) return std::nullopt;
    // Returns a copy: a reference would be open to change by Note as soon as the lock is released.
    return entries_[*found].second;
}

std::vector<std::optional<KnownTorrents::Entry>> KnownTorrents::FindAll(
    const std::vector<lt::torrent_status>& statuses) const {
    std::vector<std::optional<Entry>> entries;
    entries.reserve(statuses.size());
    std::lock_guard guard(mutex_);
    // The place where the next status is expected. After a hit at 4 the guess is 5, so statuses in
    // the table's order each match on the first comparison; an unknown torrent leaves the guess
    // where it was.
    std::size_t next = 0;
    for (const lt::torrent_status& status : statuses) {
        const auto found = Locate(status.handle, next);
        if (!found) {
            // An empty slot keeps the results in step with the statuses.
            entries.emplace_back();
            continue;
        }
        entries.emplace_back(entries_[*found].second);
        next = *found + 1;
    }
    return entries;
}

std::optional<std::size_t> KnownTorrents::Locate(const lt::torrent_handle& torrent, std::size_t hint) const {
    // The hint is checked against the handle, so a wrong or outdated one costs a comparison and
    // never gives a wrong answer.
    if (hint < entries_.size() && entries_[hint].first == torrent) return hint;
    const auto found = positions_.find(torrent);
    if (found == positions_.end()) return std::nullopt;
    return found->second;
}

TorrentId KnownTorrents::IdOf(const lt::torrent_handle& torrent) const {
    // Moves the id out of the copy that Find returned; the table keeps its own.
    if (auto entry = Find(torrent)) return std::move(entry->id);
    // Its add alert is not translated yet (or it came into the engine another way).
    return StableTorrentId(torrent);
}

std::vector<TorrentId> KnownTorrents::IdsOf(const std::vector<lt::torrent_status>& statuses) const {
    std::vector<std::optional<Entry>> entries = FindAll(statuses);
    std::vector<TorrentId> ids;
    ids.reserve(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i)
        ids.push_back(entries[i] ? std::move(entries[i]->id) : StableTorrentId(statuses[i]));
    return ids;
}

TorrentStatus KnownTorrents::Snapshot(const lt::torrent_status& status) const {
    return Snapshot(status, Find(status.handle));
}

std::vector<TorrentStatus> KnownTorrents::Snapshots(const std::vector<lt::torrent_status>& statuses) const {
    std::vector<std::optional<Entry>> entries = FindAll(statuses);
    std::vector<TorrentStatus> snapshots;
    snapshots.reserve(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) snapshots.push_back(Snapshot(statuses[i], std::move(entries[i])));
    return snapshots;
}

TorrentStatus KnownTorrents::Snapshot(const lt::torrent_status& status, std::optional<Entry> entry) const {
    const bool pending = entry && entry->writesPending;
    TorrentStatus engine = CreateTorrentStatus(status, entry ? std::move(entry->id) : StableTorrentId(status));
    const bool done = status.state == lt::torrent_status::finished || status.state == lt::torrent_status::seeding;
    // A torrent that is not done already reports a state short of finished, and the test on
    // total_wanted keeps the division below from dividing by zero.
    if (!pending || !done || status.total_wanted <= 0) return engine;
    // The largest double below 1. It caps the progress even when every block is written but the
    // confirmation has not been taken yet.
    double progress = std::nextafter(1.0, 0.0);
    try {
        // With 1000 bytes wanted and done, 250 of them unwritten, the progress is 0.75.
        const double written = static_cast<double>(status.total_wanted_done - UnwrittenBytes(status.handle));
        progress = std::min(progress, written / static_cast<double>(status.total_wanted));
    } catch (const lt::system_error&) {
        // Removed meanwhile: short of 1 all the same.
    }
    // Only the state and the progress differ from the engine's own snapshot.
    return TorrentStatus(engine.Id(), TorrentState::Downloading, progress, engine.TotalDownload(), engine.TotalUpload(),
                         engine.DownloadRate(), engine.UploadRate(), engine.NumPeers(), engine.NumSeeds());
}

}  // namespace Kessling::detail
