/*
 * Keeps the streams' claims and the piece states of a torrent, and drives the engine from them.
 * Adding, updating or withdrawing a claim runs Apply, which weighs the wanted pieces against sent_
 * and sends the difference. Readers block in WaitUntilWritten until their piece has passed and
 * left the download queue, woken by listener calls or by polling. applyMutex_ guards the claims
 * and sent_, mutex_ the piece bits, flags and events_; applyMutex_ comes first where both are
 * held, and mutex_ is released before an engine call.
 */
#include "streaming/piece_scheduler.hpp"

#include <algorithm>

#include <libtorrent/error_code.hpp>

#include "kessling/platform/exceptions.hpp"

namespace Kessling::detail {

namespace {

bool Bit(const std::vector<bool>& bits, std::int32_t piece) {
    return piece >= 0 && static_cast<std::size_t>(piece) < bits.size() && bits[static_cast<std::size_t>(piece)];
}

void SetBit(std::vector<bool>& bits, std::int32_t piece) {
    if (piece < 0) return;
    if (static_cast<std::size_t>(piece) >= bits.size()) bits.resize(static_cast<std::size_t>(piece) + 1);
    bits[static_cast<std::size_t>(piece)] = true;
}

}  // namespace

PieceScheduler::PieceScheduler(std::unique_ptr<PieceEngine> engine, std::unique_ptr<StreamClock> clock)
    : engine_(std::move(engine)), clock_(std::move(clock)) {
    Ask([](PieceEngine& e) { e.EnableSequentialDownload(); });
    // A torrent may have failed before its first stream came: its alert went by unheard.
    PassedPieces passed = Ask([](PieceEngine& e) { return e.Passed(); });
    passed_ = std::move(passed.pieces);
    failed_ = !passed.error.empty();
    failure_ = std::move(passed.error);
}

template <class Call>
auto PieceScheduler::Ask(Call&& call) -> decltype(call(std::declval<PieceEngine&>())) {
    {
        // The lock ends with this block: the catch below locks mutex_ again and would deadlock if
        // it were still held.
        std::lock_guard lock(mutex_);
        if (removed_) ThrowGone();
    }
    try {
        return call(*engine_);
    } catch (const lt::system_error&) {
        // The engine throws this for a handle whose torrent or session is gone, and for nothing else.
        {
            std::lock_guard lock(mutex_);
            removed_ = true;
            ++events_;
        }
        changed_.notify_all();
        ThrowGone();
    }
}

void PieceScheduler::ThrowGone() { throw InvalidOperationException(GoneMessage); }

std::int64_t PieceScheduler::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
}

std::int32_t PieceScheduler::PeersWithPiece(std::int32_t piece) {
    return Ask([piece](PieceEngine& e) { return e.PeersWithPiece(piece); });
}

std::int32_t PieceScheduler::DownloadRate() {
    return Ask([](PieceEngine& e) { return e.DownloadRate(); });
}

std::int32_t PieceScheduler::AddClaim(const PieceClaim& claim) {
    std::lock_guard guard(applyMutex_);
    const std::int32_t id = nextClaimId_++;
    claims_[id] = {claim, 0, NowMs(), false};
    Apply();
    return id;
}

void PieceScheduler::UpdateClaim(std::int32_t id, const PieceClaim& claim) {
    std::lock_guard guard(applyMutex_);
    const auto found = claims_.find(id);
    if (found == claims_.end()) return;
    found->second.claim = claim;
    Apply();
}

// Returns the idle flag as WantedNow last set it, not as of now, so a claim quiet past IdleMs
// still gives false if WantedNow has not run since. The raised count keeps the claim active until
// ReadEnds.
bool PieceScheduler::ReadBegins(std::int32_t id) {
    std::lock_guard guard(applyMutex_);
    const auto found = claims_.find(id);
    if (found == claims_.end()) return false;
    ++found->second.reads;
    return found->second.idle;
}

void PieceScheduler::ReadEnds(std::int32_t id) {
    std::lock_guard guard(applyMutex_);
    const auto found = claims_.find(id);
    if (found == claims_.end()) return;
    --found->second.reads;
    found->second.lastReadMs = NowMs();
}

void PieceScheduler::WithdrawClaim(std::int32_t id) {
    std::lock_guard guard(applyMutex_);
    // Pieces only this claim wanted are still in sent_, which is how Apply finds those to give
    // back.
    if (claims_.erase(id) == 0) return;
    Apply();
}

