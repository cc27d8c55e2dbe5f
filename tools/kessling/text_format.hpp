#pragma once
// Human-readable sizes, rates and durations for progress lines and summaries.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kessling::Tool {

// "512 B", "1.5 KiB", "256.0 MiB".
std::string FormatBytes(std::int64_t bytes);
// "12.8 MiB/s".
std::string FormatRate(double bytesPerSecond);
// "0.52 s".
std::string FormatSeconds(std::chrono::duration<double> duration);
// "42.0%" for 0.42.
std::string FormatPercent(double fraction);
// True when the two are the same but for the case of ASCII letters: header and host names.
bool EqualsIgnoringCase(std::string_view left, std::string_view right);
// True when text begins with prefix (given in lower case) in any case: URI schemes.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Outside text (a request's path, a torrent's name) for a terminal: control characters become
// \xNN, so that nobody can send the terminal escape sequences.
std::string Printable(std::string_view text);

}  // namespace Kessling::Tool
