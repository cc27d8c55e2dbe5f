#include "streaming/libtorrent_piece_engine.hpp"

#include <libtorrent/torrent_status.hpp>

namespace Kessling::detail {

std::vector<bool> LibtorrentPieceEngine::HeldPieces() {
    // The status bitfield is set once a piece has passed its check and is written, unlike the
    // piece-finished alert, which may come before the data is on disk.
    const lt::torrent_status status = handle_.status(lt::torrent_handle::query_pieces);
    // A complete torrent, the common case when a stream reads at disk speed: one fill, not a
    // test per piece.
    if (status.pieces.all_set()) return std::vector<bool>(static_cast<std::size_t>(status.pieces.size()), true);
    std::vector<bool> held(static_cast<std::size_t>(status.pieces.size()));
    for (const lt::piece_index_t piece : status.pieces.range())
        held[static_cast<std::size_t>(static_cast<int>(piece))] = status.pieces.get_bit(piece);
    return held;
}

void LibtorrentPieceEngine::SetPiecePriority(std::int32_t piece, std::int32_t priority) {
    handle_.piece_priority(lt::piece_index_t(piece), lt::download_priority_t(static_cast<std::uint8_t>(priority)));
}

void LibtorrentPieceEngine::SetPieceDeadline(std::int32_t piece, std::int32_t deadlineMs) {
    handle_.set_piece_deadline(lt::piece_index_t(piece), deadlineMs, {});
}

void LibtorrentPieceEngine::ResetPieceDeadline(std::int32_t piece) { handle_.reset_piece_deadline(lt::piece_index_t(piece)); }

void LibtorrentPieceEngine::EnableSequentialDownload() { handle_.set_flags(lt::torrent_flags::sequential_download); }

std::int32_t LibtorrentPieceEngine::PeersWithPiece(std::int32_t piece) {
    std::vector<int> availability;
    handle_.piece_availability(availability);
    return piece >= 0 && static_cast<std::size_t>(piece) < availability.size() ? availability[static_cast<std::size_t>(piece)] : 0;
}

std::int32_t LibtorrentPieceEngine::DownloadRate() { return handle_.status({}).download_rate; }

}  // namespace Kessling::detail
