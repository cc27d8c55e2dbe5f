#pragma once
// The bottom of the fixture ladder: temporary directories, loopback-only session settings,
// a logger that records, and one polling wait instead of sleeps.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kessling/kessling.hpp"
#include "support/loopback_config.hpp"

namespace Kessling::Testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class RecordingLogger final : public ILogger {
public:
    using Line = std::pair<LogLevel, std::string>;
    void Log(LogLevel level, const std::string& message) override;
    std::vector<Line> Lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// True when no thread holds the session's lock in either mode for good: it can be taken within a
// second (the pump holds it briefly on every drain).
bool SessionLockIsFree(ITorrentSession& session);

// The text with ASCII letters in lower case (ids are case-sensitive; lookups are not).
std::string LowerCase(std::string text);

// Polls the predicate every 10 ms; true as soon as it holds, false when the time runs out.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace Kessling::Testing
