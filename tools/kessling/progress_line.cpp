#include "progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>

namespace Kessling::Tool {

namespace {

constexpr std::chrono::milliseconds LiveInterval{500};
constexpr std::chrono::seconds PlainInterval{5};

std::mutex& StandardErrorMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string FitProgressFields(const std::vector<ProgressField>& fields, std::size_t width) {
    constexpr std::size_t Separator = 2;
    // Dropped first: least keep, and of equal keep the later one.
    std::vector<std::size_t> dropOrder(fields.size());
    std::iota(dropOrder.begin(), dropOrder.end(), std::size_t{0});
    std::stable_sort(dropOrder.begin(), dropOrder.end(), [&](std::size_t a, std::size_t b) {
        return fields[a].keep != fields[b].keep ? fields[a].keep < fields[b].keep : a > b;
    });
    std::vector<bool> shown(fields.size(), true);
    std::size_t length = 0;
    for (const ProgressField& field : fields) length += field.text.size() + Separator;
    length = length >= Separator ? length - Separator : 0;
    for (std::size_t next = 0; length > width && next + 1 < dropOrder.size(); ++next) {
        shown[dropOrder[next]] = false;
        length -= fields[dropOrder[next]].text.size() + Separator;
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (shown[i]) line += (line.empty() ? "" : ", ") + fields[i].text;
    if (line.size() > width) line.resize(width);
    return line;
}

std::size_t TerminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void WriteErrorLine(const std::string& line) {
    std::lock_guard guard(StandardErrorMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

ProgressLine::ProgressLine(bool quiet, std::function<std::vector<ProgressField>()> describe)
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

void ProgressLine::Draw(const std::vector<ProgressField>& fields) {
    // One column short of the width: a line that fills the last column wraps on some terminals,
    // and every redraw would then leave a row behind.
    const std::string text =
        FitProgressFields(fields, live_ ? TerminalColumns() - 1 : std::numeric_limits<std::size_t>::max());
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
