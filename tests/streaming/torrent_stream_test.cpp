// Read, Seek, the events and release of TorrentStream, driven by the fake engine and clock: only
// held bytes are handed out, waits look at the reader's own piece and keep to the time-out.

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "kessling/platform/exceptions.hpp"

namespace Kessling::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::int32_t PieceLength = 16384;
const FakeStream::Layout FortyPieces{PieceLength, 40, 0, 0, 40 * PieceLength};

bool Contains(const std::vector<EngineCall>& calls, const EngineCall& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The pieces that carry a deadline after these calls.
std::vector<std::int32_t> DeadlinePieces(const std::vector<EngineCall>& calls) {
    std::map<std::int32_t, bool> deadline;
    for (const EngineCall& call : calls) {
        if (call.kind == EngineCall::Kind::Deadline) deadline[call.piece] = true;
        if (call.kind == EngineCall::Kind::ResetDeadline) deadline[call.piece] = false;
    }
    std::vector<std::int32_t> pieces;
    for (const auto& [piece, has] : deadline)
        if (has) pieces.push_back(piece);
    return pieces;
}

std::vector<std::int32_t> Range(std::int32_t first, std::int32_t last) {
    std::vector<std::int32_t> pieces;
    for (std::int32_t p = first; p <= last; ++p) pieces.push_back(p);
    return pieces;
}

TEST(StreamRead, ServesWrittenPiecesAndAsksTheEngineOnlyToConfirmTheWrites) {
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    EventLog events(*fake.stream);
    EXPECT_EQ(fake.ReadBytes(1000), FakeStream::Expected(0, 1000));
    EXPECT_EQ(fake.ReadBytes(5000), FakeStream::Expected(1000, 5000));
    EXPECT_EQ(fake.stream->Position(), 6000);
    EXPECT_THAT(events.names, IsEmpty());
    EXPECT_EQ(fake.clock->slept, 0ms);
    // One bitfield when the scheduler was made, one look at the download queue for all pieces.
    EXPECT_EQ(fake.engine->bitfieldQueries, 1);
    EXPECT_EQ(fake.engine->queueQueries, 1);
}

TEST(StreamRead, HandsOutNothingFromHeldPiecesAfterAMissingReadersPiece) {
    FakeStream fake(FortyPieces, 500ms);
    fake.Finish(1, 39);  // everything but the reader's own piece
    EventLog events(*fake.stream);
    EXPECT_THAT(fake.ReadBytes(100), IsEmpty());
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted", "ReadTimeout"));
    EXPECT_EQ(fake.stream->Position(), 0);
}

TEST(StreamRead, ReturnsTheWrittenRunAtOnceInsteadOfWaitingForMore) {
    // Through the stream buffer and straight into the caller's buffer alike.
    for (const std::int32_t count : {40'000, 10 * PieceLength}) {
        FakeStream fake(FortyPieces, 500ms);
        fake.Finish(0, 1);
        fake.Finish(3, 39);  // piece 2 missing
        EventLog events(*fake.stream);
        EXPECT_EQ(fake.ReadBytes(count), FakeStream::Expected(0, std::min(count, 2 * PieceLength))) << count;
        EXPECT_EQ(fake.clock->slept, 0ms) << count;
        EXPECT_THAT(events.names, IsEmpty()) << count;
    }
}

TEST(StreamRead, HandsOutAPassedPieceOnlyOnceItIsWritten) {
    FakeStream fake(FortyPieces, 5000ms);
    fake.engine->queued.assign(40, false);
    fake.engine->queued[0] = true;  // passed, its last block still on its way to the file
    fake.Finish(0, 0);
    fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
        if (slept == 30ms) fake.engine->queued[0] = false;
    };
    EventLog events(*fake.stream);
    const auto start = fake.clock->now;
    EXPECT_EQ(fake.ReadBytes(100), FakeStream::Expected(0, 100));
    // Looked again every few milliseconds, and handed the piece out only after it left the queue.
    EXPECT_GE(fake.Elapsed(start), 30ms);
    EXPECT_LE(fake.Elapsed(start), 30ms + std::chrono::milliseconds(detail::PieceScheduler::WriteRecheckMs));
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted"));
}

TEST(StreamRead, LargeReadsGoFromTheFileStraightToTheCallerWithinTheWrittenRange) {
    constexpr std::int32_t Large = TorrentStream::Impl::DirectReadBytes;
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    const auto& buffer = fake.impl->buffer;
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(0, Large));
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(Large, Large));
    EXPECT_EQ(buffer, nullptr);  // not even made
    // A small read fills the stream buffer from the range; a large one then copies from it.
    EXPECT_EQ(fake.ReadBytes(100), FakeStream::Expected(2 * Large, 100));
    EXPECT_EQ(buffer[0], ByteAt(2 * Large));
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(2 * Large + 100, Large));
    EXPECT_EQ(fake.engine->queueQueries, 1);
    EXPECT_EQ(fake.clock->slept, 0ms);
}

