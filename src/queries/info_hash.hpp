#pragma once
// Conversions between TorrentId and the engine's info hashes, and the single-torrent lookup.

#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "kessling/queries/torrent_id.hpp"

namespace Kessling::detail {

// 40 digits fill the v1 part, 64 the v2 part, two hexadecimal digits of either case per byte. A
// text whose 8-bit form is not 40 or 64 bytes throws ArgumentException "Invalid info hash format";
// any other character throws ArgumentException "Invalid info hash format: ID" (parameter
// "torrentId"), so a malformed id is refused as the caller's argument, naming it.
lt::info_hash_t ParseInfoHash(const TorrentId& torrentId);

// The v2 hash when present, else the v1 hash, as upper-case digits.
TorrentId InfoHashToTorrentId(const lt::info_hash_t& infoHash);

// The torrent named by the id (found by its best 20-byte hash), or an invalid handle. The caller
// holds the session lock in the mode its operation needs.
lt::torrent_handle FindTorrent(const lt::session& session, const TorrentId& torrentId);
// The same lookup for info hashes that do not come from an id (a parsed link, a .torrent).
lt::torrent_handle FindTorrent(const lt::session& session, const lt::info_hash_t& infoHashes);

}  // namespace Kessling::detail
