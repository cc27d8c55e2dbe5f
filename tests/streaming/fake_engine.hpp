#pragma once
// A scripted engine and clock for driving a TorrentStream without a session: the test says which
// pieces passed and which are still being written, sees every call the stream makes, and time
// moves only when the stream sleeps or waits.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <libtorrent/error_code.hpp>
#include <vector>

#include "streaming/torrent_stream_impl.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {

struct EngineCall {
    enum class Kind { Priority, Deadline, ResetDeadline, Sequential };
    Kind kind;
    std::int32_t piece = 0;
    std::int32_t value = 0;
    bool operator==(const EngineCall&) const = default;
};

inline EngineCall Priority(std::int32_t piece, std::int32_t value) { return {EngineCall::Kind::Priority, piece, value}; }
inline EngineCall Deadline(std::int32_t piece, std::int32_t ms) { return {EngineCall::Kind::Deadline, piece, ms}; }
inline EngineCall ResetDeadline(std::int32_t piece) { return {EngineCall::Kind::ResetDeadline, piece, 0}; }
inline EngineCall Sequential() { return {EngineCall::Kind::Sequential, 0, 0}; }

inline std::ostream& operator<<(std::ostream& out, const EngineCall& call) {
    static const char* names[] = {"Priority", "Deadline", "ResetDeadline", "Sequential"};
    return out << names[static_cast<int>(call.kind)] << "(" << call.piece << ", " << call.value << ")";
}

// The pieces not held that these calls leave at the top priority: a deadline raises its piece
// there by itself, a reset leaves it at the engine's low one. (A held piece keeps whatever it had:
// the engine will not fetch it again.)
inline std::vector<std::int32_t> RaisedPieces(const std::vector<EngineCall>& calls, const std::vector<bool>& held) {
    std::map<std::int32_t, std::int32_t> last;
    for (const EngineCall& call : calls) {
        if (call.kind == EngineCall::Kind::Priority) last[call.piece] = call.value;
        if (call.kind == EngineCall::Kind::Deadline) last[call.piece] = 7;
        if (call.kind == EngineCall::Kind::ResetDeadline) last[call.piece] = 1;
    }
    std::vector<std::int32_t> top;
    for (const auto& [piece, priority] : last)
        if (priority == 7 && !held.at(static_cast<std::size_t>(piece))) top.push_back(piece);
    return top;
}

// What the fake engine knows and saw; outlives the engine, which goes with its scheduler. Calls
// come from any thread: the record's own mutex guards it.
struct EngineRecord {
    std::recursive_mutex mutex;
    std::vector<bool> held;
    // The error the torrent stopped with, as its status reports it.
    std::string error;
    // Pieces in the download queue: passed ones among them still have blocks on their way.
    std::vector<bool> queued;
    // The caller's priorities (from its file priorities), 4 where not set.
    std::vector<std::int32_t> priorities;
    std::vector<EngineCall> calls;
    int bitfieldQueries = 0;
    int queueQueries = 0;
    bool released = false;
    // Makes every call fail as the engine's do once the torrent is gone.
    bool torrentGone = false;
    // Connected peers holding each piece, and the torrent's download rate.
    std::vector<std::int32_t> peers;
    std::int32_t downloadRate = 0;

    void Hold(std::int32_t first, std::int32_t last) {
        std::lock_guard guard(mutex);
        for (std::int32_t p = first; p <= last; ++p) held.at(static_cast<std::size_t>(p)) = true;
    }
    std::vector<EngineCall> Calls() {
        std::lock_guard guard(mutex);
        return calls;
    }
    void ClearCalls() {
        std::lock_guard guard(mutex);
        calls.clear();
    }
};

