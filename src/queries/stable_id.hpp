#pragma once
// The id a torrent keeps for its whole life in a session. A torrent added by a v1 magnet link
// becomes hybrid once its metadata names a v2 hash; it goes on being reported under the v1 id it
// was first known by. Everything else is reported as InfoHashToTorrentId makes it (the v2 form
// when there is a v2 hash). The choice travels with the torrent as the engine's userdata.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/client_data.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/torrent_id.hpp"

namespace Kessling::detail {

// Marks an add that knows only the v1 hash, so the torrent keeps its v1 id. Called on the
// parameters before they reach the engine.
void KeepFirstId(lt::add_torrent_params& params);

TorrentId StableTorrentId(const lt::info_hash_t& infoHashes, lt::client_data_t userdata);
TorrentId StableTorrentId(const lt::torrent_status& status);
TorrentId StableTorrentId(const lt::torrent_handle& handle);

}  // namespace Kessling::detail
