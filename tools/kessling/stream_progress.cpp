/*
 * Turns one StreamProgress snapshot into the fields of a progress line, and a finished transfer
 * into its closing line. The phase is worked out first and leads the line; fields that cannot be
 * known yet are left out instead of shown as zero. No state is kept between calls.
 */
#include "stream_progress.hpp"

#include <cmath>
#include <cstdio>

#include "text_format.hpp"

namespace Kessling::Tool {

namespace {

// Rounds up, so 59.2 s left reads "1:00"; the hour form starts once the rounded total reaches
// 3600.
std::string Clock(double seconds) {
    const auto total = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

}  // namespace

std::string StreamPhase(const StreamProgress& progress) {
    if (progress.done) return "done";
    if (!progress.hasMetadata) return progress.peers == 0 ? "finding peers" : "fetching metadata";
    if (progress.buffer && progress.buffer->IsWaiting()) return "buffering at " + FormatBytes(progress.buffer->Position());
    return "streaming";
}

std::vector<ProgressField> DescribeStreamProgress(const StreamProgress& progress) {
    // The number beside each text is its rank on a narrow terminal: the lowest goes first, so
    // peers (1) go before the phase (6).
    std::vector<ProgressField> fields{{"stream: " + StreamPhase(progress), 6}};
    if (progress.hasMetadata)
        fields.push_back({FormatPercent(progress.progress) + " of " + FormatBytes(progress.fileSize), 5});
    fields.push_back({FormatRate(progress.downloadRate), 4});
    fields.push_back({std::to_string(progress.peers) + (progress.peers == 1 ? " peer" : " peers"), 1});
    // The rate is the divisor, so it must be positive: 0.75 of 400 MiB at 1 MiB/s leaves 100 s,
    // "1:40".
    if (progress.hasMetadata && progress.progress < 1 && progress.downloadRate > 0)
        fields.push_back(
            {"ETA " + Clock((1 - progress.progress) * static_cast<double>(progress.fileSize) / progress.downloadRate), 2});
    if (progress.buffer && progress.buffer->ReadRate() > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s buffered", progress.buffer->BufferedSeconds());
        fields.push_back({seconds, 3});
    }
    return fields;
}

std::string TransferSummary(std::int64_t bytes, std::chrono::duration<double> elapsed) {
    const double seconds = elapsed.count();
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    return FormatBytes(bytes) + " in " + time + ", " + FormatRate(seconds > 0 ? static_cast<double>(bytes) / seconds : 0);
}

}  // namespace Kessling::Tool
