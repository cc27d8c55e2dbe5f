// What a stream claims of its torrent as its reader moves, and how it hands out written bytes.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kessling/platform/exceptions.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

namespace {

using Impl = TorrentStream::Impl;

std::int32_t TailFirst(const detail::FilePieceMap& map) {
    const std::int64_t tail = std::max<std::int64_t>(Impl::TailBytes, static_cast<std::int64_t>(Impl::TailPieces) * map.pieceLength);
    return map.PieceOf(std::max<std::int64_t>(0, map.length - tail));
}

// Pieces that hold `seconds` of reading at `rate`, within byte and piece bounds.
std::int32_t PiecesFor(double rate, double seconds, std::int64_t minBytes, std::int64_t maxBytes, std::int32_t minPieces,
                       std::int32_t maxPieces, std::int32_t pieceLength) {
    const double bytes = std::clamp(rate * seconds, static_cast<double>(minBytes), static_cast<double>(maxBytes));
    return std::clamp(static_cast<std::int32_t>(std::ceil(bytes / pieceLength)), minPieces, maxPieces);
}

double MillisecondsFor(double bytes, double rate) { return std::min(bytes * 1000.0 / rate, 3'600'000.0); }

}  // namespace

detail::PieceClaim Impl::ClaimAt(const detail::FilePieceMap& map, std::int64_t position, double mediaRate, double readRate,
                                 bool restart, bool tail, std::int64_t nowMs) {
    const double rate = mediaRate;
    detail::PieceClaim claim;
    claim.fileFirstPiece = map.firstPiece;
    claim.fileLastPiece = map.LastPiece();
    claim.readerPiece = map.PieceOf(position);
    claim.atMs = nowMs;
    claim.readerDueMs = nowMs;
    claim.msToNextPiece = MillisecondsFor(static_cast<double>(map.PieceEnd(claim.readerPiece) - position), rate);
    claim.msPerPiece = MillisecondsFor(map.pieceLength, rate);
    claim.restartPieces = RestartPieces;
    claim.deadlinePieces = PiecesFor(rate, DeadlineSeconds, 0, MaxDeadlineBytes, claim.restartPieces, MaxDeadlinePieces, map.pieceLength);
    claim.readAheadPieces = std::max(0, PiecesFor(std::max(mediaRate, readRate), ReadAheadSeconds, MinReadAheadBytes, MaxReadAheadBytes, 0, MaxReadAheadPieces,
                                                  map.pieceLength) - claim.deadlinePieces);
    const auto topEnd = std::min<std::int64_t>(map.length, position + static_cast<std::int64_t>(rate * TopSeconds));
    claim.topPieces = std::max(claim.restartPieces, map.PieceOf(std::max(position, topEnd - 1)) - claim.readerPiece + 1);
    claim.restart = restart;
    claim.tailFirstPiece = tail && map.length > 0 ? TailFirst(map) : -1;
    return claim;
}

detail::PieceClaim Impl::InitialClaim(const detail::FilePieceMap& map, detail::IndexPlacement placement, std::int64_t nowMs) {
    return ClaimAt(map, 0, DefaultMediaRate, 0, true, placement == detail::IndexPlacement::AtEnd, nowMs);
}

void Impl::FollowReader(std::int64_t at, bool restart, bool waiting, bool resume) {
    if (!containerLearnt) LearnContainer();
    const double rate = mediaRate > 0 ? mediaRate : DefaultMediaRate;
    const std::int64_t now = scheduler->NowMs();
    // The reader's place on the media's schedule: when it was due where it stands. A reader
    // ahead of it (a player filling its cache) keeps the schedule, so the pieces that come into
    // its claim continue the deadlines sent before instead of moving them all, and one that
    // waits has its own piece due now; one that restarts, or fell behind by more than the slack,
    // starts a new schedule now.
    double onSchedule = static_cast<double>(scheduleAtMs) + static_cast<double>(at - schedulePosition) * 1000.0 / rate;
    const bool reset = restart || resume || rate != scheduleRate || onSchedule < static_cast<double>(now - detail::DeadlineSlackMs);
    if (reset) {
        scheduleAtMs = now;
        schedulePosition = at;
        scheduleRate = rate;
        onSchedule = static_cast<double>(now);
    }
    const double readBytesPerSecond = readRate.Rate(clock->Now());
    detail::PieceClaim next = ClaimAt(map, at, rate, readBytesPerSecond, restart,
                                      indexPlacement == detail::IndexPlacement::AtEnd, static_cast<std::int64_t>(onSchedule));
    if (waiting) next.readerDueMs = std::min(next.readerDueMs, now);
    // Far ahead of its schedule and reading many times faster than the media plays (a copy at
    // disk speed, a player's cache on a fast link: the torrent brings its pieces that fast),
    // deadlines buy nothing: the pieces come long before they are due. Its claim then sends none
    // beyond the horizon and moves in steps of an eighth of its read-ahead, and its in-order
    // Reads wait a moment before they ask for their piece now (torrent_stream.cpp). In a swarm of
    // a few times the media's rate the deadlines kept a cache filling and the seeks quicker, so
    // there nothing changes.
    farAhead = onSchedule - static_cast<double>(now) > DeadlineSeconds * 1000 && readBytesPerSecond >= FarAheadRateFactor * rate;
    if (farAhead) next.deadlinesUntilMs = now + static_cast<std::int64_t>(DeadlineSeconds * 1000);
    // The claim moves in steps of an eighth of its deadlines, and changes its size only when it
    // changed by a quarter: a reader going through the file sends a few calls per step, not per
    // Read. A deadline in the engine is a point in time, so one sent stays right for as long as
    // the reader keeps to the schedule. (A copy at disk speed re-planned its 512 pieces of
    // read-ahead every fifth piece: some 7 % of the process's user time.)
    const auto changed = [](double was, double now) { return std::abs(now - was) * 4 > std::max(was, 1.0); };
    const std::int32_t step = std::max(1, (farAhead ? claim.readAheadPieces : claim.deadlinePieces) / 8);
    const bool moved = next.readerPiece < claim.readerPiece || next.readerPiece >= claim.readerPiece + step;
    if (!reset && !waiting && !moved && !changed(claim.deadlinePieces, next.deadlinePieces) &&
        !changed(claim.readAheadPieces, next.readAheadPieces) && next.restart == claim.restart &&
        next.tailFirstPiece == claim.tailFirstPiece)
        return;
    claim = next;
    scheduler->UpdateClaim(claimId, claim);
}

