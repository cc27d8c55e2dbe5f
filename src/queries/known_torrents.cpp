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
            if (added.error) return;
            const lt::info_hash_t& hashes = added.params.ti ? added.params.ti->info_hashes() : added.params.info_hashes;
            std::lock_guard guard(mutex_);
            // An add of a torrent already held reports that torrent again, under its first id.
            torrents_.try_emplace(added.handle, Entry{StableTorrentId(hashes, added.params.userdata)});
            return;
        }
        case lt::torrent_removed_alert::alert_type: {
            std::lock_guard guard(mutex_);
            torrents_.erase(static_cast<const lt::torrent_removed_alert&>(alert).handle);
            return;
        }
        case lt::torrent_finished_alert::alert_type: {
            const lt::torrent_handle& torrent = static_cast<const lt::torrent_finished_alert&>(alert).handle;
            try {
                // Nothing on its way (a torrent checked complete from its files): Finished is due now.
                if (UnwrittenBytes(torrent) == 0) return;
                {
                    std::lock_guard guard(mutex_);
                    const auto found = torrents_.find(torrent);
                    if (found == torrents_.end()) return;
                    found->second.writesPending = true;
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
    const auto found = torrents_.find(torrent);
    if (found == torrents_.end() || !found->second.writesPending) return false;
    found->second.writesPending = false;
    return true;
}

bool KnownTorrents::WaitsForWrites(const lt::torrent_handle& torrent) const {
    const std::optional<Entry> entry = Find(torrent);
    return entry && entry->writesPending;
}

TorrentInfo KnownTorrents::Describe(const lt::torrent_status& status) const {
    return CreateTorrentInfo(status, Snapshot(status));
}

TorrentInfo KnownTorrents::Describe(const lt::torrent_handle& torrent) const {
    return Describe(torrent.status(lt::status_flags_t::all()));
}

std::optional<KnownTorrents::Entry> KnownTorrents::Find(const lt::torrent_handle& torrent) const {
    std::lock_guard guard(mutex_);
    const auto found = torrents_.find(torrent);
    if (found == torrents_.end()) return std::nullopt;
    return found->second;
}

TorrentId KnownTorrents::IdOf(const lt::torrent_handle& torrent) const {
    if (auto entry = Find(torrent)) return std::move(entry->id);
    // Its add alert is not translated yet (or it came into the engine another way).
    return StableTorrentId(torrent);
}

TorrentId KnownTorrents::IdOf(const lt::torrent_status& status) const {
    if (auto entry = Find(status.handle)) return std::move(entry->id);
    return StableTorrentId(status);
}

TorrentStatus KnownTorrents::Snapshot(const lt::torrent_status& status) const {
    std::optional<Entry> entry = Find(status.handle);
    TorrentStatus engine = CreateTorrentStatus(status, entry ? entry->id : StableTorrentId(status));
    const bool done = status.state == lt::torrent_status::finished || status.state == lt::torrent_status::seeding;
    if (!entry || !entry->writesPending || !done || status.total_wanted <= 0) return engine;
    double progress = std::nextafter(1.0, 0.0);
    try {
        const double written = static_cast<double>(status.total_wanted_done - UnwrittenBytes(status.handle));
        progress = std::min(progress, written / static_cast<double>(status.total_wanted));
    } catch (const lt::system_error&) {
        // Removed meanwhile: short of 1 all the same.
    }
    return TorrentStatus(engine.Id(), TorrentState::Downloading, progress, engine.TotalDownload(), engine.TotalUpload(),
                         engine.DownloadRate(), engine.UploadRate(), engine.NumPeers(), engine.NumSeeds());
}

}  // namespace Kessling::detail
