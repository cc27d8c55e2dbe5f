// The stream contract of TorrentStream: Read, Seek, the buffer snapshot and release.

#include <algorithm>
#include <cstring>
#include <exception>

#include "kessling/platform/exceptions.hpp"
#include "streaming/read_step.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

namespace {

constexpr const char* ObjectName = "TorrentStream";

// The destination, tested before anything is read: a missing buffer, an offset outside it, or a
// count that runs past its end fail the same way whatever the file holds at the position.
void CheckDestination(std::span<std::uint8_t> destination, std::int32_t offset, std::int32_t count) {
    if (destination.data() == nullptr) throw ArgumentNullException("outputBuffer");
    if (offset < 0 || static_cast<std::size_t>(offset) > destination.size())
        throw ArgumentOutOfRangeException("offset", "Offset must lie within the buffer.");
    if (count > 0 && static_cast<std::size_t>(count) > destination.size() - static_cast<std::size_t>(offset))
        throw ArgumentException(
            "Offset and length were out of bounds for the array or count is greater than the number of elements "
            "from index to the end of the source collection.");
}

// While a Read runs, waiting for its piece included, its claim counts as active.
class ActiveRead {
public:
    ActiveRead(detail::PieceScheduler& scheduler, std::int32_t claimId)
        : scheduler_(scheduler), claimId_(claimId), wasIdle_(scheduler_.ReadBegins(claimId_)) {}
    ~ActiveRead() { scheduler_.ReadEnds(claimId_); }
    ActiveRead(const ActiveRead&) = delete;
    ActiveRead& operator=(const ActiveRead&) = delete;
    bool WasIdle() const { return wasIdle_; }

private:
    detail::PieceScheduler& scheduler_;
    const std::int32_t claimId_;
    const bool wasIdle_;
};

}  // namespace

TorrentStream::Impl::Impl(std::shared_ptr<detail::PieceScheduler> pieceScheduler, std::int32_t id,
                          detail::PositionalFile file, const detail::FilePieceMap& pieceMap,
                          std::chrono::nanoseconds timeout, std::unique_ptr<detail::StreamClock> streamClock,
                          detail::IndexPlacement placement, detail::PieceClaim initialClaim)
    : scheduler(std::move(pieceScheduler)),
      claimId(id),
      claim(initialClaim),
      scheduleAtMs(initialClaim.atMs),
      readTimeout(timeout),
      map(pieceMap),
      fileStream(std::move(file)),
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
    buffer.reset();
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

    CheckDestination(outputBuffer, offset, count);
    if (count <= 0 || position >= map.length) return 0;
    const ActiveRead active(*scheduler, claimId);
    const TimePoint start = clock->Now();
    const bool seeked = position != readEnd;
    detail::ReadSituation situation{.count = count, .inOrder = !seeked && !claim.restart && farAhead};
    std::exception_ptr failure;
    // The scheduler turns every failure of the engine into one of these; a failure after bytes
    // were copied ends the Read with them, and the scheduler keeps the state for the next call.
    const auto engine = [&](auto&& call) {
        try {
            call();
        } catch (const TorrentException&) {
            failure = std::current_exception();
        } catch (const InvalidOperationException&) {
            failure = std::current_exception();
        }
        situation.failed = failure != nullptr;
    };
    if (active.WasIdle()) engine([&] { FollowReader(position, false, false, true); });
    bool buffering = false;
    const auto startBuffering = [&](std::int32_t piece) {
        if (buffering) return;
        buffering = true;
        waitingPiece = piece;
        Raise(bufferingStarted);
    };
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

    for (;;) {
        const std::int64_t at = position;
        situation.atEnd = at >= map.length;
        situation.mustEnd = ReadMustEnd(start);
        situation.inHand = 0;
        if (!situation.atEnd && !situation.mustEnd && !situation.failed)
            engine([&] { situation.inHand = InHand(at, count - situation.copied); });
        const detail::ReadStep step = detail::NextReadStep(situation);
        if (step == detail::ReadStep::End) break;
        if (step == detail::ReadStep::Fail) {
            endBuffering();
            std::rethrow_exception(failure);
        }
        const std::int32_t piece = map.PieceOf(at);
        switch (step) {
            case detail::ReadStep::Copy:
                endBuffering();
                try {
                    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(count - situation.copied, situation.inHand));
                    const std::int32_t k = CopyFromRange(
                        outputBuffer.subspan(static_cast<std::size_t>(offset) + situation.copied, static_cast<std::size_t>(want)), at);
                    situation.copied += k;
                    position = at + k;
                    // Written pieces that the file on disk does not hold yet: pause instead of spinning.
                    if (k == 0 && !ReadMustEnd(start)) clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
                } catch (const IOException&) {
                    clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
                }
                break;
            case detail::ReadStep::WaitBriefly:
                // Where the download has got to, the piece usually comes within the moment; asked
                // for now, each would be a deadline call, and a first deadline on a torrent without
                // any makes the engine cancel every request it has out.
                startBuffering(piece);
                situation.waitedBriefly = true;
                engine([&] {
                    scheduler->WaitUntilWritten(piece, *clock, std::min(start + readTimeout, clock->Now() + std::chrono::milliseconds(InOrderWaitMs)),
                                                [this] { return disposed.load(); });
                });
                break;
            case detail::ReadStep::Claim:
                // The whole claim goes out in one batch, before the wait: the reader's piece and
                // the next due at once after a seek, the rest on the reader's schedule.
                engine([&] { FollowReader(at, seeked || claim.restart, true); });
                situation.claimed = true;
                startBuffering(piece);
                break;
            case detail::ReadStep::Wait:
                engine([&] { scheduler->WaitUntilWritten(piece, *clock, start + readTimeout, [this] { return disposed.load(); }); });
                break;
            default: break;
        }
    }
    endBuffering();
    readEnd = position;
    readRate.Add(clock->Now(), situation.copied);
    if (situation.copied > 0 && !situation.failed && !disposed) engine([&] { FollowReader(position, false, false); });
    if (situation.copied == 0) Raise(readTimedOut);
    return situation.copied;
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
    return StreamBufferState(at, std::max<std::int64_t>(contiguous, 0), readRate.Rate(clock->Now()), waiting >= 0, waiting,
                             waiting >= 0 ? scheduler->PeersWithPiece(waiting) : -1, scheduler->DownloadRate());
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
        throw ArgumentOutOfRangeException("offset", "Offset is out of range.");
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
