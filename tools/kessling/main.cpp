// kessling: streams files out of torrents while they download, built on the Kessling library.

#include <cstdio>

#include "commands.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "tool_error.hpp"

// Runs one subcommand and turns its outcome into the process's exit code. The signal handlers go
// in first, so an interruption is noticed from parsing onwards. ParseCommandLine returns a variant
// whose active options type selects the Run function, and parsing happens inside the try so that
// its errors are reported like any other.
int main(int argc, char** argv) {
    using namespace Kessling::Tool;
    InstallInterruptionHandlers();
    try {
        const Command command = ParseCommandLine(argc, argv);
        return std::visit(
            [](const auto& options) -> int {
                using Options = std::decay_t<decltype(options)>;
                if constexpr (std::is_same_v<Options, HelpRequest>) {
                    std::fputs(options.text.c_str(), stdout);
                    return ExitSuccess;
                } else if constexpr (std::is_same_v<Options, DemoOptions>) {
                    return RunDemo(options);
                } else if constexpr (std::is_same_v<Options, StreamOptions>) {
                    return RunStream(options);
                } else if constexpr (std::is_same_v<Options, ServeOptions>) {
                    return RunServe(options);
                } else if constexpr (std::is_same_v<Options, CastOptions>) {
                    return RunCast(options);
                } else {
                    // Takes whatever type the branches above do not name, so a new command needs
                    // its own branch before this one.
                    return RunInfo(options);
                }
            },
            command);
    } catch (const ToolError& failure) {
        WriteErrorLine("kessling: " + DescribeFailure(failure));
        return failure.ExitCodeValue();
    } catch (const std::exception& failure) {
        WriteErrorLine("kessling: " + DescribeFailure(failure));
        // A failure after Ctrl-C still reports the signal: SIGINT is 2, giving 130.
        return InterruptionRequested() ? InterruptionExitCode() : ExitFailure;
    }
}
