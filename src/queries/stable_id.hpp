#pragma once
// What a torrent added through the library carries as the engine's userdata: that it starts at
// once, and the form of the id it keeps for its whole life in the session. A torrent added by a
// v1 magnet link becomes hybrid once its metadata names a v2 hash; it goes on being reported
// under the v1 id it was first known by. Everything else is reported as InfoHashToTorrentId makes
// it (the v2 form when there is a v2 hash).

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/client_data.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/torrent_id.hpp"

namespace Kessling::detail {

// Marks the parameters of an add made through the library, before they reach the engine; a held
// add starts in the engine's upload mode, which requests no piece and is never interested.
void MarkLibraryAdd(lt::add_torrent_params& params, bool holdUntilFilePriority = false);

// Ends the hold of a torrent added held (a no-op for any other). Throws when the torrent has gone.
void ReleaseHold(const lt::torrent_handle& torrent);

// The engine adds a torrent paused and auto-managed; its auto-manager starts it on a later tick,
// and a started torrent connects to its known peers only on the tick after. A resume as soon as
// the add is reported connects at once. The auto-manager still pauses it again when the session's
// queue limits leave it no slot. Called by the pump for every alert, on its thread.
void StartAtOnce(const lt::alert& alert);

// Takes a torrent that is about to be streamed out of the engine's queue: the queue's limits
// (three active downloads by default) would otherwise pause the surplus torrent, dropping its
// peers without an error while its reader waits. A torrent that is not auto-managed (paused or
// started by its owner) is left as it is. Throws when the torrent has gone.
void KeepOutOfTheQueue(const lt::torrent_handle& torrent);

TorrentId StableTorrentId(const lt::info_hash_t& infoHashes, lt::client_data_t userdata);
TorrentId StableTorrentId(const lt::torrent_status& status);
TorrentId StableTorrentId(const lt::torrent_handle& handle);

}  // namespace Kessling::detail
