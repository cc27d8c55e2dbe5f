// Not built yet: the peer listing and the diagnostics report.

#include "kessling/platform/exceptions.hpp"
#include "session/session_state.hpp"

namespace Kessling {

std::vector<PeerInfo> TorrentSession::GetPeers(const TorrentId&) { throw NotSupportedException("GetPeers is not built yet"); }
std::vector<std::string> TorrentSession::GetDiagnostics() { throw NotSupportedException("GetDiagnostics is not built yet"); }

}  // namespace Kessling
