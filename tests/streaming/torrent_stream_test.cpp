// Read, Seek, the events and release of TorrentStream, driven by the fake engine and clock: only
// held bytes are handed out, waits look at the reader's own piece and keep to the time-out.

#include <algorithm>
#include <condition_variable>
#include <limits>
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

TEST(StreamRead, ServesHeldPiecesAndCountsAsOneRefill) {
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 39);
    EventLog events(*fake.stream);
    EXPECT_EQ(fake.ReadBytes(1000), FakeStream::Expected(0, 1000));
    EXPECT_EQ(fake.ReadBytes(5000), FakeStream::Expected(1000, 5000));
    EXPECT_EQ(fake.stream->Position(), 6000);
    EXPECT_THAT(events.names, IsEmpty());
    EXPECT_EQ(fake.clock->sleeps, 0);
    // The second read came from the buffer: the engine heard nothing more after the first.
    EXPECT_EQ(fake.engine->bitfieldQueries, 2);
}

TEST(StreamRead, HandsOutNothingFromHeldPiecesAfterAMissingReadersPiece) {
    FakeStream fake(FortyPieces, 500ms);
    fake.engine->Hold(1, 39);  // everything but the reader's own piece
    EventLog events(*fake.stream);
    EXPECT_THAT(fake.ReadBytes(100), IsEmpty());
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted", "ReadTimeout"));
    EXPECT_EQ(fake.stream->Position(), 0);
}

TEST(StreamRead, StopsAtTheEndOfTheHeldRunFromTheReadersPiece) {
    // Through the stream buffer and straight into the caller's buffer alike.
    for (const std::int32_t count : {40'000, 10 * PieceLength}) {
        FakeStream fake(FortyPieces, 500ms);
        fake.engine->Hold(0, 1);
        fake.engine->Hold(3, 39);  // piece 2 missing
        const auto start = fake.clock->now;
        EXPECT_EQ(fake.ReadBytes(count), FakeStream::Expected(0, 2 * PieceLength)) << count;
        EXPECT_EQ(fake.Elapsed(start), 500ms) << count;  // waited its time-out for piece 2, then gave what it had
    }
}

TEST(StreamRead, LargeReadsGoFromTheFileStraightToTheCallerWithinTheRefilledRange) {
    constexpr std::int32_t Large = TorrentStream::Impl::DirectReadBytes;
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 39);
    const auto& buffer = fake.impl->buffer;
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(0, Large));
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(Large, Large));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));  // never filled
    // A small read fills the stream buffer from the range; a large one then copies from it.
    EXPECT_EQ(fake.ReadBytes(100), FakeStream::Expected(2 * Large, 100));
    EXPECT_EQ(buffer[0], ByteAt(2 * Large));
    EXPECT_EQ(fake.ReadBytes(Large), FakeStream::Expected(2 * Large + 100, Large));
    // All of it within the first refill's range: the engine heard nothing after that refill.
    EXPECT_EQ(fake.engine->bitfieldQueries, 2);
    EXPECT_EQ(fake.clock->sleeps, 0);
}

TEST(StreamRead, LargeAndSmallReadsWaitRaiseEventsAndMoveTheWindowAlike) {
    struct Seen {
        std::vector<EngineCall> calls;
        std::vector<std::string> events;
        std::chrono::milliseconds elapsed;
        int bitfieldQueries;
    };
    const auto run = [](std::int32_t count) {
        // Pieces large enough that the refill's target, two seconds of reading ahead, stays in
        // the reader's piece for either size.
        constexpr std::int32_t Quarter = 262144;
        FakeStream fake({Quarter, 40, 0, 0, 40 * Quarter}, 5000ms);
        EventLog events(*fake.stream);
        // Pieces arrive one every 100 ms, from the start and from the seek target on.
        fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
            const auto arrived = std::min(static_cast<std::int32_t>(slept / 100ms), 20);
            if (arrived > 0) fake.engine->Hold(0, arrived - 1);
            if (arrived > 6) fake.engine->Hold(20, 20 + arrived - 7);
        };
        const auto start = fake.clock->now;
        EXPECT_EQ(fake.ReadBytes(count).size(), static_cast<std::size_t>(count));
        fake.stream->Seek(20 * Quarter, SeekOrigin::Begin);
        EXPECT_EQ(fake.ReadBytes(count), FakeStream::Expected(20 * Quarter, count));
        return Seen{fake.engine->calls, events.names, fake.Elapsed(start), fake.engine->bitfieldQueries};
    };
    const Seen small = run(100), large = run(TorrentStream::Impl::DirectReadBytes);
    EXPECT_EQ(large.calls, small.calls);
    EXPECT_EQ(large.events, small.events);
    EXPECT_EQ(large.elapsed, small.elapsed);
    EXPECT_EQ(large.bitfieldQueries, small.bitfieldQueries);
    EXPECT_THAT(small.events, ElementsAre("BufferingStarted", "BufferingCompleted", "BufferingStarted", "BufferingCompleted"));
}

