/*
 * Counts passes under a mutex and lists per thread which gates it holds, so that closing can wait
 * for other threads without waiting for itself.
 */
#include "session/operation_gate.hpp"

#include <algorithm>
#include <vector>

#include "kessling/platform/exceptions.hpp"

namespace Kessling::detail {

namespace {

// The gates whose passes this thread holds, one entry per pass (operations nest: OpenStream
// calls StreamFile).
thread_local std::vector<const OperationGate*> heldByThisThread;

}  // namespace

OperationGate::Pass::Pass(OperationGate& gate) : gate_(gate) {
    {
        std::lock_guard guard(gate_.mutex_);
        // Checked under the same lock as the count, so a pass is either refused or seen by
        // CloseAndDrain.
        if (gate_.closed_) throw ObjectDisposedException("TorrentSession");
        ++gate_.active_;
    }
    heldByThisThread.push_back(&gate_);
}

OperationGate::Pass::~Pass() {
    const auto held = std::find(heldByThisThread.rbegin(), heldByThisThread.rend(), &gate_);
    if (held != heldByThisThread.rend()) heldByThisThread.erase(std::next(held).base());
    {
        std::lock_guard guard(gate_.mutex_);
        --gate_.active_;
    }
    gate_.left_.notify_all();
}

void OperationGate::CloseAndDrain() {
    const auto own = static_cast<int>(std::count(heldByThisThread.begin(), heldByThisThread.end(), this));
    std::unique_lock guard(mutex_);
    closed_ = true;
    // With three passes active and one of them this thread's own, the wait ends when active_ drops
    // to 1.
    left_.wait(guard, [&] { return active_ <= own; });
}

bool OperationGate::Closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

}  // namespace Kessling::detail
