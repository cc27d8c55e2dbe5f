// What a stream claims of its torrent as its reader moves, and how it hands out written bytes.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kessling/platform/exceptions.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

namespace {

std::int32_t TailFirst(const detail::FilePieceMap& map) {
    const std::int64_t tail = std::max<std::int64_t>(TorrentStream::Impl::TailBytes,
                                                     static_cast<std::int64_t>(TorrentStream::Impl::TailPieces) * map.pieceLength);
    return map.PieceOf(std::max<std::int64_t>(0, map.length - tail));
}

detail::PieceClaim ClaimOf(const detail::FilePieceMap& map, std::int32_t readerPiece, std::int32_t readAhead, bool urgent,
                           bool tail) {
    detail::PieceClaim claim;
    claim.fileFirstPiece = map.firstPiece;
    claim.fileLastPiece = map.LastPiece();
    claim.readerPiece = readerPiece;
    claim.readAheadPieces = readAhead;
    claim.urgent = urgent;
    claim.tailFirstPiece = tail && map.length > 0 ? TailFirst(map) : -1;
    return claim;
}

}  // namespace

detail::PieceClaim TorrentStream::Impl::InitialClaim(const detail::FilePieceMap& map, detail::IndexPlacement placement) {
    return ClaimOf(map, map.firstPiece, MinReadAheadPieces, true, placement == detail::IndexPlacement::AtEnd);
}

std::int32_t TorrentStream::Impl::ReadAheadPieces() {
    const double bytes = std::clamp(readRate.Rate(clock->Now()) * ReadAheadSeconds, static_cast<double>(MinReadAheadBytes),
                                    static_cast<double>(MaxReadAheadBytes));
    const auto pieces = static_cast<std::int32_t>(std::ceil(bytes / map.pieceLength));
    return std::clamp(pieces, MinReadAheadPieces, MaxReadAheadPieces);
}

std::int32_t TorrentStream::Impl::TailFirstPiece() const { return TailFirst(map); }

void TorrentStream::Impl::FollowReader(std::int32_t readerPiece, bool urgent) {
    if (!indexLearnt) LearnIndexPlacement();
    const detail::PieceClaim next =
        ClaimOf(map, readerPiece, ReadAheadPieces(), urgent, indexPlacement == detail::IndexPlacement::AtEnd);
    // The window moves in steps of an eighth of itself, and its size only when it changed by a
    // quarter: a reader going through the file sends one batch of priorities per step, not per piece.
    const std::int32_t step = std::max(1, claim.readAheadPieces / 8);
    const bool moved = readerPiece < claim.readerPiece || readerPiece >= claim.readerPiece + step;
    const bool resized = std::abs(next.readAheadPieces - claim.readAheadPieces) * 4 > claim.readAheadPieces;
    if (moved || resized || next.urgent != claim.urgent || next.tailFirstPiece != claim.tailFirstPiece) claim = next;
    else if (!readAheadPending) return;
    // A claim sent while its reader's piece was missing raised no read-ahead; once the piece is
    // there, the same claim sent again raises it.
    readAheadPending = !scheduler->WrittenRun(claim.readerPiece, claim.readerPiece);
    scheduler->UpdateClaim(claimId, claim);
}

void TorrentStream::Impl::LearnIndexPlacement() {
    if (map.length == 0) {
        indexLearnt = true;
        return;
    }
    const std::int32_t run = scheduler->WrittenRun(map.firstPiece, map.PieceOf(std::min<std::int64_t>(map.length, HeadBytes) - 1));
    if (run == 0) return;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::int64_t>({map.length, HeadBytes, map.PieceEnd(map.firstPiece + run - 1)})));
    head.resize(fileStream.ReadAt(0, head));
    indexLearnt = true;
    const detail::IndexPlacement learnt = detail::IndexPlacementFromHead(head);
    if (learnt != detail::IndexPlacement::Unknown) indexPlacement = learnt;
}

void TorrentStream::Impl::SetRange(std::int64_t at, std::int64_t end) {
    bufferStart = at;
    bufferLength = static_cast<std::int32_t>(std::min<std::int64_t>(end - at, DynamicBufferSize));
    bufferLoaded = false;
}

std::int32_t TorrentStream::Impl::CopyFromRange(std::span<std::uint8_t> destination, std::int64_t at) {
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
    if (k > 0) std::memcpy(destination.data(), buffer.data() + (at - bufferStart), static_cast<std::size_t>(k));
    return static_cast<std::int32_t>(std::max<std::int64_t>(k, 0));
}

void TorrentStream::Impl::LoadBuffer(std::int64_t at) {
    const std::int64_t end = bufferStart + bufferLength;
    // Emptied first: a failed read leaves no range, so the next pass looks again.
    bufferLength = 0;
    bufferStart = at;
    const std::size_t got = fileStream.ReadAt(at, std::span(buffer.data(), static_cast<std::size_t>(end - at)));
    bufferLength = static_cast<std::int32_t>(got);
    bufferLoaded = true;
}

}  // namespace Kessling
