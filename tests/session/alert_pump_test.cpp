/*
 * Runs real sessions on a loopback configuration and checks when their pump raises events and what
 * a handler may do inside one. Handlers run on a thread other than the test's, so whatever they
 * record sits behind a mutex or in an atomic, and the test body polls it with WaitFor or sleeps
 * before reading it. Where a test needs torrent events, it adds paused torrents through the native
 * engine and recognises them by an id made of one repeated digit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>

#include "session/session_state.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace std::chrono_literals;
using Kessling::Testing::LoopbackConfig;
using Kessling::Testing::TempDir;
using Kessling::Testing::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Records the arrival time of each state update. The handler keeps a pointer to this object, so
// declare the recorder before the session it is attached to.
struct TickRecorder {
    std::mutex mutex;
    std::vector<Clock::time_point> ticks;
    void Attach(ITorrentSession& session) {
        session.TorrentStateUpdated().Subscribe([this](ITorrentSession&, const TorrentStateUpdateEventArgs&) {
            std::lock_guard guard(mutex);
            ticks.push_back(Clock::now());
        });
    }
    std::size_t Count() {
        std::lock_guard guard(mutex);
        return ticks.size();
    }
};

// Adds a paused torrent straight through the engine, so the pump has an add alert to translate.
void AddPausedTorrent(ITorrentSession& session, char digit, const std::string& savePath) {
    // Forty copies of one hex digit form a well-formed v1 info hash, so 'D' gives a torrent whose
    // id prints as forty Ds. The digit must be a hex digit, in upper case to match the ids the
    // tests compare.
    lt::add_torrent_params params = lt::parse_magnet_uri("magnet:?xt=urn:btih:" + std::string(40, digit));
    params.save_path = savePath;
    params.flags |= lt::torrent_flags::paused;
    // An auto-managed torrent is left to the engine's queue, which could resume it despite the
    // paused flag.
    params.flags &= ~lt::torrent_flags::auto_managed;
    // Returns at once; the outcome arrives later as an alert, which is what the pump has to pick
    // up.
    detail::SessionAccess::Native(session).async_add_torrent(std::move(params));
}

}  // namespace

TEST(AlertPump, StatusUpdatesStartOnePeriodAfterCreate) {
    TickRecorder recorder;
    // Taken before Create, so a slow Create can only lengthen the measured delay and never breaks
    // the lower bound.
    const auto created = Clock::now();
    auto session = TorrentSession::Create(LoopbackConfig());
    recorder.Attach(*session);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 1; }, 5s));
    // The pump is still running and may grow the vector, so the reads below need the recorder's
    // lock.
    std::lock_guard guard(recorder.mutex);
    // The two bounds bracket a period of one second: a first update at 1000 ms passes, while one
    // raised straight after Create or only on a second tick fails.
    EXPECT_GE(recorder.ticks[0] - created, 900ms);
    EXPECT_LT(recorder.ticks[0] - created, 1500ms);
}

TEST(AlertPump, EventsArriveWhenTheEngineReportsThemNotOnThePeriod) {
    TempDir dir;
    auto session = TorrentSession::Create(LoopbackConfig());
    // With an hour between ticks, no tick can explain an event that arrives within the ten-second
    // waits below.
    session->ChangeEventTimerInterval(std::chrono::hours(1));
    std::mutex mutex;
    std::vector<std::string> added;
    session->TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs& e) {
        if (e.OperationEvent() != TorrentOperationEvent::Added) return;
        std::lock_guard guard(mutex);
        added.push_back(e.Id().ToString());
    });
    // One add before the pump's first drain, one after: both wake it, in the engine's order.
    for (const char digit : {'D', 'E'}) {
        AddPausedTorrent(*session, digit, dir.Path().string());
        ASSERT_TRUE(WaitFor(
            [&] {
                std::lock_guard guard(mutex);
                // The emptiness test comes first because back() on an empty vector is undefined.
                return !added.empty() && added.back() == std::string(40, digit);
            },
            10s));
    }
}

TEST(AlertPump, AChangedIntervalAppliesToTheRunningPump) {
    TickRecorder recorder;  // outlives the session, whose ticks write into it until release
    auto session = TorrentSession::Create(LoopbackConfig());
    recorder.Attach(*session);
    const auto changed = Clock::now();
    session->ChangeEventTimerInterval(250ms);
    std::this_thread::sleep_for(2s);
    // Each tick asks for one status update, which may arrive with that tick's drain or the next
    // one's; over two seconds the updates count the ticks to within one.
    std::lock_guard guard(recorder.mutex);
    // Two seconds at 250 ms make eight ticks. Five to nine leaves room for a slow machine and one
    // extra update, yet rules out the two or so that a one-second period would give.
    EXPECT_GE(recorder.ticks.size(), 5u);
    EXPECT_LE(recorder.ticks.size(), 9u);
    // Stops the test here if nothing arrived, since the lines below index the first element.
    ASSERT_FALSE(recorder.ticks.empty());
    // The first tick is due about 250 ms after the change. Had the wait already under way kept its
    // old length, the tick would come near one second and miss the upper bound.
    EXPECT_GE(recorder.ticks[0] - changed, 200ms);
    EXPECT_LT(recorder.ticks[0] - changed, 800ms);
}

TEST(AlertPump, ZeroOrNegativeIntervalsAreRefused) {
    auto session = TorrentSession::Create(LoopbackConfig());
    // Both values must have the same type for the braced list to be iterated, hence the explicit
    // conversion of -1s to -1,000,000,000 ns.
    for (const auto interval : {0ns, std::chrono::nanoseconds(-1s)}) {
        try {
            session->ChangeEventTimerInterval(interval);
            ADD_FAILURE() << "accepted " << interval.count();
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "Time span must be greater than zero.");
            EXPECT_EQ(e.ParamName(), "interval");
        }
    }
}

TEST(AlertPump, AFailingHandlerCostsOtherSubscribersAndOtherAlertsNothing) {
    TempDir dir;
    auto session = TorrentSession::Create(LoopbackConfig());
    std::atomic<int> failingCalls{0};
    std::mutex mutex;
    std::vector<std::string> added;
    // Subscribed ahead of the recording handler, so its exception is raised while another
    // subscriber is still to be served.
    session->TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs&) {
        ++failingCalls;
        throw std::runtime_error("first subscriber fails every time");
    });
    session->TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs& e) {
        if (e.OperationEvent() != TorrentOperationEvent::Added) return;
        std::lock_guard guard(mutex);
        added.push_back(e.Id().ToString());
    });
    AddPausedTorrent(*session, 'A', dir.Path().string());
    AddPausedTorrent(*session, 'B', dir.Path().string());
    ASSERT_TRUE(WaitFor([&] { return failingCalls.load() >= 2; }, 5s));
    // The counter goes up before the throw, so the wait can end while the second handler has yet
    // to run for the same event. The pause gives it time to do so.
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(mutex);
    // Comparing the whole vector checks order and duplicates as well as presence.
    EXPECT_EQ(added, (std::vector<std::string>{std::string(40, 'A'), std::string(40, 'B')}));
}

TEST(AlertPump, HandlersMayCallTheSessionAndReleaseIt) {
    auto session = TorrentSession::Create(LoopbackConfig());
    session->ChangeEventTimerInterval(50ms);
    std::atomic<int> seen{0};
    std::atomic<bool> released{false};
    session->TorrentStateUpdated().Subscribe([&](ITorrentSession& sender, const TorrentStateUpdateEventArgs&) {
        EXPECT_TRUE(sender.GetTorrentStatuses().empty());  // the tick holds no lock while handlers run
        // The increment yields the new count, so exactly the second update releases the session.
        if (++seen == 2) {
            sender.Dispose();  // must not wait for the tick it runs in
            released = true;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return released.load(); }, 5s));
    // Four periods of 50 ms: a pump that outlived the release would have raised the count above
    // two by then.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.load(), 2);
    EXPECT_THROW(session->GetTorrents(), ObjectDisposedException);
}
