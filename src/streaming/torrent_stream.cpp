// The stream contract of TorrentStream: Read, Seek and release.

#include <algorithm>
#include <cstring>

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

TorrentStream::Impl::Impl(std::unique_ptr<detail::PieceEngine> pieceEngine, detail::PositionalFile file,
                          const detail::FilePieceMap& pieceMap, std::chrono::nanoseconds timeout,
                          std::unique_ptr<detail::StreamClock> streamClock)
    : engine(std::move(pieceEngine)),
      readTimeout(timeout),
      map(pieceMap),
      fileStream(std::move(file)),
      buffer(DynamicBufferSize),
      clock(std::move(streamClock)) {
    lastReadTime = clock->Now();
}

TorrentStream::Impl::Call::Call(Impl& impl) : impl_(impl) {
    std::lock_guard guard(impl_.callsMutex);
    if (impl_.disposed) throw ObjectDisposedException(ObjectName);
    ++impl_.activeCalls;
}

TorrentStream::Impl::Call::~Call() {
    bool release = false;
    {
        std::lock_guard guard(impl_.callsMutex);
        release = --impl_.activeCalls == 0 && impl_.disposed;
    }
    if (release) impl_.ReleaseResources();
}

void TorrentStream::Impl::Dispose() {
    {
        std::lock_guard guard(callsMutex);
        if (disposed) return;
        disposed = true;
        // A Read or Seek in progress (on another thread, or the one running this handler) still
        // uses the engine, file and buffer; it releases them as it leaves.
        if (activeCalls > 0) return;
    }
    ReleaseResources();
}

void TorrentStream::Impl::ReleaseResources() noexcept {
    fileStream.Close();
    buffer = {};
    bufferLength = 0;
    bufferLoaded = false;
    engine.reset();
}

bool TorrentStream::Impl::ReadMustEnd(TimePoint readStart) const {
    return disposed || clock->Now() - readStart >= readTimeout;
}

void TorrentStream::Impl::Raise(detail::OwnedEvent<TorrentStream, EventArgs>& event) { event.Raise(*owner, EventArgs{}); }

std::int32_t TorrentStream::Impl::Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count) {
    if (disposed) throw ObjectDisposedException(ObjectName);
    std::lock_guard lock(syncRoot);
    const Call call(*this);

    if (position >= map.length) return 0;
    const TimePoint start = clock->Now();
    std::int32_t copied = 0;
    while (copied < count) {
        if (ReadMustEnd(start)) break;
        try {
            if (!IsInBuffer(position)) RefillAt(start);
            const std::int64_t at = position;
            const std::int64_t available = IsInBuffer(at) ? bufferStart + bufferLength - at : 0;
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(count - copied, available));
            CheckDestination(outputBuffer, offset, copied, want);
            const std::int32_t k =
                want > 0 ? CopyFromRange(outputBuffer.subspan(static_cast<std::size_t>(offset) + copied, static_cast<std::size_t>(want)), at) : 0;
            copied += k;
            position = at + k;
            if (position >= map.length) break;
            // A refill that got nothing while time remains (the file on disk is shorter than
            // its held pieces say): pause instead of spinning.
            if (k == 0 && !ReadMustEnd(start)) clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        } catch (const IOException&) {
            clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        }
    }
    UpdateReadRate(copied);
    if (copied == 0) Raise(readTimedOut);
    return copied;
}

std::int64_t TorrentStream::Impl::Seek(std::int64_t offset, SeekOrigin origin) {
    if (disposed) throw ObjectDisposedException(ObjectName);
    std::lock_guard lock(syncRoot);
    const Call call(*this);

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

StreamBufferState TorrentStream::Impl::GetBufferState() {
    const Call call(*this);
    const std::int64_t at = position;
    const std::int32_t piece = map.PieceOf(at);
    const std::int32_t run = at < map.length ? HeldRunFrom(piece) : 0;
    const std::int64_t contiguous = run > 0 ? map.PieceEnd(piece + run - 1) - at : 0;
    const std::int32_t waiting = waitingPiece;
    return StreamBufferState(at, std::max<std::int64_t>(contiguous, 0), reportedReadRate, waiting >= 0, waiting,
                             waiting >= 0 ? engine->PeersWithPiece(waiting) : -1, engine->DownloadRate());
}

TorrentStream::TorrentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

TorrentStream::~TorrentStream() {
    impl_->Dispose();
    // A Read on another thread ends at its next poll and releases what it used; wait for it.
    std::lock_guard lock(impl_->syncRoot);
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
