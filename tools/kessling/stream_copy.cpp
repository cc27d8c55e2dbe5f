#include "stream_copy.hpp"

#include <algorithm>
#include <vector>

namespace Kessling::Tool {

namespace {

constexpr std::int32_t ChunkSize = 1 << 20;

}  // namespace

CopyEnd CopyStreamRange(TorrentStream& stream, std::int64_t offset, std::int64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& sink,
                        const std::function<bool(std::chrono::steady_clock::duration)>& keepWaiting) {
    if (length <= 0) return CopyEnd::Complete;
    if (stream.Position() != offset) stream.Seek(offset, SeekOrigin::Begin);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, length)));
    std::int64_t remaining = length;
    auto lastData = std::chrono::steady_clock::now();
    while (remaining > 0) {
        const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
        const std::int32_t got = stream.Read(buffer, 0, wanted);
        if (got > 0) {
            lastData = std::chrono::steady_clock::now();
            remaining -= got;
            if (!sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got))))
                return CopyEnd::SinkRefused;
        } else if (stream.Position() >= stream.Length()) {
            // The file ended before the range did: the range was computed from a stale length.
            return CopyEnd::Abandoned;
        } else if (!keepWaiting(std::chrono::steady_clock::now() - lastData)) {
            return CopyEnd::Abandoned;
        }
    }
    return CopyEnd::Complete;
}

}  // namespace Kessling::Tool
