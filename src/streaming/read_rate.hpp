#pragma once
// How fast a reader consumes its file: bytes per second of wall-clock time over the last few
// seconds, so a reader served from memory in microseconds looks as fast as it really reads.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "streaming/stream_clock.hpp"

namespace Kessling::detail {

class ReadRateMeter {
public:
    static constexpr std::chrono::seconds Window{3};
    // A young stream's bytes count over at least this long, so its first Read is not a rate
    // without bound.
    static constexpr std::chrono::seconds MinimumSpan{1};
    static constexpr std::chrono::milliseconds Granularity{10};

    explicit ReadRateMeter(StreamClock::TimePoint start) : start_(start) {}

    void Add(StreamClock::TimePoint now, std::int64_t bytes) {
        std::lock_guard guard(mutex_);
        Forget(now);
        if (bytes <= 0) return;
        // Reads close together share one sample, so a fast reader keeps the list short.
        if (!samples_.empty() && now - samples_.back().first < Granularity) samples_.back().second += bytes;
        else samples_.emplace_back(now, bytes);
        sum_ += bytes;
    }

    double Rate(StreamClock::TimePoint now) {
        std::lock_guard guard(mutex_);
        Forget(now);
        const auto span = std::clamp<std::chrono::nanoseconds>(now - start_, MinimumSpan, Window);
        return static_cast<double>(sum_) / std::chrono::duration<double>(span).count();
    }

private:
    void Forget(StreamClock::TimePoint now) {
        while (!samples_.empty() && samples_.front().first <= now - Window) {
            sum_ -= samples_.front().second;
            samples_.pop_front();
        }
    }

    std::mutex mutex_;
    const StreamClock::TimePoint start_;
    std::deque<std::pair<StreamClock::TimePoint, std::int64_t>> samples_;
    std::int64_t sum_ = 0;
};

}  // namespace Kessling::detail
