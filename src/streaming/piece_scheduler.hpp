#pragma once
// The piece scheduler of one torrent, shared by all its streams. It keeps which pieces are held
// and which are written to the file, turns the streams' claims into engine calls, and wakes the
// Reads waiting on the torrent when the alert pump reports a finished piece. It is the streams'
// one way to the engine: the engine's failures become its states, and the library's exceptions.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/torrent_listeners.hpp"
#include "streaming/piece_engine.hpp"
#include "streaming/piece_plan.hpp"
#include "streaming/stream_clock.hpp"

namespace Kessling::detail {

class PieceScheduler final : public TorrentListener {
public:
    // Between two looks at the engine's bitfield while a Read waits. Finished pieces arrive by
    // alert; this covers alerts the engine dropped (its queue has a limit) and a pump that stalls.
    static constexpr std::int32_t FallbackPollMs = 250;
    // Between two looks at a passed piece whose last blocks are still on their way to the file.
    static constexpr std::int32_t WriteRecheckMs = 5;

    // Switches on sequential download: pieces no claim covers then come in file order, which is
    // what a reader from the start wants, while claims lift the pieces readers wait for.
    explicit PieceScheduler(std::unique_ptr<PieceEngine> engine,
                            std::unique_ptr<StreamClock> clock = std::make_unique<SteadyStreamClock>());

    // The clock claims are timed on.
    std::int64_t NowMs();

    // A stream's claim: added, replaced, and withdrawn (its pieces get back what they had before
    // any claim). An unknown id is ignored, so a Read that still runs after its stream's release
    // cannot bring a withdrawn claim back.
    std::int32_t AddClaim(const PieceClaim& claim);
    void UpdateClaim(std::int32_t id, const PieceClaim& claim);
    void WithdrawClaim(std::int32_t id);
    // Forgets the claim without undoing what it raised (a stream that failed to open leaves its
    // first pieces asked for, so that its file appears).
    void AbandonClaim(std::int32_t id);
    // A Read of the claim's stream begins and ends. A claim none of whose Reads ran for IdleMs
    // is sent as idle from the next change of any claim on. ReadBegins says whether it was: the
    // stream then claims anew from where its reader stands, since the claim's schedule is old.
    static constexpr std::int64_t IdleMs = 5000;
    bool ReadBegins(std::int32_t id);
    void ReadEnds(std::int32_t id);

    // Pieces written to the file in a row from `first` on, at most up to `last`. Asks the engine
    // only when the run ends at a piece that passed but is not known to be written.
    std::int32_t WrittenRun(std::int32_t first, std::int32_t last);

    enum class WaitEnd { Written, TimedOut, Stopped };
    // Waits until `piece` is written, the deadline passes, or `stopped` holds (checked whenever the
    // wait wakes; WakeAll wakes it). Throws TorrentException once the torrent failed.
    WaitEnd WaitUntilWritten(std::int32_t piece, StreamClock& clock, StreamClock::TimePoint deadline,
                             const std::function<bool()>& stopped);
    void WakeAll();

    // Connected peers that have the piece, and the torrent's download rate in bytes per second.
    std::int32_t PeersWithPiece(std::int32_t piece);
    std::int32_t DownloadRate();

    // Every call above that needs the engine throws InvalidOperationException (GoneMessage) once
    // the torrent has left the session or the session is released.
    static constexpr const char* GoneMessage = "The streamed torrent is no longer in the session";

    // TorrentListener, on the pump's thread. A claimed piece that finishes makes room at the top
    // for the next of its claim's (PieceClaim::topPieces).
    void PieceFinished(std::int32_t piece) override;
    void TorrentFailed(const std::string& message) override;
    void TorrentRemoved() override;
    // Sends every priority and deadline the claims want again: the engine dropped the priorities.
    void FilePrioritiesApplied() override;

private:
    // Makes one call into the engine. Its failure on a torrent that is gone marks the torrent
    // removed, wakes the waits and comes out as InvalidOperationException.
    template <class Call>
    auto Ask(Call&& call) -> decltype(call(std::declval<PieceEngine&>()));
    [[noreturn]] void ThrowGone();

    bool Written(std::int32_t piece) const;
    bool Passed(std::int32_t piece) const;
    // Marks as written every piece that passed before the engine's download queue was read and is
    // not in it. Called without mutex_.
    void ConfirmWrites();
    void RefreshPassed();
    // A copy of the passed pieces, taken under mutex_.
    std::vector<bool> PassedNow() const;
    // What the claims want given those pieces, each idle or not as of now (noted in its state);
    // with applyMutex_ held.
    PieceWants WantedNow(const std::vector<bool>& held);
    // Sends what the claims now want; with applyMutex_ held, so changes go out in order.
    void Apply();

    const std::unique_ptr<PieceEngine> engine_;
    const std::unique_ptr<StreamClock> clock_;

    // Held pieces and waits.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> passed_;
    std::vector<bool> written_;
    bool failed_ = false;
    std::string failure_;
    bool removed_ = false;
    // Counts finished pieces and wake-ups, so a wait can tell a notification from its time running out.
    std::uint64_t events_ = 0;

    // Claims and what was sent for them.
    std::mutex applyMutex_;
    struct ClaimState {
        PieceClaim claim;
        std::int32_t reads = 0;
        // When the last Read ended, or the claim came.
        std::int64_t lastReadMs = 0;
        // As last worked out.
        bool idle = false;
    };
    std::map<std::int32_t, ClaimState> claims_;
    std::int32_t nextClaimId_ = 0;
    PieceWants sent_;
    // Some piece waits below the top for the claimed pieces before it (PieceClaim::topPieces).
    // Read by the pump before it takes applyMutex_, so that a finished piece with no window to
    // move does not wait behind a Read's engine calls.
    std::atomic<bool> windowed_ = false;
};

}  // namespace Kessling::detail