TEST(StreamRead, WaitsOnlyForTheReadersOwnPieceAndWakesWhenItFinishes) {
    for (const std::int32_t count : {100, TorrentStream::Impl::DirectReadBytes}) {
        FakeStream fake(FortyPieces, 5000ms);
        EventLog events(*fake.stream);
        // One piece finishes every 100 ms: 0, 1, 2, ...
        fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
            if (slept % 100ms == 0ms && slept <= 4000ms) fake.Finish(static_cast<std::int32_t>(slept / 100ms) - 1, static_cast<std::int32_t>(slept / 100ms) - 1);
        };
        const auto start = fake.clock->now;
        EXPECT_EQ(fake.ReadBytes(count), FakeStream::Expected(0, std::min(count, PieceLength))) << count;
        EXPECT_EQ(fake.Elapsed(start), 100ms) << count;
        EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted")) << count;
        // Woken by the finished piece: no look at the bitfield beyond the scheduler's first.
        EXPECT_EQ(fake.engine->bitfieldQueries, 1) << count;
    }
}

TEST(StreamRead, PollsTheBitfieldOnlyAsAFallbackForAlertsThatNeverCame) {
    FakeStream fake(FortyPieces, 1000ms);
    fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
        if (slept == 600ms) fake.engine->Hold(0, 39);  // held, but no alert said so
    };
    const auto start = fake.clock->now;
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
    const auto poll = std::chrono::milliseconds(detail::PieceScheduler::FallbackPollMs);
    EXPECT_EQ(fake.Elapsed(start), (600ms / poll + 1) * poll);
}

TEST(StreamRead, NearTheFilesEndNeedsOnlyThePiecesLeft) {
    FakeStream fake(FortyPieces, 5000ms);
    fake.Finish(38, 39);
    fake.stream->Seek(38 * PieceLength + 5, SeekOrigin::Begin);
    EXPECT_EQ(fake.ReadBytes(3 * PieceLength), FakeStream::Expected(38 * PieceLength + 5, 2 * PieceLength - 5));
    EXPECT_EQ(fake.clock->slept, 0ms);
    EXPECT_EQ(fake.stream->Position(), fake.stream->Length());
}

TEST(StreamRead, FileNotStartingTheTorrentClaimsItsOwnPieces) {
    FakeStream fake({PieceLength, 40, 3, 100, 10 * PieceLength}, 200ms);
    fake.Finish(0, 2);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    EXPECT_EQ(RaisedPieces(fake.engine->Calls(), fake.engine->held), Range(3, 4));
    EXPECT_TRUE(Contains(fake.engine->Calls(), Deadline(3, 0)));
    fake.Finish(3, 39);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
}

TEST(StreamRead, NeverOutlastsItsTimeOut) {
    struct Case {
        const char* what;
        std::function<void(FakeStream&)> script;
    };
    const Case cases[] = {
        {"nothing arrives", [](FakeStream&) {}},
        {"passed, never written", [](FakeStream& f) {
             f.engine->queued.assign(40, true);
             f.Finish(0, 39);
         }},
        {"pieces trickle in", [](FakeStream& f) {
             f.clock->onSleep = [&f](std::chrono::milliseconds slept) {
                 if (slept % 170ms == 0ms && slept / 170ms < 40) f.Finish(0, static_cast<std::int32_t>(slept / 170ms));
             };
         }},
    };
    for (const Case& c : cases) {
        for (const auto timeout : {120ms, 1000ms, 3000ms}) {
            FakeStream fake(FortyPieces, timeout);
            c.script(fake);
            const auto start = fake.clock->now;
            fake.ReadBytes(40 * PieceLength);
            EXPECT_LE(fake.Elapsed(start), timeout) << c.what << ", time-out " << timeout.count();
        }
    }
}

TEST(StreamRead, ClaimsDeadlinesOnTheReadersScheduleAndASeekAsOneBatch) {
    // 256 pieces of 16 KiB, 4 MiB: at the default 1 MiB/s a piece is due every 15.6 ms.
    const FakeStream::Layout layout{PieceLength, 256, 0, 0, 256 * PieceLength};
    FakeStream fake(layout, 300ms);
    const auto initial = fake.engine->Calls();
    // At the front of the download: the reader's piece and the next, due at once.
    EXPECT_EQ(DeadlinePieces(initial), Range(0, 1));
    EXPECT_TRUE(Contains(initial, Deadline(0, 0)));
    EXPECT_TRUE(Contains(initial, Deadline(1, 15)));  // a piece's time, under the restart's step
    fake.Finish(0, 19);
    fake.engine->ClearCalls();
    fake.ReadBytes(10);
    // Playing: the next ten seconds, all of the file here, on the reader's schedule.
    EXPECT_EQ(DeadlinePieces(fake.engine->Calls()), Range(20, 255));
    for (const EngineCall& call : fake.engine->Calls()) {
        if (call.kind == EngineCall::Kind::Deadline && call.piece == 128) {
            EXPECT_NEAR(call.value, 2000, 1);  // 2 MiB on: 2 s
        }
    }

    std::vector<EngineCall> beforeFirstWait;
    fake.engine->ClearCalls();
    fake.clock->onSleep = [&](std::chrono::milliseconds) {
        if (beforeFirstWait.empty()) beforeFirstWait = fake.engine->Calls();
    };
    fake.stream->Seek(200 * PieceLength, SeekOrigin::Begin);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    // Away from the front, before the wait: every deadline was reset first (those the new claim
    // keeps too, so the engine drops the old position's requests), then the new position got its
    // pieces, due at once and alone at the top, and the rest of its claim on schedule below them.
    ASSERT_FALSE(beforeFirstWait.empty());
    std::size_t firstDeadline = 0;
    while (beforeFirstWait[firstDeadline].kind != EngineCall::Kind::Deadline) ++firstDeadline;
    for (std::size_t i = firstDeadline; i < beforeFirstWait.size(); ++i)
        EXPECT_NE(beforeFirstWait[i].kind, EngineCall::Kind::ResetDeadline) << "a reset after the first new deadline";
    EXPECT_EQ(beforeFirstWait[firstDeadline], Deadline(200, 0));
    EXPECT_TRUE(Contains(beforeFirstWait, Deadline(201, 15)));
    EXPECT_TRUE(Contains(beforeFirstWait, Deadline(232, 500)));
    EXPECT_TRUE(Contains(beforeFirstWait, ResetDeadline(20)));
    EXPECT_TRUE(Contains(beforeFirstWait, ResetDeadline(232)));
    EXPECT_EQ(DeadlinePieces(beforeFirstWait), Range(200, 255));
    EXPECT_EQ(RaisedPieces(beforeFirstWait, fake.engine->held), Range(200, 201));
    EXPECT_EQ(fake.stream->Position(), 200 * PieceLength);
    // Once the reader has its piece, the rest of the claim goes to the top.
    fake.clock->onSleep = nullptr;
    fake.Finish(200, 200);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(200 * PieceLength, 10));
    EXPECT_EQ(RaisedPieces(fake.engine->Calls(), fake.engine->held), Range(201, 255));
}

