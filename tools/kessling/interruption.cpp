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
std::atomic<int> firstSignal{SIGINT};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnInterruptSignal(int signalNumber) {
    if (requested.load()) _exit(128 + firstSignal.load());
    // Before the request is seen, so that every reader of it finds the right code.
    firstSignal = signalNumber;
    requested = true;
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

int InterruptionExitCode() noexcept { return 128 + firstSignal.load(); }

void ThrowIfInterrupted() {
    if (InterruptionRequested()) throw Interrupted(InterruptionExitCode());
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
