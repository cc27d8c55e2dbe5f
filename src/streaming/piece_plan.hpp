#pragma once
// What the streams of one torrent want from the engine, as a pure function: the streams' claims
// and the pieces held in, the priorities and deadlines to send out. Only differences from what
// was sent before go out, and a piece no claim covers any more gets back the caller's priority.

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace Kessling::detail {

// One stream's wish, in time: when its reader will need each piece ahead of it. Every piece it
// names lies within its file's pieces (those it shares with a neighbour file included), so a
// claim never raises another file.
struct PieceClaim {
    std::int32_t fileFirstPiece = 0;
    std::int32_t fileLastPiece = -1;
    // The piece under the reader; past fileLastPiece (the reader at the end) the claim is empty.
    std::int32_t readerPiece = 0;
    // When the claim was made (milliseconds on the scheduler's clock); from then, how long until
    // the reader reaches the piece after its own, and each further piece, at its consumption rate.
    std::int64_t atMs = 0;
    // When the reader's own piece is due: atMs, or now for a reader ahead of its schedule that
    // waits for it.
    std::int64_t readerDueMs = 0;
    double msToNextPiece = 0;
    double msPerPiece = 0;
    // Pieces from the reader's on that carry a deadline of when the reader needs them; the
    // engine fetches those block by block from every peer, in deadline order.
    std::int32_t deadlinePieces = 2;
    // Pieces after those at top priority without a deadline: where spare bandwidth goes.
    std::int32_t readAheadPieces = 0;
    // At the start and after a seek: the first restartPieces, what a player needs to play again,
    // are due now, DeadlineStepMs apart, sent again even where an earlier deadline of theirs lies
    // close; the engine then spreads their blocks over all its peers before anything else.
    bool restart = false;
    std::int32_t restartPieces = 2;
    // Connected peers that have the reader's piece, looked up for a restart.
    std::int32_t readerPeers = 0;
    // The reader has not read for a while (a paused player, a stream held open for later): its
    // pieces keep read-ahead priorities without deadlines, and deadlines it had are reset, so
    // that they no longer stand overdue at the front of the engine's queue ahead of an active
    // reader's.
    bool idle = false;
    // The file's last pieces from here on, for containers whose index sits at the end; -1: none.
    // A player reads the index before it plays: the last piece is due right after the head's
    // first pieces and keeps that place (a deadline is never moved later once it is due), the
    // others are a grade below the top.
    std::int32_t tailFirstPiece = -1;
    // Behind a gap, only the first topPieces of the deadlines' pieces not held, from the reader's
    // on, are at the top; the others keep their deadlines a grade below. The engine takes
    // top-priority pieces in random order, so what the player needs to play again came in only
    // with most of the horizon; as those come in, the next go up (the scheduler plans again
    // whenever a claimed piece finishes).
    std::int32_t topPieces = 2;
    // Deadlines due later than this (the scheduler's clock) are not sent, their pieces keep their
    // priorities: the engine looks only about a second ahead for them, but while any stands it
    // stays in its time-critical mode, picking block by block instead of whole pieces. Set for a
    // reader far ahead of its schedule on a fast torrent (a copy at disk speed), which otherwise
    // cost a deadline call per piece and a download slower than the engine's own.
    std::int64_t deadlinesUntilMs = std::numeric_limits<std::int64_t>::max();

    bool operator==(const PieceClaim&) const = default;
};

struct PieceWant {
    static constexpr std::int64_t NoDeadline = std::numeric_limits<std::int64_t>::min();
    std::int32_t priority = 0;
    // When the piece is due, on the scheduler's clock.
    std::int64_t dueMs = NoDeadline;
    // A restart's piece: its deadline goes out whenever it differs from the one sent.
    bool exact = false;
    // Only idle claims would put a deadline on the piece: one sent for it goes.
    bool idleDeadline = false;
    // Below the top only for its claim's topPieces: it goes up as the pieces before it come in.
    bool windowed = false;
    bool operator==(const PieceWant&) const = default;
};

// Per piece, what the claims ask for (or what was sent for it).
using PieceWants = std::map<std::int32_t, PieceWant>;

// The engine calls of one change, in the order they must be made: the resets come before the new
// deadlines, so that when they leave the torrent without any, the first new one makes the engine
// cancel the requests still out for what no claim wants any more; and both set priorities of their
// own (a reset the engine's low one, a deadline the top), so the priorities come last.
struct PieceChanges {
    std::vector<std::int32_t> resetDeadlines;
    std::vector<std::pair<std::int32_t, std::int32_t>> deadlines;   // piece, milliseconds from now
    std::vector<std::pair<std::int32_t, std::int32_t>> priorities;  // piece, priority
    bool Empty() const { return resetDeadlines.empty() && priorities.empty() && deadlines.empty(); }
    bool operator==(const PieceChanges&) const = default;
};

inline constexpr std::int32_t TopPriority = 7;
// Where the engine leaves a piece whose deadline is reset; and what was sent for a piece whose
// priority the engine has changed since, so that it goes out again.
inline constexpr std::int32_t EngineResetPriority = 1;
inline constexpr std::int32_t UnknownPriority = -1;
inline constexpr std::int32_t NearReadAheadPriority = 6;
inline constexpr std::int32_t FarReadAheadPriority = 5;
// A restart's first pieces are due at once, this far apart; a tail right behind the head's first
// pieces, which a player reads before it looks for the index.
inline constexpr std::int32_t DeadlineStepMs = 25;
inline constexpr std::int32_t HeadPieces = 2;
// A deadline sent is sent again only when the reader's schedule moved it by more than this and by
// more than half the time left until it, and never later once it is due: the engine keeps
// deadlines as points in time, so a reader that keeps its pace costs one call per piece.
inline constexpr std::int64_t DeadlineSlackMs = 1000;

// The union of the claims: top priority for every piece a claim covers that is not held,
// deadlines where a claim puts them (the earliest when several do).
PieceWants WantedPieces(const std::vector<PieceClaim>& claims, const std::vector<bool>& held);

// Turns `sent` (what the engine was told and not yet undone) into `wanted`, at nowMs. A piece
// that left the claims gets its deadline reset and the priority in callerPriorities (the caller's,
// from before any claim); one that is held by now needs nothing, since the engine will not fetch
// it again. A deadline already sent stays while its piece is still claimed (unless only idle
// claims would give it one), and is moved only when it is off by more than the slack; when a
// claim restarts, all are reset and sent again.
// Updates `sent`.
PieceChanges SchedulePieces(PieceWants& sent, const PieceWants& wanted, const std::vector<bool>& held,
                            const std::vector<std::int32_t>& callerPriorities, std::int64_t nowMs);

}  // namespace Kessling::detail
