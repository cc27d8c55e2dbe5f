// Read-ahead of TorrentStream: the read-rate estimate, the graded window of piece priorities and
// deadlines ahead of the reader, the waits for held pieces and the buffer refills.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kessling/platform/exceptions.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

namespace {

// Truncation toward zero, values beyond the target range going to its nearest end.
template <class Int>
Int SaturatingTruncate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

}  // namespace

std::int32_t TorrentStream::Impl::StartStreaming(detail::PieceEngine& engine, const detail::FilePieceMap& map) {
    engine.EnableSequentialDownload();
    const std::int32_t count = std::min(map.LastPiece() - map.firstPiece + 1, InitialPiecesToPrioritize);
    for (std::int32_t i = 0; i < count; ++i) {
        engine.SetPiecePriority(map.firstPiece + i, TopPriority);
        engine.SetPieceDeadline(map.firstPiece + i, i * CheckIntervalMs);
    }
    return count;
}

std::int32_t TorrentStream::Impl::CalculateReadAheadPieces() const {
    const auto pieces = SaturatingTruncate<std::int32_t>(averageReadRate * 10.0 / map.pieceLength);
    return std::min(MaxReadAheadPieces, std::max(MinReadAheadPieces, pieces));
}

void TorrentStream::Impl::UpdateReadRate(std::int32_t bytesRead) {
    const TimePoint now = clock->Now();
    const double seconds = std::chrono::duration<double>(now - lastReadTime).count();
    if (seconds <= 0) return;
    const double sample = bytesRead / seconds;
    averageReadRate = ReadRateSmoothing * sample + (1 - ReadRateSmoothing) * averageReadRate;
    reportedReadRate = averageReadRate;
    lastReadTime = now;
}

void TorrentStream::Impl::UpdatePiecePriorities(std::int32_t currentPiece) {
    if (disposed || !engine) return;
    const std::int32_t ra = CalculateReadAheadPieces();
    const std::int32_t start = std::max(0, currentPiece - 1);
    const std::int64_t end = std::min<std::int64_t>(map.totalPieces - 1, static_cast<std::int64_t>(currentPiece) + ra);
    const std::int32_t last = lastPrioritizedPiece;
    if (start == last && end == static_cast<std::int64_t>(last) + ra) return;
    // The previous window: the last target and the ra pieces after it, or before the first move
    // the pieces raised at the start.
    std::int64_t resetFirst = last, resetLast = static_cast<std::int64_t>(last) + ra;
    if (last < 0) {
        resetFirst = map.firstPiece;
        resetLast = static_cast<std::int64_t>(map.firstPiece) + initialPieces - 1;
    }
    // Pieces the reader left behind or a seek skipped lose their deadlines too, so they stop
    // competing with the ones now needed; those still ahead of the reader keep theirs, since
    // the refill waits for them even when the new window starts further out.
    const std::int32_t reader = map.PieceOf(position);
    for (std::int64_t p = resetFirst; p <= resetLast && p < map.totalPieces; ++p) {
        if (p < reader || p > end) engine->ResetPieceDeadline(static_cast<std::int32_t>(p));
        engine->SetPiecePriority(static_cast<std::int32_t>(p), DefaultPriority);
    }
    for (std::int64_t p = start; p <= end; ++p) {
        const auto d = static_cast<std::int32_t>(p - currentPiece);
        engine->SetPiecePriority(static_cast<std::int32_t>(p), std::max(DefaultPriority, TopPriority - d / 5));
        engine->SetPieceDeadline(static_cast<std::int32_t>(p), 2 * d * (d + 15));
    }
    lastPrioritizedPiece = currentPiece;
}

std::int32_t TorrentStream::Impl::HeldRunFrom(std::int32_t startPiece) {
    const std::vector<bool> held = engine->HeldPieces();
    const std::int32_t limit = std::min<std::int32_t>(map.LastPiece(), static_cast<std::int32_t>(held.size()) - 1);
    std::int32_t run = 0;
    for (std::int32_t p = startPiece; p >= 0 && p <= limit && held[static_cast<std::size_t>(p)]; ++p) ++run;
    return run;
}