void PieceScheduler::AbandonClaim(std::int32_t id) {
    std::lock_guard guard(applyMutex_);
    if (claims_.erase(id) == 0) return;
    // What only this claim raised stays raised; the rest stays with the other claims.
    const PieceWants others = WantedNow(PassedNow());
    // Dropped without an engine call: a later Apply walks sent_, so it no longer sees these pieces
    // as ones to give back.
    std::erase_if(sent_, [&](const auto& entry) { return !others.contains(entry.first); });
}

std::vector<bool> PieceScheduler::PassedNow() const {
    std::lock_guard lock(mutex_);
    return passed_;
}

PieceWants PieceScheduler::WantedNow(const std::vector<bool>& held) {
    const std::int64_t now = NowMs();
    std::vector<PieceClaim> claims;
    for (auto& [_, state] : claims_) {
        // With IdleMs at 5000, a claim last read at 10000 ms is active at 15000 and idle from
        // 15001, unless a Read is running.
        state.idle = state.reads == 0 && now - state.lastReadMs > IdleMs;
        claims.push_back(state.claim);
        claims.back().idle = state.idle;
        if (state.claim.restart) claims.back().readerPeers = Ask([&](PieceEngine& e) { return e.PeersWithPiece(state.claim.readerPiece); });
    }
    return WantedPieces(claims, held);
}

void PieceScheduler::Apply() {
    const std::vector<bool> held = PassedNow();
    const PieceWants wanted = WantedNow(held);
    // What the caller wants of a piece the claims leave, asked only when one leaves unheld.
    std::vector<std::int32_t> callerPriorities;
    for (const auto& [piece, _] : sent_)
        if (!wanted.contains(piece) && !Bit(held, piece)) {
            callerPriorities = Ask([](PieceEngine& e) { return e.CallerPiecePriorities(); });
            break;
        }
    // Set before the early return below, as the window can open or close with nothing to send.
    windowed_ = std::ranges::any_of(wanted, [](const auto& entry) { return entry.second.windowed && entry.second.priority < TopPriority; });
    const PieceChanges changes = SchedulePieces(sent_, wanted, held, callerPriorities, NowMs());
    if (changes.Empty()) return;
    Ask([&](PieceEngine& e) {
        for (const std::int32_t piece : changes.resetDeadlines) e.ResetPieceDeadline(piece);
        for (const auto& [piece, ms] : changes.deadlines) e.SetPieceDeadline(piece, ms);
        if (!changes.priorities.empty()) e.SetPiecePriorities(changes.priorities);
    });
}

bool PieceScheduler::Written(std::int32_t piece) const { return Bit(written_, piece); }
bool PieceScheduler::Passed(std::int32_t piece) const { return Bit(passed_, piece); }

void PieceScheduler::ConfirmWrites() {
    // The passed pieces first, the queue second: a piece that passes in between is then either
    // not among the passed or still in the queue, never taken for written too early.
    const std::vector<bool> passed = PassedNow();
    std::vector<bool> queued(passed.size());
    for (const std::int32_t piece : Ask([](PieceEngine& e) { return e.PiecesInDownloadQueue(); }))
        if (piece >= 0 && static_cast<std::size_t>(piece) < queued.size()) queued[static_cast<std::size_t>(piece)] = true;
    std::lock_guard lock(mutex_);
    if (written_.size() < passed.size()) written_.resize(passed.size());
    // With pieces 0, 1 and 2 passed and 2 still queued, 0 and 1 become written. Bits are only ever
    // set, so an earlier confirmation stands.
    for (std::size_t p = 0; p < passed.size(); ++p)
        if (passed[p] && !queued[p]) written_[p] = true;
}

void PieceScheduler::RefreshPassed() {
    const PassedPieces passed = Ask([](PieceEngine& e) { return e.Passed(); });
    std::lock_guard lock(mutex_);
    // Merged in, not assigned: a piece may have finished after the engine answered, and
    // PieceFinished has then set a bit this copy lacks.
    for (std::size_t p = 0; p < passed.pieces.size(); ++p)
        if (passed.pieces[p]) SetBit(passed_, static_cast<std::int32_t>(p));
    // The engine's word on the torrent's error stands over an alert's, which may be old.
    failed_ = !passed.error.empty();
    if (failed_) failure_ = passed.error;
}

