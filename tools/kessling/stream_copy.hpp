#pragma once
// Reading a stretch of a torrent's file through a TorrentStream, in order, as the pieces arrive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "kessling/streaming/torrent_stream.hpp"

namespace Kessling::Tool {

enum class CopyEnd {
    Complete,
    // The sink refused bytes (a closed output, a client gone).
    SinkRefused,
    // keepWaiting said to stop.
    Abandoned,
};

// Hands every byte of [offset, offset + length) to sink, in order and in chunks. When a read
// brings nothing (the pieces are not there yet), keepWaiting is asked with the time since the
// last bytes arrived; it may throw (Ctrl-C). Failures of the stream pass out unchanged.
CopyEnd CopyStreamRange(TorrentStream& stream, std::int64_t offset, std::int64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& sink,
                        const std::function<bool(std::chrono::steady_clock::duration)>& keepWaiting);

}  // namespace Kessling::Tool
