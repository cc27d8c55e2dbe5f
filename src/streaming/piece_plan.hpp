#pragma once
// What the streams of one torrent want from the engine, as a pure function: the streams' claims
// and the pieces held in, the priorities and deadlines to send out. Only differences from what
// was sent before go out, and a piece no claim covers any more gets back the caller's priority.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Kessling::detail {

// One stream's wish. Every piece it names lies within its file's pieces (those it shares with a
// neighbour file included), so a claim never raises another file.
struct PieceClaim {
    std::int32_t fileFirstPiece = 0;
    std::int32_t fileLastPiece = -1;
    // The piece under the reader; past fileLastPiece (the reader at the end) the claim is empty.
    std::int32_t readerPiece = 0;
    // Pieces after the reader's to raise; while the claim is urgent, only once the reader's own
    // piece is held: raising them earlier would take bandwidth from the one piece a Read after a
    // seek waits for. A reader that caught up with the download keeps its read-ahead, so the
    // pieces after its own do not drop back behind the rest of the torrent while it waits.
    std::int32_t readAheadPieces = 0;
    // At the start and after a seek: deadlines on the reader's piece and the next (and on the
    // tail), which makes the engine fetch them before anything else.
    bool urgent = false;
    // The file's last pieces from here on, for containers whose index sits at the end; -1: none.
    std::int32_t tailFirstPiece = -1;

    bool operator==(const PieceClaim&) const = default;
};

struct PieceWant {
    static constexpr std::int32_t NoDeadline = -1;
    std::int32_t priority = 0;
    std::int32_t deadlineMs = NoDeadline;
    bool operator==(const PieceWant&) const = default;
};

// Per piece, what the claims ask for (or what was sent for it).
using PieceWants = std::map<std::int32_t, PieceWant>;

// The engine calls of one change, in the order they must be made: resetting a deadline leaves a
// piece at the engine's low priority, so priorities follow the resets; a deadline raises its
// piece to the top by itself.
struct PieceChanges {
    std::vector<std::int32_t> resetDeadlines;
    std::vector<std::pair<std::int32_t, std::int32_t>> priorities;  // piece, priority
    std::vector<std::pair<std::int32_t, std::int32_t>> deadlines;   // piece, milliseconds from now
    bool Empty() const { return resetDeadlines.empty() && priorities.empty() && deadlines.empty(); }
    bool operator==(const PieceChanges&) const = default;
};

inline constexpr std::int32_t TopPriority = 7;
// Deadlines of one claim's urgent pieces, staggered from 0 ms at the reader.
inline constexpr std::int32_t DeadlineStepMs = 25;

// The union of the claims: top priority for every piece a claim covers that is not held,
// deadlines where one is urgent (the earliest when several are).
PieceWants WantedPieces(const std::vector<PieceClaim>& claims, const std::vector<bool>& held);

// Turns `sent` (what the engine was told and not yet undone) into `wanted`. A piece that left the
// claims gets its deadline reset and the priority in callerPriorities (the caller's, from before
// any claim); one that is held by now needs nothing, since the engine will not fetch it again. A
// deadline already sent stays while its piece is still claimed: withdrawing it would cost two
// calls and buy nothing. Updates `sent`.
PieceChanges SchedulePieces(PieceWants& sent, const PieceWants& wanted, const std::vector<bool>& held,
                            const std::vector<std::int32_t>& callerPriorities);

}  // namespace Kessling::detail
