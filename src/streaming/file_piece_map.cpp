/*
 * Computes, from one file's place in the torrent, which piece holds a position and where a piece
 * ends within the file.
 */
#include "streaming/file_piece_map.hpp"

#include <algorithm>
#include <limits>

namespace Kessling::detail {

FilePieceMap FilePieceMap::FromFileStorage(const lt::file_storage& files, lt::file_index_t file) {
    FilePieceMap map;
    map.pieceLength = files.piece_length();
    map.totalPieces = files.num_pieces();
    map.length = files.file_size(file);
    // map_file answers "past the torrent" for an empty last file, so an empty file is placed
    // by its offset alone; it touches no piece either way.
    const std::int64_t start = files.file_offset(file);
    if (map.length > 0) {
        const lt::peer_request first = files.map_file(file, 0, 1);
        map.firstPiece = static_cast<std::int32_t>(first.piece);
        map.firstPieceOffset = first.start;
    } else {
        map.firstPiece = static_cast<std::int32_t>(start / map.pieceLength);
        map.firstPieceOffset = static_cast<std::int32_t>(start % map.pieceLength);
    }
    return map;
}

// Needs a pieceLength above zero. Clamping position first keeps the sum within 64 bits. With
// pieces of 16384 bytes and a firstPieceOffset of 10000, position 6383 is still in firstPiece and
// 6384 in the next.
std::int32_t FilePieceMap::PieceOf(std::int64_t position) const {
    constexpr std::int64_t maxPiece = std::numeric_limits<std::int32_t>::max();
    const std::int64_t fromStart = position > maxPiece * pieceLength ? maxPiece * pieceLength : position;
    return static_cast<std::int32_t>(std::min(maxPiece, firstPiece + (firstPieceOffset + fromStart) / pieceLength));
}

std::int32_t FilePieceMap::LastPiece() const {
    return length > 0 ? PieceOf(length - 1) : firstPiece - 1;
}

// In the same layout with a length of 20000, firstPiece ends at 6384 and the next at 22768,
// clamped to 20000; pieces before the file give 0.
std::int64_t FilePieceMap::PieceEnd(std::int32_t piece) const {
    const std::int64_t end = (static_cast<std::int64_t>(piece) - firstPiece + 1) * pieceLength - firstPieceOffset;
    return std::clamp<std::int64_t>(end, 0, length);
}

}  // namespace Kessling::detail
