#include "streaming/libtorrent_piece_engine.hpp"

#include <libtorrent/torrent_status.hpp>

#include "platform/text.hpp"

namespace Kessling::detail {

PassedPieces LibtorrentPieceEngine::Passed() {
    // Filled from the picker's "hash passed", which 2.0 sets before the piece's last blocks are
    // written; the download queue tells the two apart.
    const lt::torrent_status status = handle_.status(lt::torrent_handle::query_pieces);
    PassedPieces passed;
    if (status.errc) passed.error = IncomingText(status.errc.message());
    // A complete torrent, the common case when a stream reads at disk speed: one fill, not a
    // test per piece.
    if (status.pieces.all_set()) {
        passed.pieces.assign(static_cast<std::size_t>(status.pieces.size()), true);
        return passed;
    }
    passed.pieces.resize(static_cast<std::size_t>(status.pieces.size()));
    for (const lt::piece_index_t piece : status.pieces.range())
        passed.pieces[static_cast<std::size_t>(static_cast<int>(piece))] = status.pieces.get_bit(piece);
    return passed;
}

std::vector<std::int32_t> LibtorrentPieceEngine::PiecesInDownloadQueue() {
    std::vector<lt::partial_piece_info> queue;
    handle_.get_download_queue(queue);
    std::vector<std::int32_t> pieces;
    pieces.reserve(queue.size());
    for (const lt::partial_piece_info& piece : queue) pieces.push_back(static_cast<int>(piece.piece_index));
    return pieces;
}

std::vector<std::int32_t> LibtorrentPieceEngine::PiecePriorities() {
    std::vector<std::int32_t> priorities;
    for (const lt::download_priority_t priority : handle_.get_piece_priorities())
        priorities.push_back(static_cast<std::uint8_t>(priority));
    return priorities;
}

void LibtorrentPieceEngine::SetPiecePriorities(const std::vector<std::pair<std::int32_t, std::int32_t>>& priorities) {
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> native;
    native.reserve(priorities.size());
    for (const auto& [piece, priority] : priorities)
        native.emplace_back(lt::piece_index_t(piece), lt::download_priority_t(static_cast<std::uint8_t>(priority)));
    handle_.prioritize_pieces(native);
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