TEST(StreamRead, HandsOutWhatTheFileHasWhenItIsShorterOnDiskThanItsHeldPieces) {
    for (const std::int32_t count : {40'000, 10 * PieceLength}) {
        FakeStream fake(FortyPieces, 200ms);
        fake.engine->Hold(0, 39);
        std::filesystem::resize_file(fake.dir / "file", PieceLength + 10);
        const auto start = fake.clock->now;
        EXPECT_EQ(fake.ReadBytes(count), FakeStream::Expected(0, PieceLength + 10)) << count;
        // It waited for more, one poll at a time, instead of spinning.
        EXPECT_EQ(fake.Elapsed(start), 200ms) << count;
        EXPECT_EQ(fake.clock->sleeps, 4) << count;
    }
}

TEST(StreamRead, WaitsForTheReadersPieceAndTheTwoAfterIt) {
    FakeStream fake(FortyPieces, 5000ms);
    EventLog events(*fake.stream);
    // One piece arrives every 100 ms: 0, 1, 2, ...
    fake.clock->onSleep = [&](std::chrono::milliseconds slept) {
        const auto arrived = static_cast<std::int32_t>(slept / 100ms);
        if (arrived > 0) fake.engine->Hold(0, std::min(arrived - 1, 39));
    };
    const auto start = fake.clock->now;
    const auto bytes = fake.ReadBytes(100);
    EXPECT_EQ(bytes, FakeStream::Expected(0, 100));
    EXPECT_EQ(fake.Elapsed(start), 500ms);  // three pieces for the read, five for the refill
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted"));
}

TEST(StreamRead, NearTheFilesEndNeedsOnlyThePiecesLeft) {
    FakeStream fake(FortyPieces, 5000ms);
    fake.engine->Hold(38, 39);
    fake.stream->Seek(38 * PieceLength + 5, SeekOrigin::Begin);
    EXPECT_EQ(fake.ReadBytes(3 * PieceLength), FakeStream::Expected(38 * PieceLength + 5, 2 * PieceLength - 5));
    EXPECT_EQ(fake.clock->sleeps, 0);
    EXPECT_EQ(fake.stream->Position(), fake.stream->Length());
}

TEST(StreamRead, FileNotStartingTheTorrentWaitsForItsOwnPieces) {
    FakeStream fake({PieceLength, 40, 3, 100, 10 * PieceLength}, 200ms);
    fake.engine->Hold(0, 2);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    // The window went to the file's first piece before the read waited for it.
    EXPECT_EQ(fake.engine->calls.front(), Priority(2, 7));
    EXPECT_TRUE(Contains(fake.engine->calls, Deadline(3, 0)));
    fake.engine->Hold(3, 39);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
}

TEST(StreamRead, NeverOutlastsItsTimeOutByMoreThanOnePoll) {
    struct Case {
        const char* what;
        std::function<void(FakeStream&)> script;
    };
    const Case cases[] = {
        {"nothing arrives", [](FakeStream&) {}},
        {"reader's piece held, next never", [](FakeStream& f) { f.engine->Hold(0, 0); }},
        {"two pieces held, refill wants five", [](FakeStream& f) { f.engine->Hold(0, 2); }},
        {"pieces trickle in", [](FakeStream& f) {
             f.clock->onSleep = [&f](std::chrono::milliseconds slept) {
                 f.engine->Hold(0, std::min<std::int32_t>(static_cast<std::int32_t>(slept / 170ms), 39));
             };
         }},
    };
    for (const Case& c : cases) {
        for (const auto timeout : {120ms, 1000ms, 3000ms}) {
            FakeStream fake(FortyPieces, timeout);
            c.script(fake);
            const auto start = fake.clock->now;
            fake.ReadBytes(40 * PieceLength);
            EXPECT_LE(fake.Elapsed(start), timeout + 50ms) << c.what << ", time-out " << timeout.count();
        }
    }
}

TEST(StreamRead, MovesTheWindowToTheSeekTargetBeforeWaiting) {
    FakeStream fake(FortyPieces, 300ms);
    fake.engine->Hold(0, 9);
    fake.ReadBytes(10);  // window at piece 0
    fake.engine->calls.clear();
    std::vector<EngineCall> beforeFirstSleep;
    fake.clock->onSleep = [&](std::chrono::milliseconds) {
        if (beforeFirstSleep.empty()) beforeFirstSleep = fake.engine->calls;
    };
    fake.stream->Seek(20 * PieceLength, SeekOrigin::Begin);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    std::vector<EngineCall> expected;
    for (std::int32_t p = 0; p <= 10; ++p) {
        expected.push_back(ResetDeadline(p));
        expected.push_back(Priority(p, 4));
    }
    for (std::int32_t p = 19; p <= 30; ++p) {
        const std::int32_t d = p - 20;
        expected.push_back(Priority(p, std::max(4, 7 - d / 5)));
        expected.push_back(Deadline(p, 2 * d * (d + 15)));
    }
    EXPECT_EQ(beforeFirstSleep, expected);
}

TEST(StreamRead, AsksTheEngineOnceForEveryPoll) {
    FakeStream fake(FortyPieces, 1000ms);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    // One bitfield per availability test: the first test, one after each of the 20 sleeps,
    // and the refill's own test after the time-out.
    EXPECT_EQ(fake.clock->sleeps, 20);
    EXPECT_EQ(fake.engine->bitfieldQueries, 22);
}

TEST(StreamRead, CountsPiecesTheEngineDoesNotReportAsMissing) {
    FakeStream fake(FortyPieces, 200ms);
    fake.engine->held.clear();  // e.g. while the torrent is being checked
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    fake.engine->held.assign(20, true);  // a shorter bitfield than the torrent
    fake.stream->Seek(25 * PieceLength, SeekOrigin::Begin);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
}

TEST(StreamRead, LargerThanTheBufferRefillsWithinOneCall) {
    FakeStream fake({1024 * 1024, 10, 0, 0, 10 * 1024 * 1024 - 3});
    fake.engine->Hold(0, 9);
    const auto bytes = fake.ReadBytes(10 * 1024 * 1024);
    EXPECT_EQ(bytes.size(), 10u * 1024 * 1024 - 3);
    EXPECT_TRUE(bytes == FakeStream::Expected(0, 10 * 1024 * 1024 - 3));
    EXPECT_EQ(fake.stream->Position(), fake.stream->Length());
}

TEST(StreamRead, AtTheEndReturnsZeroWithoutEventOrRateChange) {
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 39);
    EventLog events(*fake.stream);
    EXPECT_EQ(fake.stream->Seek(-10, SeekOrigin::End), fake.stream->Length() - 10);
    EXPECT_EQ(fake.ReadBytes(100).size(), 10u);
    const double rate = fake.impl->averageReadRate;
    fake.clock->now += 1s;
    EXPECT_EQ(fake.stream->Seek(0, SeekOrigin::End), fake.stream->Length());
    EXPECT_THAT(fake.ReadBytes(100), IsEmpty());
    EXPECT_EQ(fake.impl->averageReadRate, rate);
    EXPECT_THAT(events.names, IsEmpty());
}

