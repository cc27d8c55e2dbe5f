#pragma once
// The Range header of an HTTP request (RFC 9110, section 14), parsed against a content length.
// A pure function: no socket, no state, so it can be tested from a table and fuzzed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Kessling::Tool {

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t length = 0;
    std::int64_t Last() const { return first + length - 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
    // No byte ranges asked for (a unit other than "bytes"): send the whole content with 200.
    Whole,
    // Send these ranges with 206: sorted, overlapping and adjacent ones merged, within the content.
    Partial,
    // Well formed, but no range overlaps the content: 416.
    Unsatisfiable,
    // Syntax error, a range whose end precedes its start, or too many ranges: 416.
    Invalid,
};

struct RangeRequest {
    RangeOutcome outcome = RangeOutcome::Whole;
    std::vector<ByteRange> ranges;
};

// More ranges than this in one header are refused rather than served.
inline constexpr std::size_t MaxRangesPerRequest = 16;

RangeRequest ParseRangeHeader(std::string_view header, std::int64_t contentLength);

}  // namespace Kessling::Tool
