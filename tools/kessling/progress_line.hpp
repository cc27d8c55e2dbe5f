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

namespace Kessling::Tool {

class ProgressLine {
public:
    // describe() is called on the progress thread; it must not throw.
    ProgressLine(bool quiet, std::function<std::string()> describe);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Writes one line on standard error, even when quiet, without tearing the live line.
    void Note(const std::string& line);
    // Ends the live line and clears it from the terminal; idempotent.
    void Stop();

private:
    void Run();
    void Draw(const std::string& text);

    const bool live_;
    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool lineShown_ = false;
    std::thread thread_;
};

// One line on standard error, whole even when other threads write too.
void WriteErrorLine(const std::string& line);

}  // namespace Kessling::Tool
