// The piece policy as a pure function, from a table: the streams' claims, the held pieces and the
// caller's priorities in, the engine calls out; and the read rate that sizes the read-ahead.

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "streaming/piece_plan.hpp"
#include "streaming/read_rate.hpp"

namespace Kessling::detail {

std::ostream& operator<<(std::ostream& out, const PieceChanges& c) {
    out << "resets";
    for (const auto p : c.resetDeadlines) out << ' ' << p;
    out << "; priorities";
    for (const auto& [p, v] : c.priorities) out << ' ' << p << '=' << v;
    out << "; deadlines";
    for (const auto& [p, v] : c.deadlines) out << ' ' << p << '=' << v;
    return out;
}

}  // namespace Kessling::detail

namespace Kessling::Testing {
namespace {

using detail::PieceChanges;
using detail::PieceClaim;
using namespace std::chrono_literals;

PieceClaim Claim(std::int32_t first, std::int32_t last, std::int32_t reader, std::int32_t readAhead, bool urgent = false,
                 std::int32_t tail = -1) {
    return {first, last, reader, readAhead, urgent, tail};
}

std::vector<bool> Held(std::initializer_list<std::int32_t> pieces) {
    std::vector<bool> held(20);
    for (const std::int32_t p : pieces) held[static_cast<std::size_t>(p)] = true;
    return held;
}

TEST(PiecePlan, TurnsClaimsIntoTheEngineCallsThatChangeSomething) {
    // Twenty pieces: file A is 0..9, file B 10..19.
    struct Case {
        const char* what;
        std::vector<PieceClaim> before, after;
        std::vector<bool> heldBefore, heldAfter;
        PieceChanges expected;
        std::vector<std::int32_t> caller = std::vector<std::int32_t>(20, 4);
    };
    std::vector<std::int32_t> fileBOff(20, 4);
    for (std::size_t p = 10; p < 20; ++p) fileBOff[p] = 0;
    const Case cases[] = {
        {"reader's piece missing: it and the next, urgent, staggered from 0 ms", {}, {Claim(0, 9, 2, 4, true)}, Held({}), Held({}),
         {{}, {{2, 7}, {3, 7}}, {{2, 0}, {3, 25}}}},
        {"reader's piece held: the read-ahead without deadlines, held pieces skipped", {}, {Claim(0, 9, 2, 3)}, Held({2, 4}),
         Held({2, 4}), {{}, {{3, 7}, {5, 7}}, {}}},
        {"after a seek the read-ahead waits for the reader's own piece", {}, {Claim(0, 9, 2, 5, true)}, Held({}), Held({}),
         {{}, {{2, 7}, {3, 7}}, {{2, 0}, {3, 25}}}},
        {"a reader that caught up keeps its read-ahead while it waits", {Claim(0, 9, 1, 3)}, {Claim(0, 9, 2, 3)}, Held({1}),
         Held({1}), {{}, {{5, 7}}, {}}},
        {"at the file's end the claim stops at its last piece", {}, {Claim(0, 9, 8, 5)}, Held({8}), Held({8}), {{}, {{9, 7}}, {}}},
        {"two claims overlapping: one call per piece", {}, {Claim(0, 9, 2, 3), Claim(0, 9, 4, 3)}, Held({2, 4}), Held({2, 4}),
         {{}, {{3, 7}, {5, 7}, {6, 7}, {7, 7}}, {}}},
        {"two claims apart, one urgent", {}, {Claim(0, 9, 1, 2), Claim(10, 19, 15, 2, true)}, Held({1}), Held({1}),
         {{}, {{2, 7}, {3, 7}, {15, 7}, {16, 7}}, {{15, 0}, {16, 25}}}},
        {"overlapping deadlines: the earliest stands", {}, {Claim(0, 9, 3, 2, true), Claim(0, 9, 4, 2, true)}, Held({}), Held({}),
         {{}, {{3, 7}, {4, 7}, {5, 7}}, {{3, 0}, {4, 0}, {5, 25}}}},
        {"one withdrawn: deadlines reset, the caller's priorities back", {Claim(0, 9, 1, 2), Claim(10, 19, 15, 2, true)},
         {Claim(0, 9, 1, 2)}, Held({1}), Held({1}), {{15, 16}, {{15, 4}, {16, 4}}, {}}},
        {"the caller's priority 0 comes back", {Claim(10, 19, 12, 2, true)}, {}, Held({}), Held({}), {{12, 13}, {{12, 0}, {13, 0}}, {}},
         fileBOff},
        {"a claim inside file A leaves file B's 0 alone", {}, {Claim(0, 9, 9, 30)}, Held({9}), Held({9}), {}, fileBOff},
        {"reader one piece on: only the piece that came into the window", {Claim(0, 9, 2, 3)}, {Claim(0, 9, 3, 3)}, Held({2, 3}),
         Held({2, 3}), {{}, {{6, 7}}, {}}},
        {"the same claims again: nothing", {Claim(0, 9, 2, 3, true)}, {Claim(0, 9, 2, 3, true)}, Held({}), Held({}), {}},
        {"pieces held since need nothing when the claims leave them", {Claim(0, 9, 2, 3)}, {}, Held({2}), Held({2, 3, 4, 5}), {}},
        {"a deadline sent stays while its piece is claimed", {Claim(0, 9, 2, 3, true)}, {Claim(0, 9, 2, 3)}, Held({}), Held({2}),
         {{}, {{4, 7}, {5, 7}}, {}}},
        {"index at the end: the tail right behind the head", {}, {Claim(0, 9, 0, 2, true, 8)}, Held({}), Held({}),
         {{}, {{0, 7}, {1, 7}, {8, 7}, {9, 7}}, {{0, 0}, {1, 25}, {8, 50}, {9, 75}}}},
        {"tail held: only the head", {}, {Claim(0, 9, 0, 2, true, 8)}, Held({8, 9}), Held({8, 9}), {{}, {{0, 7}, {1, 7}}, {{0, 0}, {1, 25}}}},
        {"reader past the file's end claims nothing", {}, {Claim(0, 9, 10, 4, true)}, Held({}), Held({}), {}},
    };
    for (const Case& c : cases) {
        detail::PieceWants sent;
        detail::SchedulePieces(sent, detail::WantedPieces(c.before, c.heldBefore), c.heldBefore, c.caller);
        const PieceChanges changes = detail::SchedulePieces(sent, detail::WantedPieces(c.after, c.heldAfter), c.heldAfter, c.caller);
        EXPECT_EQ(changes, c.expected) << c.what << "\n  got:      " << changes << "\n  expected: " << c.expected;
    }
}

TEST(ReadRate, IsBytesPerSecondOfWallClockOverTheLastThreeSeconds) {
    const detail::StreamClock::TimePoint t0{std::chrono::hours(1)};
    detail::ReadRateMeter meter(t0);
    EXPECT_EQ(meter.Rate(t0), 0.0);
    meter.Add(t0 + 500ms, 1'000'000);
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 500ms), 1'000'000.0);  // a young stream counts over one second
    meter.Add(t0 + 2s, 1'000'000);
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 2s), 1'000'000.0);
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 4s), 1'000'000.0 / 3);  // the first read left the window
    EXPECT_EQ(meter.Rate(t0 + 10s), 0.0);
    // Reads served from memory within a millisecond: their bytes over the window, not over the
    // microseconds they took.
    for (int i = 0; i < 100; ++i) meter.Add(t0 + 20s + std::chrono::microseconds(10 * i), 65'536);
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 20s + 1ms), 100 * 65'536 / 3.0);
}

TEST(ReadAhead, IsTenSecondsAtTheReadRateWithinBounds) {
    struct Case {
        std::int64_t bytesPerSecond;
        std::int32_t pieceLength;
        std::int32_t expected;
    };
    const Case cases[] = {
        {0, 1 << 20, 4},                    // no rate yet: 4 MiB
        {1 << 20, 1 << 20, 10},             // 1 MiB/s: ten seconds
        {10 << 20, 1 << 20, 32},            // capped at 32 MiB
        {0, 4 << 20, 2},                    // large pieces: never fewer than 2
        {1 << 20, 16384, 256},              // small pieces: never more than 256
    };
    for (const Case& c : cases) {
        FakeStream fake({c.pieceLength, 2, 0, 0, 4096});
        // Three seconds of reading at the rate, so the window is full.
        for (int s = 1; s <= 3; ++s) fake.impl->readRate.Add(fake.clock->now + std::chrono::seconds(s), c.bytesPerSecond);
        fake.clock->now += 3s;
        EXPECT_EQ(fake.impl->ReadAheadPieces(), c.expected) << c.bytesPerSecond << " B/s, pieces of " << c.pieceLength;
    }
}

}  // namespace
}  // namespace Kessling::Testing
