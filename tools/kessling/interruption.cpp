#include "interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

std::atomic<bool> requested{false};
std::atomic<int> firstSignal{SIGINT};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
// A signal handler may only write(2); a thread of its own reads the byte and stops the token,
// whose callbacks (the library's waits) must not run inside the handler.
int wakeWrite = -1;

std::stop_source& Interruption() {
    static std::stop_source source;
    return source;
}

extern "C" void OnInterruptSignal(int signalNumber) {
    if (requested.load()) _exit(128 + firstSignal.load());
    // Before the request is seen, so that every reader of it finds the right code.
    firstSignal = signalNumber;
    requested = true;
    const char byte = 1;
    if (wakeWrite >= 0 && write(wakeWrite, &byte, 1) < 0) {
        // Nothing to do about it inside a handler; the flag is set all the same.
    }
}

}  // namespace

void InstallInterruptionHandlers() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) == 0) {
        wakeWrite = wake[1];
        std::thread([readEnd = wake[0]] {
            char byte;
            while (read(readEnd, &byte, 1) < 0 && errno == EINTR) {
            }
            Interruption().request_stop();
        }).detach();
    }
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool InterruptionRequested() noexcept { return requested.load(); }

std::stop_token InterruptionStopToken() noexcept { return Interruption().get_token(); }

int InterruptionExitCode() noexcept { return 128 + firstSignal.load(); }

void ThrowIfInterrupted() {
    if (InterruptionRequested()) throw Interrupted(InterruptionExitCode());
}

void SleepOrThrowIfInterrupted(std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, InterruptionStopToken(), duration, [] { return false; });
    ThrowIfInterrupted();
}

}  // namespace Kessling::Tool
