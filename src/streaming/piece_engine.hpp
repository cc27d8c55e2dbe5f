#pragma once
// Everything a stream asks of or tells the engine about its torrent. The read-ahead logic talks
// only to this, so it can be driven by a fake in tests; the real one wraps a torrent handle.

#include <cstdint>
#include <vector>

namespace Kessling::detail {

class PieceEngine {
public:
    virtual ~PieceEngine() = default;

    // Which pieces are downloaded and checked, indexed by torrent piece: the whole torrent in one
    // trip to the engine. May be shorter than the torrent (e.g. while it is being checked).
    virtual std::vector<bool> HeldPieces() = 0;
    virtual void SetPiecePriority(std::int32_t piece, std::int32_t priority) = 0;
    virtual void SetPieceDeadline(std::int32_t piece, std::int32_t deadlineMs) = 0;
    // Leaves the piece at the engine's low priority; set the wanted priority afterwards.
    virtual void ResetPieceDeadline(std::int32_t piece) = 0;
    virtual void EnableSequentialDownload() = 0;
    // Connected peers that have the piece.
    virtual std::int32_t PeersWithPiece(std::int32_t piece) = 0;
    // The torrent's download rate, bytes per second.
    virtual std::int32_t DownloadRate() = 0;
};

}  // namespace Kessling::detail
