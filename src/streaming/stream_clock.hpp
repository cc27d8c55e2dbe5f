#pragma once
// The stream's clock and its sleep between polls; replaceable so that waits can be tested
// exactly and without sleeping.

#include <chrono>
#include <thread>

namespace Kessling::detail {

class StreamClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~StreamClock() = default;
    virtual TimePoint Now() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class SteadyStreamClock final : public StreamClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace Kessling::detail
