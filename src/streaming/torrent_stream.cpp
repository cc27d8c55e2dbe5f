// The stream contract of TorrentStream: Read, Seek, the buffer snapshot and release.

#include <algorithm>
#include <cstring>
#include <system_error>

#include "kessling/platform/exceptions.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

namespace {

constexpr const char* ObjectName = "TorrentStream";

// The destination range of one copy, tested before anything is written to it.
void CheckDestination(std::span<std::uint8_t> destination, std::int32_t offset, std::int64_t copied, std::int64_t count) {
    if (destination.data() == nullptr) throw ArgumentNullException("outputBuffer");
    if (offset < 0) throw ArgumentOutOfRangeException("offset", "Non-negative number required.");
    if (offset + copied + count > static_cast<std::int64_t>(destination.size()))
        throw ArgumentException(
            "Offset and length were out of bounds for the array or count is greater than the number of elements "
            "from index to the end of the source collection.");
}

}  // namespace

TorrentStream::Impl::Impl(std::shared_ptr<detail::PieceScheduler> pieceScheduler, std::int32_t id,
                          detail::PositionalFile file, const detail::FilePieceMap& pieceMap,
                          std::chrono::nanoseconds timeout, std::unique_ptr<detail::StreamClock> streamClock,
                          detail::IndexPlacement placement)
    : scheduler(std::move(pieceScheduler)),
      claimId(id),
      claim(InitialClaim(pieceMap, placement)),
      readTimeout(timeout),
      map(pieceMap),
      fileStream(std::move(file)),
      buffer(DynamicBufferSize),
      indexPlacement(placement),
      clock(std::move(streamClock)),
      readRate(clock->Now()) {}

TorrentStream::Impl::Call::Call(Impl& impl) : impl_(impl) {
    std::lock_guard guard(impl_.callsMutex);
    if (impl_.disposed) throw ObjectDisposedException(ObjectName);
    ++impl_.activeCalls;
}

TorrentStream::Impl::Call::~Call() {
    std::lock_guard guard(impl_.callsMutex);
    if (--impl_.activeCalls > 0) return;
    if (impl_.disposed) impl_.ReleaseResources();
    impl_.callsDone.notify_all();
}

void TorrentStream::Impl::Dispose() {
    std::shared_ptr<detail::PieceScheduler> held;
    bool idle = false;
    {
        std::lock_guard guard(callsMutex);
        if (disposed) return;
        disposed = true;
        held = scheduler;
        // An operation in progress (on another thread, or the one running this handler) still
        // uses the file and the buffer; the last one releases them as it leaves.
        idle = activeCalls == 0;
        if (idle) ReleaseResources();
    }
    // The claim goes at once, so a stream opened next finds the engine free for it; a waiting
    // Read wakes and ends.
    try {
        held->WithdrawClaim(claimId);
    } catch (const std::exception&) {
        // The torrent or the session is gone, and with it everything the claim asked for.
    }
    held->WakeAll();
}

void TorrentStream::Impl::ReleaseResources() noexcept {
    fileStream.Close();
    buffer = {};
    bufferLength = 0;
    bufferLoaded = false;
    scheduler.reset();
}

bool TorrentStream::Impl::ReadMustEnd(TimePoint readStart) const {
    return disposed || clock->Now() - readStart >= readTimeout;
}

void TorrentStream::Impl::Raise(detail::OwnedEvent<TorrentStream, EventArgs>& event) { event.Raise(*owner, EventArgs{}); }

