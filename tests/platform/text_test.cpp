/*
 * Pins two text conversions: OutgoingText passes its bytes through, an inner NUL included, while
 * IncomingText cuts at the first NUL, so the 5 bytes "ab\0cd" become "ab".
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"

using Kessling::detail::IncomingText;
using Kessling::detail::OutgoingText;

TEST(TextConversion, OutgoingPassesEveryByteIncludingAnInnerNul) {
    EXPECT_EQ(OutgoingText(""), "");
    const std::string withNul("a\0b\xC3\xA9", 5);
    EXPECT_EQ(OutgoingText(withNul), withNul);
}

TEST(TextConversion, IncomingStopsAtTheFirstNul) {
    EXPECT_EQ(IncomingText(std::string_view("\0abc", 4)), "");
    EXPECT_EQ(IncomingText(std::string_view("ab\0cd", 5)), "ab");
    EXPECT_EQ(IncomingText("caf\xC3\xA9"), "caf\xC3\xA9");
}
