/*
 * Starts a child with its two output streams on pipes, and lets one thread per pipe gather the
 * text while the caller waits, signals or looks for a line. The mutex guards the gathered text and
 * the count of open pipes, and the condition variable announces each change to them. Process state
 * is kept outside that lock, so Signal and Wait belong on one thread.
 */
#include "command_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace Kessling::Testing {

std::string KesslingCommand() { return KESSLING_COMMAND; }

CommandProcess::CommandProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int output[2];
    int error[2];
    // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray write
    // end there would hold back end of file. The copies made by dup2 below don't inherit the flag.
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // Pointers are taken only once argv is complete, because growing it could move the strings.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the readers would never see end of file and the
    // joins would hang.
    close(output[1]);
    close(error[1]);
    // A throwing constructor gets no destructor call, so the read ends are closed here.
    if (spawned != 0) {
        close(output[0]);
        close(error[0]);
        throw std::runtime_error("cannot start " + program);
    }
    outputReader_ = std::thread([this, fd = output[0]] { Collect(fd, output_); });
    errorReader_ = std::thread([this, fd = error[0]] { Collect(fd, error_); });
}

CommandProcess::~CommandProcess() {
    // A child still running is killed at once, so that its pipe ends close and the readers can
    // finish.
    Wait(std::chrono::seconds(0));
    outputReader_.join();
    errorReader_.join();
}

void CommandProcess::Collect(int fd, std::string& into) {
    char buffer[65536];
    while (true) {
        // Reads without the lock, so a silent child doesn't block the other methods.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard guard(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard guard(mutex_);
    --openPipes_;
    changed_.notify_all();
}

std::string CommandProcess::AwaitErrorLine(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::string line;
    // Rescans from the start on each wake-up and skips a last line that has no line break yet, so
    // a half-written line is never returned.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t start = 0; start < error_.size();) {
            const std::size_t end = error_.find('\n', start);
            if (end == std::string::npos) break;
            const std::string candidate = error_.substr(start, end - start);
            if (candidate.find(text) != std::string::npos) {
                line = candidate;
                return true;
            }
            start = end + 1;
        }
        return openPipes_ == 0;
    });
    return line;
}

void CommandProcess::Signal(int signalNumber) {
    // Once the child is reaped, its number may belong to another process.
    if (!exited_) kill(pid_, signalNumber);
}

int CommandProcess::Wait(std::chrono::milliseconds timeout) {
    if (exited_) return exitCode_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            // Collects the killed child so that it doesn't remain as a zombie.
            waitpid(pid_, &status, 0);
            exited_ = true;
            return exitCode_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // A child ended by SIGTERM, signal 15, gives 143.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode_;
}

std::string CommandProcess::Output() {
    std::lock_guard guard(mutex_);
    return output_;
}

std::string CommandProcess::Error() {
    std::lock_guard guard(mutex_);
    return error_;
}

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout) {
    CommandProcess process(program, arguments);
    const int exitCode = process.Wait(timeout);
    // The pipes close when the process has gone; wait for what is still in them.
    process.AwaitErrorLine("\x01never\x01", std::chrono::seconds(5));
    return {exitCode, process.Output(), process.Error()};
}

CommandResult RunKessling(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    return RunCommand(KesslingCommand(), arguments, timeout);
}

}  // namespace Kessling::Testing
