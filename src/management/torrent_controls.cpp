// Per-torrent limits, file priorities and re-announces: one lookup, one engine call.

#include <libtorrent/torrent_handle.hpp>

#include "queries/info_hash.hpp"
#include "queries/stable_id.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

// Holds the read lock across lookup and call, so the torrent cannot be removed in between.
template <class Control>
bool WithTorrent(const TorrentSession::State& state, const TorrentId& torrentId, Control&& control) {
    const auto guard = state.ReadLock();
    const lt::torrent_handle handle = detail::FindTorrent(state.Native(), torrentId);
    if (!handle.is_valid()) return false;
    control(handle);
    return true;
}

}  // namespace

bool TorrentSession::SetTorrentDownloadRateLimit(const TorrentId& torrentId, std::int32_t downloadRateLimit) {
    return WithTorrent(*state_, torrentId, [&](const lt::torrent_handle& h) { h.set_download_limit(downloadRateLimit); });
}

bool TorrentSession::SetTorrentUploadRateLimit(const TorrentId& torrentId, std::int32_t uploadRateLimit) {
    return WithTorrent(*state_, torrentId, [&](const lt::torrent_handle& h) { h.set_upload_limit(uploadRateLimit); });
}

bool TorrentSession::SetTorrentMaxConnections(const TorrentId& torrentId, std::int32_t maxConnections) {
    return WithTorrent(*state_, torrentId, [&](const lt::torrent_handle& h) { h.set_max_connections(maxConnections); });
}

bool TorrentSession::SetFilePriority(const TorrentId& torrentId, std::int32_t fileIndex, std::int32_t priority) {
    return WithTorrent(*state_, torrentId, [&](const lt::torrent_handle& h) {
        h.file_priority(lt::file_index_t(fileIndex), lt::download_priority_t(static_cast<std::uint8_t>(priority)));
        // The release takes effect at once, the priority only after a trip through the disk
        // thread: a torrent whose link selected no file asks for nothing in between.
        if (priority > 0) detail::ReleaseHold(h);
    });
}

bool TorrentSession::ForceReannounce(const TorrentId& torrentId) {
    return WithTorrent(*state_, torrentId, [](const lt::torrent_handle& h) { h.force_reannounce(0, -1, {}); });
}

}  // namespace Kessling
