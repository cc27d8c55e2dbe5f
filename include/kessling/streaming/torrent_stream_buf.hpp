#pragma once
// A std::streambuf over a TorrentStream, so a caller can read it as a std::istream.
// Reads and seeks go through TorrentStream::Read and Seek; the stream is not owned and must
// outlive the buffer. A read that times out looks like the end of the file to the istream (check
// the stream's Position against its Length, clear the state and read again).

#include <streambuf>
#include <vector>

#include "kessling/platform/export.hpp"
#include "kessling/streaming/torrent_stream.hpp"

namespace Kessling {

class KESSLING_API TorrentStreamBuf final : public std::streambuf {
public:
    explicit TorrentStreamBuf(TorrentStream& stream, std::size_t bufferSize = 64 * 1024);

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    TorrentStream& stream_;
    std::vector<char> buffer_;
};

}  // namespace Kessling
