#pragma once
// The demo's reading plan: the sample split into seeks + 1 stretches, the first read first and
// then the others from the last one back, so that every byte is read exactly once and each seek
// lands where neither the reader's read-ahead nor the download in order has been yet.

#include <chrono>
#include <cstdint>
#include <vector>

#include "http_range.hpp"

namespace Kessling::Tool {

// seeks is 0 or at least 2 (one seek cannot come back for the bytes it skipped).
std::vector<ByteRange> DemoReadOrder(std::int64_t size, std::int32_t seeks);

// The seeder's upload limit that makes the download take about this long; at least 1 byte/s.
// The stream reads only part of a torrent's upload limit over loopback (uTP, measured here: a
// 23.3 MiB/s limit gave 11 to 13 MiB/s, 28.4 MiB/s gave 14 to 21), so the limit is set higher.
std::int64_t SeederRateFor(std::int64_t size, std::chrono::seconds duration);

inline constexpr std::chrono::seconds DemoDuration{20};

}  // namespace Kessling::Tool
