#pragma once
// Ctrl-C and SIGTERM: the first one asks every loop of the command to end cleanly (streams
// released, sessions disposed, exit code 130 or 143); a second one ends the process at once.

#include <chrono>
#include <stop_token>

namespace Kessling::Tool {

// Installs the handlers (and ignores SIGPIPE, so that a closed output is an error to handle).
void InstallInterruptionHandlers();

bool InterruptionRequested() noexcept;

// 128 + the number of the first signal that arrived.
int InterruptionExitCode() noexcept;

// Stopped once an interruption is requested: the library's waits take it and end at once.
std::stop_token InterruptionStopToken() noexcept;

// Throws Interrupted when an interruption was requested.
void ThrowIfInterrupted();

// Sleeps for the duration, in short steps, and throws Interrupted as soon as one is requested.
void SleepOrThrowIfInterrupted(std::chrono::milliseconds duration);

}  // namespace Kessling::Tool
