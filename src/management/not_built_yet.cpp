// Not built yet: requests, adds, pause/resume/remove and per-torrent controls.

#include "kessling/platform/exceptions.hpp"
#include "session/session_state.hpp"

namespace Kessling {

// Throws before any member is set, so the caller gets no request object. A program can link only
// one definition of each constructor, and add_torrent_requests.cpp defines the same three.
AddTorrentFromMagnetLinkRequest::AddTorrentFromMagnetLinkRequest(std::string, std::string) { throw NotSupportedException("not built yet"); }
AddTorrentFromTorrentFileRequest::AddTorrentFromTorrentFileRequest(std::string, std::string) { throw NotSupportedException("not built yet"); }
AddTorrentFromByteArrayRequest::AddTorrentFromByteArrayRequest(std::vector<std::uint8_t>, std::string) { throw NotSupportedException("not built yet"); }
bool TorrentSession::AddTorrent(const AddTorrentFromByteArrayRequest&) { throw NotSupportedException("AddTorrent is not built yet"); }
bool TorrentSession::AddTorrent(const AddTorrentFromTorrentFileRequest&) { throw NotSupportedException("AddTorrent is not built yet"); }
bool TorrentSession::AddTorrent(const AddTorrentFromMagnetLinkRequest&) { throw NotSupportedException("AddTorrent is not built yet"); }
// Throwing keeps this apart from a false result, by which torrent_operations.cpp reports that no
// torrent was acted on.
bool TorrentSession::PauseTorrent(const TorrentId&) { throw NotSupportedException("PauseTorrent is not built yet"); }
bool TorrentSession::PauseTorrents(const std::vector<TorrentId>&) { throw NotSupportedException("PauseTorrents is not built yet"); }
bool TorrentSession::ResumeTorrent(const TorrentId&) { throw NotSupportedException("ResumeTorrent is not built yet"); }
bool TorrentSession::ResumeTorrents(const std::vector<TorrentId>&) { throw NotSupportedException("ResumeTorrents is not built yet"); }
// The parameters stay unnamed because they are not used: no torrent is removed and no deletion is
// remembered, whatever the flag says.
bool TorrentSession::RemoveTorrent(const TorrentId&, bool) { throw NotSupportedException("RemoveTorrent is not built yet"); }
bool TorrentSession::RemoveTorrents(const std::vector<TorrentId>&, bool) { throw NotSupportedException("RemoveTorrents is not built yet"); }
// From here on the signatures are those of torrent_controls.cpp, where false means that the
// torrent was not found; here each call throws, even for an unknown id.
bool TorrentSession::SetTorrentDownloadRateLimit(const TorrentId&, std::int32_t) { throw NotSupportedException("SetTorrentDownloadRateLimit is not built yet"); }
bool TorrentSession::SetTorrentUploadRateLimit(const TorrentId&, std::int32_t) { throw NotSupportedException("SetTorrentUploadRateLimit is not built yet"); }
bool TorrentSession::SetTorrentMaxConnections(const TorrentId&, std::int32_t) { throw NotSupportedException("SetTorrentMaxConnections is not built yet"); }
bool TorrentSession::SetFilePriority(const TorrentId&, std::int32_t, std::int32_t) { throw NotSupportedException("SetFilePriority is not built yet"); }
bool TorrentSession::ForceReannounce(const TorrentId&) { throw NotSupportedException("ForceReannounce is not built yet"); }

}  // namespace Kessling
