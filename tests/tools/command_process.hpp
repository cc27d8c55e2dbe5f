#pragma once
// Runs the built `kessling` (or another program) as a child process with its standard output and
// standard error captured, for the tests that exercise the command as a user would.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kessling::Testing {

// The path of the built command, given by the build.
std::string KesslingCommand();

class CommandProcess {
public:
    // program is looked up on PATH when it holds no '/'.
    CommandProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~CommandProcess();
    CommandProcess(const CommandProcess&) = delete;
    CommandProcess& operator=(const CommandProcess&) = delete;

    // The first line of standard error that contains the text, once it has been written; empty
    // when the process ends or the time runs out first.
    std::string AwaitErrorLine(const std::string& text, std::chrono::milliseconds timeout);
    void Signal(int signalNumber);
    // The exit code (128 + signal for a killed process); kills it when the time runs out, then -1.
    int Wait(std::chrono::milliseconds timeout);

    std::string Output();
    std::string Error();

private:
    void Collect(int fd, std::string& into);

    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool exited_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string error_;
    int openPipes_ = 2;
    std::thread outputReader_;
    std::thread errorReader_;
};

struct CommandResult {
    int exitCode;
    std::string output;
    std::string error;
};

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));
CommandResult RunKessling(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace Kessling::Testing
