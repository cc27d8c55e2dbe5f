#pragma once
// The state of a TorrentStream and the read-ahead logic behind Read. The engine, the file and the
// clock come in from outside, so tests drive the whole stream with fakes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <libtorrent/torrent_handle.hpp>

#include "kessling/streaming/torrent_stream.hpp"
#include "platform/owned_event.hpp"
#include "streaming/file_piece_map.hpp"
#include "streaming/piece_engine.hpp"
#include "streaming/positional_file.hpp"
#include "streaming/stream_clock.hpp"

namespace Kessling {

struct TorrentStream::Impl {
    using TimePoint = detail::StreamClock::TimePoint;

    static constexpr std::int32_t MinBufferSize = 4'194'304;
    static constexpr std::int32_t DynamicBufferSize = 8'388'608;
    static constexpr std::int32_t MaxWaitTimeMs = 10'000;
    static constexpr std::int32_t CheckIntervalMs = 50;
    static constexpr std::int32_t InitialPiecesToPrioritize = 30;
    static constexpr std::int32_t MinReadAheadPieces = 10;
    static constexpr std::int32_t MaxReadAheadPieces = 30;
    static constexpr double ReadRateSmoothing = 0.3;
    static constexpr std::int32_t TopPriority = 7;
    static constexpr std::int32_t DefaultPriority = 4;
    // From this many bytes on, the part of a Read that lies in the refilled range goes from the file
    // straight into the caller's buffer: one pread is then cheaper than filling the stream buffer
    // and copying out of it. Smaller reads keep the buffer, so they cost no system call each.
    static constexpr std::int32_t DirectReadBytes = 65'536;

    Impl(std::unique_ptr<detail::PieceEngine> engine, detail::PositionalFile file, const detail::FilePieceMap& map,
         std::chrono::nanoseconds readTimeout, std::unique_ptr<detail::StreamClock> clock);

    // Switches on sequential download and gives the file's first pieces top priority with
    // deadlines 50 ms apart; done at creation, before the file is known to exist. Returns the
    // number of pieces raised, which the first window move resets (initialPieces).
    static std::int32_t StartStreaming(detail::PieceEngine& engine, const detail::FilePieceMap& map);

    // The stream contract (torrent_stream.cpp).
    std::int32_t Read(std::span<std::uint8_t> outputBuffer, std::int32_t offset, std::int32_t count);
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
    void Dispose();
    StreamBufferState GetBufferState();

    // Read-ahead and piece scheduling (read_ahead.cpp), all with syncRoot held.
    bool IsInBuffer(std::int64_t at) const { return bufferStart <= at && at < bufferStart + bufferLength; }
    std::int32_t CalculateReadAheadPieces() const;
    void UpdateReadRate(std::int32_t bytesRead);
    void UpdatePiecePriorities(std::int32_t currentPiece);
    // The number of held pieces in a row from startPiece on, within the file; one engine call.
    std::int32_t HeldRunFrom(std::int32_t startPiece);
    // Waits (within the read's time-out) for the reader's piece and the two after it, raising the
    // buffering events around the wait, then refills from the position.
    void RefillAt(TimePoint readStart);
    // Moves the window ahead of the reader, waits for a short run of held pieces, and makes the
    // refilled range the bytes from the position up to the end of the held run from the reader's
    // piece (capped by the refill size); its bytes are read from the file as Reads take them.
    void PreloadBuffer(TimePoint readStart);
    // Fills destination with the refilled range's bytes from `at` on, straight from the file or
    // through the stream buffer; returns how many it got (fewer where the file on disk ends).
    std::int32_t CopyFromRange(std::span<std::uint8_t> destination, std::int64_t at);
    // Reads the refilled range from `at` on into the stream buffer, which then starts there.
    void LoadBuffer(std::int64_t at);

    // True once the read that started at readStart has to end: time-out passed or stream released.
    bool ReadMustEnd(TimePoint readStart) const;
    void Raise(detail::OwnedEvent<TorrentStream, EventArgs>& event);

    // Read and Seek count themselves in for their whole run, so that a release waits for them to
    // leave before the engine, the file and the buffer go. Entering a released stream throws.
    class Call {
    public:
        explicit Call(Impl& impl);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Impl& impl_;
    };
    void ReleaseResources() noexcept;

    TorrentStream* owner = nullptr;
    std::unique_ptr<detail::PieceEngine> engine;
    const std::chrono::nanoseconds readTimeout;
    std::atomic<std::int64_t> position{0};
    const detail::FilePieceMap map;
    std::recursive_mutex syncRoot;
    std::atomic<bool> disposed{false};
    std::mutex callsMutex;
    std::int32_t activeCalls = 0;
    detail::PositionalFile fileStream;
    std::vector<std::uint8_t> buffer;
    // The refilled range: bytes of held pieces that Reads hand out without asking the engine.
    std::int64_t bufferStart = 0;
    std::int32_t bufferLength = 0;
    // Whether the range's bytes are in `buffer` (from its first byte) or still only in the file.
    bool bufferLoaded = false;
    double averageReadRate = 0.0;
    // What GetBufferState reports from other threads while a Read runs.
    std::atomic<double> reportedReadRate{0.0};
    std::atomic<std::int32_t> waitingPiece{-1};
    TimePoint lastReadTime;
    std::int32_t lastPrioritizedPiece = -1;
    // Pieces from the file's first piece on that StartStreaming raised; the first window move
    // resets them as it would a previous window, so a seek right after the start does not leave
    // them competing with the pieces the reader needs.
    std::int32_t initialPieces = 0;
    std::unique_ptr<detail::StreamClock> clock;

    detail::OwnedEvent<TorrentStream, EventArgs> bufferingStarted;
    detail::OwnedEvent<TorrentStream, EventArgs> bufferingCompleted;
    detail::OwnedEvent<TorrentStream, EventArgs> readTimedOut;
};

namespace detail {

// Library-internal construction of streams: from a torrent handle (StreamFile), or from a
// prepared state (tests).
struct TorrentStreamFactory {
    // Takes ownership of the handle copy; any failure after the null test comes wrapped in
    // InvalidOperationException "Failed to create TorrentStream instance".
    static std::unique_ptr<TorrentStream> Create(std::unique_ptr<lt::torrent_handle> torrentHandle,
                                                 lt::file_index_t fileIndex, std::chrono::nanoseconds readTimeout);
    static std::unique_ptr<TorrentStream> Make(std::unique_ptr<TorrentStream::Impl> impl);
};

}  // namespace detail
}  // namespace Kessling
