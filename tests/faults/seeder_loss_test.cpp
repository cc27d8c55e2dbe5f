// The only seeder goes away while a stream reads, and later a seeder comes back.

#include <gtest/gtest.h>

#include "faults/streaming_swarm.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FileSize = 4 * 1024 * 1024;

// Reads from the position on; every byte handed out must be the source's. Returns how many came.
std::int64_t ReadVerified(TorrentStream& stream, const std::vector<std::uint8_t>& source, std::int32_t count) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count));
    const std::int64_t at = stream.Position();
    const std::int32_t got = stream.Read(buffer, 0, count);
    EXPECT_GE(got, 0);
    EXPECT_LE(at + got, static_cast<std::int64_t>(source.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, source.begin() + at)) << "wrong bytes at " << at;
    return got;
}

TEST(SeederLoss, ReadsTimeOutWithTheirEventsAndResumeWhenASeederReturns) {
    StreamingSwarm swarm(FileSize, 512 * 1024);
    auto stream = swarm.Open(1s);
    ASSERT_TRUE(stream);
    StreamEventCounts events(*stream);

    const auto startBy = Clock::now() + 10s;
    while (stream->Position() == 0 && Clock::now() < startBy) ReadVerified(*stream, swarm.source, 64 * 1024);
    ASSERT_GT(stream->Position(), 0) << "the stream never got going";
    swarm.seeder.reset();
    const int timeoutsBefore = events.readTimeouts.load();

    // What had arrived is still served; then reads come back empty, each with its ReadTimeout.
    int emptyReads = 0;
    const auto deadline = Clock::now() + 20s;
    while (emptyReads < 3 && Clock::now() < deadline) {
        const auto started = Clock::now();
        if (ReadVerified(*stream, swarm.source, 64 * 1024) == 0) ++emptyReads;
        EXPECT_LT(Clock::now() - started, 5s) << "a read outlasted its time-out by far";
    }
    ASSERT_EQ(emptyReads, 3) << "reads never ran dry after the seeder left";
    EXPECT_EQ(events.readTimeouts.load() - timeoutsBefore, 3);
    EXPECT_GE(events.bufferingStarted.load(), 1);
    EXPECT_EQ(events.bufferingStarted.load(), events.bufferingCompleted.load());
    EXPECT_LT(stream->Position(), static_cast<std::int64_t>(FileSize));

    swarm.NewSeeder(0);
    const auto resumeBy = Clock::now() + 20s;
    while (stream->Position() < static_cast<std::int64_t>(FileSize) && Clock::now() < resumeBy)
        ReadVerified(*stream, swarm.source, 256 * 1024);
    EXPECT_EQ(stream->Position(), static_cast<std::int64_t>(FileSize)) << "the stream did not resume";
    stream->Dispose();
}

}  // namespace
}  // namespace Kessling::Testing
