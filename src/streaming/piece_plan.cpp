#include "streaming/piece_plan.hpp"

#include <algorithm>
#include <cstdlib>

namespace Kessling::detail {

namespace {

bool IsHeld(const std::vector<bool>& held, std::int32_t piece) {
    return piece >= 0 && static_cast<std::size_t>(piece) < held.size() && held[static_cast<std::size_t>(piece)];
}

void Want(PieceWants& wants, const std::vector<bool>& held, std::int32_t piece, std::int64_t dueMs, bool exact,
          std::int32_t priority, bool idleDeadline, bool windowed = false) {
    if (IsHeld(held, piece)) return;
    PieceWant& want = wants[piece];
    want.priority = std::max(want.priority, priority);
    want.idleDeadline = want.idleDeadline || idleDeadline;
    want.windowed = want.windowed || windowed;
    if (dueMs != PieceWant::NoDeadline && (want.dueMs == PieceWant::NoDeadline || dueMs < want.dueMs)) {
        want.dueMs = dueMs;
        want.exact = exact;
    }
}

bool Moved(std::int64_t sentMs, const PieceWant& want, std::int64_t nowMs) {
    const std::int64_t wantedMs = want.dueMs;
    if (want.exact) return wantedMs != sentMs;
    if (wantedMs > sentMs && sentMs <= nowMs) return false;
    const std::int64_t left = std::max<std::int64_t>(0, std::min(sentMs, wantedMs) - nowMs);
    const std::int64_t by = std::abs(sentMs - wantedMs);
    return by > DeadlineSlackMs && by * 2 > left;
}

}  // namespace

PieceWants WantedPieces(const std::vector<PieceClaim>& claims, const std::vector<bool>& held) {
    PieceWants wants;
    for (const PieceClaim& claim : claims) {
        const std::int32_t first = claim.fileFirstPiece, last = claim.fileLastPiece;
        const std::int64_t reader = claim.readerPiece;
        if (reader < first || reader > last) continue;
        const bool tail = claim.tailFirstPiece >= first;
        const auto want = [&](std::int64_t piece, std::int64_t dueMs, bool exact, std::int32_t priority, bool windowed = false) {
            const auto p = static_cast<std::int32_t>(piece);
            if (claim.idle)
                Want(wants, held, p, PieceWant::NoDeadline, false, std::min(priority, NearReadAheadPriority), dueMs != PieceWant::NoDeadline);
            else
                Want(wants, held, p, dueMs, exact, priority, false, windowed);
        };
        // A restart where the engine's download has got to (every piece of the torrent before it
        // held) gets only what the player needs to play again: sequential download brings what
        // follows in order, and more deadlines would spread the engine over more pieces at once.
        // Elsewhere sequential download would go to the gap behind the reader: the whole claim
        // goes out.
        bool cursorHere = true;
        for (std::int32_t p = 0; cursorHere && p < claim.readerPiece; ++p) cursorHere = IsHeld(held, p);
        const bool front = claim.restart && cursorHere;
        const std::int32_t deadlinePieces = front ? claim.restartPieces : claim.deadlinePieces;
        const std::int32_t readAheadPieces = front ? 0 : claim.readAheadPieces;
        const std::int64_t deadlineEnd = std::min<std::int64_t>(last, reader + std::max(1, deadlinePieces) - 1);
        std::int32_t missing = 0;
        for (std::int64_t p = reader; p <= deadlineEnd; ++p) {
            const std::int64_t i = p - reader;
            const bool windowed = missing >= claim.topPieces;
            if (!IsHeld(held, static_cast<std::int32_t>(p))) ++missing;
            if (tail && p >= claim.tailFirstPiece && i >= claim.restartPieces) break;
            double due = i == 0 ? 0 : claim.msToNextPiece + static_cast<double>(i - 1) * claim.msPerPiece;
            const bool restarting = claim.restart && i < claim.restartPieces;
            if (restarting) due = std::min(due, static_cast<double>(i * DeadlineStepMs));
            std::int64_t dueMs = i == 0 ? std::min(claim.readerDueMs, claim.atMs) : claim.atMs + static_cast<std::int64_t>(due);
            if (!restarting && !claim.idle && dueMs > claim.deadlinesUntilMs) dueMs = PieceWant::NoDeadline;
            // Later deadlines stay below the top where sequential download brings their pieces in
            // order anyway. In a gap the first topPieces are at the top, or the engine's own picker
            // would take the gap first (a swarm's seeks came 0.5-1 s later that way), but not the
            // whole horizon: the picker takes top-priority pieces in random order, and the
            // reader's came among the last of ten (a swarm's seeks took 2.5 s so, 2.1 s with five
            // seconds of media at the top). While a claim restarts whose piece one peer alone has,
            // only the restart's pieces: the picker fills that peer's request queue with the top,
            // the reader's piece behind seconds of later pieces (a seek on loopback took a median
            // 455 ms so, 52 ms without).
            const bool onlyFirstAtTop = cursorHere || (claim.restart && claim.readerPeers <= 1);
            const bool below = onlyFirstAtTop ? i >= claim.restartPieces : windowed;
            want(p, dueMs, restarting, below ? NearReadAheadPriority : TopPriority, below && !onlyFirstAtTop);
        }
        // The index ends with the file: its last piece at the top right behind the head, the rest
        // of the tail a grade below. The engine takes top-priority pieces in random order, and with
        // the whole tail at the top an MP4's moov (in the last piece) came anywhere among nine.
        // Under sequential download the grade below ranks nothing (below the top the engine walks
        // from its cursor in file order): a larger index then comes when the player's read of it
        // claims it, as a seek does.
        if (tail) {
            for (std::int32_t p = std::max(claim.tailFirstPiece, claim.readerPiece); p < last; ++p)
                want(p, PieceWant::NoDeadline, false, NearReadAheadPriority);
            want(last, claim.atMs + DeadlineStepMs * HeadPieces, false, TopPriority);
        }
        // The read-ahead in two grades below the deadlines' top: the engine picks pieces of one
        // priority in random order, so the nearer half comes first as a whole.
        const std::int64_t end = std::min<std::int64_t>(last, deadlineEnd + readAheadPieces);
        const std::int64_t nearEnd = deadlineEnd + (readAheadPieces + 1) / 2;
        for (std::int64_t p = deadlineEnd + 1; p <= end; ++p)
            want(p, PieceWant::NoDeadline, false, p <= nearEnd ? NearReadAheadPriority : FarReadAheadPriority);
    }
    return wants;
}

PieceChanges SchedulePieces(PieceWants& sent, const PieceWants& wanted, const std::vector<bool>& held,
                            const std::vector<std::int32_t>& callerPriorities, std::int64_t nowMs) {
    PieceChanges changes;
    // A claim restarts somewhere new (a seek, a new stream): every deadline goes first, those it
    // keeps too. The engine cancels the requests out for pieces without a deadline when the first
    // one comes to a torrent that has none; a deadline left standing would keep the requests of
    // the old position queued at the peers ahead of the reader's piece. A Read that waits again
    // at the same place only sends its pieces again.
    const bool restart = std::ranges::any_of(wanted, [&](const auto& entry) {
        const auto found = sent.find(entry.first);
        return entry.second.exact && (found == sent.end() || found->second.dueMs == PieceWant::NoDeadline ||
                                      found->second.dueMs > entry.second.dueMs);
    });
    for (auto it = sent.begin(); it != sent.end();) {
        auto& [piece, was] = *it;
        const bool stays = wanted.contains(piece);
        if (!IsHeld(held, piece)) {
            const bool idleOnly = stays && wanted.at(piece).dueMs == PieceWant::NoDeadline && wanted.at(piece).idleDeadline;
            if (was.dueMs != PieceWant::NoDeadline && (!stays || restart || idleOnly)) {
                changes.resetDeadlines.push_back(piece);
                was.dueMs = PieceWant::NoDeadline;
                was.priority = EngineResetPriority;
            }
            if (!stays) {
                const bool known = piece >= 0 && static_cast<std::size_t>(piece) < callerPriorities.size();
                changes.priorities.emplace_back(piece, known ? callerPriorities[static_cast<std::size_t>(piece)] : 4);
            }
        }
        it = stays ? std::next(it) : sent.erase(it);
    }
    for (const auto& [piece, want] : wanted) {
        PieceWant& now = sent[piece];
        const PieceWant was = now;
        now.exact = false;
        const bool deadline = want.dueMs != PieceWant::NoDeadline &&
                              (was.dueMs == PieceWant::NoDeadline || Moved(was.dueMs, want, nowMs));
        if (deadline) {
            changes.deadlines.emplace_back(piece, static_cast<std::int32_t>(std::clamp<std::int64_t>(want.dueMs - nowMs, 0, 1 << 30)));
            now.dueMs = want.dueMs;
        }
        // A deadline raises its piece to the top by itself. A piece keeps the top while a deadline
        // sent for it stands and its claims want none.
        const std::int32_t engine = deadline ? TopPriority : was.priority;
        const std::int32_t priority = want.dueMs == PieceWant::NoDeadline && now.dueMs != PieceWant::NoDeadline ? TopPriority : want.priority;
        if (priority != engine) changes.priorities.emplace_back(piece, priority);
        now.priority = priority;
    }
    return changes;
}

}  // namespace Kessling::detail
