// The read-ahead policy against the fake engine: the rate estimate, the read-ahead count, the
// graded window and its reset, the first pieces asked for at creation, and the refill sizes.

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.hpp"

namespace Kessling::Testing {
namespace {

using ::testing::ElementsAreArray;
using Impl = TorrentStream::Impl;

constexpr std::int32_t QuarterMiB = 262144;

// A file that begins the torrent; the window tests read nothing, so their file stays small.
FakeStream::Layout Pieces(std::int32_t pieceLength, std::int32_t totalPieces, std::int64_t length = 4096) {
    // The two zeros are the file's first piece and its offset inside that piece, so a byte
    // position divided by pieceLength gives the piece directly.
    return {pieceLength, totalPieces, 0, 0, length};
}

TEST(ReadAheadCount, IsTenSecondsOfReadingBetweenTenAndThirtyPieces) {
    struct Case {
        double rate;
        std::int32_t expected;
    };
    // With 256 KiB pieces the count is rate * 10 / 262144, cut to whole pieces and held between 10
    // and 30. The rate 0 gives 0 pieces and is lifted to 10.
    const Case cases[] = {
        {0.0, 10},         // no estimate yet
        {500'000.0, 19},   // 19.07 pieces
        {668'467.2, 25},   // 25.5 pieces: truncated, not rounded
        {1'000'000.0, 30}, // 38 pieces, capped
        {1e300, 30},       // beyond the 32-bit range: saturates high instead of wrapping
    };
    FakeStream fake(Pieces(QuarterMiB, 4));
    for (const Case& c : cases) {
        // The estimate is set by hand, so the count is checked apart from the way UpdateReadRate
        // averages.
        fake.impl->averageReadRate = c.rate;
        EXPECT_EQ(fake.impl->CalculateReadAheadPieces(), c.expected) << "rate " << c.rate;
    }
}

TEST(ReadRateEstimate, FoldsEachReadInWithWeightPointThree) {
    FakeStream fake(Pieces(QuarterMiB, 4));
    Impl& impl = *fake.impl;
    impl.averageReadRate = 100'000.0;
    impl.lastReadTime = fake.clock->now - std::chrono::milliseconds(500);
    // 65,536 bytes in half a second is 131,072 bytes per second, and 0.7 * 100,000 + 0.3 * 131,072
    // = 109,321.6. The call also moves lastReadTime to now, so the next read is measured from
    // here.
    impl.UpdateReadRate(65'536);
    EXPECT_NEAR(impl.averageReadRate, 109'321.6, 1e-6);
    EXPECT_EQ(impl.lastReadTime, fake.clock->now);

    // The clock has not moved since the last call, so there is no interval to divide by. Even a
    // large read must leave the estimate as it was.
    impl.UpdateReadRate(1'000'000);  // no time has passed: nothing changes
    EXPECT_NEAR(impl.averageReadRate, 109'321.6, 1e-6);

    fake.clock->now += std::chrono::seconds(1);
    // A read of zero bytes after a second still counts as a rate of 0, so the estimate decays to
    // 0.7 of its value.
    impl.UpdateReadRate(0);
    EXPECT_NEAR(impl.averageReadRate, 0.7 * 109'321.6, 1e-6);
}

TEST(PriorityWindow, GradesFromThePieceBehindTheTargetWithoutResettingOnFirstMove) {
    // No rate is set, so the read-ahead count is its minimum of 10 and target 5 gives pieces 4 to
    // 15, twelve in all. The file ends inside piece 0, which shows that the window is bounded by
    // the torrent's pieces and not by the file.
    FakeStream fake(Pieces(QuarterMiB, 40));
    fake.impl->UpdatePiecePriorities(5);
    // For distance d from the target the priority is 7 - d / 5, never below 4, and the deadline is
    // 2 * d * (d + 15). At d = 5 that is 6 and 200; at d = -1 integer division leaves 7, and the
    // deadline is -28.
    const std::int32_t priorities[] = {7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 5};
    const std::int32_t deadlines[] = {-28, 0, 32, 68, 108, 152, 200, 252, 308, 368, 432, 500};
    std::vector<EngineCall> expected;
    for (std::int32_t i = 0; i < 12; ++i) {
        expected.push_back(Priority(4 + i, priorities[i]));
        expected.push_back(Deadline(4 + i, deadlines[i]));
    }
    EXPECT_THAT(fake.engine->calls, ElementsAreArray(expected));
    EXPECT_EQ(fake.impl->lastPrioritizedPiece, 5);
}

TEST(PriorityWindow, FollowsTheGradingTableOutToThirtyPieces) {
    struct Grade {
        std::int32_t d, priority, deadline;
    };
    // From d = 15 the priority stays at the floor of 4 (at d = 20 the formula alone would give 3),
    // while the deadlines keep growing and so still order the pieces.
    const Grade table[] = {{-1, 7, -28}, {0, 7, 0},   {1, 7, 32},   {2, 7, 68},    {3, 7, 108},   {4, 7, 152},  {5, 6, 200},
                           {9, 6, 432},  {10, 5, 500}, {14, 5, 812}, {15, 4, 900}, {20, 4, 1400}, {25, 4, 2000}, {30, 4, 2700}};
    FakeStream fake(Pieces(QuarterMiB, 100));
    fake.impl->averageReadRate = 1'000'000.0;  // read-ahead count 30
    const std::int32_t target = 50;
    fake.impl->UpdatePiecePriorities(target);
    // The window runs from d = -1 to d = 30, 32 pieces with a priority call and a deadline call
    // each. The size is asserted first because the loop indexes into the list.
    ASSERT_EQ(fake.engine->calls.size(), 2u * 32);
    for (const Grade& g : table) {
        // Each piece takes two entries and the first is d = -1, so d = 5 is found at 12 and 13.
        const auto at = static_cast<std::size_t>(2 * (g.d + 1));
        EXPECT_EQ(fake.engine->calls[at], Priority(target + g.d, g.priority)) << "d " << g.d;
        EXPECT_EQ(fake.engine->calls[at + 1], Deadline(target + g.d, g.deadline)) << "d " << g.d;
    }
}

TEST(PriorityWindow, AtPieceZeroStartsThereAndSendsNothingWhenUnchanged) {
    FakeStream fake(Pieces(16 * 1024 * 1024, 40));
    fake.impl->UpdatePiecePriorities(0);
    // The piece behind the target would be -1, so the window is cut to 0 to 10: eleven pieces
    // instead of twelve.
    ASSERT_EQ(fake.engine->calls.size(), 2u * 11);
    EXPECT_EQ(fake.engine->calls.front(), Priority(0, 7));
    EXPECT_EQ(fake.engine->calls.back(), Deadline(10, 500));
    fake.engine->calls.clear();
    fake.impl->UpdatePiecePriorities(0);
    EXPECT_TRUE(fake.engine->calls.empty());
}

TEST(PriorityWindow, ResetsThePreviousTargetAndItsReadAheadBeforeGrading) {
    FakeStream fake(Pieces(QuarterMiB, 40, 40 * QuarterMiB));
    fake.impl->UpdatePiecePriorities(5);
    fake.engine->calls.clear();
    // The pieces to reset are 5 to 15, the old target and its ten read-ahead pieces. With the
    // reader at piece 3 they all lie between it and the new window's end, so they go back to the
    // default priority 4 but keep their deadlines.
    fake.impl->position = 3 * QuarterMiB;  // the reader is behind the window: nothing left behind
    fake.impl->UpdatePiecePriorities(6);
    std::vector<EngineCall> expected;
    for (std::int32_t p = 5; p <= 15; ++p) expected.push_back(Priority(p, 4));
    for (std::int32_t p = 5; p <= 16; ++p) {
        const std::int32_t d = p - 6;
        expected.push_back(Priority(p, std::max(4, 7 - d / 5)));
        expected.push_back(Deadline(p, 2 * d * (d + 15)));
    }
    EXPECT_THAT(fake.engine->calls, ElementsAreArray(expected));  // piece 4 keeps what it had
}

TEST(PriorityWindow, ClearsDeadlinesOnlyOfPiecesNoLongerAheadOfTheReader) {
    FakeStream fake(Pieces(QuarterMiB, 60, 60 * QuarterMiB));
    fake.impl->UpdatePiecePriorities(10);  // window 9..20, reset next time: 10..20
    fake.engine->calls.clear();
    fake.impl->position = 13 * QuarterMiB;
    fake.impl->UpdatePiecePriorities(18);  // the reader at 13, the new window 17..28
    std::vector<EngineCall> expected;
    // Deadline first: resetting it leaves the engine's low priority, which the default replaces.
    for (std::int32_t p = 10; p <= 20; ++p) {
        // Pieces 10 to 12 are behind the reader at 13, so their deadlines go. Pieces 13 to 20 are
        // still to be read and lose only their raised priority.
        if (p < 13) expected.push_back(ResetDeadline(p));
        expected.push_back(Priority(p, 4));
    }
    for (std::int32_t p = 17; p <= 28; ++p) {
        const std::int32_t d = p - 18;
        expected.push_back(Priority(p, std::max(4, 7 - d / 5)));
        expected.push_back(Deadline(p, 2 * d * (d + 15)));
    }
    EXPECT_THAT(fake.engine->calls, ElementsAreArray(expected));

    // A seek backwards leaves the whole previous window behind the new one's end.
    fake.engine->calls.clear();
    fake.impl->position = 0;
    fake.impl->UpdatePiecePriorities(0);
    // The new window ends at piece 10, so each of the old pieces 18 to 28 lies past it and gets a
    // deadline reset followed by a priority. The resets therefore sit at the even indexes.
    for (std::int32_t p = 18; p <= 28; ++p) EXPECT_EQ(fake.engine->calls[static_cast<std::size_t>(2 * (p - 18))], ResetDeadline(p));
}

TEST(PriorityWindow, PastTheTorrentsEndTouchesOnlyPiecesThatExist) {
    FakeStream fake(Pieces(QuarterMiB, 40));  // the reader stays at 0, behind every window
    fake.impl->UpdatePiecePriorities(35);
    fake.engine->calls.clear();
    fake.impl->UpdatePiecePriorities(40);  // one past the last piece
    std::vector<EngineCall> expected;
    for (std::int32_t p = 35; p <= 39; ++p) expected.push_back(Priority(p, 4));
    // Target 40 does not exist, but the piece behind it does: 39 is graded as d = -1.
    expected.push_back(Priority(39, 7));
    expected.push_back(Deadline(39, -28));
    EXPECT_THAT(fake.engine->calls, ElementsAreArray(expected));

    // Further out nothing is graded; the previous window is still reset where it exists.
    fake.impl->UpdatePiecePriorities(38);
    fake.engine->calls.clear();
    fake.impl->UpdatePiecePriorities(45);
    // A window for target 45 would begin at 44, past the last piece 39, so only the reset of 38
    // and 39 is sent.
    EXPECT_THAT(fake.engine->calls, ElementsAreArray({Priority(38, 4), Priority(39, 4)}));
}

TEST(PriorityWindow, FirstMoveResetsThePiecesRaisedAtTheStartAsAPreviousWindow) {
    struct Case {
        const char* what;
        std::int32_t reader;
    };
    for (const Case c : {Case{"reading from the start", 0}, Case{"seek right after the start", 40}}) {
        FakeStream fake(Pieces(QuarterMiB, 60, 60 * QuarterMiB));
        // StartStreaming returns how many pieces it raised, here 30. Stored in initialPieces, the
        // number tells the first move what to reset, since no earlier target exists yet.
        fake.impl->initialPieces = Impl::StartStreaming(*fake.impl->engine, fake.impl->map);
        fake.engine->calls.clear();
        fake.impl->position = static_cast<std::int64_t>(c.reader) * QuarterMiB;
        fake.impl->UpdatePiecePriorities(c.reader);
        const std::int32_t end = c.reader + 10;
        std::vector<EngineCall> expected;
        for (std::int32_t p = 0; p < 30; ++p) {
            // A deadline survives only between the reader and the new window's end. Reading from 0
            // keeps those of pieces 0 to 10 and clears 11 to 29; after a seek to piece 40 all 30
            // are cleared.
            if (p < c.reader || p > end) expected.push_back(ResetDeadline(p));
            expected.push_back(Priority(p, 4));
        }
        for (std::int32_t p = std::max(0, c.reader - 1); p <= end; ++p) {
            const std::int32_t d = p - c.reader;
            expected.push_back(Priority(p, std::max(4, 7 - d / 5)));
            expected.push_back(Deadline(p, 2 * d * (d + 15)));
        }
        EXPECT_THAT(fake.engine->calls, ElementsAreArray(expected)) << c.what;
    }
}

TEST(StreamStart, SwitchesOnSequentialDownloadThenAsksForTheFilesFirstPieces) {
    struct Case {
        const char* what;
        detail::FilePieceMap map;
        std::int32_t firstPiece, pieces;
    };
    // The count is the number of pieces the file touches, capped at 30. Starting at byte 100 of
    // piece 3, five pieces' worth of data spills into a sixth, so pieces 3 to 8 are asked for. An
    // empty file touches none, though sequential download is still switched on.
    const Case cases[] = {
        {"file of 12 pieces", {16384, 12, 0, 0, 12 * 16384}, 0, 12},
        {"file of 100 pieces", {16384, 100, 0, 0, 100 * 16384}, 0, 30},
        {"file starting inside piece 3", {16384, 20, 3, 100, 5 * 16384}, 3, 6},
        {"empty file", {16384, 20, 4, 0, 0}, 4, 0},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<EngineRecord>();
        FakePieceEngine engine(record);
        EXPECT_EQ(Impl::StartStreaming(engine, c.map), c.pieces) << c.what;
        std::vector<EngineCall> expected{Sequential()};
        for (std::int32_t i = 0; i < c.pieces; ++i) {
            expected.push_back(Priority(c.firstPiece + i, 7));
            // The deadlines rise by 50 per piece, so the last of 30 pieces gets 1450.
            expected.push_back(Deadline(c.firstPiece + i, 50 * i));
        }
        EXPECT_THAT(record->calls, ElementsAreArray(expected)) << c.what;
    }
}

TEST(Refill, ReadsFourMiBUpToOneMiBPerSecondAndEightMiBAbove) {
    FakeStream fake(Pieces(1024 * 1024, 12, 12 * 1024 * 1024));
    // With every piece held no refill has to wait, which is why the sleep count must stay 0 at the
    // end.
    fake.engine->Hold(0, 11);
    Impl& impl = *fake.impl;
    impl.averageReadRate = 1'048'576.0;
    impl.PreloadBuffer(fake.clock->now);
    EXPECT_EQ(impl.bufferLength, 4 * 1024 * 1024);
    // The next double above 1 MiB per second already selects the larger refill, so the limit
    // itself belongs to the smaller one.
    impl.averageReadRate = std::nextafter(1'048'576.0, 2e6);
    impl.PreloadBuffer(fake.clock->now);
    EXPECT_EQ(impl.bufferLength, 8 * 1024 * 1024);
    // Refilling does not move the reader: the second, larger buffer starts at the same position as
    // the first.
    EXPECT_EQ(impl.bufferStart, 0);
    EXPECT_EQ(fake.clock->sleeps, 0);
}

TEST(Refill, TargetsThePieceTheReaderReachesInTwoSeconds) {
    FakeStream fake(Pieces(QuarterMiB, 40, 40 * QuarterMiB));
    fake.engine->Hold(0, 39);
    Impl& impl = *fake.impl;
    impl.averageReadRate = 3.0 * QuarterMiB;  // two seconds ahead: six pieces
    impl.position = QuarterMiB + 10;
    impl.PreloadBuffer(fake.clock->now);
    // The reader is in piece 1 and covers six pieces in two seconds, so the target is 7. The
    // window then opens one piece earlier, at 6.
    EXPECT_EQ(impl.lastPrioritizedPiece, 7);
    EXPECT_EQ(fake.engine->calls.front(), Priority(6, 7));
}

}  // namespace
}  // namespace Kessling::Testing
