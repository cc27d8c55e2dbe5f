#include "head_start.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// Only a request from the middle ends the head start: a player's header, the first frames behind
// it and an index at the end lie at the edges, and ending the claim there would drop the head or
// the tail a starting player reads next.
TEST(HeadStart, EndsOnlyForARequestFromTheMiddle) {
    constexpr std::int64_t Edge = HeadStart::EdgeBytes;
    constexpr std::int64_t Size = 16 * Edge;
    struct Case {
        std::int64_t offset, size;
        bool elsewhere;
    };
    const std::vector<Case> cases = {
        {0, Size, false},                     // the first request
        {48, Size, false},                    // an MP4's mdat behind a moov read from the end
        {Edge - 1, Size, false},
        {Edge, Size, true},
        {Size / 2, Size, true},               // a seek to the middle
        {Size - Edge - 1, Size, true},
        {Size - Edge, Size, false},           // an index at the end
        {Size - 1, Size, false},
        {Edge, 2 * Edge, false},              // a small file is all edges
        {Edge, Edge + 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeadStart::Elsewhere(c.offset, c.size), c.elsewhere) << c.offset << " of " << c.size;
}

}  // namespace
}  // namespace Kessling::Tool
