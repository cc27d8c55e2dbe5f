/*
 * Pins the exact text of sizes, rates, percentages and escaped outside strings, each by calling
 * one formatter on a literal.
 */
#include "text_format.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

TEST(TextFormat, WritesSizesInBinaryUnits) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(256LL << 20), "256.0 MiB");
    EXPECT_EQ(FormatBytes(3LL << 40), "3.0 TiB");
    EXPECT_EQ(FormatRate(13.0 * 1024 * 1024), "13.0 MiB/s");
    EXPECT_EQ(FormatPercent(0.425), "42.5%");
}

TEST(TextFormat, KeepsControlCharactersOfOutsideTextOffTheTerminal) {
    EXPECT_EQ(Printable("/files/0"), "/files/0");
    EXPECT_EQ(Printable("a\x1b[2Jb"), "a\\x1b[2Jb");
    // The length is given because the literal holds a NUL, which would otherwise end the string
    // after two characters.
    EXPECT_EQ(Printable(std::string("\r\n\0\x7f", 4)), "\\x0d\\x0a\\x00\\x7f");
    EXPECT_EQ(Printable("Film \xc3\xa9t\xc3\xa9"), "Film \xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace Kessling::Tool
