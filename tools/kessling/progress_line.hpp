#pragma once
// Progress on standard error while a command works: on a terminal one live line redrawn twice a
// second, otherwise a plain line every few seconds; nothing with --quiet. Standard output is
// never touched.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kessling::Tool {

// One figure of a progress line; where the line is too long for the terminal, the fields of
// least keep go first.
struct ProgressField {
    std::string text;
    int keep = 0;
};

// The fields joined by ", " in their order, leaving out those of least keep (the last given of
// equal keep first) until the line has at most `width` characters; the first field left is cut
// to the width when even it alone is longer.
std::string FitProgressFields(const std::vector<ProgressField>& fields, std::size_t width);

// The columns of the terminal on standard error; 80 when it does not say or is no terminal.
std::size_t TerminalColumns();

class ProgressLine {
public:
    // describe() is called on the progress thread; it must not throw. On a terminal the line is
    // fitted to its width (read at every redraw, so a resized window is followed); otherwise
    // every field is written.
    ProgressLine(bool quiet, std::function<std::vector<ProgressField>()> describe);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Writes one line on standard error, even when quiet, without tearing the live line.
    void Note(const std::string& line);
    // Ends the live line and clears it from the terminal; idempotent.
    void Stop();

private:
    void Run();
    void Draw(const std::vector<ProgressField>& fields);

    const bool live_;
    std::function<std::vector<ProgressField>()> describe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool lineShown_ = false;
    std::thread thread_;
};

// One line on standard error, whole even when other threads write too.
void WriteErrorLine(const std::string& line);

}  // namespace Kessling::Tool
