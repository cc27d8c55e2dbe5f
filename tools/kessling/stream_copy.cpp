#include "stream_copy.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "kessling/platform/exceptions.hpp"

namespace Kessling::Tool {

namespace {

// A Read returns only once it has its whole count (or its time-out passed): small chunks let the
// bytes go out as soon as their pieces are there.
constexpr std::int32_t ChunkSize = 64 * 1024;

}  // namespace

CopyEnd CopyStreamRange(TorrentStream& stream, std::int64_t offset, std::int64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    if (length <= 0) return CopyEnd::Complete;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, length)));
    try {
        if (stream.Position() != offset) stream.Seek(offset, SeekOrigin::Begin);
        for (std::int64_t remaining = length; remaining > 0;) {
            const auto wanted =
                static_cast<std::int32_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
            const std::int32_t got = stream.Read(buffer, 0, wanted);
            if (got == 0) return CopyEnd::NoData;
            remaining -= got;
            if (!sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got))))
                return CopyEnd::SinkRefused;
        }
    } catch (const ObjectDisposedException&) {
        // Released between two reads from another thread.
        return CopyEnd::NoData;
    }
    return CopyEnd::Complete;
}

}  // namespace Kessling::Tool
