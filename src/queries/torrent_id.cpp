#include "kessling/queries/torrent_id.hpp"

#include "kessling/platform/exceptions.hpp"

namespace Kessling {

TorrentId::TorrentId(std::string infoHash) {
    if (infoHash.empty()) throw ArgumentNullException("infoHash");
    if (infoHash.size() != 40 && infoHash.size() != 64)
        throw ArgumentException("Info hash must be either 40 (SHA1) or 64 (SHA256) characters long.");
    infoHash_ = std::move(infoHash);
    cachedHashCode_ = std::hash<std::string>{}(infoHash_);
}

}  // namespace Kessling
