/*
 * Formats numbers for people and handles text by its bytes, without regard to locale in the number
 * units or in EqualsIgnoringCase. The number formatters share one small fixed buffer, and rates
 * build on the byte format.
 */
#include "text_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Kessling::Tool {

namespace {

// Output beyond 63 characters is cut off, so this suits short numeric texts, not names or paths.
template <class... Args>
std::string Print(const char* format, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024 && bytes > -1024) return Print("%lld B", static_cast<long long>(bytes));
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Stops at TiB, the last unit, however large the value. 1572864 bytes start as 1536.0 KiB and,
    // after one more division, read "1.5 MiB".
    while ((value >= 1024.0 || value <= -1024.0) && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return Print("%.1f %s", value, units[unit]);
}

std::string FormatRate(double bytesPerSecond) {
    return FormatBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
}

std::string FormatSeconds(std::chrono::duration<double> duration) { return Print("%.2f s", duration.count()); }

std::string FormatPercent(double fraction) { return Print("%.1f%%", fraction * 100.0); }

std::string Printable(std::string_view text) {
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, which keeps UTF-8 names whole; as a signed char they would be
        // negative and count as control characters.
        if (byte < 0x20 || byte == 0x7f) printable += Print("\\x%02x", byte);
        else printable += c;
    }
    return printable;
}

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [&](char a, char b) { return lower(a) == lower(b); });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace Kessling::Tool
