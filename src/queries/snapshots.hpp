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
// From a status taken with every status flag (it carries the metadata when there is one), whose
// texts the description takes over, and the snapshot made of it, whose id the description takes.
TorrentInfo CreateTorrentInfo(lt::torrent_status&& status, TorrentStatus snapshot);
PeerInfo CreatePeerInfo(const lt::peer_info& peer);

}  // namespace Kessling::detail
