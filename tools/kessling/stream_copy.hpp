#pragma once
// Reading a stretch of a torrent's file through a TorrentStream, in order, as the pieces arrive,
// and ending such a read from outside (Ctrl-C, a client gone) without waiting for its time-out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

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

// Releases the stream from a thread of its own as soon as shouldRelease() holds (asked every
// 50 ms); a Read waiting for pieces then ends at once. Destroy the watch before the stream.
class StreamWatch {
public:
    StreamWatch(TorrentStream& stream, std::function<bool()> shouldRelease);
    ~StreamWatch();
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // True once the watch has released the stream.
    bool Released() const noexcept { return released_.load(); }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

}  // namespace Kessling::Tool
