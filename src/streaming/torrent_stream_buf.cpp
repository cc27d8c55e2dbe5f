/*
 * Adapts a TorrentStream to a standard input buffer: underflow refills the single get area with
 * one Read, and a successful seek moves the stream and discards what was fetched. The stream's
 * position therefore matches the end of the get area, and seeks by offset rely on that.
 */
#include "kessling/streaming/torrent_stream_buf.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Kessling {

// Read counts in 32 bits, so larger sizes are cut to that limit, and 0 becomes 1.
TorrentStreamBuf::TorrentStreamBuf(TorrentStream& stream, std::size_t bufferSize)
    : stream_(stream), buffer_(std::max<std::size_t>(1, std::min<std::size_t>(bufferSize, std::numeric_limits<std::int32_t>::max()))) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

TorrentStreamBuf::int_type TorrentStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const std::int32_t got = stream_.Read(std::span(bytes, buffer_.size()), 0, static_cast<std::int32_t>(buffer_.size()));
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    // A Read that timed out also returns 0, so end-of-file here doesn't prove the file ended.
    return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

TorrentStreamBuf::pos_type TorrentStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || (which & std::ios_base::out)) return pos_type(off_type(-1));
    // The stream stands past the bytes fetched but not yet taken from the get area.
    const std::int64_t logical = stream_.Position() - (egptr() - gptr());
    // A mere position query keeps the fetched bytes: stream at 4096 with 1000 unread gives 3096.
    if (dir == std::ios_base::cur && off == 0) return pos_type(logical);
    std::int64_t target = 0;
    if (dir == std::ios_base::beg) target = off;
    else if (dir == std::ios_base::cur) target = logical + off;
    else target = stream_.Length() + off;
    try {
        stream_.Seek(target, SeekOrigin::Begin);
    } catch (const std::invalid_argument&) {
        return pos_type(off_type(-1));
    }
    // Emptied only after Seek succeeds, so a refused target leaves the unread bytes in place.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(target);
}

TorrentStreamBuf::pos_type TorrentStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace Kessling
