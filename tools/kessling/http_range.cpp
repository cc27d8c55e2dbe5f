/*
 * Turns the value of a Range header and a content length into the byte ranges to send, or into the
 * reason why there are none. ParseRangeHeader checks the unit and cuts the list at its commas;
 * each element goes through ParseRangeSpec, which judges syntax alone, and Resolve, which fits it
 * to the content. Merge then sorts and joins what is left. A malformed element discards the whole
 * header, whereas a well-formed range outside the content is merely dropped.
 */
#include "http_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace Kessling::Tool {

namespace {

// Stands both for an open end and for a number too large to hold; Resolve cuts it down to the
// content before doing arithmetic with it.
constexpr std::int64_t Unbounded = std::numeric_limits<std::int64_t>::max();

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && IsOws(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsOws(text.back())) text.remove_suffix(1);
    return text;
}

bool IsTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The comparison takes both ends of both texts, so a difference in length gives false rather than
// reading past the shorter one.
bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// 1*DIGIT; a value beyond int64 saturates, which keeps its meaning ("past any content").
std::optional<std::int64_t> ParseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The test runs before the multiplication, so nothing overflows. For 9223372036854775808
        // the value before the last digit exceeds (Unbounded - 8) / 10 and saturates; with a final
        // 7 it fits exactly. Once saturated, further digits leave it so.
        value = value > (Unbounded - digit) / 10 ? Unbounded : value * 10 + digit;
    }
    return value;
}

struct RangeSpec {
    std::optional<std::int64_t> first;  // absent for a suffix range
    std::int64_t lastOrSuffix;          // last-pos (Unbounded when open-ended) or suffix-length
};

// "-500" is a suffix, "5-" is open-ended and "5-9" is closed. "-" alone, "5-2" and "1-2-3" are
// refused, the last because its second part "2-3" is not all digits.
std::optional<RangeSpec> ParseRangeSpec(std::string_view rangeSpec) {
    const auto dash = rangeSpec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view before = rangeSpec.substr(0, dash);
    const std::string_view after = rangeSpec.substr(dash + 1);
    if (before.empty()) {
        const auto suffix = ParseDigits(after);
        if (!suffix) return std::nullopt;
        return RangeSpec{std::nullopt, *suffix};
    }
    const auto first = ParseDigits(before);
    if (!first) return std::nullopt;
    if (after.empty()) return RangeSpec{first, Unbounded};
    const auto last = ParseDigits(after);
    if (!last || *last < *first) return std::nullopt;
    return RangeSpec{first, *last};
}

// The part of the content one requested range selects, if any.
std::optional<ByteRange> Resolve(const RangeSpec& rangeSpec, std::int64_t contentLength) {
    if (contentLength <= 0) return std::nullopt;
    if (!rangeSpec.first) {
        if (rangeSpec.lastOrSuffix == 0) return std::nullopt;
        // Of 1000 bytes, a suffix of 500 gives first 500 and length 500; a suffix of 5000 is cut
        // to the whole content.
        const std::int64_t length = std::min(rangeSpec.lastOrSuffix, contentLength);
        return ByteRange{contentLength - length, length};
    }
    if (*rangeSpec.first >= contentLength) return std::nullopt;
    // Cutting the end before adding 1 keeps an open end from overflowing: "900-" of 1000 bytes
    // gives last 999 and length 100.
    const std::int64_t last = std::min(rangeSpec.lastOrSuffix, contentLength - 1);
    return ByteRange{*rangeSpec.first, last - *rangeSpec.first + 1};
}

// Sorting by start means each range need only be compared with the last merged one. The order in
// which the client asked is lost.
std::vector<ByteRange> Merge(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        // The + 1 also joins ranges that touch: 0-99 and 100-199 become 0-199.
        if (!merged.empty() && range.first <= merged.back().Last() + 1) {
            // The larger end is kept because a range may lie inside the one before it, as 10-20
            // does in 0-99.
            const std::int64_t last = std::max(merged.back().Last(), range.Last());
            merged.back().length = last - merged.back().first + 1;
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

}  // namespace

RangeRequest ParseRangeHeader(std::string_view header, std::int64_t contentLength) {
    const auto equals = header.find('=');
    if (equals == std::string_view::npos) return {RangeOutcome::Invalid, {}};
    const std::string_view unit = TrimOws(header.substr(0, equals));
    if (unit.empty() || !std::all_of(unit.begin(), unit.end(), IsTokenChar)) return {RangeOutcome::Invalid, {}};
    // A unit the server does not understand means the header is ignored.
    if (!EqualsIgnoringCase(unit, "bytes")) return {RangeOutcome::Whole, {}};

    std::string_view rest = header.substr(equals + 1);
    std::vector<ByteRange> selected;
    std::size_t specCount = 0;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view element = TrimOws(rest.substr(0, comma));
        // The list syntax allows empty elements; they name no range.
        if (!element.empty()) {
            // Ranges outside the content count towards the limit as well, since counting comes
            // before Resolve; empty elements do not.
            if (++specCount > MaxRangesPerRequest) return {RangeOutcome::Invalid, {}};
            const auto rangeSpec = ParseRangeSpec(element);
            if (!rangeSpec) return {RangeOutcome::Invalid, {}};
            if (const auto range = Resolve(*rangeSpec, contentLength)) selected.push_back(*range);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A list without any range, such as "bytes=" or "bytes=,", is a syntax error and not an
    // unsatisfiable request.
    if (specCount == 0) return {RangeOutcome::Invalid, {}};
    if (selected.empty()) return {RangeOutcome::Unsatisfiable, {}};
    // With 1000 bytes, "bytes=0-99,2000-" still ends here, with the first range alone.
    return {RangeOutcome::Partial, Merge(std::move(selected))};
}

}  // namespace Kessling::Tool
