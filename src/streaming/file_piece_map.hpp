#pragma once
// Where one file's bytes lie among the torrent's pieces. A plain value: built once from the
// torrent's file list, then asked by the stream for the piece of a position and a piece's end.

#include <cstdint>

#include <libtorrent/file_storage.hpp>

namespace Kessling::detail {

struct FilePieceMap {
    std::int32_t pieceLength = 0;
    std::int32_t totalPieces = 0;
    // The torrent piece holding the file's first byte, and that byte's offset inside it.
    std::int32_t firstPiece = 0;
    std::int32_t firstPieceOffset = 0;
    std::int64_t length = 0;

    // Uses the engine's own mapping, so pad files of v2 and hybrid torrents are accounted for.
    static FilePieceMap FromFileStorage(const lt::file_storage& files, lt::file_index_t file);

    // The torrent piece holding the file's byte at position; positions at or past the end map
    // onto the pieces that follow (saturating instead of overflowing).
    std::int32_t PieceOf(std::int64_t position) const;
    // The piece of the file's last byte; firstPiece - 1 for an empty file, so that
    // LastPiece() - firstPiece + 1 is the number of pieces the file touches.
    std::int32_t LastPiece() const;
    // The file offset just past piece's last byte, clamped to [0, length].
    std::int64_t PieceEnd(std::int32_t piece) const;
};

}  // namespace Kessling::detail
