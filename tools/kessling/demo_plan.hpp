#pragma once
// The demo's reading plan: the sample split into seeks + 1 stretches read in an order that jumps
// forward and back, so that every byte is read exactly once and each stretch after the first
// begins with a seek to a place the reader has not reached.

#include <chrono>
#include <cstdint>
#include <vector>

#include "http_range.hpp"

namespace Kessling::Tool {

// seeks is 0 or at least 2 (one seek cannot come back for the bytes it skipped).
std::vector<ByteRange> DemoReadOrder(std::int64_t size, std::int32_t seeks);

// The seeder's upload limit that makes the download take about this long; at least 1 byte/s.
// The engine moves about 70% of a torrent's upload limit over loopback (uTP, measured here: a
// 12.8 MiB/s limit gave 8.5 to 9.6 MiB/s), so the limit is set that much higher.
std::int64_t SeederRateFor(std::int64_t size, std::chrono::seconds duration);

inline constexpr std::chrono::seconds DemoDuration{20};

}  // namespace Kessling::Tool
