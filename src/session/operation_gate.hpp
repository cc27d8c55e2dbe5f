#pragma once
// Keeps a session's release from pulling the engine away under an operation: every operation
// holds a pass while it works with the engine; release closes the gate, so later operations fail
// with ObjectDisposedException, and waits until the passes held by other threads are returned.

#include <condition_variable>
#include <mutex>

namespace Kessling::detail {

class OperationGate {
public:
    class Pass {
    public:
        explicit Pass(OperationGate& gate);
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

    private:
        OperationGate& gate_;
    };

    // A pass for one operation; ObjectDisposedException("TorrentSession") once the gate is closed.
    Pass Enter() { return Pass(*this); }
    // Refuses new passes and waits until every pass held by another thread is returned. Passes
    // of the calling thread (a release from inside an operation, through its logger) do not count.
    void CloseAndDrain();
    bool Closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable left_;
    int active_ = 0;
    bool closed_ = false;
};

}  // namespace Kessling::detail
