#pragma once
// The PieceEngine of a real torrent: owns a copy of the torrent handle. Queries are synchronous
// trips to the engine's thread; priorities and deadlines are posted to it. Every call throws
// lt::system_error once the torrent is gone.

#include <libtorrent/torrent_handle.hpp>

#include "streaming/piece_engine.hpp"

namespace Kessling::detail {

class LibtorrentPieceEngine final : public PieceEngine {
public:
    explicit LibtorrentPieceEngine(lt::torrent_handle handle) : handle_(std::move(handle)) {}

    PassedPieces Passed() override;
    std::vector<std::int32_t> PiecesInDownloadQueue() override;
    std::vector<std::int32_t> CallerPiecePriorities() override;
    void SetPiecePriorities(const std::vector<std::pair<std::int32_t, std::int32_t>>& priorities) override;
    void SetPieceDeadline(std::int32_t piece, std::int32_t deadlineMs) override;
    void ResetPieceDeadline(std::int32_t piece) override;
    void EnableSequentialDownload() override;
    std::int32_t PeersWithPiece(std::int32_t piece) override;
    std::int32_t DownloadRate() override;

private:
    lt::torrent_handle handle_;
};

}  // namespace Kessling::detail