// For pieces 4 to 8 with 4 and 5 written, the run is 2 and stops at 6. If 6 has passed,
// ConfirmWrites may extend the run, so it is counted again; if not, 2 is the answer. A last below
// first gives 0.
std::int32_t PieceScheduler::WrittenRun(std::int32_t first, std::int32_t last) {
    const auto count = [&] {
        std::int32_t run = 0;
        while (first + run <= last && Written(first + run)) ++run;
        return run;
    };
    std::unique_lock lock(mutex_);
    std::int32_t run = count();
    if (first + run > last || !Passed(first + run)) return run;
    lock.unlock();
    ConfirmWrites();
    lock.lock();
    return count();
}

PieceScheduler::WaitEnd PieceScheduler::WaitUntilWritten(std::int32_t piece, StreamClock& clock,
                                                         StreamClock::TimePoint deadline,
                                                         const std::function<bool()>& stopped) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The order decides: a failure outranks a written piece, while a written piece outranks a
        // stop, a removal and a passed deadline, so it still counts as written after the torrent
        // is gone.
        if (failed_) throw TorrentException("Error in the streamed torrent: " + failure_);
        if (Written(piece)) return WaitEnd::Written;
        // Runs with mutex_ held, so the callback must not call anything here that locks it, such
        // as WakeAll.
        if (stopped()) return WaitEnd::Stopped;
        if (removed_) ThrowGone();
        const StreamClock::TimePoint now = clock.Now();
        if (now >= deadline) return WaitEnd::TimedOut;
        const bool passed = Passed(piece);
        if (passed) {
            lock.unlock();
            ConfirmWrites();
            lock.lock();
            if (Written(piece)) return WaitEnd::Written;
        }
        const auto poll = std::chrono::milliseconds(passed ? WriteRecheckMs : FallbackPollMs);
        const std::uint64_t seen = events_;
        clock.Wait(changed_, lock, std::min<std::chrono::nanoseconds>(poll, deadline - now));
        // An unchanged count means no event arrived, so the engine is asked directly. A passed
        // piece skips this, since ConfirmWrites looks after it on the next round.
        if (events_ == seen && !passed && !stopped()) {
            lock.unlock();
            RefreshPassed();
            lock.lock();
        }
    }
}

void PieceScheduler::WakeAll() {
    std::lock_guard lock(mutex_);
    // Changed under mutex_, so a waiter cannot miss it between testing stopped and going to sleep.
    // What stopped looks at must be set before this call.
    ++events_;
    changed_.notify_all();
}

void PieceScheduler::PieceFinished(std::int32_t piece) {
    {
        std::lock_guard lock(mutex_);
        // Set before Apply runs below, which copies passed_ to see the finished piece as held.
        SetBit(passed_, piece);
        // The torrent works again.
        failed_ = false;
        ++events_;
        changed_.notify_all();
    }
    if (!windowed_) return;
    std::lock_guard guard(applyMutex_);
    // Looked at again under the lock, since another Apply may have closed the window or dropped
    // the piece meanwhile.
    if (!windowed_ || !sent_.contains(piece)) return;
    try {
        Apply();
    } catch (const InvalidOperationException&) {
        // The torrent is gone, and nothing needs sending.
    }
}

void PieceScheduler::TorrentFailed(const std::string& message) {
    std::lock_guard lock(mutex_);
    // Holds until a piece finishes or RefreshPassed finds the engine without an error; until then
    // waits throw with this message.
    failed_ = true;
    failure_ = message;
    ++events_;
    changed_.notify_all();
}

void PieceScheduler::FilePrioritiesApplied() {
    std::lock_guard guard(applyMutex_);
    // The deadlines still stand in the engine; the priorities are its files' now.
    for (auto& [_, was] : sent_) was.priority = UnknownPriority;
    try {
        Apply();
    } catch (const InvalidOperationException&) {
        // The torrent is gone, and nothing needs sending.
    }
}

void PieceScheduler::TorrentRemoved() {
    std::lock_guard lock(mutex_);
    // Nothing resets this, and Ask throws from here on without reaching the engine.
    removed_ = true;
    ++events_;
    changed_.notify_all();
}

}  // namespace Kessling::detail