TEST(StreamRead, FarAheadAndFastWaitsAMomentForItsPieceBeforeAskingForItNow) {
    // 2048 pieces of 16 KiB, 32 s of media at 1 MiB/s; the reader has read 0..1535 in Reads of
    // 1 MiB, 24 s of media, and goes on at piece 1536: twenty-odd seconds ahead of its schedule.
    const FakeStream::Layout layout{PieceLength, 2048, 0, 0, 2048 * PieceLength};
    const auto moment = std::chrono::milliseconds(TorrentStream::Impl::InOrderWaitMs);
    struct Case {
        std::chrono::milliseconds perMiB;
        std::chrono::milliseconds arrives;
        bool dueNowWithinTheMoment, dueNowAtAll;
    };
    const Case cases[] = {
        {10ms, moment / 5, false, false},  // read at 24 MiB/s: the piece comes within the moment
        {10ms, moment * 3, false, true},   // late: due now after the moment
        {100ms, moment / 5, true, true},   // at a swarm's 10 MiB/s: due now at once
    };
    for (const Case& c : cases) {
        FakeStream fake(layout, 5000ms);
        fake.Finish(0, 1535);
        for (int mib = 0; mib < 24; ++mib) {
            ASSERT_EQ(fake.ReadBytes(1 << 20).size(), 1u << 20);
            fake.clock->now += c.perMiB;
        }
        fake.engine->ClearCalls();
        std::vector<EngineCall> withinTheMoment;
        fake.clock->onSleep = [&, from = fake.clock->slept](std::chrono::milliseconds slept) {
            if (slept - from < moment) withinTheMoment = fake.engine->Calls();
            if (slept - from == c.arrives) fake.Finish(1536, 1536);
        };
        const auto start = fake.clock->now;
        EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(1536 * PieceLength, 10)) << c.perMiB.count() << ", " << c.arrives.count();
        EXPECT_EQ(fake.Elapsed(start), c.arrives);
        EXPECT_EQ(Contains(withinTheMoment, Deadline(1536, 0)), c.dueNowWithinTheMoment) << c.perMiB.count() << ", " << c.arrives.count();
        EXPECT_EQ(Contains(fake.engine->Calls(), Deadline(1536, 0)), c.dueNowAtAll) << c.perMiB.count() << ", " << c.arrives.count();
    }
}

TEST(StreamRead, BehindAGapKeepsAFewSecondsAtTheTopAndMovesThemOnAsTheirPiecesComeIn) {
    // 64 pieces of 256 KiB; at the default 1 MiB/s five seconds are 20 pieces, the deadlines' ten 40.
    const FakeStream::Layout layout{262144, 64, 0, 0, 64LL * 262144};
    FakeStream fake(layout, 100ms);
    fake.engine->peers.assign(64, 3);
    fake.stream->Seek(40LL * 262144, SeekOrigin::Begin);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    fake.Finish(40, 40);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(40LL * 262144, 10));
    // The five seconds from the reader on are 40..60; 40 is held, so 41..61 are at the top, and
    // the rest of the deadlines (to the file's end) below them.
    EXPECT_EQ(DeadlinePieces(fake.engine->Calls()), Range(40, 63));
    EXPECT_EQ(RaisedPieces(fake.engine->Calls(), fake.engine->held), Range(41, 61));
    fake.Finish(45, 45);
    auto raised = Range(41, 44);
    for (const std::int32_t p : Range(46, 62)) raised.push_back(p);
    EXPECT_EQ(RaisedPieces(fake.engine->Calls(), fake.engine->held), raised);
}

