// Where a file's bytes lie among the torrent's pieces, from an annotated table of layouts.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/create_torrent.hpp>

#include "streaming/file_piece_map.hpp"

namespace Kessling::detail {
namespace {

lt::file_storage Files(std::int32_t pieceLength, const std::vector<std::int64_t>& sizes) {
    lt::file_storage files;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        files.add_file("t/f" + std::to_string(i), sizes[i]);
        total += sizes[i];
    }
    files.set_piece_length(pieceLength);
    files.set_num_pieces(static_cast<int>((total + pieceLength - 1) / pieceLength));
    return files;
}

TEST(FilePieceMap, PlacesFilesOnTheTorrentsPieces) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> sizes;
        int file;
        std::int32_t firstPiece, firstPieceOffset, lastPiece;
        std::int64_t firstPieceEnd;  // file offset where the file's first piece ends
    };
    // Piece length 5 throughout, as in a 13-byte torrent with a short last piece.
    const Case cases[] = {
        {"one file, short last piece", {13}, 0, 0, 0, 2, 5},
        {"one file, exactly one piece", {5}, 0, 0, 0, 0, 5},
        {"straddles pieces 1 to 3", {7, 13, 4}, 1, 1, 2, 3, 3},
        {"inside one piece", {6, 2, 7}, 1, 1, 1, 1, 2},
        {"starts on a boundary, not piece 0", {10, 3}, 1, 2, 0, 2, 3},
        {"empty file between others: no piece", {5, 0, 5}, 1, 1, 0, 0, 0},
        {"empty last file: no piece", {5, 0}, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const lt::file_storage files = Files(5, c.sizes);
        const FilePieceMap map = FilePieceMap::FromFileStorage(files, lt::file_index_t(c.file));
        EXPECT_EQ(map.length, c.sizes[static_cast<std::size_t>(c.file)]) << c.what;
        EXPECT_EQ(map.firstPiece, c.firstPiece) << c.what;
        EXPECT_EQ(map.firstPieceOffset, c.firstPieceOffset) << c.what;
        EXPECT_EQ(map.LastPiece(), c.lastPiece) << c.what;
        EXPECT_EQ(map.PieceEnd(c.firstPiece), c.firstPieceEnd) << c.what;
        EXPECT_EQ(map.totalPieces, files.num_pieces()) << c.what;
    }
}

TEST(FilePieceMap, MapsPositionsAndPieceEnds) {
    const FilePieceMap map = FilePieceMap::FromFileStorage(Files(5, {7, 13, 4}), lt::file_index_t(1));
    // File bytes 0..2 lie in piece 1, 3..7 in piece 2, 8..12 in piece 3.
    EXPECT_EQ(map.PieceOf(0), 1);
    EXPECT_EQ(map.PieceOf(2), 1);
    EXPECT_EQ(map.PieceOf(3), 2);
    EXPECT_EQ(map.PieceOf(12), 3);
    EXPECT_EQ(map.PieceOf(13), 4);  // past the end: the pieces that follow
    EXPECT_EQ(map.PieceEnd(2), 8);
    EXPECT_EQ(map.PieceEnd(3), 13);  // clamped to the file's length
    EXPECT_EQ(map.PieceEnd(0), 0);
    EXPECT_EQ(map.PieceOf(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int32_t>::max());
}

TEST(FilePieceMap, InHybridTorrentsEveryFileStartsOnAPieceBoundary) {
    lt::file_storage input;
    input.add_file("t/a", 20000);
    input.add_file("t/b", 30000);
    const lt::create_torrent creator(input, 16384);  // v1 + v2: pad files align each file
    const lt::file_storage& files = creator.files();
    for (const lt::file_index_t f : files.file_range()) {
        if (files.pad_file_at(f) || files.file_name(f) != "b") continue;
        const FilePieceMap map = FilePieceMap::FromFileStorage(files, f);
        EXPECT_EQ(map.firstPiece, 2);
        EXPECT_EQ(map.firstPieceOffset, 0);
        EXPECT_EQ(map.LastPiece(), 3);
        EXPECT_EQ(map.PieceEnd(3), 30000);
        return;
    }
    FAIL() << "file b not found";
}

}  // namespace
}  // namespace Kessling::detail