class FakePieceEngine final : public detail::PieceEngine {
public:
    explicit FakePieceEngine(std::shared_ptr<EngineRecord> record) : record_(std::move(record)) {}
    ~FakePieceEngine() override { record_->released = true; }
    detail::PassedPieces Passed() override {
        std::lock_guard guard(Checked());
        ++record_->bitfieldQueries;
        return {record_->held, record_->error};
    }
    std::vector<std::int32_t> PiecesInDownloadQueue() override {
        std::lock_guard guard(Checked());
        ++record_->queueQueries;
        std::vector<std::int32_t> pieces;
        for (std::size_t p = 0; p < record_->queued.size(); ++p)
            if (record_->queued[p]) pieces.push_back(static_cast<std::int32_t>(p));
        return pieces;
    }
    std::vector<std::int32_t> CallerPiecePriorities() override {
        std::lock_guard guard(Checked());
        std::vector<std::int32_t> priorities = record_->priorities;
        priorities.resize(record_->held.size(), 4);
        return priorities;
    }
    void SetPiecePriorities(const std::vector<std::pair<std::int32_t, std::int32_t>>& priorities) override {
        std::lock_guard guard(Checked());
        for (const auto& [piece, priority] : priorities) record_->calls.push_back(Priority(piece, priority));
    }
    void SetPieceDeadline(std::int32_t piece, std::int32_t ms) override {
        std::lock_guard guard(Checked());
        record_->calls.push_back(Deadline(piece, ms));
    }
    void ResetPieceDeadline(std::int32_t piece) override {
        std::lock_guard guard(Checked());
        record_->calls.push_back(ResetDeadline(piece));
    }
    void EnableSequentialDownload() override {
        std::lock_guard guard(Checked());
        record_->calls.push_back(Sequential());
    }
    std::int32_t PeersWithPiece(std::int32_t piece) override {
        std::lock_guard guard(Checked());
        return static_cast<std::size_t>(piece) < record_->peers.size() ? record_->peers[static_cast<std::size_t>(piece)] : 0;
    }
    std::int32_t DownloadRate() override {
        std::lock_guard guard(Checked());
        return record_->downloadRate;
    }

private:
    std::recursive_mutex& Checked() {
        // What libtorrent throws for the handle of a torrent that is gone: a boost::system::system_error,
        // which is no std::system_error.
        if (record_->torrentGone) throw lt::system_error(lt::errors::make_error_code(lt::errors::invalid_torrent_handle));
        return record_->mutex;
    }
    std::shared_ptr<EngineRecord> record_;
};

struct ClockRecord {
    detail::StreamClock::TimePoint now{std::chrono::hours(1)};
    int sleeps = 0;
    int waits = 0;
    std::chrono::milliseconds slept{0};
    // Set when the script finished a piece: a wait then ends early, as a real one would.
    bool woken = false;
    // Runs after each sleep or wait, with the time slept in total so far.
    std::function<void(std::chrono::milliseconds slept)> onSleep;
};

// Time moves only when the stream sleeps or waits. A wait runs the script every millisecond and
// ends early once the script finished a piece.
class FakeClock final : public detail::StreamClock {
public:
    explicit FakeClock(std::shared_ptr<ClockRecord> record) : record_(std::move(record)) {}
    TimePoint Now() override { return record_->now; }
    void Sleep(std::chrono::milliseconds duration) override {
        ++record_->sleeps;
        Pass(duration);
    }
    void Wait(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds duration) override {
        lock.unlock();
        ++record_->waits;
        record_->woken = false;
        for (auto left = std::chrono::ceil<std::chrono::milliseconds>(duration); left.count() > 0 && !record_->woken;
             left -= std::chrono::milliseconds(1))
            Pass(std::chrono::milliseconds(1));
        lock.lock();
    }

private:
    void Pass(std::chrono::milliseconds duration) {
        record_->now += duration;
        record_->slept += duration;
        if (record_->onSleep) record_->onSleep(record_->slept);
    }

public:

private:
    std::shared_ptr<ClockRecord> record_;
};

// The byte of the test file at an offset: no period that lines up with the piece sizes used.
inline std::uint8_t ByteAt(std::int64_t offset) { return static_cast<std::uint8_t>((offset * 31 + offset / 251 + 7) % 253); }

// A stream over a real file whose bytes are all on disk, while the fake engine decides which of
// them count as downloaded and written.
struct FakeStream {
    struct Layout {
        std::int32_t pieceLength = 16384;
        std::int32_t totalPieces = 40;
        std::int32_t firstPiece = 0;
        std::int32_t firstPieceOffset = 0;
        std::int64_t length = 40 * 16384;
    };