TEST(StreamRead, FollowsTheReaderWithFewCallsAndNoneForHeldPieces) {
    const FakeStream::Layout layout{PieceLength, 2048, 0, 0, 2048LL * PieceLength};  // 32 MiB
    FakeStream fake(layout, 300ms);
    fake.Finish(0, 2047);
    fake.engine->ClearCalls();
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (fake.stream->Read(chunk, 0, static_cast<std::int32_t>(chunk.size())) > 0) fake.clock->now += 10ms;
    EXPECT_THAT(fake.engine->Calls(), IsEmpty());  // a file held whole costs no engine call

    // Each piece arrives just before the reader needs it, read in four Reads: at the media's pace
    // (1 MiB/s), at a swarm's few times that, and at a copy's many times.
    struct Case {
        const char* what;
        std::chrono::microseconds perPiece;
        std::int32_t fewest, most;
        // From this piece on the reader is ten seconds ahead of its schedule: no deadline call.
        std::int32_t noneFrom;
    };
    const Case cases[] = {
        // About one deadline per piece that came into the horizon (and again where the reader's
        // pace grew), not one per piece per Read.
        // (The first two pieces got theirs with the stream's opening claim.)
        {"at the media's pace", 15625us, 2046, 2048 * 3 / 2, 2048},
        {"six times faster", 2500us, 2046, 2048 * 3 / 2, 2048},
        // Ten seconds ahead from piece 670 on, reading sixteen times the media's rate (over at
        // least a second) from about piece 1030.
        {"twenty-five times faster", 625us, 1, 2048, 1100},
    };
    for (const Case& c : cases) {
        FakeStream downloading(layout, 300ms);
        downloading.engine->ClearCalls();
        std::int32_t deadlines = 0, late = 0;
        for (std::int32_t readerPiece = 0; readerPiece < 2048; ++readerPiece) {
            downloading.Finish(readerPiece, readerPiece);
            for (int quarter = 0; quarter < 4; ++quarter) {
                downloading.clock->now += c.perPiece / 4;
                std::vector<std::uint8_t> bytes(PieceLength / 4);
                ASSERT_EQ(downloading.stream->Read(bytes, 0, PieceLength / 4), PieceLength / 4) << c.what;
            }
            for (const EngineCall& call : downloading.engine->Calls()) {
                deadlines += call.kind == EngineCall::Kind::Deadline;
                late += call.kind == EngineCall::Kind::Deadline && readerPiece >= c.noneFrom;
            }
            downloading.engine->ClearCalls();
        }
        EXPECT_LE(deadlines, c.most) << c.what;
        EXPECT_GE(deadlines, c.fewest) << c.what;
        EXPECT_EQ(late, 0) << c.what;
    }
}

TEST(StreamRead, CountsPiecesTheEngineDoesNotReportAsMissing) {
    FakeStream fake(FortyPieces, 200ms);
    fake.engine->held.clear();  // e.g. while the torrent is being checked
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    fake.engine->held.assign(20, true);  // a shorter bitfield than the torrent
    fake.stream->Seek(25 * PieceLength, SeekOrigin::Begin);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
}

TEST(StreamRead, LargerThanTheBufferCopiesTheWholeWrittenRunInOneCall) {
    FakeStream fake({1024 * 1024, 10, 0, 0, 10 * 1024 * 1024 - 3});
    fake.Finish(0, 9);
    const auto bytes = fake.ReadBytes(10 * 1024 * 1024);
    EXPECT_EQ(bytes.size(), 10u * 1024 * 1024 - 3);
    EXPECT_TRUE(bytes == FakeStream::Expected(0, 10 * 1024 * 1024 - 3));
    EXPECT_EQ(fake.stream->Position(), fake.stream->Length());
}

TEST(StreamRead, AtTheEndReturnsZeroWithoutEvent) {
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    EventLog events(*fake.stream);
    EXPECT_EQ(fake.stream->Seek(-10, SeekOrigin::End), fake.stream->Length() - 10);
    EXPECT_EQ(fake.ReadBytes(100).size(), 10u);
    EXPECT_EQ(fake.stream->Seek(0, SeekOrigin::End), fake.stream->Length());
    EXPECT_THAT(fake.ReadBytes(100), IsEmpty());
    EXPECT_THAT(events.names, IsEmpty());
}

TEST(StreamRead, OfNothingReturnsZeroWithoutEventAndWithoutTimeRaisesReadTimeout) {
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    EventLog events(*fake.stream);
    std::vector<std::uint8_t> out(10);
    EXPECT_EQ(fake.stream->Read(out, 0, 0), 0);
    EXPECT_EQ(fake.stream->Read(out, 0, -5), 0);
    EXPECT_EQ(fake.stream->Read(out, 10, 0), 0);
    EXPECT_THAT(events.names, IsEmpty());
    EXPECT_EQ(fake.stream->Position(), 0);

    FakeStream noTime(FortyPieces, 0ms);
    noTime.Finish(0, 39);
    EventLog noTimeEvents(*noTime.stream);
    EXPECT_THAT(noTime.ReadBytes(10), IsEmpty());
    EXPECT_THAT(noTimeEvents.names, ElementsAre("ReadTimeout"));
}

TEST(StreamRead, OfAnEmptyFileReturnsZeroWithoutEventOrClaim) {
    FakeStream fake({PieceLength, 4, 2, 0, 0});
    EventLog events(*fake.stream);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    EXPECT_THAT(events.names, IsEmpty());
    EXPECT_THAT(fake.engine->Calls(), ElementsAre(Sequential()));
}

TEST(StreamRead, ChecksItsDestinationBeforeReadingWhateverIsWritten) {
    // Held whole, held but its first piece, and nothing held: the same failures, nothing read.
    for (const std::int32_t firstHeld : {0, 1, 40}) {
        FakeStream fake(FortyPieces, 100ms);
        if (firstHeld < 40) fake.Finish(firstHeld, 39);
        std::vector<std::uint8_t> out(100);
        EXPECT_THROW(fake.stream->Read(out, -1, 10), ArgumentOutOfRangeException) << firstHeld;
        EXPECT_THROW(fake.stream->Read(out, 101, 0), ArgumentOutOfRangeException) << firstHeld;
        EXPECT_THROW(fake.stream->Read({}, 0, 10), ArgumentNullException) << firstHeld;
        EXPECT_THROW(fake.stream->Read(out, 95, 10), ArgumentException) << firstHeld;
        EXPECT_THROW(fake.stream->Read(out, 0, 101), ArgumentException) << firstHeld;  // more than the span, whatever is readable
        EXPECT_EQ(fake.stream->Position(), 0) << firstHeld;
    }
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    std::vector<std::uint8_t> out(100);
    EXPECT_EQ(fake.stream->Read(out, 90, 10), 10);
    EXPECT_TRUE(std::equal(out.begin() + 90, out.end(), FakeStream::Expected(0, 10).begin()));
}