void Impl::LearnContainer() {
    if (map.length == 0) {
        containerLearnt = true;
        return;
    }
    const std::int32_t run = scheduler->WrittenRun(map.firstPiece, map.PieceOf(std::min<std::int64_t>(map.length, HeadBytes) - 1));
    if (run == 0) return;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::int64_t>({map.length, HeadBytes, map.PieceEnd(map.firstPiece + run - 1)})));
    try {
        head.resize(fileStream.ReadAt(0, head));
    } catch (const IOException&) {
        return;  // looked at again with the next claim
    }
    containerLearnt = true;
    const detail::IndexPlacement learnt = detail::IndexPlacementFromHead(head);
    if (learnt != detail::IndexPlacement::Unknown) indexPlacement = learnt;
    if (const double seconds = detail::MediaSecondsFromHead(head); seconds > 0)
        mediaRate = static_cast<double>(map.length) / seconds;
}

std::int64_t Impl::InHand(std::int64_t at, std::int32_t wanted) {
    if (IsInBuffer(at)) return bufferStart + bufferLength - at;
    const std::int32_t piece = map.PieceOf(at);
    // As far as the stream buffer reaches, so the Reads after this one find their bytes in the
    // range without asking the scheduler.
    const std::int32_t last = map.PieceOf(std::min<std::int64_t>(map.length, at + std::max<std::int64_t>(wanted, DynamicBufferSize)) - 1);
    const std::int32_t run = scheduler->WrittenRun(piece, last);
    if (run == 0) return 0;
    SetRange(at, std::min(map.PieceEnd(piece + run - 1), map.length));
    return bufferLength;
}

void Impl::SetRange(std::int64_t at, std::int64_t end) {
    bufferStart = at;
    bufferLength = static_cast<std::int32_t>(std::min<std::int64_t>(end - at, DynamicBufferSize));
    bufferLoaded = false;
}

std::int32_t Impl::CopyFromRange(std::span<std::uint8_t> destination, std::int64_t at) {
    if (!bufferLoaded) {
        if (destination.size() >= static_cast<std::size_t>(DirectReadBytes)) {
            std::size_t got = 0;
            try {
                got = fileStream.ReadAt(at, destination);
            } catch (const IOException&) {
                bufferLength = 0;  // the next pass looks at the pieces again
                throw;
            }
            // The file on disk ends sooner than its written pieces say: the range ends there too.
            if (got < destination.size()) bufferLength = static_cast<std::int32_t>(at + static_cast<std::int64_t>(got) - bufferStart);
            return static_cast<std::int32_t>(got);
        }
        LoadBuffer(at);
    }
    const auto k = std::min<std::int64_t>(static_cast<std::int64_t>(destination.size()), bufferStart + bufferLength - at);
    if (k > 0) std::memcpy(destination.data(), buffer.get() + (at - bufferStart), static_cast<std::size_t>(k));
    return static_cast<std::int32_t>(std::max<std::int64_t>(k, 0));
}

void Impl::LoadBuffer(std::int64_t at) {
    const std::int64_t end = bufferStart + bufferLength;
    // Emptied first: a failed read leaves no range, so the next pass looks again.
    bufferLength = 0;
    bufferStart = at;
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(DynamicBufferSize);
    const std::size_t got = fileStream.ReadAt(at, std::span(buffer.get(), static_cast<std::size_t>(end - at)));
    bufferLength = static_cast<std::int32_t>(got);
    bufferLoaded = true;
}

}  // namespace Kessling
