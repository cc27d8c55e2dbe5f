#pragma once
// A periodic timer with one worker thread. Ticks never overlap; the period may change while it
// runs (the next tick then comes one new period after the change). Stop waits for a running tick,
// except when called from that tick. Destroying the timer from inside its own tick is safe.

#include <chrono>
#include <functional>
#include <memory>

namespace Kessling::detail {

class PeriodicTimer {
public:
    using Period = std::chrono::duration<double, std::milli>;

    PeriodicTimer(Period period, std::function<void()> tick);
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    ~PeriodicTimer();

    // The first tick comes one period after Start.
    void Start();
    void Stop();
    void ChangePeriod(Period period);
    Period CurrentPeriod() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace Kessling::detail
