#include "streaming/piece_plan.hpp"

#include <algorithm>
#include <cstdlib>

namespace Kessling::detail {

namespace {

bool IsHeld(const std::vector<bool>& held, std::int32_t piece) {
    return piece >= 0 && static_cast<std::size_t>(piece) < held.size() && held[static_cast<std::size_t>(piece)];
}

void Want(PieceWants& wants, const std::vector<bool>& held, std::int32_t piece, std::int64_t dueMs, bool exact = false,
          std::int32_t priority = TopPriority) {
    if (IsHeld(held, piece)) return;
    PieceWant& want = wants[piece];
    want.priority = std::max(want.priority, priority);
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
        // A restart at the front of the download (everything of the file before it held) gets
        // only what the player needs to play again: sequential download brings what follows in
        // order, and more deadlines would spread the engine over more pieces at once. Elsewhere
        // sequential download would go to the gap behind the reader: the whole claim goes out.
        bool front = claim.restart;
        for (std::int32_t p = first; front && p < claim.readerPiece; ++p) front = IsHeld(held, p);
        const std::int32_t deadlinePieces = front ? claim.restartPieces : claim.deadlinePieces;
        const std::int32_t readAheadPieces = front ? 0 : claim.readAheadPieces;
        const std::int64_t deadlineEnd = std::min<std::int64_t>(last, reader + std::max(1, deadlinePieces) - 1);
        for (std::int64_t p = reader; p <= deadlineEnd; ++p) {
            const std::int64_t i = p - reader;
            if (tail && p >= claim.tailFirstPiece && i >= claim.restartPieces) break;
            double due = i == 0 ? 0 : claim.msToNextPiece + static_cast<double>(i - 1) * claim.msPerPiece;
            const bool restarting = claim.restart && i < claim.restartPieces;
            if (restarting) due = std::min(due, static_cast<double>(i * DeadlineStepMs));
            const std::int64_t dueMs = i == 0 ? std::min(claim.readerDueMs, claim.atMs) : claim.atMs + static_cast<std::int64_t>(due);
            Want(wants, held, static_cast<std::int32_t>(p), dueMs, restarting);
        }
        if (tail) {
            std::int64_t step = HeadPieces;
            for (std::int32_t p = std::max(claim.tailFirstPiece, claim.readerPiece); p <= last; ++p)
                Want(wants, held, p, claim.atMs + DeadlineStepMs * step++);
        }
        // The read-ahead in two grades below the deadlines' top: the engine picks pieces of one
        // priority in random order, so the nearer half comes first as a whole.
        const std::int64_t end = std::min<std::int64_t>(last, deadlineEnd + readAheadPieces);
        const std::int64_t nearEnd = deadlineEnd + (readAheadPieces + 1) / 2;
        for (std::int64_t p = deadlineEnd + 1; p <= end; ++p)
            Want(wants, held, static_cast<std::int32_t>(p), PieceWant::NoDeadline, false, p <= nearEnd ? NearReadAheadPriority : FarReadAheadPriority);
    }
    return wants;
}

PieceChanges SchedulePieces(PieceWants& sent, const PieceWants& wanted, const std::vector<bool>& held,
                            const std::vector<std::int32_t>& callerPriorities, std::int64_t nowMs) {
    PieceChanges changes;
    for (auto it = sent.begin(); it != sent.end();) {
        const auto [piece, was] = *it;
        if (wanted.contains(piece)) {
            ++it;
            continue;
        }
        if (!IsHeld(held, piece)) {
            if (was.dueMs != PieceWant::NoDeadline) changes.resetDeadlines.push_back(piece);
            const bool known = piece >= 0 && static_cast<std::size_t>(piece) < callerPriorities.size();
            changes.priorities.emplace_back(piece, known ? callerPriorities[static_cast<std::size_t>(piece)] : 4);
        }
        it = sent.erase(it);
    }
    for (const auto& [piece, want] : wanted) {
        PieceWant& now = sent[piece];
        const PieceWant was = now;
        now.exact = false;
        // A deadline raises its piece to the top by itself.
        const bool deadline = want.dueMs != PieceWant::NoDeadline &&
                              (was.dueMs == PieceWant::NoDeadline || Moved(was.dueMs, want, nowMs));
        // A piece keeps the top while a deadline sent for it stands.
        const std::int32_t priority = was.dueMs != PieceWant::NoDeadline && !deadline ? TopPriority : want.priority;
        if (priority != was.priority && !deadline) changes.priorities.emplace_back(piece, priority);
        now.priority = deadline ? TopPriority : priority;
        if (deadline) {
            changes.deadlines.emplace_back(piece, static_cast<std::int32_t>(std::clamp<std::int64_t>(want.dueMs - nowMs, 0, 1 << 30)));
            now.dueMs = want.dueMs;
        }
    }
    return changes;
}

}  // namespace Kessling::detail
