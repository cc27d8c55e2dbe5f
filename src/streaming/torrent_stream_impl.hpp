#pragma once
// The state of a TorrentStream and the reading logic behind Read. The scheduler (with its
// engine), the file and the clock come in from outside, so tests drive the whole stream with fakes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <libtorrent/torrent_handle.hpp>

#include "kessling/streaming/torrent_stream.hpp"
#include "platform/owned_event.hpp"
#include "session/torrent_listeners.hpp"
#include "streaming/container_index.hpp"
#include "streaming/file_piece_map.hpp"
#include "streaming/piece_scheduler.hpp"
#include "streaming/positional_file.hpp"
#include "streaming/read_rate.hpp"
#include "streaming/stream_clock.hpp"

namespace Kessling {

struct TorrentStream::Impl {
    using TimePoint = detail::StreamClock::TimePoint;

    // The most a Read hands out of one run of written pieces before it looks at the engine's
    // state again, and the size of the stream buffer that small reads are served from.
    static constexpr std::int32_t DynamicBufferSize = 8'388'608;
    // Pause after a failed read of the file, or when the file on disk is shorter than its pieces.
    static constexpr std::int32_t CheckIntervalMs = 50;
    // When the reader needs each piece, at the media's rate: the container's where its head tells
    // it, else this (8 Mbit/s, HD video). A player reading ahead into its cache reads faster than
    // that, but does not need those bytes sooner: deadlines on its read rate would spread the
    // engine over many pieces at once and make each, the reader's own first, come later.
    // Deadlines cover this much of the media: the engine fetches each of those pieces block by
    // block from all its peers. Over 32 MiB of deadlines at once cost the engine speed.
    static constexpr double DefaultMediaRate = 1 << 20;
    static constexpr double DeadlineSeconds = 10.0;
    // At the start and after a seek, the reader's piece and the next are due at once: more at
    // once spread the engine over more pieces, and the first comes later (a seek on loopback
    // took 464 ms with 4 s of media due at once, where libtorrent alone takes 13 ms).
    static constexpr std::int32_t RestartPieces = 2;
    // A reader is far ahead (FollowReader) while it is more than DeadlineSeconds ahead of its
    // schedule and reads at least this many times the media's rate (a swarm of home uplinks
    // brings 4-8 times, one loopback seeder hundreds).
    static constexpr double FarAheadRateFactor = 16;
    // How long an in-order Read of a far-ahead reader waits for its piece before it claims it as
    // due now.
    static constexpr std::int32_t InOrderWaitMs = 100;
    // Behind a gap, the deadlines' pieces that hold this much media from the reader on are at the
    // top, about what a player buffers before it plays again.
    static constexpr double TopSeconds = 5.0;
    static constexpr std::int64_t MaxDeadlineBytes = 32 << 20;
    static constexpr std::int32_t MaxDeadlinePieces = 256;
    // Behind the deadlines, pieces at top priority up to this much reading (at the media's rate,
    // or the reader's when it reads faster), so spare bandwidth goes ahead of the reader rather
    // than into the gaps a seek left behind it.
    static constexpr double ReadAheadSeconds = 30.0;
    static constexpr std::int64_t MinReadAheadBytes = 8 << 20;
    static constexpr std::int64_t MaxReadAheadBytes = 128 << 20;
    static constexpr std::int32_t MaxReadAheadPieces = 1024;
    // The tail claimed for a file whose index sits at its end: at least this much, and 2 pieces.
    static constexpr std::int64_t TailBytes = 2 << 20;
    static constexpr std::int32_t TailPieces = 2;
    // How much of the file's head tells its container.
    static constexpr std::int32_t HeadBytes = 65'536;
    // From this many bytes on, the part of a Read that lies in the readable range goes from the
    // file straight into the caller's buffer: one pread is then cheaper than filling the stream
    // buffer and copying out of it. Smaller reads keep the buffer, so they cost no system call each.
    static constexpr std::int32_t DirectReadBytes = 65'536;

    Impl(std::shared_ptr<detail::PieceScheduler> scheduler, std::int32_t claimId, detail::PositionalFile file,
         const detail::FilePieceMap& map, std::chrono::nanoseconds readTimeout, std::unique_ptr<detail::StreamClock> clock,
         detail::IndexPlacement placement, detail::PieceClaim initialClaim);

    // The claim of a reader at `position` of media of mediaRate bytes per second, reading at
    // readRate, at nowMs.
    static detail::PieceClaim ClaimAt(const detail::FilePieceMap& map, std::int64_t position, double mediaRate, double readRate,
                                      bool restart, bool tail, std::int64_t nowMs);
    // What a new stream claims before its file is opened: its first pieces at once, and the tail
    // where the name says the index is at the end.
    static detail::PieceClaim InitialClaim(const detail::FilePieceMap& map, detail::IndexPlacement placement, std::int64_t nowMs);

    // The stream contract (torrent_stream.cpp).
    std::int32_t Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count);
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
    void Dispose();
    StreamBufferState GetBufferState();

