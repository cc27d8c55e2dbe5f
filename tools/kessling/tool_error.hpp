#pragma once
// How the command fails: one exception kind carrying a one-line message and the exit code, and
// the mapping of every other failure onto a line.

#include <exception>
#include <stdexcept>
#include <string>

namespace Kessling::Tool {

enum ExitCode : int {
    ExitSuccess = 0,
    ExitFailure = 1,
    ExitUsage = 2,
};

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int exitCode = ExitFailure)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int ExitCodeValue() const noexcept { return exitCode_; }

private:
    int exitCode_;
};

// Thrown once Ctrl-C (or SIGTERM) arrived; every command unwinds with it and exits with 128 + the
// signal's number, as shells report a command that the signal ended.
class Interrupted final : public ToolError {
public:
    explicit Interrupted(int exitCode) : ToolError("interrupted", exitCode) {}
};

// The failure's message followed by those of its nested exceptions, joined by ": ", on one line.
std::string DescribeFailure(const std::exception& failure);

}  // namespace Kessling::Tool
