#pragma once
// The library's side of the benchmarks: a loopback session made through the public API, with
// the engine switched to TCP like every other engine in the run, and the adds the programs need.

#include <memory>
#include <string>

#include <libtorrent/torrent_handle.hpp>

#include "kessling/kessling.hpp"

namespace Kessling::Bench {

std::unique_ptr<ITorrentSession> CreateLoopbackSession();

// Adds the torrent of a magnet link; returns its id and the engine's handle (for the probes of
// progress that the figures need beside the stream).
struct AddedTorrent {
    TorrentId id;
    lt::torrent_handle handle;
};
AddedTorrent AddMagnet(ITorrentSession& session, const std::string& magnet, const std::string& savePath);

// Adds a .torrent whose data is complete under dataDir, without a hash check, and waits until
// the engine seeds it.
AddedTorrent AddComplete(ITorrentSession& session, const std::string& torrentFile, const std::string& dataDir);

}  // namespace Kessling::Bench
