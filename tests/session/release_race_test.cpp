// Releasing a session while other threads are inside its operations: each call either completes
// or fails with ObjectDisposedException, and nothing touches a destroyed engine or lock. Meant to
// run under ThreadSanitizer and AddressSanitizer as well as in the normal suite.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kessling/platform/exceptions.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

std::string LinkWithoutPeers(char digit) {
    return "magnet:?xt=urn:btih:" + std::string(40, digit) + "&x.pe=127.0.0.1:1";
}

// The session calls the racing threads make, with the failures each may meet while the session
// still runs (a torrent removed by another thread, its metadata not there).
std::vector<std::function<void(ITorrentSession&, const std::string&)>> Calls() {
    const TorrentId id(std::string(40, 'A'));
    const auto link = LinkWithoutPeers('A');
    return {
        [](ITorrentSession& s, const std::string&) { s.GetTorrentStatuses(); },
        [](ITorrentSession& s, const std::string&) { s.GetTorrents(); },
        [](ITorrentSession& s, const std::string&) { s.GetDiagnostics(); },
        [id](ITorrentSession& s, const std::string&) { s.PauseTorrent(id); },
        [id](ITorrentSession& s, const std::string&) { s.ResumeTorrents({id}); },
        [id](ITorrentSession& s, const std::string&) { s.SetTorrentDownloadRateLimit(id, 1000); },
        [link](ITorrentSession& s, const std::string& save) { s.AddTorrent(AddTorrentFromMagnetLinkRequest(link, save)); },
        [id](ITorrentSession& s, const std::string&) { s.RemoveTorrent(id, false); },
        [](ITorrentSession& s, const std::string&) { s.ApplySettings(LoopbackConfig()); },
        [](ITorrentSession& s, const std::string&) { s.ChangeEventTimerInterval(20ms); },
        [id](ITorrentSession& s, const std::string&) {
            try {
                s.GetPeers(id);
            } catch (const ObjectDisposedException&) {
                throw;
            } catch (const InvalidOperationException&) {  // removed meanwhile
            }
        },
        [id](ITorrentSession& s, const std::string&) {
            try {
                s.StreamFile(id, 0, 1s);
            } catch (const ObjectDisposedException&) {
                throw;
            } catch (const InvalidOperationException&) {  // no metadata
            } catch (const ArgumentException&) {          // removed meanwhile
            }
        },
        [id](ITorrentSession& s, const std::string&) {
            try {
                s.OpenStream(id, 0, 1s, 5ms);
            } catch (const TorrentException&) {  // a wait ran out
            } catch (const ArgumentException&) {
            }
        },
    };
}

TEST(ReleaseRace, CallsRacingAReleaseCompleteOrFailAsDisposed) {
    constexpr int Rounds = 12;
    constexpr int Callers = 8;
    constexpr int Releasers = 3;
    const auto calls = Calls();
    TempDir dir;
    const std::string save = dir / "down";
    std::mutex mutex;
    std::vector<std::string> unexpected;
    for (int round = 0; round < Rounds; ++round) {
        auto session = TorrentSession::Create(LoopbackConfig());
        session->ChangeEventTimerInterval(10ms);
        session->AddTorrent(AddTorrentFromMagnetLinkRequest(LinkWithoutPeers('A'), save));
        std::atomic<int> callsMade{0};
        std::atomic<int> disposedSeen{0};
        // Handlers call the session too, and in odd rounds one of them releases it.
        session->TorrentStateUpdated().Subscribe([&, round](ITorrentSession& sender, const TorrentStateUpdateEventArgs&) {
            try {
                sender.GetTorrentStatuses();
                if (round % 2 == 1 && callsMade >= 20) sender.Dispose();
            } catch (const ObjectDisposedException&) {
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < Callers; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t);; ++i) {
                    try {
                        calls[i % calls.size()](*session, save);
                        ++callsMade;
                    } catch (const ObjectDisposedException&) {
                        ++disposedSeen;
                        return;
                    } catch (const std::exception& e) {
                        std::lock_guard guard(mutex);
                        unexpected.push_back(std::to_string(i % calls.size()) + ": " + e.what());
                        return;
                    }
                }
            });
        }
        for (int r = 0; r < Releasers; ++r) {
            threads.emplace_back([&, r] {
                while (callsMade < 50 * (r + 1) && disposedSeen == 0) std::this_thread::yield();
                session->Dispose();
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(disposedSeen.load(), Callers) << "round " << round;
        EXPECT_THROW(session->GetTorrents(), ObjectDisposedException);
    }
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
}

}  // namespace
}  // namespace Kessling::Testing
