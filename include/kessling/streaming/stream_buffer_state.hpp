#pragma once
// Why a stream waits, at one moment: where its reader stands, how much it can read from there
// without waiting, and, while a Read waits, for which piece and how many peers could send it.
// An immutable value from TorrentStream::GetBufferState.

#include <cstdint>

#include "kessling/platform/export.hpp"

namespace Kessling {

class KESSLING_API StreamBufferState final {
public:
    StreamBufferState() = default;
    StreamBufferState(std::int64_t position, std::int64_t contiguousBytes, double readRate, bool isWaiting,
                      std::int32_t waitingPiece, std::int32_t peersWithWaitingPiece, std::int32_t downloadRate)
        : position_(position),
          contiguousBytes_(contiguousBytes),
          readRate_(readRate),
          isWaiting_(isWaiting),
          waitingPiece_(isWaiting ? waitingPiece : -1),
          peersWithWaitingPiece_(isWaiting ? peersWithWaitingPiece : -1),
          downloadRate_(downloadRate) {}

    // The reader's offset in the file.
    std::int64_t Position() const noexcept { return position_; }
    // Bytes from Position on, within the file, that a Read hands out without waiting.
    std::int64_t ContiguousBytes() const noexcept { return contiguousBytes_; }
    // Bytes per second the reader consumed over the last few seconds of wall-clock time.
    double ReadRate() const noexcept { return readRate_; }
    // How long ContiguousBytes lasts at ReadRate; 0 while the rate is 0.
    double BufferedSeconds() const noexcept { return readRate_ > 0 ? static_cast<double>(contiguousBytes_) / readRate_ : 0.0; }
    // A Read is blocked waiting for a piece.
    bool IsWaiting() const noexcept { return isWaiting_; }
    // The torrent piece that Read waits for; -1 when none waits.
    std::int32_t WaitingPiece() const noexcept { return waitingPiece_; }
    // Connected peers that have the waiting piece; -1 when none waits.
    std::int32_t PeersWithWaitingPiece() const noexcept { return peersWithWaitingPiece_; }
    // The torrent's download rate in bytes per second.
    std::int32_t DownloadRate() const noexcept { return downloadRate_; }

private:
    std::int64_t position_ = 0;
    std::int64_t contiguousBytes_ = 0;
    double readRate_ = 0.0;
    bool isWaiting_ = false;
    std::int32_t waitingPiece_ = -1;
    std::int32_t peersWithWaitingPiece_ = -1;
    std::int32_t downloadRate_ = 0;
};

}  // namespace Kessling
