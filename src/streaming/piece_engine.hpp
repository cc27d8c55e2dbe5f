#pragma once
// Everything the streams of a torrent ask of or tell the engine. The scheduler and the streams
// talk only to this, so tests drive them with a fake; the real one wraps a torrent handle.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kessling::detail {

// Which pieces passed their hash check, indexed by torrent piece; may be shorter than the torrent
// (e.g. while it is being checked). Passed is not yet written: the engine checks a piece from its
// write buffer, so its last blocks may still be on their way to the file. With them, the error
// the torrent stopped with, empty when it has none.
struct PassedPieces {
    std::vector<bool> pieces;
    std::string error;
};

class PieceEngine {
public:
    virtual ~PieceEngine() = default;

    // One trip to the engine.
    virtual PassedPieces Passed() = 0;
    // The pieces in the engine's download queue: a passed piece leaves it once its last block is
    // in the file. One trip.
    virtual std::vector<std::int32_t> PiecesInDownloadQueue() = 0;
    // The priority the caller's file priorities give each piece (the highest of the files it
    // holds bytes of), whatever the streams raised since. One trip.
    virtual std::vector<std::int32_t> CallerPiecePriorities() = 0;
    // Several pieces' priorities in one call (piece, priority).
    virtual void SetPiecePriorities(const std::vector<std::pair<std::int32_t, std::int32_t>>& priorities) = 0;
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