void TorrentStream::Impl::RefillAt(TimePoint readStart) {
    const std::int32_t piece = map.PieceOf(position);
    const std::int32_t needed = std::min(3, map.LastPiece() - piece + 1);
    std::int32_t run = HeldRunFrom(piece);
    // After a seek the reader's piece may not be asked for yet: ask before waiting for it.
    if (run == 0) UpdatePiecePriorities(piece);
    bool buffering = false;
    if (run < needed) {
        buffering = true;
        waitingPiece = piece + run;
        Raise(bufferingStarted);
    }
    while (run < needed && !ReadMustEnd(readStart)) {
        clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        if (disposed) break;
        run = HeldRunFrom(piece);
        if (run < needed) waitingPiece = piece + run;
    }
    waitingPiece = -1;
    if (buffering) Raise(bufferingCompleted);
    if (disposed) return;
    PreloadBuffer(readStart);
}

void TorrentStream::Impl::PreloadBuffer(TimePoint readStart) {
    const std::int64_t at = position;
    const std::int32_t piece = map.PieceOf(at);
    const std::int32_t ra = CalculateReadAheadPieces();
    const auto ahead = SaturatingTruncate<std::int64_t>(2.0 * averageReadRate);
    UpdatePiecePriorities(map.PieceOf(ahead > std::numeric_limits<std::int64_t>::max() - at ? std::numeric_limits<std::int64_t>::max() : at + ahead));

    const std::int32_t needed = std::min({5, ra / 2, map.LastPiece() - piece + 1});
    std::int32_t run = HeldRunFrom(piece);
    for (std::int32_t slept = 0; run < needed && slept < MaxWaitTimeMs && !ReadMustEnd(readStart); slept += CheckIntervalMs) {
        clock->Sleep(std::chrono::milliseconds(CheckIntervalMs));
        if (disposed) break;
        run = HeldRunFrom(piece);
    }

    const std::int32_t size = averageReadRate > 1'048'576.0 ? DynamicBufferSize : MinBufferSize;
    bufferLength = 0;
    bufferLoaded = false;
    bufferStart = at;
    if (disposed || run == 0) return;
    // Only bytes of held pieces: the rest of the file on disk may still be zeros.
    const std::int64_t end = std::min({at + size, map.PieceEnd(piece + run - 1), map.length});
    if (end > at) bufferLength = static_cast<std::int32_t>(end - at);
}

std::int32_t TorrentStream::Impl::CopyFromRange(std::span<std::uint8_t> destination, std::int64_t at) {
    if (!bufferLoaded) {
        if (destination.size() >= static_cast<std::size_t>(DirectReadBytes)) {
            std::size_t got = 0;
            try {
                got = fileStream.ReadAt(at, destination);
            } catch (const IOException&) {
                bufferLength = 0;  // the next pass refills, as after a failed fill of the buffer
                throw;
            }
            // The file on disk ends sooner than its held pieces say: the range ends there too.
            if (got < destination.size()) bufferLength = static_cast<std::int32_t>(at + static_cast<std::int64_t>(got) - bufferStart);
            return static_cast<std::int32_t>(got);
        }
        LoadBuffer(at);
    }
    const auto k = std::min<std::int64_t>(static_cast<std::int64_t>(destination.size()), bufferStart + bufferLength - at);
    if (k > 0) std::memcpy(destination.data(), buffer.data() + (at - bufferStart), static_cast<std::size_t>(k));
    return static_cast<std::int32_t>(std::max<std::int64_t>(k, 0));
}

void TorrentStream::Impl::LoadBuffer(std::int64_t at) {
    const std::int64_t end = bufferStart + bufferLength;
    // Emptied first: a failed read leaves no range, so the next pass refills.
    bufferLength = 0;
    bufferStart = at;
    const std::size_t got = fileStream.ReadAt(at, std::span(buffer.data(), static_cast<std::size_t>(end - at)));
    bufferLength = static_cast<std::int32_t>(got);
    bufferLoaded = true;
}

}  // namespace Kessling
