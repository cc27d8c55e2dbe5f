#pragma once
// The diagnostics report's line for one torrent.

#include <string>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/torrent_id.hpp"

namespace Kessling::detail {

// Fractions carry the decimal separator of the global locale; integers are never grouped.
std::string CreateDiagnosticsLine(const TorrentId& id, const lt::torrent_status& status, lt::torrent_flags_t flags);

}  // namespace Kessling::detail