TEST(StreamRead, AfterTheTorrentIsGoneHandsOutWhatIsWrittenThenSaysSoInItsOwnTerms) {
    FakeStream fake(FortyPieces);
    fake.Finish(0, 9);
    fake.engine->queued.assign(40, false);
    fake.engine->queued[9] = true;  // passed, not yet known to be written: the scheduler must ask
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
    fake.engine->torrentGone = true;
    // A read across the written range: the bytes written go out, and the position with them,
    // though the engine failed when asked about piece 9.
    EXPECT_EQ(fake.ReadBytes(12 * PieceLength), FakeStream::Expected(10, 9 * PieceLength - 10));
    EXPECT_EQ(fake.stream->Position(), 9 * PieceLength);
    // The next call reports it, with the library's exception, and moves nothing.
    EXPECT_THROW(fake.ReadBytes(10), InvalidOperationException);
    EXPECT_EQ(fake.stream->Position(), 9 * PieceLength);
    EXPECT_THROW(fake.stream->GetBufferState(), InvalidOperationException);
    fake.stream->Seek(30 * PieceLength, SeekOrigin::Begin);
    try {
        fake.ReadBytes(10);
        ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), detail::PieceScheduler::GoneMessage);
    }
    // What is written is still written.
    fake.stream->Seek(5, SeekOrigin::Begin);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(5, 10));
}

TEST(StreamRead, RetriesFileErrorsEveryPollUntilItsTimeOut) {
    for (const std::int32_t count : {10, TorrentStream::Impl::DirectReadBytes}) {
        FakeStream fake(FortyPieces, 200ms);
        fake.Finish(0, 39);
        fake.impl->fileStream = detail::PositionalFile::Open(fake.dir.Path().string());  // reads fail: a directory
        EventLog events(*fake.stream);
        const auto start = fake.clock->now;
        EXPECT_THAT(fake.ReadBytes(count), IsEmpty()) << count;
        EXPECT_EQ(fake.Elapsed(start), 200ms) << count;
        EXPECT_EQ(fake.clock->sleeps, 4) << count;
        // The pieces were confirmed written once; the retries only read the file again.
        EXPECT_EQ(fake.engine->queueQueries, 1) << count;
        EXPECT_THAT(events.names, ElementsAre("ReadTimeout")) << count;
    }
}

TEST(StreamRead, AFailingHandlerEndsTheReadAndLeavesTheStreamUsable) {
    FakeStream fake(FortyPieces, 200ms);
    const auto token = fake.stream->BufferingStarted().Subscribe(
        [](TorrentStream&, const EventArgs&) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(fake.ReadBytes(10), std::runtime_error);
    fake.stream->BufferingStarted().Unsubscribe(token);
    fake.Finish(0, 39);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
    std::thread([&] { fake.stream->Dispose(); }).join();  // the lock and the call count were given back
    EXPECT_TRUE(fake.engine->released);
}

TEST(StreamRead, AWaitEndsWithTheTorrentsFailureOrTheEnginesOnceTheTorrentIsGone) {
    struct Case {
        const char* what;
        std::function<void(FakeStream&)> end;
        std::function<void(std::function<void()>)> expect;
    };
    const Case cases[] = {
        {"the torrent failed",
         [](FakeStream& f) { f.scheduler.lock()->TorrentFailed("No space left on device"); },
         [](std::function<void()> read) {
             try {
                 read();
                 ADD_FAILURE() << "no failure";
             } catch (const TorrentException& e) {
                 EXPECT_THAT(e.what(), ::testing::HasSubstr("No space left on device"));
             }
         }},
        {"the torrent's status says it stopped with an error, no alert said so",
         [](FakeStream& f) {
             std::lock_guard guard(f.engine->mutex);
             f.engine->error = "v1 and v2 hashes do not describe the same data";
         },
         [](std::function<void()> read) {
             try {
                 read();
                 ADD_FAILURE() << "no failure";
             } catch (const TorrentException& e) {
                 EXPECT_THAT(e.what(), ::testing::HasSubstr("v1 and v2 hashes"));
             }
         }},
        {"the torrent was removed",
         [](FakeStream& f) {
             f.engine->torrentGone = true;
             f.scheduler.lock()->TorrentRemoved();
         },
         [](std::function<void()> read) { EXPECT_THROW(read(), InvalidOperationException); }},
    };
    for (const Case& c : cases) {
        FakeStream fake(FortyPieces, 60s);
        fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
            if (slept == 40ms) c.end(fake);
        };
        const auto start = fake.clock->now;
        c.expect([&] { fake.ReadBytes(10); });
        EXPECT_LT(fake.Elapsed(start), 40ms + std::chrono::milliseconds(detail::PieceScheduler::FallbackPollMs)) << c.what;
    }
}