    explicit FakeStream(Layout layout, std::chrono::milliseconds readTimeout = std::chrono::milliseconds(1000),
                        std::vector<std::uint8_t> content = {}, bool realClock = false,
                        detail::IndexPlacement placement = detail::IndexPlacement::Unknown)
        : engine(std::make_shared<EngineRecord>()), clock(std::make_shared<ClockRecord>()) {
        engine->held.assign(static_cast<std::size_t>(layout.totalPieces), false);
        if (content.empty())
            for (std::int64_t i = 0; i < layout.length; ++i) content.push_back(ByteAt(i));
        {
            std::ofstream out(dir / "file", std::ios::binary);
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
        map = detail::FilePieceMap{layout.pieceLength, layout.totalPieces, layout.firstPiece, layout.firstPieceOffset,
                                   layout.length};
        auto shared = std::make_shared<detail::PieceScheduler>(std::make_unique<FakePieceEngine>(engine),
                                                               std::make_unique<FakeClock>(clock));
        scheduler = shared;
        stream = Open(shared, readTimeout, realClock, placement, &impl);
    }

    // A further stream over the same file and scheduler, as StreamFile makes for a second reader.
    std::unique_ptr<TorrentStream> Another(std::chrono::milliseconds readTimeout, TorrentStream::Impl** state = nullptr) {
        return Open(scheduler.lock(), readTimeout, false, detail::IndexPlacement::Unknown, state);
    }

    // The engine reports the pieces as passed, as the alert pump would.
    void Finish(std::int32_t first, std::int32_t last) {
        engine->Hold(first, last);
        const auto shared = scheduler.lock();
        for (std::int32_t p = first; p <= last; ++p)
            if (shared) shared->PieceFinished(p);
        clock->woken = true;
    }

    std::unique_ptr<TorrentStream> Open(const std::shared_ptr<detail::PieceScheduler>& shared, std::chrono::milliseconds readTimeout,
                                        bool realClock, detail::IndexPlacement placement, TorrentStream::Impl** state) {
        const detail::PieceClaim initialClaim = TorrentStream::Impl::InitialClaim(map, placement, shared->NowMs());
        const std::int32_t claimId = shared->AddClaim(initialClaim);
        std::unique_ptr<detail::StreamClock> streamClock;
        if (realClock) streamClock = std::make_unique<detail::SteadyStreamClock>();
        else streamClock = std::make_unique<FakeClock>(clock);
        auto made = std::make_unique<TorrentStream::Impl>(shared, claimId, detail::PositionalFile::Open(dir / "file"), map,
                                                          readTimeout, std::move(streamClock), placement, initialClaim);
        if (state) *state = made.get();
        return detail::TorrentStreamFactory::Make(std::move(made));
    }

    // Reads count bytes at the position into a fresh buffer and returns what came.
    std::vector<std::uint8_t> ReadBytes(std::int32_t count) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
        out.resize(static_cast<std::size_t>(stream->Read(out, 0, count)));
        return out;
    }

    static std::vector<std::uint8_t> Expected(std::int64_t from, std::int64_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::int64_t i = from; i < from + count; ++i) bytes.push_back(ByteAt(i));
        return bytes;
    }

    std::chrono::milliseconds Elapsed(detail::StreamClock::TimePoint since) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now - since);
    }

    TempDir dir;
    std::shared_ptr<EngineRecord> engine;
    std::shared_ptr<ClockRecord> clock;
    detail::FilePieceMap map;
    // The streams own it; it goes, with the fake engine, when the last is released.
    std::weak_ptr<detail::PieceScheduler> scheduler;
    TorrentStream::Impl* impl = nullptr;
    std::unique_ptr<TorrentStream> stream;
};

// Records the stream's events in the order they come.
struct EventLog {
    explicit EventLog(TorrentStream& stream) {
        stream.BufferingStarted().Subscribe([this](TorrentStream&, const EventArgs&) { names.push_back("BufferingStarted"); });
        stream.BufferingCompleted().Subscribe([this](TorrentStream&, const EventArgs&) { names.push_back("BufferingCompleted"); });
        stream.ReadTimeout().Subscribe([this](TorrentStream&, const EventArgs&) { names.push_back("ReadTimeout"); });
    }
    std::vector<std::string> names;
};

}  // namespace Kessling::Testing
