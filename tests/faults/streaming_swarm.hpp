#pragma once
// One torrent seeded on loopback and added to a library session by magnet link, with a way to
// open a stream on it as soon as the engine has made the file. The seeder can vanish and come
// back; its upload limit decides how fast pieces arrive.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {

struct StreamingSwarm {
    explicit StreamingSwarm(std::size_t size, int uploadBytesPerSecond = 0);

    // Waits for the metadata and the file on disk, then opens the torrent's only file.
    std::unique_ptr<TorrentStream> Open(std::chrono::nanoseconds readTimeout);
    // A new seeder for the same content, connected to the leecher.
    void NewSeeder(int uploadBytesPerSecond);
    // The file offset of a piece the leecher does not hold yet (-1 when it holds them all). Once
    // the seeder is gone, a read there can only wait.
    std::int64_t MissingOffset();

    void StartSeeder(int uploadBytesPerSecond);

    TempDir dir;
    MadeTorrent torrent;
    std::vector<std::uint8_t> source;
    std::unique_ptr<Seeder> seeder;
    std::unique_ptr<ITorrentSession> leecher;
};

// Counts a stream's three events.
struct StreamEventCounts {
    explicit StreamEventCounts(TorrentStream& stream);
    std::atomic<int> bufferingStarted{0}, bufferingCompleted{0}, readTimeouts{0};
};

}  // namespace Kessling::Testing