TEST(StreamsOfOneTorrent, ShareTheSchedulerAndReleaseOnlyTheirOwnClaims) {
    FakeStream fake(FortyPieces, 100ms);
    fake.Finish(0, 0);
    EXPECT_EQ(fake.ReadBytes(10).size(), 10u);  // the first reader at piece 0, read-ahead 1..39
    TorrentStream::Impl* second = nullptr;
    auto other = fake.Another(100ms, &second);
    other->Seek(30 * PieceLength, SeekOrigin::Begin);
    std::vector<std::uint8_t> bytes(10);
    EXPECT_EQ(other->Read(bytes, 0, 10), 0);  // waits for piece 30 with a deadline
    EXPECT_TRUE(Contains(fake.engine->Calls(), Deadline(30, 0)));
    fake.engine->ClearCalls();
    // Releasing the first leaves the second's pieces alone.
    fake.stream->Dispose();
    for (const EngineCall& call : fake.engine->Calls())
        if (call.piece == 30 || call.piece == 31) ADD_FAILURE() << "the second stream's piece touched: " << call;
    EXPECT_THAT(RaisedPieces(fake.engine->Calls(), fake.engine->held), IsEmpty());
    const auto priorities = fake.engine->Calls();
    EXPECT_TRUE(Contains(priorities, Priority(1, 4)));
    EXPECT_FALSE(fake.engine->released);  // the scheduler stays with the second stream
    other->Dispose();
    EXPECT_TRUE(Contains(fake.engine->Calls(), ResetDeadline(30)));
    EXPECT_TRUE(fake.engine->released);
}

TEST(StreamsOfOneTorrent, AReaderIdleForSecondsLeavesTheDeadlinesToTheOthersUntilItReadsAgain) {
    // 1024 pieces of 16 KiB: the first reader's deadlines end at piece 255, the second's start at 601.
    const FakeStream::Layout layout{PieceLength, 1024, 0, 0, 1024 * PieceLength};
    const auto idleAfter = std::chrono::milliseconds(detail::PieceScheduler::IdleMs) + 1s;
    const auto hasDeadline = [](const std::vector<EngineCall>& calls, std::int32_t piece) {
        return std::ranges::count(DeadlinePieces(calls), piece) > 0;
    };
    const auto moveFirst = [](FakeStream& fake) {
        fake.stream->Seek(fake.stream->Position() + 50 * PieceLength, SeekOrigin::Begin);
        return fake.ReadBytes(10).empty();  // waits in vain: its claim changes
    };
    {
        FakeStream fake(layout, 100ms);
        fake.Finish(0, 0);
        fake.Finish(600, 600);
        fake.ReadBytes(10);
        auto paused = fake.Another(100ms);
        paused->Seek(600 * PieceLength, SeekOrigin::Begin);
        std::vector<std::uint8_t> bytes(10);
        EXPECT_EQ(paused->Read(bytes, 0, 10), 10);
        EXPECT_TRUE(hasDeadline(fake.engine->Calls(), 100));
        EXPECT_TRUE(hasDeadline(fake.engine->Calls(), 700));
        fake.clock->now += idleAfter;
        fake.engine->ClearCalls();
        EXPECT_TRUE(moveFirst(fake));
        EXPECT_TRUE(Contains(fake.engine->Calls(), Deadline(50, 0)));
        EXPECT_TRUE(Contains(fake.engine->Calls(), ResetDeadline(700)));
        EXPECT_FALSE(hasDeadline(fake.engine->Calls(), 700));
        fake.engine->ClearCalls();
        EXPECT_EQ(paused->Read(bytes, 0, 10), 10);
        EXPECT_TRUE(hasDeadline(fake.engine->Calls(), 700)) << "the deadlines come back with its next Read";
        for (const EngineCall& call : fake.engine->Calls()) {
            if (call.kind == EngineCall::Kind::Deadline && call.piece == 700) {
                EXPECT_NEAR(call.value, 1562, 20) << "on a schedule from now, 100 pieces on at 1 MiB/s, not the old one's";
            }
        }
    }
    {
        // A Read that waits for its piece that long is not idle.
        FakeStream fake(layout, 100ms);
        fake.Finish(0, 0);
        fake.ReadBytes(10);
        auto waiting = fake.Another(idleAfter + 1s);
        waiting->Seek(600 * PieceLength, SeekOrigin::Begin);
        bool moved = false;
        fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
            if (moved || slept < idleAfter) return;
            moved = true;
            fake.engine->ClearCalls();
            EXPECT_TRUE(moveFirst(fake));
        };
        std::vector<std::uint8_t> bytes(10);
        EXPECT_EQ(waiting->Read(bytes, 0, 10), 0);
        EXPECT_TRUE(moved);
        for (const EngineCall& call : fake.engine->Calls())
            if (call.kind == EngineCall::Kind::ResetDeadline && call.piece >= 600) ADD_FAILURE() << "the waiting reader lost " << call;
    }
}