std::int32_t TorrentStream::Impl::Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count) {
    const Call call(*this);
    std::lock_guard lock(syncRoot);

    if (position >= map.length) return 0;
    const TimePoint start = clock->Now();
    const bool seeked = position != readEnd;
    std::int32_t copied = 0;
    bool buffering = false;
    const auto endBuffering = [&] {
        waitingPiece = -1;
        if (!buffering) return;
        buffering = false;
        Raise(bufferingCompleted);
    };
    struct NotWaiting {
        std::atomic<std::int32_t>& piece;
        ~NotWaiting() { piece = -1; }
    } notWaiting{waitingPiece};

    while (copied < count) {
        if (ReadMustEnd(start)) break;
        try {
            const std::int64_t at = position;
            if (!IsInBuffer(at)) {
                const std::int32_t piece = map.PieceOf(at);
                // As far as the stream buffer reaches, so the Reads after this one find their bytes
                // in the range without asking the scheduler.
                const std::int32_t last = map.PieceOf(std::min<std::int64_t>(map.length, at + std::max<std::int64_t>(count - copied, DynamicBufferSize)) - 1);
                const std::int32_t run = scheduler->WrittenRun(piece, last);
                if (run == 0) {
                    // Bytes in hand go out now; only a Read with nothing waits.
                    if (copied > 0) break;
                    FollowReader(piece, seeked || claim.urgent);
                    readAheadPending = true;
                    if (!buffering) {
                        buffering = true;
                        waitingPiece = piece;
                        Raise(bufferingStarted);
                    }
                    scheduler->WaitUntilWritten(piece, *clock, start + readTimeout, [this] { return disposed.load(); });
                    continue;
                }
                SetRange(at, std::min(map.PieceEnd(piece + run - 1), map.length));
            }
            endBuffering();
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(count - copied, bufferStart + bufferLength - at));
            CheckDestination(outputBuffer, offset, copied, want);
            const std::int32_t k =
                want > 0 ? CopyFromRange(outputBuffer.subspan(static_cast<std::size_t>(offset) + copied, static_cast<std::size_t>(want)), at) : 0;
            copied += k;
            position = at + k;
            if (position >= map.length) break;
            // Written pieces that the file on disk does not hold yet: pause instead of spinning.
            if (k == 0 && !ReadMustEnd(start)) clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        } catch (const IOException&) {
            clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        }
    }
    endBuffering();
    readEnd = position;
    readRate.Add(clock->Now(), copied);
    if (copied > 0 && !disposed && (map.PieceOf(position) != claim.readerPiece || claim.urgent || readAheadPending)) {
        try {
            FollowReader(map.PieceOf(position), false);
        } catch (const std::system_error&) {
            // The torrent is gone: the bytes copied still count; a Read that must wait says so.
        }
    }
    if (copied == 0) Raise(readTimedOut);
    return copied;
}

StreamBufferState TorrentStream::Impl::GetBufferState() {
    const Call call(*this);
    const std::int64_t at = position;
    std::int64_t contiguous = 0;
    if (at < map.length) {
        const std::int32_t piece = map.PieceOf(at);
        const std::int32_t run = scheduler->WrittenRun(piece, map.LastPiece());
        if (run > 0) contiguous = std::min(map.PieceEnd(piece + run - 1), map.length) - at;
    }
    const std::int32_t waiting = waitingPiece;
    detail::PieceEngine& engine = scheduler->Engine();
    return StreamBufferState(at, std::max<std::int64_t>(contiguous, 0), readRate.Rate(clock->Now()), waiting >= 0, waiting,
                             waiting >= 0 ? engine.PeersWithPiece(waiting) : -1, engine.DownloadRate());
}

std::int64_t TorrentStream::Impl::Seek(std::int64_t offset, SeekOrigin origin) {
    const Call call(*this);
    std::lock_guard lock(syncRoot);

    std::int64_t base = 0;
    switch (origin) {
        case SeekOrigin::Begin: base = 0; break;
        case SeekOrigin::Current: base = position; break;
        case SeekOrigin::End: base = map.length; break;
        default: throw ArgumentException("Invalid SeekOrigin.");
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > map.length)
        throw ArgumentOutOfRangeException("Offset is out of range.");
    position = target;
    return target;
}

TorrentStream::TorrentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

TorrentStream::~TorrentStream() {
    impl_->Dispose();
    // Operations on other threads end at their next wake-up and release what they used; the
    // state they use must outlive them.
    std::unique_lock lock(impl_->callsMutex);
    impl_->callsDone.wait(lock, [&] { return impl_->activeCalls == 0; });
}

std::int64_t TorrentStream::Length() const noexcept { return impl_->map.length; }
std::int64_t TorrentStream::Position() const noexcept { return impl_->position; }
void TorrentStream::Position(std::int64_t value) { impl_->Seek(value, SeekOrigin::Begin); }

std::int32_t TorrentStream::Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count) {
    return impl_->Read(outputBuffer, offset, count);
}

std::int64_t TorrentStream::Seek(std::int64_t offset, SeekOrigin origin) { return impl_->Seek(offset, origin); }

void TorrentStream::Write(std::span<const std::uint8_t>, std::int32_t, std::int32_t) {
    throw NotSupportedException("Write operation is not supported.");
}

void TorrentStream::SetLength(std::int64_t) { throw NotSupportedException("SetLength is not supported."); }

void TorrentStream::Dispose() { impl_->Dispose(); }

StreamBufferState TorrentStream::GetBufferState() const { return impl_->GetBufferState(); }

TorrentStream::StreamEvent& TorrentStream::BufferingStarted() noexcept { return impl_->bufferingStarted; }
TorrentStream::StreamEvent& TorrentStream::BufferingCompleted() noexcept { return impl_->bufferingCompleted; }
TorrentStream::StreamEvent& TorrentStream::ReadTimeout() noexcept { return impl_->readTimedOut; }

namespace detail {

std::unique_ptr<TorrentStream> TorrentStreamFactory::Make(std::unique_ptr<TorrentStream::Impl> impl) {
    return std::unique_ptr<TorrentStream>(new TorrentStream(std::move(impl)));
}

}  // namespace detail
}  // namespace Kessling
