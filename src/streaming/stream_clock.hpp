#pragma once
// The stream's clock, its pause between retries and its bounded waits; replaceable so that waits
// can be tested exactly and without sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Kessling::detail {

class StreamClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~StreamClock() = default;
    virtual TimePoint Now() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
    // Waits on `changed` (with `lock` held on entry and on return) for at most `duration`.
    virtual void Wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds duration) = 0;
};

class SteadyStreamClock final : public StreamClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    void Wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds duration) override {
        changed.wait_for(lock, duration);
    }
};

}  // namespace Kessling::detail
