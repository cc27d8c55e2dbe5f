#include "streaming/libtorrent_piece_engine.hpp"

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>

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

std::vector<std::int32_t> LibtorrentPieceEngine::CallerPiecePriorities() {
    // From the file priorities, not the piece priorities: those hold the streams' own raises, and a
    // file priority set a moment ago reaches the pieces only after a trip through the disk thread.
    const std::shared_ptr<const lt::torrent_info> info = handle_.torrent_file();
    const std::vector<lt::download_priority_t> files = handle_.get_file_priorities();
    std::vector<std::int32_t> pieces(info ? static_cast<std::size_t>(info->num_pieces()) : 0, 0);
    if (!info) return pieces;
    const lt::file_storage& storage = info->files();
    for (const lt::file_index_t file : storage.file_range()) {
        const std::int64_t size = storage.file_size(file);
        if (size == 0 || storage.pad_file_at(file) || static_cast<std::size_t>(static_cast<int>(file)) >= files.size()) continue;
        const int priority = static_cast<std::uint8_t>(files[static_cast<std::size_t>(static_cast<int>(file))]);
        const int first = static_cast<int>(storage.map_file(file, 0, 1).piece);
        const int last = static_cast<int>(storage.map_file(file, size - 1, 1).piece);
        for (int p = first; p <= last; ++p) pieces[static_cast<std::size_t>(p)] = std::max(pieces[static_cast<std::size_t>(p)], priority);
    }
    return pieces;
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
