#include "interruption.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterruptSignal(int) {
    if (requested.exchange(true)) _exit(ExitInterrupted);
}

}  // namespace

void InstallInterruptionHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool InterruptionRequested() noexcept { return requested.load(); }

void ThrowIfInterrupted() {
    if (InterruptionRequested()) throw Interrupted();
}

void SleepOrThrowIfInterrupted(std::chrono::milliseconds duration) {
    constexpr std::chrono::milliseconds step{20};
    const auto end = std::chrono::steady_clock::now() + duration;
    while (true) {
        ThrowIfInterrupted();
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    }
}

}  // namespace Kessling::Tool
