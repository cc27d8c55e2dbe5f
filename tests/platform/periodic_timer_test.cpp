#include <gtest/gtest.h>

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
    PeriodicTimer timer(PeriodicTimer::Period(40.0), [&] {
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
    EXPECT_GE(ticks.front() - start, 35ms);
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(PeriodicTimer, AChangedPeriodAppliesFromTheChange) {
    std::mutex mutex;
    std::vector<Clock::time_point> ticks;
    PeriodicTimer timer(PeriodicTimer::Period(10'000.0), [&] {
        std::lock_guard guard(mutex);
        ticks.push_back(Clock::now());
    });
    timer.Start();
    const auto changed = Clock::now();
    timer.ChangePeriod(PeriodicTimer::Period(100.0));
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { std::lock_guard g(mutex); return ticks.size() >= 3; }, 3s));
    timer.Stop();
    std::lock_guard guard(mutex);
    EXPECT_GE(ticks[0] - changed, 90ms);
    EXPECT_LT(ticks[0] - changed, 600ms);
    EXPECT_GE(ticks[2] - ticks[1], 90ms);
}

TEST(PeriodicTimer, StopWaitsForARunningTickAndNoTickFollows) {
    std::atomic<bool> inTick{false};
    std::atomic<int> count{0};
    PeriodicTimer timer(PeriodicTimer::Period(5.0), [&] {
        inTick = true;
        std::this_thread::sleep_for(100ms);
        ++count;
        inTick = false;
    });
    timer.Start();
    ASSERT_TRUE(Kessling::Testing::WaitFor([&] { return inTick.load(); }, 2s));
    timer.Stop();
    EXPECT_FALSE(inTick.load());
    const int after = count;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count.load(), after);
}

TEST(PeriodicTimer, ATickMayStopAndDestroyItsOwnTimer) {
    std::atomic<bool> done{false};
    std::unique_ptr<PeriodicTimer> timer;
    timer = std::make_unique<PeriodicTimer>(PeriodicTimer::Period(50.0), [&] {
        timer.reset();
        done = true;
    });
    timer->Start();
    EXPECT_TRUE(Kessling::Testing::WaitFor([&] { return done.load(); }, 2s));
}

TEST(PeriodicTimer, AFailingTickKeepsTheTimerRunning) {
    std::atomic<int> count{0};
    PeriodicTimer timer(PeriodicTimer::Period(5.0), [&] {
        ++count;
        throw std::runtime_error("tick failed");
    });
    timer.Start();
    EXPECT_TRUE(Kessling::Testing::WaitFor([&] { return count.load() >= 3; }, 2s));
}