TEST(StreamRead, OfNothingOrWithoutTimeRaisesReadTimeoutAndFoldsZeroIn) {
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 39);
    EventLog events(*fake.stream);
    fake.impl->averageReadRate = 1000.0;
    fake.clock->now += 1s;
    EXPECT_THAT(fake.ReadBytes(0), IsEmpty());
    EXPECT_DOUBLE_EQ(fake.impl->averageReadRate, 700.0);
    EXPECT_THAT(events.names, ElementsAre("ReadTimeout"));

    FakeStream noTime(FortyPieces, 0ms);
    noTime.engine->Hold(0, 39);
    noTime.impl->PreloadBuffer(noTime.clock->now);  // bytes in the buffer do not help
    EventLog noTimeEvents(*noTime.stream);
    EXPECT_THAT(noTime.ReadBytes(10), IsEmpty());
    EXPECT_THAT(noTimeEvents.names, ElementsAre("ReadTimeout"));
}

TEST(StreamRead, OfAnEmptyFileReturnsZeroWithoutEvent) {
    FakeStream fake({PieceLength, 4, 2, 0, 0});
    EventLog events(*fake.stream);
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    EXPECT_THAT(events.names, IsEmpty());
    EXPECT_THAT(fake.engine->calls, IsEmpty());
}

