// The torrent under a stream, or the whole session, goes away while the stream is open or reads.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "faults/streaming_swarm.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FileSize = 4 * 1024 * 1024;
constexpr std::int32_t Chunk = 64 * 1024;

// A read that blocks waiting for pieces, on its own thread. Its outcome: bytes, or the failure.
struct BlockedRead {
    explicit BlockedRead(TorrentStream& stream)
        : result(std::async(std::launch::async, [&stream, this] {
              started = true;
              return stream.Read(buffer, 0, Chunk);
          })) {}
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(Chunk);
    std::atomic<bool> started{false};
    std::future<std::int32_t> result;
};

// How a read that met the torrent's end came out: the library's failure for a torrent that is
// gone, or (when the stream's release came first) an empty read. Either way it returned, and
// returned no byte; the engine's own exception never leaves.
void ExpectEndedWithoutBytes(std::future<std::int32_t>& result) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the read did not end";
    try {
        EXPECT_EQ(result.get(), 0);
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "The streamed torrent is no longer in the session");
    }
}

TEST(StreamOutlivesTorrent, RemovalEndsAWaitingReadAndTheStreamStaysReleasable) {
    StreamingSwarm swarm(FileSize, 512 * 1024);
    auto stream = swarm.Open(5s);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> first(Chunk);
    ASSERT_EQ(stream->Read(first, 0, Chunk), Chunk);
    ASSERT_TRUE(std::equal(first.begin(), first.end(), swarm.source.begin()));

    swarm.seeder.reset();  // nothing more arrives: a read where a piece is missing can only wait
    const std::int64_t missing = swarm.MissingOffset();
    ASSERT_GE(missing, 0) << "the whole file came before the seeder left";
    stream->Seek(missing, SeekOrigin::Begin);
    BlockedRead blocked(*stream);
    ASSERT_TRUE(WaitFor([&] { return blocked.started.load(); }, 2s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(swarm.leecher->RemoveTorrent(swarm.torrent.id, false));
    const auto removed = Clock::now();
    ExpectEndedWithoutBytes(blocked.result);
    EXPECT_LT(Clock::now() - removed, 3s) << "the read waited out its time-out instead of ending with its torrent";

    // Bytes written still come, with no engine to ask; a seek answers; release works.
    stream->Seek(0, SeekOrigin::Begin);
    std::vector<std::uint8_t> again(Chunk);
    EXPECT_EQ(stream->Read(again, 0, Chunk), Chunk);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), swarm.source.begin()));
    EXPECT_EQ(stream->Position(), Chunk);
    EXPECT_THROW(stream->GetBufferState(), InvalidOperationException);
    stream->Dispose();
    stream->Dispose();
    EXPECT_THROW(stream->Read(again, 0, Chunk), ObjectDisposedException);
    EXPECT_NO_THROW(swarm.leecher->GetTorrentStatuses());
}

TEST(StreamOutlivesTorrent, AReadAfterTheRemovalHandsOutWhatIsWrittenAndTheNextSaysTheTorrentIsGone) {
    StreamingSwarm swarm(FileSize, 512 * 1024);
    auto stream = swarm.Open(5s);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> first(Chunk);
    ASSERT_EQ(stream->Read(first, 0, Chunk), Chunk);
    swarm.seeder.reset();
    ASSERT_TRUE(swarm.leecher->RemoveTorrent(swarm.torrent.id, false));
    // Large reads from the written range on: each hands out bytes and moves the position by them,
    // until one finds nothing written and reports the torrent gone, moving nothing.
    std::vector<std::uint8_t> large(512 * 1024);
    bool reported = false;
    for (int i = 0; i < 64 && !reported; ++i) {
        const std::int64_t before = stream->Position();
        try {
            const std::int32_t got = stream->Read(large, 0, static_cast<std::int32_t>(large.size()));
            ASSERT_GT(got, 0) << "a read timed out instead of reporting the torrent gone";
            EXPECT_EQ(stream->Position(), before + got);
            EXPECT_TRUE(std::equal(large.begin(), large.begin() + got, swarm.source.begin() + before)) << "at " << before;
        } catch (const InvalidOperationException& e) {
            EXPECT_STREQ(e.what(), "The streamed torrent is no longer in the session");
            EXPECT_EQ(stream->Position(), before);
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_LT(stream->Position(), stream->Length()) << "the whole file came before the seeder left";
}

TEST(StreamOutlivesTorrent, ReleasingTheSessionEndsReadsAndLeavesStreamsReleasable) {
    StreamingSwarm swarm(FileSize, 128 * 1024);
    auto waiting = swarm.Open(5s);
    auto idle = swarm.Open(5s);
    ASSERT_TRUE(waiting && idle);
    swarm.seeder.reset();
    const std::int64_t missing = swarm.MissingOffset();
    ASSERT_GE(missing, 0) << "the whole file came before the seeder left";
    waiting->Seek(missing, SeekOrigin::Begin);
    BlockedRead blocked(*waiting);
    ASSERT_TRUE(WaitFor([&] { return blocked.started.load(); }, 2s));
    std::this_thread::sleep_for(200ms);

    swarm.leecher.reset();  // the session and its engine are gone; the streams are not
    ExpectEndedWithoutBytes(blocked.result);
    std::vector<std::uint8_t> buffer(Chunk);
    try {
        const std::int32_t got = idle->Read(buffer, 0, Chunk);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, swarm.source.begin()));
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "The streamed torrent is no longer in the session");
    }
    EXPECT_THROW(idle->GetBufferState(), InvalidOperationException);
    idle->Dispose();
    waiting.reset();  // last-chance release
}

TEST(StreamOutlivesTorrent, ReleasingTheSessionWhileAHandlerRunsWaitsForItWithoutDeadlock) {
    StreamingSwarm swarm(256 * 1024);
    swarm.leecher->ChangeEventTimerInterval(50ms);
    std::atomic<bool> inHandler{false};
    std::atomic<int> answeredAfterRelease{0}, refusedAfterRelease{0};
    std::atomic<bool> released{false};
    swarm.leecher->TorrentStateUpdated().Subscribe([&](ITorrentSession& sender, const TorrentStateUpdateEventArgs&) {
        inHandler = true;
        std::this_thread::sleep_for(300ms);
        try {
            sender.GetTorrentStatuses();
            if (released) ++answeredAfterRelease;
        } catch (const ObjectDisposedException&) {
            ++refusedAfterRelease;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }, 5s));
    const auto started = Clock::now();
    std::thread releaser([&] {
        swarm.leecher->Dispose();
        released = true;
    });
    releaser.join();
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(answeredAfterRelease.load(), 0) << "a handler was still answered after release";
    swarm.leecher.reset();
}

TEST(StreamOutlivesTorrent, AHandlerMayDestroyItsSession) {
    StreamingSwarm swarm(256 * 1024);
    swarm.leecher->ChangeEventTimerInterval(50ms);
    std::atomic<int> calls{0};
    // Set after the reset, so the test's thread reads the pointer only once the handler is done with it.
    std::atomic<bool> destroyed{false};
    swarm.leecher->TorrentStateUpdated().Subscribe([&](ITorrentSession&, const TorrentStateUpdateEventArgs&) {
        if (++calls != 1) return;
        swarm.leecher.reset();
        destroyed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 1) << "the pump went on after its session was destroyed";
}

}  // namespace
}  // namespace Kessling::Testing
