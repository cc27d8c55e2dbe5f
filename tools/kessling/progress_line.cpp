#include "progress_line.hpp"

#include <unistd.h>

#include <cstdio>

namespace Kessling::Tool {

namespace {

constexpr std::chrono::milliseconds LiveInterval{500};
constexpr std::chrono::seconds PlainInterval{5};

std::mutex& StandardErrorMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void WriteErrorLine(const std::string& line) {
    std::lock_guard guard(StandardErrorMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

ProgressLine::ProgressLine(bool quiet, std::function<std::string()> describe)
    : live_(isatty(STDERR_FILENO) == 1), describe_(std::move(describe)) {
    if (!quiet) thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(StandardErrorMutex());
    // The last figures are stale now; a summary line, if any, takes the place.
    if (lineShown_) std::fputs("\r\x1b[K", stderr);
    lineShown_ = false;
    std::fflush(stderr);
}

void ProgressLine::Note(const std::string& line) {
    std::lock_guard guard(StandardErrorMutex());
    // \x1b[K clears what is left of the live line.
    std::fprintf(stderr, lineShown_ ? "\r%s\x1b[K\n" : "%s\n", line.c_str());
    lineShown_ = false;
    std::fflush(stderr);
}

void ProgressLine::Draw(const std::string& text) {
    std::lock_guard guard(StandardErrorMutex());
    if (live_) {
        std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
        lineShown_ = true;
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::fflush(stderr);
}

void ProgressLine::Run() {
    const std::chrono::milliseconds interval = live_ ? LiveInterval : PlainInterval;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
        lock.unlock();
        try {
            Draw(describe_());
        } catch (const std::exception&) {
            // A figure that cannot be read now is shown at the next turn.
        }
        lock.lock();
    }
}

}  // namespace Kessling::Tool
