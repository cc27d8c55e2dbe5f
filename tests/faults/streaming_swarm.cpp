/*
 * Seeds a one-file torrent and downloads it into a leecher session, so tests can read a stream
 * while pieces are still arriving. The constructor adds the torrent last, because the magnet link
 * comes from the running seeder. Tests cut the supply by resetting the seeder, find an unfilled
 * spot with MissingOffset and bring a source back through NewSeeder.
 */
#include "faults/streaming_swarm.hpp"

#include <gtest/gtest.h>

#include <libtorrent/torrent_status.hpp>

#include "session/session_state.hpp"

namespace Kessling::Testing {

using namespace std::chrono_literals;

StreamingSwarm::StreamingSwarm(std::size_t size, int uploadBytesPerSecond)
    : torrent(MakeTorrent(SingleFile("movie.bin", size), dir.Path())),
      source(ReadFileBytes(torrent.contentRoot / torrent.files.at(0))),
      leecher(MakeLeecher()) {
    {
        // Every seeder here is 127.0.0.1: with one connection per address, the engine would hold
        // the returning seeder back behind the reconnect delay of the one that vanished.
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        detail::SessionAccess::Native(*leecher).apply_settings(std::move(pack));
    }
    StartSeeder(uploadBytesPerSecond);
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder->MagnetLink(torrent), dir / "down"));
}

void StreamingSwarm::StartSeeder(int uploadBytesPerSecond) {
    seeder = std::make_unique<Seeder>();
    seeder->Seed(torrent);
    // Zero leaves the seeder's upload rate as it is.
    if (uploadBytesPerSecond > 0) seeder->SetUploadRateLimit(torrent, uploadBytesPerSecond);
}

void StreamingSwarm::NewSeeder(int uploadBytesPerSecond) {
    StartSeeder(uploadBytesPerSecond);
    EXPECT_TRUE(seeder->ConnectLeecher(*leecher, torrent));
}

std::int64_t StreamingSwarm::MissingOffset() {
    const lt::torrent_handle handle =
        detail::SessionAccess::Native(*leecher).find_torrent(torrent.info->info_hashes().get_best());
    const lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
    // The first unset bit wins. Piece index times piece length is a file offset only because the
    // torrent's single file starts at 0: with 16 KiB pieces, piece 3 gives 49152.
    for (const lt::piece_index_t piece : status.pieces.range())
        if (!status.pieces.get_bit(piece)) return static_cast<std::int64_t>(static_cast<int>(piece)) * torrent.info->piece_length();
    return -1;
}

std::unique_ptr<TorrentStream> StreamingSwarm::Open(std::chrono::nanoseconds readTimeout) {
    std::unique_ptr<TorrentStream> stream;
    // Tries are repeated for up to 10 seconds; after that the test is marked failed and the caller
    // gets null, so callers check the pointer before use.
    const bool opened = WaitFor(
        [&] {
            try {
                stream = leecher->StreamFile(torrent.id, torrent.fileIndices.at(0), readTimeout);
                return true;
            } catch (const InvalidOperationException&) {  // no metadata or no file on disk yet
                return false;
            } catch (const ArgumentException&) {  // not added yet
                return false;
            }
        },
        10s);
    EXPECT_TRUE(opened) << "the stream could not be opened";
    return stream;
}

// The handlers hold this object's address, so it must stay alive and in place for as long as the
// stream can raise events.
StreamEventCounts::StreamEventCounts(TorrentStream& stream) {
    stream.BufferingStarted().Subscribe([this](TorrentStream&, const EventArgs&) { ++bufferingStarted; });
    stream.BufferingCompleted().Subscribe([this](TorrentStream&, const EventArgs&) { ++bufferingCompleted; });
    stream.ReadTimeout().Subscribe([this](TorrentStream&, const EventArgs&) { ++readTimeouts; });
}

}  // namespace Kessling::Testing
