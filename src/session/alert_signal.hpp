#pragma once
// Lets a caller's thread wait for news from the engine without polling: the alert pump bumps a
// generation after each drain that brought alerts, and release closes the signal so that every
// wait ends at once, as does a stop requested through the waiter's own token.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "kessling/platform/exceptions.hpp"

namespace Kessling::detail {

class AlertSignal {
public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t Generation() const {
        std::lock_guard guard(mutex_);
        return generation_;
    }
    void Signal() {
        {
            std::lock_guard guard(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }
    void Close() {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // True once a drain after `seen` has happened, false at the deadline; ObjectDisposedException
    // once the session is released, OperationCanceledException once a stop is requested.
    bool WaitPast(std::uint64_t seen, Clock::time_point deadline, const std::stop_token& stop) const {
        std::unique_lock guard(mutex_);
        changed_.wait_until(guard, stop, deadline, [&] { return closed_ || generation_ > seen; });
        if (closed_) throw ObjectDisposedException("TorrentSession");
        ThrowIfStopped(stop);
        return generation_ > seen;
    }
    static void ThrowIfStopped(const std::stop_token& stop) {
        if (stop.stop_requested()) throw OperationCanceledException("The wait was cancelled");
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
};

}  // namespace Kessling::detail
