/*
 * Checks the one-line progress text of a stream, from the phase and its figures to the cut that
 * fits a terminal. A StreamProgress goes through DescribeStreamProgress, which gives the fields,
 * and then FitProgressFields, which joins as many as a width allows. Lines are compared whole, so
 * wording, order and rounding are all fixed here. TransferSummary is checked on its own, without
 * those two steps.
 */
#include "stream_progress.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

StreamBufferState Reader(std::int64_t position, std::int64_t held, double readRate, bool waiting) {
    return StreamBufferState(position, held, readRate, waiting, waiting ? 7 : -1, waiting ? 2 : -1, 0);
}

TEST(StreamProgress, NamesThePhaseWithRatePeersTimeLeftAndBufferAhead) {
    constexpr std::int64_t MiB = 1 << 20;
    // Takes the progress by value, so each case changes its own copy and the shared base stays as
    // it was.
    const auto with = [](StreamProgress progress, auto change) {
        change(progress);
        return progress;
    };
    const StreamProgress streaming{true, 5, 2.0 * MiB, 0.5, 100 * MiB, Reader(40 * MiB, 25 * MiB, 2.0 * MiB, false), false};
    // Time left is the missing bytes over the download rate: half of 100 MiB is 52428800 bytes,
    // which is 25 s at 2.0 MiB/s and 5242.88 s at 10000 B/s, shown as 1:27:23. It is left out at
    // rate 0 and once done.
    const std::vector<std::pair<StreamProgress, std::string>> cases = {
        {{}, "stream: finding peers, 0 B/s, 0 peers"},
        {{false, 1, 3000, 0, 0, std::nullopt, false}, "stream: fetching metadata, 2.9 KiB/s, 1 peer"},
        {{true, 3, 0, 0.25, 8 * MiB, std::nullopt, false}, "stream: streaming, 25.0% of 8.0 MiB, 0 B/s, 3 peers"},
        {streaming, "stream: streaming, 50.0% of 100.0 MiB, 2.0 MiB/s, 5 peers, ETA 0:25, 12.5 s buffered"},
        {with(streaming, [](StreamProgress& p) { p.buffer = Reader(12 * MiB, 0, 2.0 * MiB, true); }),
         "stream: buffering at 12.0 MiB, 50.0% of 100.0 MiB, 2.0 MiB/s, 5 peers, ETA 0:25, 0.0 s buffered"},
        {with(streaming, [](StreamProgress& p) { p.downloadRate = 10000; }),
         "stream: streaming, 50.0% of 100.0 MiB, 9.8 KiB/s, 5 peers, ETA 1:27:23, 12.5 s buffered"},
        {with(streaming, [](StreamProgress& p) { p.progress = 1, p.done = true, p.buffer.reset(); }),
         "stream: done, 100.0% of 100.0 MiB, 2.0 MiB/s, 5 peers"},
    };
    for (const auto& [progress, line] : cases)
        EXPECT_EQ(FitProgressFields(DescribeStreamProgress(progress), std::string::npos), line);
}

TEST(StreamProgress, FitsTheTerminalDroppingPeersThenTimeLeftThenBufferThenRate) {
    constexpr std::int64_t MiB = 1 << 20;
    // The longest line: buffering far into a large file, a slow rate, a long time left.
    const StreamProgress longest{true, 120, 10000, 0.123, 40000 * MiB, Reader(39000 * MiB, 0, 2.0 * MiB, true), false};
    // Up to the rate the line has 59 characters, so a width of 58 loses the rate. With the buffer
    // it has 75; peers would add 11 and time left 16, too many for 79. A phase that is itself too
    // long is cut mid-word.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {200, "stream: buffering at 38.1 GiB, 12.3% of 39.1 GiB, 9.8 KiB/s, 120 peers, ETA 1021:46:45, 0.0 s buffered"},
        // A live line on an 80-column terminal gets 79.
        {79, "stream: buffering at 38.1 GiB, 12.3% of 39.1 GiB, 9.8 KiB/s, 0.0 s buffered"},
        {59, "stream: buffering at 38.1 GiB, 12.3% of 39.1 GiB, 9.8 KiB/s"},
        {58, "stream: buffering at 38.1 GiB, 12.3% of 39.1 GiB"},
        {50, "stream: buffering at 38.1 GiB, 12.3% of 39.1 GiB"},
        {30, "stream: buffering at 38.1 GiB"},
        {12, "stream: buff"},
    };
    for (const auto& [width, line] : cases) {
        const std::string fitted = FitProgressFields(DescribeStreamProgress(longest), width);
        EXPECT_EQ(fitted, line) << width;
        EXPECT_LE(fitted.size(), width);
    }
}

TEST(StreamProgress, SumsUpATransferInBytesTimeAndAverageRate) {
    EXPECT_EQ(TransferSummary(12 << 20, std::chrono::milliseconds(4000)), "12.0 MiB in 4.0 s, 3.0 MiB/s");
    // No time has passed, so the rate must come out as 0 without dividing by it.
    EXPECT_EQ(TransferSummary(0, std::chrono::seconds(0)), "0 B in 0.0 s, 0 B/s");
}

}  // namespace
}  // namespace Kessling::Tool