    // Reading (stream_reading.cpp), all with syncRoot held.
    bool IsInBuffer(std::int64_t at) const { return bufferStart <= at && at < bufferStart + bufferLength; }
    // Moves the claim to the reader at `at` when it went a step on, the claim's size changed, it
    // restarts (a new stream, a seek), waits (its piece is then due now) or resumes after its
    // claim went idle (on a new schedule from now); otherwise sends nothing.
    void FollowReader(std::int64_t at, bool restart, bool waiting, bool resume = false);
    // Once the file's first bytes are written, reads them to learn where the index sits and how
    // long the media plays.
    void LearnContainer();
    // Bytes written from `at` on that a Read can copy now (making them the readable range); 0
    // while the piece at `at` is not written.
    std::int64_t InHand(std::int64_t at, std::int32_t wanted);
    // Makes the readable range the written bytes from `at` on (at most `end`), not yet loaded.
    void SetRange(std::int64_t at, std::int64_t end);
    // Fills destination with the range's bytes from `at` on, straight from the file or through
    // the stream buffer; returns how many it got (fewer where the file on disk ends).
    std::int32_t CopyFromRange(std::span<std::uint8_t> destination, std::int64_t at);
    // Reads the range from `at` on into the stream buffer, which then starts there.
    void LoadBuffer(std::int64_t at);

    // True once the read that started at readStart has to end: time-out passed or stream released.
    bool ReadMustEnd(TimePoint readStart) const;
    void Raise(detail::OwnedEvent<TorrentStream, EventArgs>& event);

    // Every operation counts itself in for its whole run, so that a release waits for them to
    // leave before the scheduler, the file and the buffer go. Entering a released stream throws.
    class Call {
    public:
        explicit Call(Impl& impl);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Impl& impl_;
    };
    // With callsMutex held.
    void ReleaseResources() noexcept;

    TorrentStream* owner = nullptr;
    std::shared_ptr<detail::PieceScheduler> scheduler;
    const std::int32_t claimId;
    detail::PieceClaim claim;
    // The media's schedule the claim's deadlines follow: the reader was due at schedulePosition
    // at scheduleAtMs (the scheduler's clock), going at scheduleRate bytes per second.
    std::int64_t scheduleAtMs = 0;
    std::int64_t schedulePosition = 0;
    double scheduleRate = DefaultMediaRate;
    const std::chrono::nanoseconds readTimeout;
    std::atomic<std::int64_t> position{0};
    const detail::FilePieceMap map;
    std::recursive_mutex syncRoot;
    std::atomic<bool> disposed{false};
    std::mutex callsMutex;
    std::condition_variable callsDone;
    std::int32_t activeCalls = 0;
    detail::PositionalFile fileStream;
    // Made by the first small read, and never filled beforehand: a stream that only ever reads
    // directly into its caller's buffer (an HTTP server's chunks) needs none, and value-initialising
    // 8 MiB at every open took 7 ms before the stream could read at all.
    std::unique_ptr<std::uint8_t[]> buffer;
    // The readable range: bytes of written pieces that Reads hand out without asking the engine.
    std::int64_t bufferStart = 0;
    std::int32_t bufferLength = 0;
    // Whether the range's bytes are in `buffer` (from its first byte) or still only in the file.
    bool bufferLoaded = false;
    // Where the last Read left the reader: a Read that starts elsewhere follows a seek.
    std::int64_t readEnd = 0;
    detail::IndexPlacement indexPlacement;
    // Whether the reader was far ahead at the last FollowReader.
    bool farAhead = false;
    // Bytes per second of the media, from its container; 0 while unknown.
    double mediaRate = 0;
    bool containerLearnt = false;
    std::unique_ptr<detail::StreamClock> clock;
    detail::ReadRateMeter readRate;
    // The piece a Read waits for, -1 when none; read by GetBufferState from other threads.
    std::atomic<std::int32_t> waitingPiece{-1};

    detail::OwnedEvent<TorrentStream, EventArgs> bufferingStarted;
    detail::OwnedEvent<TorrentStream, EventArgs> bufferingCompleted;
    detail::OwnedEvent<TorrentStream, EventArgs> readTimedOut;
};

namespace detail {

// Library-internal construction of streams: from a torrent handle (StreamFile), or from a
// prepared state (tests).
struct TorrentStreamFactory {
    // Takes ownership of the handle copy; any failure after the null test comes wrapped in
    // InvalidOperationException "Failed to create TorrentStream instance". The streams of one
    // torrent share the scheduler registered in `listeners` (one is made and registered when
    // there is none; without listeners the stream has a scheduler of its own).
    static std::unique_ptr<TorrentStream> Create(std::unique_ptr<lt::torrent_handle> torrentHandle,
                                                 lt::file_index_t fileIndex, std::chrono::nanoseconds readTimeout,
                                                 const std::shared_ptr<TorrentListeners>& listeners = nullptr);
    static std::unique_ptr<TorrentStream> Make(std::unique_ptr<TorrentStream::Impl> impl);
};

}  // namespace detail
}  // namespace Kessling
