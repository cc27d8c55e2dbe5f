#pragma once
// What the queries over the session's torrents share.

#include <vector>

#include <libtorrent/torrent_handle.hpp>

#include "session/session_state.hpp"

namespace Kessling::detail {

inline constexpr const char* TorrentNotFound = "Torrent with the specified info hash was not found.";

// The session's handles, taken under the read lock; the per-torrent work runs without it.
inline std::vector<lt::torrent_handle> AllTorrents(const TorrentSession::State& state) {
    const auto guard = state.ReadLock();
    return state.Native().get_torrents();
}

}  // namespace Kessling::detail
