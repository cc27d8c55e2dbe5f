#pragma once
// The caller's sink for the library's log lines. The library writes only at Info and Error, calls
// Log synchronously on the thread of the step being logged, possibly from several threads at once,
// and takes no lock around it.

#include <cstdint>
#include <string>

#include "kessling/platform/export.hpp"

namespace Kessling {

class KESSLING_API ILogger {
public:
    enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

    virtual ~ILogger() = default;
    virtual void Log(LogLevel level, const std::string& message) = 0;
};

// The silent logger used when the caller gives none.
class KESSLING_API NullLogger final : public ILogger {
public:
    void Log(LogLevel, const std::string&) override {}
};

}  // namespace Kessling
