#pragma once
// Conversions from the engine's records to the library's snapshots.

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/peer_info.hpp"
#include "kessling/queries/torrent_info.hpp"
#include "kessling/queries/torrent_status.hpp"

namespace Kessling::detail {

TorrentState ToTorrentState(lt::torrent_status::state_t state);
TorrentStatus CreateTorrentStatus(const lt::torrent_status& status, TorrentId torrentId);
// Queries the engine; throws when the handle's torrent has gone meanwhile.
TorrentInfo CreateTorrentInfo(const lt::torrent_handle& handle);
// From a status taken with every status flag (it carries the metadata when there is one).
TorrentInfo CreateTorrentInfo(const lt::torrent_status& status);
PeerInfo CreatePeerInfo(const lt::peer_info& peer);

}  // namespace Kessling::detail