TEST(StreamsOfOneTorrent, SendTheirPrioritiesAgainOnceAFilePriorityChangeSetThePiecesBack) {
    const FakeStream::Layout layout{PieceLength, 1024, 0, 0, 1024 * PieceLength};
    FakeStream fake(layout, 100ms);
    fake.Finish(0, 0);
    fake.ReadBytes(10);
    auto other = fake.Another(100ms);
    other->Seek(600 * PieceLength, SeekOrigin::Begin);
    std::vector<std::uint8_t> bytes(10);
    EXPECT_EQ(other->Read(bytes, 0, 10), 0);  // its restart: 600 and 601 at the top, the rest of its deadlines below
    const auto before = fake.engine->Calls();
    fake.engine->ClearCalls();
    fake.scheduler.lock()->FilePrioritiesApplied();
    const auto again = fake.engine->Calls();
    EXPECT_EQ(DeadlinePieces(again), std::vector<std::int32_t>{}) << "the deadlines still stand in the engine";
    std::map<std::int32_t, std::int32_t> sent, resent;
    for (const EngineCall& call : before) {
        if (fake.engine->held.at(static_cast<std::size_t>(call.piece))) continue;
        if (call.kind == EngineCall::Kind::Priority) sent[call.piece] = call.value;
        if (call.kind == EngineCall::Kind::Deadline) sent[call.piece] = 7;
    }
    for (const EngineCall& call : again)
        if (call.kind == EngineCall::Kind::Priority) resent[call.piece] = call.value;
    EXPECT_EQ(resent, sent);
}

TEST(StreamRelease, WhileOtherThreadsReadSeekAndAskTheyFinishOrSeeItReleased) {
    // Real time and real threads: each call either does its work or throws ObjectDisposedException.
    for (int round = 0; round < 20; ++round) {
        auto fake = std::make_unique<FakeStream>(FortyPieces, 2000ms, std::vector<std::uint8_t>{}, true);
        fake->Finish(0, 19);  // half the file: some reads are served, others wait
        std::atomic<bool> go{false};
        std::atomic<int> done{0}, refused{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t)
            callers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) {
                    try {
                        switch ((t + i) % 3) {
                            case 0: fake->ReadBytes(4096); break;
                            case 1: fake->stream->Seek(((t * 7 + i) % 40) * PieceLength, SeekOrigin::Begin); break;
                            default: fake->stream->GetBufferState(); break;
                        }
                        ++done;
                    } catch (const ObjectDisposedException& e) {
                        EXPECT_EQ(e.ObjectName(), "TorrentStream");
                        ++refused;
                    }
                }
            });
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        fake->stream->Dispose();
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(done + refused, 6 * 50);
        EXPECT_TRUE(fake->engine->released);
        fake.reset();
    }
}

TEST(StreamRelease, LastChanceReleaseWaitsForCallsStillInsideTheStream) {
    // Reads that wait for a missing piece, and reads queued behind them on the stream's lock:
    // destroying the stream must end them all before its state goes.
    auto fake = std::make_unique<FakeStream>(FortyPieces, 60000ms, std::vector<std::uint8_t>{}, true);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([stream = fake->stream.get()] {
            std::vector<std::uint8_t> bytes(10);
            EXPECT_EQ(stream->Read(bytes, 0, 10), 0);  // ended as if timed out, not after 60 s
        });
    TorrentStream::Impl& impl = *fake->impl;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(impl.callsMutex);
        return impl.activeCalls == 4;
    }, 10s));
    const auto start = std::chrono::steady_clock::now();
    fake->stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    for (std::thread& reader : readers) reader.join();
}

TEST(StreamBufferState, SaysWhatIsReadableAndWhatAWaitingReadWaitsFor) {
    FakeStream fake(FortyPieces, 200ms);
    fake.Finish(0, 4);
    fake.engine->peers.assign(40, 2);
    fake.engine->downloadRate = 123'456;
    fake.stream->Seek(100, SeekOrigin::Begin);
    StreamBufferState idle = fake.stream->GetBufferState();
    EXPECT_EQ(idle.Position(), 100);
    EXPECT_EQ(idle.ContiguousBytes(), 5 * PieceLength - 100);
    EXPECT_FALSE(idle.IsWaiting());
    EXPECT_EQ(idle.WaitingPiece(), -1);
    EXPECT_EQ(idle.PeersWithWaitingPiece(), -1);
    EXPECT_EQ(idle.DownloadRate(), 123'456);

    // Seen from inside the wait of a Read at a missing piece.
    fake.engine->peers[12] = 3;
    fake.stream->Seek(12 * PieceLength + 7, SeekOrigin::Begin);
    std::vector<StreamBufferState> seen;
    fake.clock->onSleep = [&](std::chrono::milliseconds) { seen.push_back(fake.stream->GetBufferState()); };
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().IsWaiting());
    EXPECT_EQ(seen.front().WaitingPiece(), 12);
    EXPECT_EQ(seen.front().PeersWithWaitingPiece(), 3);
    EXPECT_EQ(seen.front().ContiguousBytes(), 0);
    EXPECT_EQ(seen.front().Position(), 12 * PieceLength + 7);
    EXPECT_FALSE(fake.stream->GetBufferState().IsWaiting());

    fake.stream->Dispose();
    EXPECT_THROW(fake.stream->GetBufferState(), ObjectDisposedException);
}

TEST(StreamBufferStateValue, BufferedSecondsIsContiguousBytesAtTheReadRate) {
    EXPECT_DOUBLE_EQ(StreamBufferState(0, 3'000'000, 1'000'000.0, false, 5, 2, 0).BufferedSeconds(), 3.0);
    EXPECT_EQ(StreamBufferState(0, 3'000'000, 0.0, false, -1, -1, 0).BufferedSeconds(), 0.0);
    // Not waiting: no piece and no peer count, whatever was passed.
    const StreamBufferState notWaiting(0, 0, 0.0, false, 5, 2, 0);
    EXPECT_EQ(notWaiting.WaitingPiece(), -1);
    EXPECT_EQ(notWaiting.PeersWithWaitingPiece(), -1);
}

