#pragma once
// The diagnostics report's line for one torrent.

#include <string>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/queries/torrent_id.hpp"

namespace Kessling::detail {

// The decimal separator of the global locale, read once for a whole report.
char LocaleDecimalPoint();

// Fractions carry the given decimal separator; integers are never grouped. The line takes the
// status's texts over.
std::string CreateDiagnosticsLine(const TorrentId& id, lt::torrent_status&& status, lt::torrent_flags_t flags,
                                  char decimalPoint = LocaleDecimalPoint());

}  // namespace Kessling::detail
