// Status snapshots and torrent descriptions of one torrent or of all.

#include "kessling/platform/exceptions.hpp"
#include "queries/info_hash.hpp"
#include "queries/session_torrents.hpp"
#include "queries/snapshots.hpp"
#include "session/session_state.hpp"

namespace Kessling {

TorrentStatus TorrentSession::GetTorrentStatus(const TorrentId& torrentId) {
    const auto guard = state_->ReadLock();
    const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
    if (!handle.is_valid()) throw InvalidOperationException(detail::TorrentNotFound);
    return detail::CreateTorrentStatus(handle.status(lt::status_flags_t::all()), torrentId);
}

std::vector<TorrentStatus> TorrentSession::GetTorrentStatuses() {
    const std::vector<lt::torrent_status> statuses = detail::AllTorrentStatuses(*state_);
    std::vector<TorrentStatus> result;
    result.reserve(statuses.size());
    for (const lt::torrent_status& status : statuses)
        result.push_back(detail::CreateTorrentStatus(status, detail::InfoHashToTorrentId(status.info_hashes)));
    return result;
}

std::vector<TorrentInfo> TorrentSession::GetTorrents() {
    const std::vector<lt::torrent_status> statuses = detail::AllTorrentStatuses(*state_);
    std::vector<TorrentInfo> result;
    result.reserve(statuses.size());
    for (const lt::torrent_status& status : statuses) result.push_back(detail::CreateTorrentInfo(status));
    return result;
}

TorrentInfo TorrentSession::GetTorrentInfo(const TorrentId& torrentId) {
    const auto guard = state_->ReadLock();
    const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
    if (!handle.is_valid()) throw InvalidOperationException(detail::TorrentNotFound);
    return detail::CreateTorrentInfo(handle);
}

}  // namespace Kessling
