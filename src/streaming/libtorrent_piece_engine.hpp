#pragma once
// The PieceEngine of a real torrent: owns the stream's copy of the torrent handle. Every call is
// a synchronous trip to the engine's thread and throws lt::system_error once the torrent is gone.

#include <libtorrent/torrent_handle.hpp>

#include "streaming/piece_engine.hpp"

namespace Kessling::detail {

class LibtorrentPieceEngine final : public PieceEngine {
public:
    explicit LibtorrentPieceEngine(lt::torrent_handle handle) : handle_(std::move(handle)) {}

    std::vector<bool> HeldPieces() override;
    void SetPiecePriority(std::int32_t piece, std::int32_t priority) override;
    void SetPieceDeadline(std::int32_t piece, std::int32_t deadlineMs) override;
    void ResetPieceDeadline(std::int32_t piece) override;
    void EnableSequentialDownload() override;
    std::int32_t PeersWithPiece(std::int32_t piece) override;
    std::int32_t DownloadRate() override;

private:
    lt::torrent_handle handle_;
};

}  // namespace Kessling::detail
