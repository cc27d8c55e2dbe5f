#include "streaming/piece_plan.hpp"

#include <algorithm>

namespace Kessling::detail {

namespace {

bool IsHeld(const std::vector<bool>& held, std::int32_t piece) {
    return piece >= 0 && static_cast<std::size_t>(piece) < held.size() && held[static_cast<std::size_t>(piece)];
}

void Want(PieceWants& wants, const std::vector<bool>& held, std::int32_t piece, std::int32_t deadlineMs) {
    if (IsHeld(held, piece)) return;
    PieceWant& want = wants[piece];
    want.priority = TopPriority;
    if (deadlineMs != PieceWant::NoDeadline &&
        (want.deadlineMs == PieceWant::NoDeadline || deadlineMs < want.deadlineMs))
        want.deadlineMs = deadlineMs;
}

}  // namespace

PieceWants WantedPieces(const std::vector<PieceClaim>& claims, const std::vector<bool>& held) {
    PieceWants wants;
    for (const PieceClaim& claim : claims) {
        const std::int32_t first = claim.fileFirstPiece, last = claim.fileLastPiece;
        if (claim.readerPiece < first || claim.readerPiece > last) continue;
        std::int32_t step = 0;
        const auto deadline = [&] { return claim.urgent ? DeadlineStepMs * step++ : PieceWant::NoDeadline; };
        Want(wants, held, claim.readerPiece, deadline());
        if (claim.readerPiece < last) Want(wants, held, claim.readerPiece + 1, deadline());
        if (claim.tailFirstPiece >= first)
            for (std::int32_t p = std::max(claim.tailFirstPiece, claim.readerPiece); p <= last; ++p)
                Want(wants, held, p, deadline());
        if (claim.urgent && !IsHeld(held, claim.readerPiece)) continue;
        const std::int64_t end = std::min<std::int64_t>(last, static_cast<std::int64_t>(claim.readerPiece) + claim.readAheadPieces);
        for (std::int64_t p = claim.readerPiece + 1; p <= end; ++p)
            Want(wants, held, static_cast<std::int32_t>(p), PieceWant::NoDeadline);
    }
    return wants;
}

PieceChanges SchedulePieces(PieceWants& sent, const PieceWants& wanted, const std::vector<bool>& held,
                            const std::vector<std::int32_t>& callerPriorities) {
    PieceChanges changes;
    for (auto it = sent.begin(); it != sent.end();) {
        const auto [piece, was] = *it;
        if (wanted.contains(piece)) {
            ++it;
            continue;
        }
        if (!IsHeld(held, piece)) {
            if (was.deadlineMs != PieceWant::NoDeadline) changes.resetDeadlines.push_back(piece);
            const bool known = piece >= 0 && static_cast<std::size_t>(piece) < callerPriorities.size();
            changes.priorities.emplace_back(piece, known ? callerPriorities[static_cast<std::size_t>(piece)] : 4);
        }
        it = sent.erase(it);
    }
    for (const auto& [piece, want] : wanted) {
        PieceWant& now = sent[piece];
        const PieceWant was = now;
        if (want.priority != was.priority) changes.priorities.emplace_back(piece, want.priority);
        now.priority = want.priority;
        if (want.deadlineMs != PieceWant::NoDeadline && want.deadlineMs != was.deadlineMs) {
            changes.deadlines.emplace_back(piece, want.deadlineMs);
            now.deadlineMs = want.deadlineMs;
        }
    }
    return changes;
}

}  // namespace Kessling::detail
