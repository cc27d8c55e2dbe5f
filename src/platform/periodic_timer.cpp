/*
 * A worker thread sleeps until a due time or a wake, runs the callback with the mutex released,
 * then works out the next due time. The timer object and its worker share one state block through
 * a shared_ptr, so the block lives until both have let go of it. What changes after the start is
 * guarded by the block's mutex: one condition variable tells the worker of a stop, a wake or a new
 * period, the other tells Stop that a tick has ended.
 */
#include "platform/periodic_timer.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Kessling::detail {

struct PeriodicTimer::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable tickDone;
    std::function<void(Cause)> tick;
    Period period;
    std::chrono::steady_clock::time_point due;
    bool started = false;
    bool stopped = false;
    bool inTick = false;
    bool woken = false;
    std::thread worker;
    std::thread::id workerId;

    void Run() {
        std::unique_lock lock(mutex);
        while (!stopped) {
            wake.wait_until(lock, due,
                            [&] { return stopped || woken || std::chrono::steady_clock::now() >= due; });
            if (stopped) break;
            // A period tick does all a wake asks for, so it consumes a pending wake.
            const bool periodDue = std::chrono::steady_clock::now() >= due;
            if (!periodDue && !woken) continue;  // the period changed meanwhile
            woken = false;
            const auto period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            inTick = true;
            // Released so that the tick may itself call Stop, ChangePeriod or a waker, which lock
            // this same non-recursive mutex.
            lock.unlock();
            try {
                tick(periodDue ? Cause::Period : Cause::Wake);
            } catch (...) {
                // A failing tick must not stop the timer.
            }
            lock.lock();
            inTick = false;
            tickDone.notify_all();
            // A wake tick leaves due as it was; if due passed during that tick, the next round
            // runs the period tick at once.
            if (!periodDue) continue;
            const auto now = std::chrono::steady_clock::now();
            // With due at 1000 ms and a period of 100, a tick ending at 1030 sets 1100. One ending
            // at 1250 sets 1250, so missed periods shrink to a single immediate tick, not a burst.
            due = (due + period_ > now) ? due + period_ : now;
        }
    }
};

PeriodicTimer::PeriodicTimer(Period period, std::function<void(Cause)> tick) : shared_(std::make_shared<Shared>()) {
    shared_->tick = std::move(tick);
    shared_->period = period;
}

PeriodicTimer::~PeriodicTimer() {
    Stop();
    std::thread worker;
    {
        std::lock_guard lock(shared_->mutex);
        // Moved out under the lock but joined without it, because Run needs the mutex to leave its
        // loop.
        worker = std::move(shared_->worker);
    }
    if (!worker.joinable()) return;
    if (std::this_thread::get_id() == worker.get_id())
        worker.detach();  // destroyed from its own tick: the worker holds the shared state itself
    else
        worker.join();
}

void PeriodicTimer::Start() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started || shared_->stopped) return;
    shared_->started = true;
    shared_->due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(shared_->period);
    auto self = shared_;
    shared_->worker = std::thread([self] { self->Run(); });
    // Set while the lock is still held: Run cannot get past its first line before that, so a Stop
    // from the very first tick already recognises its own thread.
    shared_->workerId = shared_->worker.get_id();
}

void PeriodicTimer::Stop() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    shared_->wake.notify_all();
    if (std::this_thread::get_id() == shared_->workerId) return;  // a tick stopping its own timer
    // Run tests stopped under this lock before it sets inTick, so once the wait ends no further
    // tick can begin.
    shared_->tickDone.wait(lock, [&] { return !shared_->inTick; });
}

void PeriodicTimer::ChangePeriod(Period period) {
    std::lock_guard lock(shared_->mutex);
    shared_->period = period;
    shared_->due =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    shared_->wake.notify_all();
}

std::function<void()> PeriodicTimer::Waker() const {
    return [weak = std::weak_ptr<Shared>(shared_)] {
        const auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        // A flag, not a count: several wakes before the worker gets to them bring one tick.
        shared->woken = true;
        shared->wake.notify_all();
    };
}

PeriodicTimer::Period PeriodicTimer::CurrentPeriod() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->period;
}

}  // namespace Kessling::detail
