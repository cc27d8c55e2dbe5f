// Status snapshots and torrent descriptions of one torrent or of all.

#include "kessling/platform/exceptions.hpp"
#include "queries/info_hash.hpp"
#include "queries/stable_id.hpp"
#include "queries/session_torrents.hpp"
#include "queries/snapshots.hpp"
#include "session/session_state.hpp"

namespace Kessling {

TorrentStatus TorrentSession::GetTorrentStatus(const TorrentId& torrentId) {
    const auto guard = state_->ReadLock();
    const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
    if (!handle.is_valid()) throw InvalidOperationException(detail::TorrentNotFound);
    // The torrent's own id, not the caller's form of it: a snapshot names a torrent one way only.
    return state_->known.Snapshot(handle.status(lt::status_flags_t::all()));
}

std::vector<TorrentStatus> TorrentSession::GetTorrentStatuses() {
    return state_->known.Snapshots(detail::AllTorrentStatuses(*state_));
}

std::vector<TorrentInfo> TorrentSession::GetTorrents() { return state_->known.Describe(detail::AllTorrentStatuses(*state_)); }

TorrentInfo TorrentSession::GetTorrentInfo(const TorrentId& torrentId) {
    const auto guard = state_->ReadLock();
    const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
    if (!handle.is_valid()) throw InvalidOperationException(detail::TorrentNotFound);
    return state_->known.Describe(handle);
}

}  // namespace Kessling