TEST(StreamSeek, MovesWithinZeroToLengthFromEachOrigin) {
    FakeStream fake(FortyPieces);
    const std::vector<EngineCall> callsBefore = fake.engine->Calls();
    const std::int64_t length = fake.stream->Length();
    EXPECT_EQ(fake.stream->Seek(100, SeekOrigin::Begin), 100);
    EXPECT_EQ(fake.stream->Seek(-50, SeekOrigin::Current), 50);
    EXPECT_EQ(fake.stream->Seek(-1, SeekOrigin::End), length - 1);
    EXPECT_EQ(fake.stream->Seek(length, SeekOrigin::Begin), length);
    fake.stream->Position(7);
    EXPECT_EQ(fake.stream->Position(), 7);

    struct Bad {
        std::int64_t offset;
        SeekOrigin origin;
    };
    for (const Bad bad : {Bad{-1, SeekOrigin::Begin}, Bad{1, SeekOrigin::End},
                          Bad{std::numeric_limits<std::int64_t>::max(), SeekOrigin::Current},
                          Bad{std::numeric_limits<std::int64_t>::max(), SeekOrigin::End}}) {
        try {
            fake.stream->Seek(bad.offset, bad.origin);
            ADD_FAILURE() << "seek by " << bad.offset << " succeeded";
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), "offset");
            EXPECT_STREQ(e.what(), "Offset is out of range.");
        }
        EXPECT_EQ(fake.stream->Position(), 7);
    }
    try {
        fake.stream->Seek(0, static_cast<SeekOrigin>(3));
        ADD_FAILURE() << "origin 3 accepted";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid SeekOrigin.");
    }
    EXPECT_EQ(fake.stream->Position(), 7);
    EXPECT_EQ(fake.engine->Calls(), callsBefore);  // a seek asks the engine nothing
}

TEST(StreamContract, IsReadOnly) {
    FakeStream fake(FortyPieces);
    EXPECT_TRUE(fake.stream->CanRead());
    EXPECT_TRUE(fake.stream->CanSeek());
    EXPECT_FALSE(fake.stream->CanWrite());
    std::vector<std::uint8_t> bytes(4);
    try {
        fake.stream->Write(bytes, 0, 4);
        ADD_FAILURE();
    } catch (const NotSupportedException& e) {
        EXPECT_STREQ(e.what(), "Write operation is not supported.");
    }
    try {
        fake.stream->SetLength(4);
        ADD_FAILURE();
    } catch (const NotSupportedException& e) {
        EXPECT_STREQ(e.what(), "SetLength is not supported.");
    }
    fake.stream->Flush();
}

TEST(StreamRelease, LeavesLengthAndPositionAnsweringAndRefusesReadsAndSeeks) {
    FakeStream fake(FortyPieces);
    fake.Finish(0, 39);
    fake.ReadBytes(10);
    fake.stream->Dispose();
    EXPECT_TRUE(fake.engine->released);
    EXPECT_EQ(fake.stream->Length(), 40 * PieceLength);
    EXPECT_EQ(fake.stream->Position(), 10);
    EXPECT_TRUE(fake.stream->CanRead());
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { fake.ReadBytes(10); }, [&] { fake.stream->Seek(0, SeekOrigin::Begin); }, [&] { fake.stream->Position(0); }}) {
        try {
            call();
            ADD_FAILURE() << "worked after release";
        } catch (const ObjectDisposedException& e) {
            EXPECT_EQ(e.ObjectName(), "TorrentStream");
        }
    }
    fake.stream->Dispose();
}

TEST(StreamRelease, FromAHandlerEndsTheReadAsIfTimedOut) {
    FakeStream fake(FortyPieces, 5000ms);
    EventLog events(*fake.stream);
    std::vector<EngineCall> atRelease;
    fake.stream->BufferingStarted().Subscribe([&](TorrentStream& sender, const EventArgs&) {
        sender.Dispose();
        atRelease = fake.engine->Calls();
    });
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    EXPECT_EQ(fake.clock->slept, 0ms);
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted", "ReadTimeout"));
    // The release withdrew the claim at once (deadlines reset, priorities back); nothing after it.
    EXPECT_THAT(DeadlinePieces(atRelease), IsEmpty());
    EXPECT_THAT(RaisedPieces(atRelease, fake.engine->held), IsEmpty());
    EXPECT_EQ(fake.engine->Calls(), atRelease);
    EXPECT_TRUE(fake.engine->released);
}

TEST(StreamRelease, FromAnotherThreadEndsTheReadAtItsNextPoll) {
    FakeStream fake(FortyPieces, 60s);
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false, disposed = false, releasedDuringRead = false;
    fake.clock->onSleep = [&](std::chrono::milliseconds) {
        std::unique_lock lock(mutex);
        polling = true;
        changed.notify_all();
        changed.wait(lock, [&] { return disposed; });
        releasedDuringRead = fake.engine->released;
    };
    std::int32_t got = -1;
    std::thread reader([&] { got = static_cast<std::int32_t>(fake.ReadBytes(10).size()); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return polling; });
    }
    fake.stream->Dispose();  // does not wait for the read
    {
        std::lock_guard lock(mutex);
        disposed = true;
        changed.notify_all();
    }
    reader.join();
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(releasedDuringRead);  // the read still held the engine while it ran
    EXPECT_TRUE(fake.engine->released);
}

}  // namespace
}  // namespace Kessling::Testing
