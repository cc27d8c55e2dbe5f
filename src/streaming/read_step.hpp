#pragma once
// What a Read does next, as a pure function of where it stands: TorrentStream's Read is a loop
// that looks, asks this, and does it. One rule above the others: bytes in hand always go out, so
// a Read that copied some never waits for more and never fails after them.

#include <cstdint>

namespace Kessling::detail {

struct ReadSituation {
    std::int32_t count = 0;
    std::int32_t copied = 0;
    // The reader is at the end of the file.
    bool atEnd = false;
    // The Read's time-out passed or the stream was released.
    bool mustEnd = false;
    // Asking the engine failed (its torrent or session is gone, or it stopped with an error).
    bool failed = false;
    // Bytes from the reader on that are written and can be copied now.
    std::int64_t inHand = 0;
    // This Read already told the scheduler where its reader waits.
    bool claimed = false;
    // The Read goes on where the last one ended, on a claim that does not restart, of a reader far
    // ahead of its schedule that reads many times the media's rate: its piece is claimed already,
    // and on its way.
    bool inOrder = false;
    // It has waited the moment an in-order Read gives its piece before it asks for it now.
    bool waitedBriefly = false;
};

enum class ReadStep {
    Copy,   // copy what is in hand
    WaitBriefly,  // wait a moment for the reader's piece before claiming it (in-order Reads)
    Claim,  // tell the scheduler which piece the reader waits for, then wait
    Wait,   // wait for the reader's piece
    End,    // return what was copied
    Fail,   // nothing copied: the failure leaves the Read
};

ReadStep NextReadStep(const ReadSituation& s);

}  // namespace Kessling::detail
