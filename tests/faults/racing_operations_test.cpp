// Callers on several threads acting on the same torrents while they come and go.

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/error_code.hpp>

#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// Torrents without metadata or peers: adding and removing them costs the engine little.
std::vector<AddTorrentFromMagnetLinkRequest> MagnetRequests(const TempDir& dir, int count) {
    std::vector<AddTorrentFromMagnetLinkRequest> requests;
    for (int i = 0; i < count; ++i) {
        char hash[41];
        // Forty hex digits and the terminator fill the 41 bytes exactly. Index 9 becomes 10 and
        // ends the hash in 0a; the test below writes the same number in upper case, so both loops
        // must keep to i + 1 to name the same torrents.
        std::snprintf(hash, sizeof hash, "%040x", i + 1);
        requests.emplace_back("magnet:?xt=urn:btih:" + std::string(hash), dir / ("t" + std::to_string(i)));
    }
    return requests;
}

TEST(RacingOperations, ATorrentGoneMeanwhileIsSkippedNotReportedAsAnEngineFailure) {
    TempDir dir;
    auto session = TorrentSession::Create(LoopbackConfig());
    const auto requests = MagnetRequests(dir, 40);
    std::vector<TorrentId> ids;
    for (int i = 0; i < 40; ++i) {
        char hash[41];
        std::snprintf(hash, sizeof hash, "%040X", i + 1);
        ids.emplace_back(hash);
    }
    std::atomic<int> engineFailures{0};
    std::string firstFailure;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    // Six callers share one session: 0 adds the torrents again each round, 1, 3 and 5 remove them,
    // 2 and 4 pause and resume them. Each caller then runs the queries and per-torrent calls
    // below, so a torrent can vanish between two calls.
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&, c] {
            while (!stop) {
                try {
                    if (c == 0) {
                        for (const auto& request : requests) session->AddTorrent(request);
                    } else if (c % 2 == 1) {
                        session->RemoveTorrents(ids, false);
                    } else {
                        session->PauseTorrents(ids);
                        session->ResumeTorrents(ids);
                    }
                    session->GetTorrentStatuses();
                    session->GetTorrents();
                    session->GetDiagnostics();
                    for (const TorrentId& id : ids) {
                        session->SetTorrentDownloadRateLimit(id, 1000);
                        session->ForceReannounce(id);
                        // A missing torrent may surface here as InvalidOperationException, and the
                        // loop goes on to the next id. Outside this inner try only
                        // lt::system_error is caught; another exception would leave the thread
                        // function and end the process.
                        try {
                            session->GetTorrentStatus(id);
                            session->GetTorrentInfo(id);
                            session->GetPeers(id);
                        } catch (const InvalidOperationException&) {  // not held (any more)
                        }
                    }
                } catch (const lt::system_error& failure) {
                    // The atomic increment yields 1 for a single thread, so only that one writes
                    // the string; the test reads it after the joins.
                    if (++engineFailures == 1) firstFailure = failure.what();
                }
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(engineFailures.load(), 0) << firstFailure;
}

}  // namespace
}  // namespace Kessling::Testing
