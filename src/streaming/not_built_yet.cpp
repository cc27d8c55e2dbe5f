// Not built yet: file streaming.

#include "kessling/platform/exceptions.hpp"
#include "kessling/streaming/torrent_stream_buf.hpp"
#include "session/session_state.hpp"

namespace Kessling {

// Defines the stream classes' operations so that reading, seeking and writing throw
// NotSupportedException, while length and position report zero and Dispose does nothing.
// StreamFile throws before it makes a stream, so OpenStream gets none from it either.
struct TorrentStream::Impl {};
TorrentStream::TorrentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, below Impl's definition, because unique_ptr can only delete a complete type.
TorrentStream::~TorrentStream() = default;
// Being noexcept, this and the Position getter return a value: a throw would end the process.
std::int64_t TorrentStream::Length() const noexcept { return 0; }
std::int64_t TorrentStream::Position() const noexcept { return 0; }
void TorrentStream::Position(std::int64_t) { throw NotSupportedException("not built yet"); }
std::int32_t TorrentStream::Read(std::span<std::uint8_t>, std::int32_t, std::int32_t) { throw NotSupportedException("not built yet"); }
std::int64_t TorrentStream::Seek(std::int64_t, SeekOrigin) { throw NotSupportedException("not built yet"); }
void TorrentStream::Write(std::span<const std::uint8_t>, std::int32_t, std::int32_t) { throw NotSupportedException("Write operation is not supported."); }
void TorrentStream::SetLength(std::int64_t) { throw NotSupportedException("SetLength is not supported."); }
void TorrentStream::Dispose() {}
// One static event, built at the first call, serves all streams, so handlers added through one
// stream are shared with the others.
TorrentStream::StreamEvent& TorrentStream::BufferingStarted() noexcept { static detail::OwnedEvent<TorrentStream, EventArgs> e; return e; }
TorrentStream::StreamEvent& TorrentStream::BufferingCompleted() noexcept { static detail::OwnedEvent<TorrentStream, EventArgs> e; return e; }
TorrentStream::StreamEvent& TorrentStream::ReadTimeout() noexcept { static detail::OwnedEvent<TorrentStream, EventArgs> e; return e; }
TorrentStreamBuf::TorrentStreamBuf(TorrentStream& stream, std::size_t bufferSize) : stream_(stream), buffer_(bufferSize) {}
// An istream reading through this buffer catches the throw and sets badbit, unless its exception
// mask asks for a rethrow.
TorrentStreamBuf::int_type TorrentStreamBuf::underflow() { throw NotSupportedException("not built yet"); }
TorrentStreamBuf::pos_type TorrentStreamBuf::seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) { throw NotSupportedException("not built yet"); }
TorrentStreamBuf::pos_type TorrentStreamBuf::seekpos(pos_type, std::ios_base::openmode) { throw NotSupportedException("not built yet"); }
// OpenStream retries only for a nested FileNotFoundException, so this one leaves its loop at the
// first try.
std::unique_ptr<TorrentStream> TorrentSession::StreamFile(const TorrentId&, std::int32_t, std::chrono::nanoseconds) { throw NotSupportedException("StreamFile is not built yet"); }

}  // namespace Kessling
