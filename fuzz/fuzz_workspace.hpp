#pragma once
// What the entry points share within one process: a few torrents made by the engine, a
// directory holding their .torrent files and a save path, and one loopback session.

#include <string>
#include <vector>

#include <libtorrent/info_hash.hpp>

#include "fuzz_inputs.hpp"
#include "kessling/session/i_torrent_session.hpp"

namespace Kessling::Fuzzing {

struct SampleTorrent {
    Bytes data;              // the bencoded .torrent
    std::string filePath;    // where that .torrent lies in the workspace
    std::string contentRoot; // the save path under which its complete content lies
    std::vector<Bytes> fileContents;  // per file index, its bytes
    lt::info_hash_t hashes;
    std::string magnetLink;  // with a loopback peer and tracker, to reach those parsers too
};

// v1-only, v2-only and hybrid torrents, single- and multi-file; made once per process.
const std::vector<SampleTorrent>& SampleTorrents();

// The process's own temporary directory, removed at exit. A path field of an input that starts
// with '@' is read relative to it, so kept inputs can name files that exist wherever they run.
const std::string& Workspace();
std::string ResolveWorkspacePath(const std::string& path);
// An existing directory inside the workspace, the save path of every add.
std::string SavePath();

// A loopback-only session holding the sample torrents over their complete content (seed mode),
// made on first use. The engine is paused so that nothing an input carries (peers, trackers,
// web seeds) is ever contacted.
ITorrentSession& Session();
// Puts back any sample torrent that an input removed.
void RestoreSampleTorrents();
// Removes every torrent now and then, so that a long run's session stays small.
void TrimSession();

}  // namespace Kessling::Fuzzing
