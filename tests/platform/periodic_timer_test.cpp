/*
 * Tests a timer that runs a callback on a worker thread, either when its period elapses or at once
 * when woken. The callbacks record times, counts or causes in locals shared with the test thread
 * through a mutex or atomics. Most tests poll for enough ticks, stop the timer and only then judge
 * the record. Lower time bounds sit slightly under the nominal period to allow for clock slack,
 * and upper bounds are wide to tolerate a busy machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/periodic_timer.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using Kessling::detail::PeriodicTimer;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTimer, TicksOnePeriodAfterStartAndNeverOverlap) {
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::mutex mutex;
    std::vector<Clock::time_point> ticks;
    const auto start = Clock::now();
    PeriodicTimer timer(PeriodicTimer::Period(40.0), [&](PeriodicTimer::Cause) {
        // Counts the ticks in progress including this one, so an overlap would push the maximum to
        // 2.
        const int now = ++running;
        maxRunning = std::max(maxRunning.load(), now);
        {
            std::lock_guard guard(mutex);
            ticks.push_back(Clock::now());
        }
        std::this_thread::sleep_for(60ms);  // longer than the period
        --running;
    });
    timer.Start();
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { std::lock_guard g(mutex); return ticks.size() >= 3; }, 2s));
    timer.Stop();
    std::lock_guard guard(mutex);
    // The first tick must not come at Start itself: the period is 40 ms, with 5 ms of slack.
    EXPECT_GE(ticks.front() - start, 35ms);
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(PeriodicTimer, AChangedPeriodAppliesFromTheChange) {
    std::mutex mutex;
    std::vector<Clock::time_point> ticks;
    // Ten seconds is longer than the 3 s wait, so three ticks in time are possible only if the new
    // period replaced this one while it was already running.
    PeriodicTimer timer(PeriodicTimer::Period(10'000.0), [&](PeriodicTimer::Cause) {
        std::lock_guard guard(mutex);
        ticks.push_back(Clock::now());
    });
    timer.Start();
    const auto changed = Clock::now();
    timer.ChangePeriod(PeriodicTimer::Period(100.0));
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { std::lock_guard g(mutex); return ticks.size() >= 3; }, 3s));
    timer.Stop();
    std::lock_guard guard(mutex);
    // The new 100 ms count from the change, and the last check shows that later ticks keep to them
    // too.
    EXPECT_GE(ticks[0] - changed, 90ms);
    EXPECT_LT(ticks[0] - changed, 600ms);
    EXPECT_GE(ticks[2] - ticks[1], 90ms);
}

TEST(PeriodicTimer, StopWaitsForARunningTickAndNoTickFollows) {
    std::atomic<bool> inTick{false};
    std::atomic<int> count{0};
    PeriodicTimer timer(PeriodicTimer::Period(5.0), [&](PeriodicTimer::Cause) {
        inTick = true;
        std::this_thread::sleep_for(100ms);
        ++count;
        inTick = false;
    });
    timer.Start();
    // Stop must be called in the middle of a tick, otherwise its waiting would not be tested.
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { return inTick.load(); }, 2s));
    timer.Stop();
    // The flag clears only at the end of the 100 ms tick, so false here means that Stop blocked
    // until then.
    EXPECT_FALSE(inTick.load());
    const int after = count;
    // Ten periods of 5 ms, enough for a stray tick to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count.load(), after);
}

TEST(PeriodicTimer, ATickMayStopAndDestroyItsOwnTimer) {
    std::atomic<bool> done{false};
    std::unique_ptr<PeriodicTimer> timer;
    timer = std::make_unique<PeriodicTimer>(PeriodicTimer::Period(50.0), [&](PeriodicTimer::Cause) {
        // Destroys the timer from its own worker, where waiting for the running tick would never
        // end. The next line still uses the lambda's captures, so the callback has to stay alive
        // until it returns.
        timer.reset();
        done = true;
    });
    // Started only after the pointer is assigned, so that the tick finds the timer it is to reset.
    timer->Start();
    EXPECT_TRUE(Kessling::Testing::WaitFor([&] { return done.load(); }, 2s));
}

TEST(PeriodicTimer, AFailingTickKeepsTheTimerRunning) {
    std::atomic<int> count{0};
    PeriodicTimer timer(PeriodicTimer::Period(5.0), [&](PeriodicTimer::Cause) {
        ++count;
        throw std::runtime_error("tick failed");
    });
    timer.Start();
    // Three ticks, each of which throws, show that no exception ends the worker. Without a Stop,
    // cleanup falls to the destructor, which runs before the counter goes out of scope.
    EXPECT_TRUE(Kessling::Testing::WaitFor([&] { return count.load() >= 3; }, 2s));
}

TEST(PeriodicTimer, AWakeTicksAtOnceWithoutMovingThePeriod) {
    std::mutex mutex;
    std::vector<std::pair<PeriodicTimer::Cause, Clock::time_point>> ticks;
    std::atomic<bool> release{false};
    const auto start = Clock::now();
    PeriodicTimer timer(PeriodicTimer::Period(600.0), [&](PeriodicTimer::Cause cause) {
        {
            std::lock_guard guard(mutex);
            ticks.emplace_back(cause, Clock::now());
        }
        // The first wake's tick holds the worker while two more wakes arrive: they fold into one.
        while (cause == PeriodicTimer::Cause::Wake && ticks.size() == 1 && !release) std::this_thread::yield();
    });
    const auto wake = timer.Waker();
    timer.Start();
    wake();
    // The first wake has to be ticking before the next two are sent, or they could merge with it.
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { std::lock_guard g(mutex); return !ticks.empty(); }, 2s));
    wake();
    wake();
    // Released only once both wakes are pending, so together they cause just one further tick.
    release = true;
    ASSERT_TRUE(Kessling::Testing::WaitFor(
        [&] {
            std::lock_guard g(mutex);
            return std::any_of(ticks.begin(), ticks.end(),
                               [](const auto& tick) { return tick.first == PeriodicTimer::Cause::Period; });
        },
        5s));
    timer.Stop();
    std::lock_guard guard(mutex);
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_EQ(ticks[0].first, PeriodicTimer::Cause::Wake);
    // Half the 600 ms period, so this tick cannot be a periodic one.
    EXPECT_LT(ticks[0].second - start, 300ms);
    EXPECT_EQ(ticks[1].first, PeriodicTimer::Cause::Wake);
    // If the two wakes had not merged, a third wake tick would stand here.
    EXPECT_EQ(ticks[2].first, PeriodicTimer::Cause::Period);
    // Wakes left the schedule alone: the period tick still came one period after Start.
    EXPECT_GE(ticks[2].second - start, 590ms);
}

TEST(PeriodicTimer, AWakerOutlivingItsTimerDoesNothing) {
    std::function<void()> wake;
    {
        PeriodicTimer timer(PeriodicTimer::Period(1000.0), [](PeriodicTimer::Cause) {});
        timer.Start();
        // Carries the waker out of the scope that destroys the timer.
        wake = timer.Waker();
    }
    // Nothing is asserted: returning normally is the result, so the waker must be able to tell
    // that its timer is gone.
    wake();
}
