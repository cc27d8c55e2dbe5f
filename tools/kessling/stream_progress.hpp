#pragma once
// What `kessling stream` says while it works: the phase it is in, the download's rate and peers,
// the time left for the file, and how far the held bytes reach ahead of the reader. A pure
// function of what the library reports, so each phase can be tested from a table.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kessling/streaming/stream_buffer_state.hpp"
#include "progress_line.hpp"

namespace Kessling::Tool {

struct StreamProgress {
    bool hasMetadata = false;
    std::int32_t peers = 0;
    // Bytes per second.
    double downloadRate = 0;
    // Of what the torrent wants, which is the chosen file and the pieces it shares.
    double progress = 0;
    std::int64_t fileSize = 0;
    // Known once the file's stream is open.
    std::optional<StreamBufferState> buffer;
    bool done = false;
};

// "finding peers", "fetching metadata", "buffering at 12.0 MiB", "streaming" or "done".
std::string StreamPhase(const StreamProgress& progress);

// "stream: streaming, 42.0% of 1.4 GiB, 3.2 MiB/s, 5 peers, ETA 1:23, 12.5 s buffered"; on a
// narrow terminal the peers go first, then the time left, the seconds buffered and the rate.
std::vector<ProgressField> DescribeStreamProgress(const StreamProgress& progress);

// "12.0 MiB in 4.2 s, 2.9 MiB/s": the closing line of a transfer.
std::string TransferSummary(std::int64_t bytes, std::chrono::duration<double> elapsed);

}  // namespace Kessling::Tool
