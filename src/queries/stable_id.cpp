/*
 * Tags each add with a pointer into a static table, which the engine carries as userdata, and
 * reads it back later to choose the torrent's id and to decide whether to start or release it.
 * MarkLibraryAdd has to run before the add. Null userdata means the torrent was added some other
 * way.
 */
#include "queries/stable_id.hpp"

#include <libtorrent/alert_types.hpp>

#include "queries/info_hash.hpp"

namespace Kessling::detail {

namespace {

// Only the addresses matter.
struct LibraryAdd {
    bool keepsV1Id;
    bool held;
};
// Indexed as [keepsV1Id][held], so each entry repeats its own indices. Static storage keeps the
// pointers valid however long a torrent carries them.
LibraryAdd marks[2][2]{{{false, false}, {false, true}}, {{true, false}, {true, true}}};

}  // namespace

void MarkLibraryAdd(lt::add_torrent_params& params, bool holdUntilFilePriority) {
    const lt::info_hash_t& known = params.ti ? params.ti->info_hashes() : params.info_hashes;
    // A v1-only add held for file priority gets marks[1][1]; a hybrid or v2 add gets row 0.
    const bool v1Only = known.has_v1() && !known.has_v2();
    params.userdata = lt::client_data_t(&marks[v1Only][holdUntilFilePriority]);
    if (holdUntilFilePriority) params.flags |= lt::torrent_flags::upload_mode;
}

void ReleaseHold(const lt::torrent_handle& torrent) {
    const LibraryAdd* mark = torrent.userdata().get<LibraryAdd>();
    // Upload mode the engine entered itself (a disk that refused a write) ends on its own retry.
    if (!mark || !mark->held || !(torrent.flags() & lt::torrent_flags::upload_mode)) return;
    torrent.unset_flags(lt::torrent_flags::upload_mode);
}

void StartAtOnce(const lt::alert& alert) {
    if (alert.type() != lt::add_torrent_alert::alert_type) return;
    const auto& added = static_cast<const lt::add_torrent_alert&>(alert);
    if (added.error || !added.params.userdata.get<LibraryAdd>()) return;
    if (!(added.params.flags & lt::torrent_flags::paused)) return;
    try {
        added.handle.resume();
    } catch (const lt::system_error&) {
        // Removed meanwhile: nothing to start.
    }
}

void KeepOutOfTheQueue(const lt::torrent_handle& torrent) {
    const lt::torrent_flags_t flags = torrent.flags();
    if (!(flags & lt::torrent_flags::auto_managed)) return;
    torrent.unset_flags(lt::torrent_flags::auto_managed);
    // Tests the flags read before the change: once auto-management is off, the queue no longer
    // resumes a torrent it had paused.
    if (flags & lt::torrent_flags::paused) torrent.resume();
}

TorrentId StableTorrentId(const lt::info_hash_t& infoHashes, lt::client_data_t userdata) {
    const LibraryAdd* mark = userdata.get<LibraryAdd>();
    // Dropping the v2 hash keeps the id unchanged when metadata turns a v1 torrent hybrid.
    if (mark && mark->keepsV1Id && infoHashes.has_v1()) return InfoHashToTorrentId(lt::info_hash_t(infoHashes.v1));
    return InfoHashToTorrentId(infoHashes);
}

TorrentId StableTorrentId(const lt::torrent_status& status) {
    return StableTorrentId(status.info_hashes, status.handle.userdata());
}

TorrentId StableTorrentId(const lt::torrent_handle& handle) {
    return StableTorrentId(handle.info_hashes(), handle.userdata());
}

}  // namespace Kessling::detail
