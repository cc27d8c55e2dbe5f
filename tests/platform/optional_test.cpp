/*
 * Pins down an optional value type whose presence is tracked apart from its content, so that
 * false, zero or empty text can be held as real values. Run-time tests cover reading, resetting
 * and assigning. Compile-time assertions cover which conversions exist at all, so breaking one of
 * those stops the build instead of failing a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "kessling/session/optional.hpp"

using Kessling::InvalidOperationException;
using Kessling::Optional;

TEST(Optional, NoneHoldsNothingAndReportsDefaults) {
    const auto none = Optional<int>::None();
    EXPECT_FALSE(none.HasValue());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none.GetValueOrDefault(42), 42);
    // Starts away from zero to show that a failed TryGetValue overwrites its output with the
    // type's default; callers lose what was there before.
    int result = 7;
    EXPECT_FALSE(none.TryGetValue(result));
    EXPECT_EQ(result, 0);
    std::string text = "x";
    EXPECT_FALSE(Optional<std::string>::None().TryGetValue(text));
    EXPECT_EQ(text, "");
    bool flag = true;
    EXPECT_FALSE(Optional<bool>().TryGetValue(flag));
    EXPECT_FALSE(flag);
}

TEST(Optional, ValueAndConversionOfAnEmptyOptionalThrowNoValuePresent) {
    const Optional<int> none;
    try {
        (void)none.Value();
        FAIL() << "Value did not throw";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "No value present");
    }
    // The explicit conversion follows the same rule as Value: it throws on empty and does not
    // yield a default.
    EXPECT_THROW((void)static_cast<int>(none), InvalidOperationException);
}

TEST(Optional, SomeHoldsItsValueAlsoWhenItIsTheTypesDefault) {
    const auto some = Optional<std::string>::Some("");
    EXPECT_TRUE(some.HasValue());
    EXPECT_EQ(some.Value(), "");
    // The held empty string wins over the fallback, which applies only when nothing is held.
    EXPECT_EQ(some.GetValueOrDefault("fallback"), "");
    std::string result = "old";
    EXPECT_TRUE(some.TryGetValue(result));
    EXPECT_EQ(result, "");
    EXPECT_EQ(static_cast<int>(Optional<int>(5)), 5);
}

TEST(Optional, ResetEmptiesAndClearsTheValue) {
    auto seven = Optional<int>::Some(7);
    seven.Reset();
    EXPECT_FALSE(seven.HasValue());
    // A start of -1 proves that 0 was written, and that the old 7 does not leak out after Reset.
    int result = -1;
    EXPECT_FALSE(seven.TryGetValue(result));
    EXPECT_EQ(result, 0);
}

// For a bool the conversion answers whether a value is present, unlike Optional<int>, where it
// yields the value. Code that wants the flag itself must call Value.
TEST(Optional, BooleanOptionalConvertsToWhetherItHoldsAValue) {
    const auto heldFalse = Optional<bool>::Some(false);
    EXPECT_TRUE(static_cast<bool>(heldFalse));
    EXPECT_FALSE(heldFalse.Value());
    static_assert(!std::is_convertible_v<Optional<int>, int>, "conversions must be explicit");
    static_assert(!std::is_convertible_v<Optional<bool>, bool>, "a held false must not read as false");
}

TEST(Optional, AValueAssignedOrGivenAtConstructionIsHeld) {
    Optional<bool> flag;
    // Assigning false sets a value; it does not clear the optional.
    flag = false;
    EXPECT_TRUE(flag.HasValue());
    EXPECT_FALSE(flag.Value());
    Optional<std::string> text = "127.0.0.1:0";
    EXPECT_EQ(text.Value(), "127.0.0.1:0");
    Optional<std::int32_t> limit;
    limit = 1024;
    EXPECT_EQ(limit.Value(), 1024);
    Optional<int> copy = limit;
    EXPECT_EQ(copy.Value(), 1024);
}

// Conversions that would change the value do not compile.
static_assert(!std::is_assignable_v<Optional<bool>&, const char*>);
// An int such as 2 would collapse to true.
static_assert(!std::is_assignable_v<Optional<bool>&, int>);
// A double such as 2.5 would lose its fraction.
static_assert(!std::is_assignable_v<Optional<int>&, double>);
// 64 bits may not fit into 32. The reverse, asserted next, always fits and is allowed.
static_assert(!std::is_assignable_v<Optional<std::int32_t>&, std::int64_t>);
static_assert(std::is_assignable_v<Optional<std::int64_t>&, std::int32_t>);
static_assert(std::is_assignable_v<Optional<std::string>&, const char*>);
