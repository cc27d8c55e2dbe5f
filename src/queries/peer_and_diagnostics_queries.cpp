// The peer listing of one torrent and the diagnostics report over all.

#include "kessling/platform/exceptions.hpp"
#include "queries/diagnostics_line.hpp"
#include "queries/info_hash.hpp"
#include "queries/stable_id.hpp"
#include "queries/session_torrents.hpp"
#include "queries/snapshots.hpp"

namespace Kessling {

std::vector<PeerInfo> TorrentSession::GetPeers(const TorrentId& torrentId) {
    std::vector<lt::peer_info> peers;
    {
        // Only the lookup and the copy of the engine's records need the lock.
        const auto guard = state_->ReadLock();
        // A malformed id throws ArgumentException here, before the check for an unknown torrent.
        const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
        if (!handle.is_valid()) throw InvalidOperationException(detail::TorrentNotFound);
        handle.get_peer_info(peers);
    }
    std::vector<PeerInfo> result;
    result.reserve(peers.size());
    for (const lt::peer_info& peer : peers) result.push_back(detail::CreatePeerInfo(peer));
    return result;
}

std::vector<std::string> TorrentSession::GetDiagnostics() {
    std::vector<lt::torrent_status> statuses = detail::AllTorrentStatuses(*state_);
    // Looked up before the loop, which moves the statuses away one by one; ids[i] belongs to
    // statuses[i]. The read lock was already released when AllTorrentStatuses returned.
    const std::vector<TorrentId> ids = state_->known.IdsOf(statuses);
    // Read once, so all lines share one separator even if the global locale changes during the
    // report.
    const char decimalPoint = detail::LocaleDecimalPoint();
    std::vector<std::string> lines;
    lines.reserve(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // Copied out first, so the call below does not read from the same object it takes over.
        const lt::torrent_flags_t flags = statuses[i].flags;
        lines.push_back(detail::CreateDiagnosticsLine(ids[i], std::move(statuses[i]), flags, decimalPoint));
    }
    return lines;
}

}  // namespace Kessling
