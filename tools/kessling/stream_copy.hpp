#pragma once
// Reading a stretch of a torrent's file through a TorrentStream, in order, as the pieces arrive.
// A release of the stream from another thread (Ctrl-C, a client gone) ends such a read at once.

#include <cstdint>
#include <functional>
#include <span>

#include "kessling/streaming/torrent_stream.hpp"

namespace Kessling::Tool {

enum class CopyEnd {
    Complete,
    // The sink refused bytes (a closed output, a client gone).
    SinkRefused,
    // A read brought nothing before the stretch's end: the stream's read time-out passed with no
    // piece arriving, or the stream was released.
    NoData,
};

// Hands every byte of [offset, offset + length) to sink, in order and in chunks; each chunk's
// Read waits for its pieces up to the stream's read time-out. Failures pass out unchanged.
CopyEnd CopyStreamRange(TorrentStream& stream, std::int64_t offset, std::int64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& sink);

}  // namespace Kessling::Tool
