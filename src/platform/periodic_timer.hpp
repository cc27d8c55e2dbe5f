#pragma once
// A periodic timer with one worker thread. Ticks never overlap; the period may change while it
// runs (the next tick then comes one new period after the change). Besides its period it ticks
// when woken, without moving the period's schedule. Stop waits for a running tick, except when
// called from that tick. Destroying the timer from inside its own tick is safe.

#include <chrono>
#include <functional>
#include <memory>

namespace Kessling::detail {

class PeriodicTimer {
public:
    using Period = std::chrono::duration<double, std::milli>;
    // Why a tick runs: its period came round, or someone woke the timer.
    enum class Cause { Period, Wake };

    PeriodicTimer(Period period, std::function<void(Cause)> tick);
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    ~PeriodicTimer();

    // The first period tick comes one period after Start.
    void Start();
    void Stop();
    void ChangePeriod(Period period);
    Period CurrentPeriod() const;

    // A callable that asks for one Wake tick as soon as the worker is free; a wake during a tick
    // brings one more tick after it. It never blocks and may outlive the timer (it then does
    // nothing), so it can be handed to another library's threads.
    std::function<void()> Waker() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace Kessling::detail
