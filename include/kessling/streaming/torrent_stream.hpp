#pragma once
// One file of a torrent as a read-only, seekable byte stream that can be read while the torrent
// downloads. Obtained only from ITorrentSession::StreamFile; the caller owns it. Reads block
// until the piece under the reader is downloaded, checked and written to the file, or the stream's
// read time-out passes, and hand out only such bytes. The streams of one torrent share one piece
// scheduler, which gives the engine a deadline for each missing piece a reader needs in its next
// seconds, when it will need it, and wakes the readers when the engine reports a piece finished.
// Once the torrent has left the session or the session is released, a call that needs the engine
// throws InvalidOperationException ("The streamed torrent is no longer in the session"); bytes
// already written keep coming.

#include <cstdint>
#include <memory>
#include <span>

#include "kessling/platform/event.hpp"
#include "kessling/platform/export.hpp"
#include "kessling/streaming/stream_buffer_state.hpp"

namespace Kessling {

namespace detail {
struct TorrentStreamFactory;
}

enum class SeekOrigin : std::int32_t { Begin = 0, Current = 1, End = 2 };

class KESSLING_API TorrentStream final {
public:
    using StreamEvent = Event<TorrentStream, EventArgs>;

    TorrentStream(const TorrentStream&) = delete;
    TorrentStream& operator=(const TorrentStream&) = delete;
    // Last-chance release; waits for the calls running on other threads to end. Must not run on a
    // thread that is inside one of this stream's calls (e.g. its event handler): use Dispose there.
    ~TorrentStream();

    bool CanRead() const noexcept { return true; }
    bool CanSeek() const noexcept { return true; }
    bool CanWrite() const noexcept { return false; }

    // The file's size in bytes; answers after release too.
    std::int64_t Length() const noexcept;
    // The reader's offset in the file; answers after release too.
    std::int64_t Position() const noexcept;
    // Seek(value, SeekOrigin::Begin).
    void Position(std::int64_t value);

    // Copies up to count bytes from the current position into outputBuffer at offset and returns
    // how many were copied: what lies written from the position on, at once, without waiting for
    // more. Only while the piece under the reader is missing does it wait (raising
    // BufferingStarted and BufferingCompleted around the wait), at most for the stream's read
    // time-out. 0 means the end of the file or a count of 0 or less (no event), or, with
    // ReadTimeout raised, that nothing arrived in time. The arguments are tested before anything
    // is read: ArgumentNullException for no buffer, ArgumentOutOfRangeException for an offset
    // outside it, ArgumentException for a count that runs past its end. Bytes copied always go
    // out: a failure met after them ends the Read with them, and the next call that needs the
    // engine reports it. A wait ends early with TorrentException when the torrent stops with an
    // error, and with InvalidOperationException when it leaves the session. Calls from several
    // threads run one at a time.
    std::int32_t Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count);
    // Moves the position within 0..Length(); asks the engine nothing (the next Read that has to
    // wait asks for the new place at once, withdrawing what the old one asked for). Returns the
    // new position; outside 0..Length(), ArgumentOutOfRangeException for the parameter "offset".
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);

    // Where the reader stands, what it can read without waiting and, while a Read waits, for which
    // piece. Callable from any thread, also while a Read waits; costs a few synchronous trips to
    // the engine. Throws ObjectDisposedException after release, InvalidOperationException once the
    // torrent has left the session.
    StreamBufferState GetBufferState() const;

    // Always throw NotSupportedException: the stream is read-only.
    void Write(std::span<const std::uint8_t> buffer, std::int32_t offset, std::int32_t count);
    void SetLength(std::int64_t value);
    void Flush() {}

    // Explicit release; idempotent; callable from any thread and from the stream's own event
    // handlers. It does not wait: a Read in progress wakes and ends as if its time-out had
    // passed, and the file and buffer go when the last call leaves; calls after it throw
    // ObjectDisposedException. The pieces the stream asked for get back the caller's priorities at
    // once; sequential download stays on.
    void Dispose();

    // Raised on the reading thread, with the stream's lock held (handlers may call the stream).
    StreamEvent& BufferingStarted() noexcept;
    StreamEvent& BufferingCompleted() noexcept;
    StreamEvent& ReadTimeout() noexcept;

    struct KESSLING_LOCAL Impl;

private:
    friend struct detail::TorrentStreamFactory;
    explicit TorrentStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Kessling