TEST(StreamRead, ChecksTheDestinationOfEachCopy) {
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 39);
    std::vector<std::uint8_t> out(100);
    EXPECT_THROW(fake.stream->Read(out, -1, 10), ArgumentOutOfRangeException);
    EXPECT_THROW(fake.stream->Read({}, 0, 10), ArgumentNullException);
    EXPECT_THROW(fake.stream->Read(out, 95, 10), ArgumentException);
    EXPECT_EQ(fake.stream->Position(), 0);
    EXPECT_EQ(fake.stream->Read(out, 90, 10), 10);
    EXPECT_TRUE(std::equal(out.begin() + 90, out.end(), FakeStream::Expected(0, 10).begin()));
}

TEST(StreamRead, PassesEngineFailuresOutAndKeepsServingTheBuffer) {
    FakeStream fake(FortyPieces);
    fake.engine->Hold(0, 9);  // the buffer gets pieces 0 to 9
    fake.ReadBytes(10);
    fake.engine->torrentGone = true;
    EXPECT_EQ(fake.ReadBytes(100), FakeStream::Expected(10, 100));
    fake.stream->Seek(30 * PieceLength, SeekOrigin::Begin);
    EXPECT_THROW(fake.ReadBytes(10), std::system_error);
    fake.stream->Seek(0, SeekOrigin::Begin);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
}

TEST(StreamRead, RetriesFileErrorsEveryPollUntilItsTimeOut) {
    for (const std::int32_t count : {10, TorrentStream::Impl::DirectReadBytes}) {
        FakeStream fake(FortyPieces, 200ms);
        fake.engine->Hold(0, 39);
        fake.impl->fileStream = detail::PositionalFile::Open(fake.dir.Path().string());  // reads fail: a directory
        EventLog events(*fake.stream);
        const auto start = fake.clock->now;
        EXPECT_THAT(fake.ReadBytes(count), IsEmpty()) << count;
        EXPECT_EQ(fake.Elapsed(start), 200ms) << count;
        EXPECT_EQ(fake.clock->sleeps, 4) << count;
        // Each retry refilled: a failed read leaves no range to serve from.
        EXPECT_EQ(fake.engine->bitfieldQueries, 2 * 4) << count;
        EXPECT_THAT(events.names, ElementsAre("ReadTimeout")) << count;
    }
}

TEST(StreamRead, AFailingHandlerEndsTheReadAndLeavesTheStreamUsable) {
    FakeStream fake(FortyPieces, 200ms);
    const auto token = fake.stream->BufferingStarted().Subscribe(
        [](TorrentStream&, const EventArgs&) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(fake.ReadBytes(10), std::runtime_error);
    fake.stream->BufferingStarted().Unsubscribe(token);
    fake.engine->Hold(0, 39);
    EXPECT_EQ(fake.ReadBytes(10), FakeStream::Expected(0, 10));
    std::thread([&] { fake.stream->Dispose(); }).join();  // the lock and the call count were given back
    EXPECT_TRUE(fake.engine->released);
}

TEST(StreamBufferState, SaysWhatIsReadableAndWhatAWaitingReadWaitsFor) {
    FakeStream fake(FortyPieces, 200ms);
    fake.engine->Hold(0, 4);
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
            EXPECT_EQ(e.ParamName(), "Offset is out of range.");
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
    EXPECT_THAT(fake.engine->calls, IsEmpty());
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
    fake.engine->Hold(0, 39);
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
    fake.stream->BufferingStarted().Subscribe([&](TorrentStream& sender, const EventArgs&) { sender.Dispose(); });
    const auto callsBefore = fake.engine->calls.size();
    EXPECT_THAT(fake.ReadBytes(10), IsEmpty());
    EXPECT_EQ(fake.clock->sleeps, 0);
    EXPECT_THAT(events.names, ElementsAre("BufferingStarted", "BufferingCompleted", "ReadTimeout"));
    // The window move before the wait came before the release; nothing came after it.
    EXPECT_EQ(fake.engine->calls.size(), callsBefore + 2 * 11);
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
    EXPECT_EQ(fake.clock->sleeps, 1);
    EXPECT_FALSE(releasedDuringRead);  // the read still held the engine while it ran
    EXPECT_TRUE(fake.engine->released);
}

}  // namespace
}  // namespace Kessling::Testing
