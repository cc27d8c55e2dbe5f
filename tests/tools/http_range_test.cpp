#include "http_range.hpp"

#include <string>

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

struct RangeCase {
    const char* header;
    std::int64_t contentLength;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
};

std::string Describe(const RangeCase& c) { return std::string("'") + c.header + "' of " + std::to_string(c.contentLength); }

TEST(RangeHeader, FollowsRfc9110OverATableOfCases) {
    using enum RangeOutcome;
    const std::vector<RangeCase> cases = {
        // Single ranges: first byte, middle, last byte, open-ended, suffix.
        {"bytes=0-0", 1000, Partial, {{0, 1}}},
        {"bytes=500-599", 1000, Partial, {{500, 100}}},
        {"bytes=999-999", 1000, Partial, {{999, 1}}},
        {"bytes=900-", 1000, Partial, {{900, 100}}},
        {"bytes=-100", 1000, Partial, {{900, 100}}},
        // Ends past the content are cut to it; a suffix longer than the content means all of it.
        {"bytes=0-5000", 1000, Partial, {{0, 1000}}},
        {"bytes=-2000", 1000, Partial, {{0, 1000}}},
        {"bytes=0-99999999999999999999", 1000, Partial, {{0, 1000}}},
        // Several ranges: sorted, overlapping and adjacent ones merged, unsatisfiable ones dropped.
        {"bytes=0-99,50-149", 1000, Partial, {{0, 150}}},
        {"bytes=200-299,0-99", 1000, Partial, {{0, 100}, {200, 100}}},
        {"bytes=0-99,100-199", 1000, Partial, {{0, 200}}},
        {"bytes=0-0,999-999,1500-", 1000, Partial, {{0, 1}, {999, 1}}},
        {"bytes=0-,-1", 1000, Partial, {{0, 1000}}},
        // The unit is case-insensitive; white space and empty list elements are allowed.
        {"Bytes=0-1", 1000, Partial, {{0, 2}}},
        {"bytes= 0-1 , ,4-5 ", 1000, Partial, {{0, 2}, {4, 2}}},
        // Nothing overlaps the content.
        {"bytes=1000-", 1000, Unsatisfiable, {}},
        {"bytes=-0", 1000, Unsatisfiable, {}},
        {"bytes=1000-1001,2000-", 1000, Unsatisfiable, {}},
        {"bytes=99999999999999999999-", 1000, Unsatisfiable, {}},
        {"bytes=0-", 0, Unsatisfiable, {}},
        {"bytes=-5", 0, Unsatisfiable, {}},
        // A unit the server does not know: the header is ignored.
        {"items=0-1", 1000, Whole, {}},
        // Malformed.
        {"bytes=5-2", 1000, Invalid, {}},
        {"bytes=abc", 1000, Invalid, {}},
        {"bytes=", 1000, Invalid, {}},
        {"bytes=,,", 1000, Invalid, {}},
        {"bytes=1-2-3", 1000, Invalid, {}},
        {"bytes=--1", 1000, Invalid, {}},
        {"bytes=+1-2", 1000, Invalid, {}},
        {"bytes=0x10-", 1000, Invalid, {}},
        {"bytes=0-1;2-3", 1000, Invalid, {}},
        {"0-1", 1000, Invalid, {}},
        {"=0-1", 1000, Invalid, {}},
        {"by tes=0-1", 1000, Invalid, {}},
        {"", 1000, Invalid, {}},
        // One good range does not save a header with a bad one.
        {"bytes=0-1,5-2", 1000, Invalid, {}},
    };
    for (const RangeCase& c : cases) {
        const RangeRequest parsed = ParseRangeHeader(c.header, c.contentLength);
        EXPECT_EQ(parsed.outcome, c.outcome) << Describe(c);
        EXPECT_EQ(parsed.ranges, c.ranges) << Describe(c);
    }
}

TEST(RangeHeader, RefusesMoreRangesThanTheCapEvenWhenTheyWouldMerge) {
    std::string header = "bytes=0-0";
    for (std::size_t i = 1; i < MaxRangesPerRequest; ++i) header += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    const RangeRequest atCap = ParseRangeHeader(header, 1000);
    EXPECT_EQ(atCap.outcome, RangeOutcome::Partial);
    EXPECT_EQ(atCap.ranges.size(), MaxRangesPerRequest);

    EXPECT_EQ(ParseRangeHeader(header + ",0-0", 1000).outcome, RangeOutcome::Invalid);
}

}  // namespace
}  // namespace Kessling::Tool
