#pragma once
// What the queries over the session's torrents share.

#include <vector>

#include <libtorrent/torrent_status.hpp>

#include "session/session_state.hpp"

namespace Kessling::detail {

inline constexpr const char* TorrentNotFound = "Torrent with the specified info hash was not found.";

// The status of every torrent with every status field, in one trip to the engine instead of one
// per torrent (which costs about ten times as much with thousands of torrents). Taken under the
// read lock; a torrent removed meanwhile is simply absent.
inline std::vector<lt::torrent_status> AllTorrentStatuses(const TorrentSession::State& state) {
    const auto guard = state.ReadLock();
    return state.Native().get_torrent_status([](const lt::torrent_status&) { return true; }, lt::status_flags_t::all());
}

}  // namespace Kessling::detail
