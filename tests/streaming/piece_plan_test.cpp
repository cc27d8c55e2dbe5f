// The piece policy as a pure function, from a table: the streams' claims, the held pieces and the
// caller's priorities in, the engine calls out; the claims a reader makes; and the read rate.

#include <gtest/gtest.h>

#include <limits>

#include "fake_engine.hpp"
#include "streaming/piece_plan.hpp"
#include "streaming/read_rate.hpp"
#include "streaming/read_step.hpp"

namespace Kessling::detail {

// Defined in the namespace of PieceChanges so that argument-dependent lookup finds it from the
// test's own namespace. The seek case that withdraws old deadlines prints as "resets 1 2;
// deadlines 6=0 7=25; priorities 1=4 2=4 3=4".
std::ostream& operator<<(std::ostream& out, const PieceChanges& c) {
    out << "resets";
    for (const auto p : c.resetDeadlines) out << ' ' << p;
    out << "; deadlines";
    for (const auto& [p, v] : c.deadlines) out << ' ' << p << '=' << v;
    out << "; priorities";
    for (const auto& [p, v] : c.priorities) out << ' ' << p << '=' << v;
    return out;
}

}  // namespace Kessling::detail

namespace Kessling::Testing {
namespace {

using detail::PieceChanges;
using detail::ReadSituation;
using detail::ReadStep;
using detail::PieceClaim;
using namespace std::chrono_literals;

// A claim of file first..last, its reader at `reader`, made at 0 ms: the next piece due in
// msToNext, each further one msPerPiece later, `deadlines` pieces with deadlines and `readAhead`
// after them without.
struct ClaimOf {
    // The table fills these fields by position, so a new field belongs at the end; one put in
    // between would shift the values of the existing cases.
    std::int32_t first, last, reader;
    // Deadlines count from the reader's own piece and the read-ahead follows them: reader 2 with 3
    // and 3 gives deadlines to 2, 3, 4 and read-ahead to 5, 6, 7. `last` cuts both off, so a
    // reader at 9 of 0..9 claims piece 9 alone, whatever the counts.
    std::int32_t deadlines = 2, readAhead = 0;
    // The reader's own piece is due at once, and the piece k places after it at msToNext + (k - 1)
    // * msPerPiece. With 400 and 1000, pieces 2, 3, 4 are due at 0, 400 and 1400.
    double msToNext = 1000, msPerPiece = 1000;
    bool restart = false;
    // First piece of the file's tail, or -1 for none. With tail 7 and last 9, piece 9 gets a
    // deadline right behind the restart's pieces, at 50 ms, while 7 and 8 only get priority 6.
    std::int32_t tail = -1;
    // Due times count from here, but the expected deadlines count from the case's nowMs. A claim
    // made at 1000 for reader 3 has piece 5 due at 3000, which goes out at 1000 as a deadline of
    // 2000.
    std::int64_t atMs = 0;
    // On a restart this many pieces, from the reader's on, are due 25 ms apart instead of at the
    // reader's pace; the pieces after them keep the normal schedule. With 4 and reader 3, pieces 3
    // to 6 get 0, 25, 50, 75, and piece 7 stays at 3800.
    std::int32_t restartPieces = 2;
    // The conversion takes the smaller of this and atMs, so the default means "due when the claim
    // was made". An earlier value makes the reader's own piece due sooner and leaves the schedule
    // of the others alone.
    std::int64_t readerDueMs = std::numeric_limits<std::int64_t>::max();  // atMs
    bool idle = false;
    // Matters for a restart in a gap. With one peer only the restart's pieces stand at the top and
    // the later deadlines drop to priority 6; with two, the later ones stay at the top as well.
    std::int32_t readerPeers = 1;
    // How many pieces not yet held may stand at the top. With reader 3, top 3 and piece 5 held,
    // these are 3, 4 and 6, while 7 and 8 keep their deadlines at priority 6. The default exceeds
    // the deadline counts in the table, so the limit bites only where a case sets it.
    std::int32_t top = 10;
    // Deadlines due after this time are not sent. With 2500 and a piece each second from reader 2,
    // piece 5, due at 3000, gets its priority but no deadline. A restart's own pieces go out
    // regardless.
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    // The implicit conversion lets the table list ClaimOf where vectors of PieceClaim are
    // expected. The values follow PieceClaim's order, not the order above: atMs, for one, comes
    // straight after the reader.
    operator PieceClaim() const {
        return {first, last, reader, atMs, std::min(readerDueMs, atMs), msToNext, msPerPiece, deadlines, readAhead, restart,
                restartPieces, readerPeers, idle, tail, top, until};
    }
};

// The size matches the table's twenty pieces, so the numbers passed in must lie in 0..19.
std::vector<bool> Held(std::initializer_list<std::int32_t> pieces) {
    std::vector<bool> held(20);
    for (const std::int32_t p : pieces) held[static_cast<std::size_t>(p)] = true;
    return held;
}

TEST(PiecePlan, TurnsClaimsIntoTheEngineCallsThatChangeSomething) {
    // Twenty pieces: file A is 0..9, file B 10..19. Before and after, at 0 ms and at nowMs.
    struct Case {
        const char* what;
        // `before` is scheduled first to set up what the engine has been told; only the calls that
        // `after` then causes are compared. An empty `before` therefore shows a claim's full set
        // of calls.
        std::vector<PieceClaim> before, after;
        std::vector<bool> heldBefore, heldAfter;
        // In order: pieces whose deadlines are reset, deadlines in milliseconds from nowMs, and
        // priorities.
        PieceChanges expected;
        std::int64_t nowMs = 0;
        // The caller's own priorities, to which a piece returns once no claim covers it. They are
        // 4 throughout unless a case brings its own.
        std::vector<std::int32_t> caller = std::vector<std::int32_t>(20, 4);
    };
    // File B switched off by the caller. A withdrawn claim must give these pieces their 0 back,
    // not 4, and a claim that ends with file A must not touch them.
    std::vector<std::int32_t> fileBOff(20, 4);
    for (std::size_t p = 10; p < 20; ++p) fileBOff[p] = 0;
    // How to read the expected calls: a deadline without a priority entry leaves its piece at the
    // top, a 6 beside it puts the piece below, and a later 7 raises it again. A piece that is
    // reset gets a priority entry too, either the caller's value or the one its remaining claim
    // gives it. Calls that would change nothing must be absent, so several cases expect an empty
    // result.
    const Case cases[] = {
        {"deadlines when the reader needs each piece, then the read-ahead, its nearer half first", {},
         {ClaimOf{0, 9, 2, 3, 3, 400, 1000}}, Held({}), Held({}), {{}, {{2, 0}, {3, 400}, {4, 1400}}, {{5, 6}, {6, 6}, {7, 5}}}},
        {"held pieces carry nothing", {}, {ClaimOf{0, 9, 2, 3, 2, 400, 1000}}, Held({2, 3, 5}), Held({2, 3, 5}),
         {{}, {{4, 1400}}, {{6, 5}}}},
        {"a seek to a piece one peer alone has: what the player needs to play again due at once and alone at the top, the "
         "rest on schedule below it, the read-ahead", {},
         {ClaimOf{0, 9, 3, 5, 1, 800, 1000, true, -1, 0, 4}}, Held({}), Held({}),
         {{}, {{3, 0}, {4, 25}, {5, 50}, {6, 75}, {7, 3800}}, {{7, 6}, {8, 6}}}},
        {"a seek into a gap to a piece several peers have: the horizon's first pieces at the top, or the gap would come first", {},
         {ClaimOf{.first = 0, .last = 9, .reader = 3, .deadlines = 4, .msToNext = 800, .restart = true, .readerPeers = 2}},
         Held({}), Held({}), {{}, {{3, 0}, {4, 25}, {5, 1800}, {6, 2800}}, {}}},
        {"in a gap only the first pieces not held at the top, held ones not counted; the rest keep deadlines below it", {},
         {ClaimOf{.first = 0, .last = 9, .reader = 3, .deadlines = 6, .msToNext = 800, .restart = true, .readerPeers = 2, .top = 3}},
         Held({5}), Held({5}), {{}, {{3, 0}, {4, 25}, {6, 2800}, {7, 3800}, {8, 4800}}, {{7, 6}, {8, 6}}}},
        {"in a gap a piece of the top that comes in makes room for the next", {ClaimOf{.first = 0, .last = 9, .reader = 3, .deadlines = 5, .top = 2}},
         {ClaimOf{.first = 0, .last = 9, .reader = 3, .deadlines = 5, .top = 2}}, Held({}), Held({4}), {{}, {}, {{5, 7}}}},
        {"where the download has got to, the deadlines after the first two below the top: sequential download brings them",
         {}, {ClaimOf{0, 9, 2, 4}}, Held({0, 1}), Held({0, 1}), {{}, {{2, 0}, {3, 1000}, {4, 2000}, {5, 3000}}, {{4, 6}, {5, 6}}}},
        {"once the reader has its piece, the rest of the horizon goes to the top", {ClaimOf{0, 9, 2, 4, 0, 1000, 1000, true}},
         {ClaimOf{0, 9, 2, 4, 0, 1000, 1000}}, Held({}), Held({}), {{}, {}, {{4, 7}, {5, 7}}}},
        {"deadlines due beyond the horizon stay unsent, their pieces keep their priorities", {},
         {ClaimOf{.first = 0, .last = 9, .reader = 2, .deadlines = 4, .until = 2500}}, Held({0, 1}), Held({0, 1}),
         {{}, {{2, 0}, {3, 1000}, {4, 2000}}, {{4, 6}, {5, 6}}}},
        {"a restart's pieces go out whatever the horizon", {},
         {ClaimOf{.first = 0, .last = 9, .reader = 2, .deadlines = 4, .restart = true, .until = -1000}}, Held({0, 1}), Held({0, 1}),
         {{}, {{2, 0}, {3, 25}}, {}}},
        {"a restart at the front of the download: only what the player needs, sequential download brings the rest", {},
         {ClaimOf{0, 9, 2, 5, 2, 800, 1000, true}}, Held({0, 1}), Held({0, 1}), {{}, {{2, 0}, {3, 25}}, {}}},
        {"a start: the head's pieces at once, the file's last piece right behind them, the rest of the tail below", {},
         {ClaimOf{0, 9, 0, 3, 0, 800, 1000, true, 7}}, Held({}), Held({}), {{}, {{0, 0}, {1, 25}, {9, 50}}, {{7, 6}, {8, 6}}}},
        {"a seek withdraws the old position's deadlines before it sets the new",
         {ClaimOf{0, 9, 1, 2, 1}}, {ClaimOf{0, 9, 6, 2, 0, 1000, 1000, true}}, Held({}), Held({}),
         {{1, 2}, {{6, 0}, {7, 25}}, {{1, 4}, {2, 4}, {3, 4}}}},
        {"the reader at its pace: only the piece that came into the horizon", {ClaimOf{0, 9, 2, 3}},
         {ClaimOf{0, 9, 3, 3, 0, 1000, 1000, false, -1, 1000}}, Held({2}), Held({2, 3}), {{}, {{5, 2000}}, {}}, 1000},
        {"a deadline a little off stays; one the reader's pace moved by more than the slack goes again",
         {ClaimOf{0, 9, 2, 4, 0, 1000, 1000}}, {ClaimOf{0, 9, 2, 4, 0, 1500, 3000}}, Held({}), Held({}),
         {{}, {{4, 4500}, {5, 7500}}, {}}},
        {"two readers of one file: one call per piece, the earliest deadline stands",
         {}, {ClaimOf{0, 9, 2, 3, 0, 100, 100}, ClaimOf{0, 9, 3, 3, 0, 1000, 1000}}, Held({}), Held({}),
         {{}, {{2, 0}, {3, 0}, {4, 200}, {5, 2000}}, {}}},
        {"two files: pieces of both readers by when each needs them", {},
         {ClaimOf{0, 9, 1, 2, 1, 500, 500}, ClaimOf{10, 19, 15, 2, 0, 300, 300, true}}, Held({}), Held({}),
         {{}, {{1, 0}, {2, 500}, {15, 0}, {16, 25}}, {{3, 6}}}},
        {"one withdrawn: its deadlines reset, the caller's priorities back, the other's stay",
         {ClaimOf{0, 9, 1, 2}, ClaimOf{10, 19, 15, 2, 0, 1000, 1000, true}}, {ClaimOf{0, 9, 1, 2}}, Held({}), Held({}),
         {{15, 16}, {}, {{15, 4}, {16, 4}}}},
        {"the caller's priority 0 comes back", {ClaimOf{10, 19, 12, 2}}, {}, Held({}), Held({}), {{12, 13}, {}, {{12, 0}, {13, 0}}}, 0,
         fileBOff},
        {"a claim at file A's end leaves file B alone", {}, {ClaimOf{0, 9, 9, 5, 30}}, Held({}), Held({}), {{}, {{9, 0}}, {}}, 0,
         fileBOff},
        {"the tail keeps its place right after the head while it is claimed", {ClaimOf{0, 9, 0, 2, 0, 1000, 1000, true, 8}},
         {ClaimOf{0, 9, 1, 2, 0, 1000, 1000, false, 8, 3000}}, Held({0}), Held({0}), {{}, {{2, 1000}}, {}}, 3000},
        {"a Read that waits again at its restart sends the pieces again, even close to what was sent, and resets nothing",
         {ClaimOf{0, 9, 2, 4, 0, 1000, 1000, true}}, {ClaimOf{0, 9, 2, 4, 0, 1000, 1000, true, -1, 300}}, Held({}), Held({}),
         {{}, {{2, 0}, {3, 25}}, {}}, 300},
        {"a seek back into the old claim resets every deadline first, those it keeps too",
         {ClaimOf{0, 9, 4, 4}}, {ClaimOf{0, 9, 2, 4, 0, 1000, 1000, true}}, Held({}), Held({}),
         {{4, 5, 6, 7}, {{2, 0}, {3, 25}, {4, 2000}, {5, 3000}}, {{6, 4}, {7, 4}, {4, 6}, {5, 6}}}},
        {"a reader ahead of its schedule that waits: its own piece due now, the rest keep theirs",
         {ClaimOf{0, 9, 2, 3, 0, 1000, 1000, false, -1, 5000}},
         {ClaimOf{0, 9, 2, 3, 0, 1000, 1000, false, -1, 5000, 2, 1000}}, Held({}), Held({}), {{}, {{2, 0}}, {}}, 1000},
        {"the same claims again: nothing", {ClaimOf{0, 9, 2, 3, 2, 1000, 1000, true}}, {ClaimOf{0, 9, 2, 3, 2, 1000, 1000, true}},
         Held({}), Held({}), {}},
        {"pieces held since need nothing when the claims leave them", {ClaimOf{0, 9, 2, 3}}, {}, Held({}), Held({2, 3, 4}), {}},
        {"a deadline sent stays while its piece is claimed without one, and its piece at the top", {ClaimOf{0, 9, 2, 4}},
         {ClaimOf{0, 9, 2, 2, 2}},
         Held({}), Held({}), {}},
        {"a reader idle for a while: its deadlines go, its pieces keep read-ahead priorities", {ClaimOf{0, 9, 2, 3, 2}},
         {ClaimOf{.first = 0, .last = 9, .reader = 2, .deadlines = 3, .readAhead = 2, .idle = true}}, Held({}), Held({}),
         {{2, 3, 4}, {}, {{2, 6}, {3, 6}, {4, 6}}}},
        {"an idle reader's piece keeps the deadline an active reader gives it, loses the one only it gave",
         {ClaimOf{0, 9, 2, 2}, ClaimOf{0, 9, 3, 2}},
         {ClaimOf{.first = 0, .last = 9, .reader = 2, .deadlines = 2, .idle = true}, ClaimOf{0, 9, 3, 2}}, Held({}), Held({}),
         {{2}, {}, {{2, 6}}}},
        {"an idle reader that reads again gets its deadlines back",
         {ClaimOf{.first = 0, .last = 9, .reader = 2, .deadlines = 2, .idle = true}}, {ClaimOf{0, 9, 2, 2}}, Held({}), Held({}),
         {{}, {{2, 0}, {3, 1000}}, {}}},
        {"reader past the file's end claims nothing", {}, {ClaimOf{0, 9, 10, 4, 0, 0, 0, true}}, Held({}), Held({}), {}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, as it is the memory the two calls share; left over from the case
        // before, it would suppress or add calls.
        detail::PieceWants sent;
        // Run only for what it records in `sent`; its own changes are dropped. It happens at 0 ms,
        // the time from which the deadlines of `before` count.
        detail::SchedulePieces(sent, detail::WantedPieces(c.before, c.heldBefore), c.heldBefore, c.caller, 0);
        // The new wants are compared with those recorded, with some slack for deadlines. Where the
        // pace changes from 1000 to 3000, piece 3 moves from 1000 to 1500 and is left alone, while
        // piece 4 moves from 2000 to 4500 and is sent again.
        const PieceChanges changes =
            detail::SchedulePieces(sent, detail::WantedPieces(c.after, c.heldAfter), c.heldAfter, c.caller, c.nowMs);
        EXPECT_EQ(changes, c.expected) << c.what << "\n  got:      " << changes << "\n  expected: " << c.expected;
    }
}

TEST(PiecePlan, ClaimsOfAReaderFollowItsPaceAndTheContainersRate) {
    // 1 MiB pieces; a reader 256 KiB into piece 3 of media of 1 MiB/s, reading at that rate.
    const detail::FilePieceMap map{1 << 20, 100, 0, 0, 100LL << 20};
    // The reader is 256 KiB into its piece, so 768 KiB remain before piece 4, which takes 750 ms
    // at 1 MiB/s. The two rates passed are the media's and then the reader's.
    const PieceClaim claim = TorrentStream::Impl::ClaimAt(map, (3LL << 20) + (256 << 10), 1 << 20, 1 << 20, false, false, 5000);
    EXPECT_EQ(claim.readerPiece, 3);
    EXPECT_EQ(claim.atMs, 5000);
    EXPECT_DOUBLE_EQ(claim.msToNextPiece, 750);
    EXPECT_DOUBLE_EQ(claim.msPerPiece, 1000);
    EXPECT_EQ(claim.deadlinePieces, 10);  // ten seconds
    EXPECT_EQ(claim.restartPieces, 2);    // the reader's and the next at once after a seek
    // Five seconds from 3.25 MiB reach 8.25 MiB, which touches six pieces although only five MiB
    // are read.
    EXPECT_EQ(claim.topPieces, 6);        // five seconds from the reader, in the pieces 3..8
    EXPECT_EQ(claim.readAheadPieces, 20);  // thirty seconds in all
    // A player filling its cache at 100 MiB/s needs the bytes no sooner: its deadlines keep the
    // media's pace; its read-ahead grows, up to 128 MiB.
    const PieceClaim filling = TorrentStream::Impl::ClaimAt(map, 0, 1 << 20, 100 << 20, false, false, 0);
    EXPECT_EQ(filling.deadlinePieces, 10);
    EXPECT_DOUBLE_EQ(filling.msPerPiece, 1000);
    // 128 pieces of 1 MiB less the 10 with deadlines. The file has only 100 pieces, so the count
    // is not cut to the file here; that happens when the claim is turned into wanted pieces.
    EXPECT_EQ(filling.readAheadPieces, 118);
    // Media of 100 MiB/s: deadlines stop at 32 MiB.
    const PieceClaim fast = TorrentStream::Impl::ClaimAt(map, 0, 100 << 20, 0, false, false, 0);
    EXPECT_EQ(fast.deadlinePieces, 32);
    EXPECT_EQ(fast.readAheadPieces, 96);
    EXPECT_DOUBLE_EQ(fast.msPerPiece, 10);
}

// NextReadStep decides from a snapshot alone, so each row is one moment of a Read and no engine is
// needed. The rows also fix which condition wins: a passed time-out ends the Read even with 4096
// bytes in hand, and a failure is reported only if nothing has been copied, since otherwise the
// caller would lose those bytes.
TEST(ReadStep, CopiesWhatIsInHandWaitsOnlyWithNothingAndNeverLosesBytesToAFailure) {
    struct Case {
        const char* what;
        // Filled by position in the order given above the table. Rows that stop after `claimed`
        // leave inOrder and waitedBriefly at their defaults.
        ReadSituation situation;
        ReadStep expected;
    };
    // count, copied, atEnd, mustEnd, failed, inHand, claimed, inOrder, waitedBriefly
    const Case cases[] = {
        {"in order, nothing in hand: a moment's wait for the piece on its way", {100, 0, false, false, false, 0, false, true, false},
         ReadStep::WaitBriefly},
        {"in order, the moment waited: claim", {100, 0, false, false, false, 0, false, true, true}, ReadStep::Claim},
        {"in order, bytes in hand: copy", {100, 0, false, false, false, 4096, false, true, false}, ReadStep::Copy},
        {"in order, bytes copied, nothing more in hand: return them", {100, 40, false, false, false, 0, false, true, false}, ReadStep::End},
        {"bytes in hand: copy", {100, 0, false, false, false, 4096, false}, ReadStep::Copy},
        {"more in hand after a copy: copy again", {100'000, 4096, false, false, false, 8192, true}, ReadStep::Copy},
        {"all asked for copied", {100, 100, false, false, false, 4096, false}, ReadStep::End},
        {"at the end of the file", {100, 10, true, false, false, 0, false}, ReadStep::End},
        {"nothing in hand, nothing copied: claim the reader's piece first", {100, 0, false, false, false, 0, false}, ReadStep::Claim},
        {"claimed: wait", {100, 0, false, false, false, 0, true}, ReadStep::Wait},
        {"bytes copied, nothing more in hand: return them instead of waiting", {100, 40, false, false, false, 0, false}, ReadStep::End},
        {"the time-out passed", {100, 0, false, true, false, 4096, true}, ReadStep::End},
        {"the engine failed with nothing copied: the failure leaves", {100, 0, false, false, true, 0, true}, ReadStep::Fail},
        {"the engine failed after bytes were copied: they go out", {100, 40, false, false, true, 0, true}, ReadStep::End},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::NextReadStep(c.situation), c.expected) << c.what;
}

TEST(ReadRate, IsBytesPerSecondOfWallClockOverTheLastThreeSeconds) {
    // The meter is handed its times, so the test needs no sleeping. Starting an hour into the
    // clock keeps the three-second look back from t0 above zero.
    const detail::StreamClock::TimePoint t0{std::chrono::hours(1)};
    detail::ReadRateMeter meter(t0);
    // With no time elapsed the rate is 0 and not a division by zero, as the span counted is at
    // least one second.
    EXPECT_EQ(meter.Rate(t0), 0.0);
    meter.Add(t0 + 500ms, 1'000'000);
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 500ms), 1'000'000.0);  // a young stream counts over one second
    meter.Add(t0 + 2s, 1'000'000);
    // Both reads lie within the window, and the stream is two seconds old: 2,000,000 bytes over 2
    // s.
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 2s), 1'000'000.0);
    // The window now runs from 1 s to 4 s, so the read at 0.5 s is out and 1,000,000 bytes are
    // spread over the full three seconds.
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 4s), 1'000'000.0 / 3);  // the first read left the window
    EXPECT_EQ(meter.Rate(t0 + 10s), 0.0);
    // Reads served from memory within a millisecond: their bytes over the window, not over the
    // microseconds they took.
    for (int i = 0; i < 100; ++i) meter.Add(t0 + 20s + std::chrono::microseconds(10 * i), 65'536);
    // 6,553,600 bytes over three seconds, about 2.18 million per second. Divided by the
    // millisecond they took, the same bytes would give a rate 3000 times as high.
    EXPECT_DOUBLE_EQ(meter.Rate(t0 + 20s + 1ms), 100 * 65'536 / 3.0);
}

}  // namespace
}  // namespace Kessling::Testing
