#pragma once
// A scripted engine and clock for driving a TorrentStream without a session: the test says which
// pieces are held, sees every call the stream makes, and time moves only when the stream sleeps.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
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

// What the fake engine knows and saw; outlives the engine, which the stream drops on release.
struct EngineRecord {
    std::vector<bool> held;
    std::vector<EngineCall> calls;
    int bitfieldQueries = 0;
    bool released = false;
    // Makes every call fail as the engine's do once the torrent is gone.
    bool torrentGone = false;
    // Connected peers holding each piece, and the torrent's download rate.
    std::vector<std::int32_t> peers;
    std::int32_t downloadRate = 0;

    void Hold(std::int32_t first, std::int32_t last) {
        for (std::int32_t p = first; p <= last; ++p) held.at(static_cast<std::size_t>(p)) = true;
    }
};

class FakePieceEngine final : public detail::PieceEngine {
public:
    explicit FakePieceEngine(std::shared_ptr<EngineRecord> record) : record_(std::move(record)) {}
    ~FakePieceEngine() override { record_->released = true; }
    std::vector<bool> HeldPieces() override {
        if (record_->torrentGone) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "invalid torrent handle used");
        ++record_->bitfieldQueries;
        return record_->held;
    }
    void SetPiecePriority(std::int32_t piece, std::int32_t priority) override { record_->calls.push_back(Priority(piece, priority)); }
    void SetPieceDeadline(std::int32_t piece, std::int32_t ms) override { record_->calls.push_back(Deadline(piece, ms)); }
    void ResetPieceDeadline(std::int32_t piece) override { record_->calls.push_back(ResetDeadline(piece)); }
    void EnableSequentialDownload() override { record_->calls.push_back(Sequential()); }
    std::int32_t PeersWithPiece(std::int32_t piece) override {
        return static_cast<std::size_t>(piece) < record_->peers.size() ? record_->peers[static_cast<std::size_t>(piece)] : 0;
    }
    std::int32_t DownloadRate() override { return record_->downloadRate; }

private:
    std::shared_ptr<EngineRecord> record_;
};

struct ClockRecord {
    detail::StreamClock::TimePoint now{std::chrono::hours(1)};
    int sleeps = 0;
    // Runs after each sleep, with the time slept in total so far.
    std::function<void(std::chrono::milliseconds slept)> onSleep;
};

class FakeClock final : public detail::StreamClock {
public:
    explicit FakeClock(std::shared_ptr<ClockRecord> record) : record_(std::move(record)) {}
    TimePoint Now() override { return record_->now; }
    void Sleep(std::chrono::milliseconds duration) override {
        record_->now += duration;
        ++record_->sleeps;
        if (record_->onSleep) record_->onSleep(std::chrono::milliseconds(record_->sleeps * duration.count()));
    }

private:
    std::shared_ptr<ClockRecord> record_;
};

// The byte of the test file at an offset: no period that lines up with the piece sizes used.
inline std::uint8_t ByteAt(std::int64_t offset) { return static_cast<std::uint8_t>((offset * 31 + offset / 251 + 7) % 253); }

// A stream over a real file whose bytes are all on disk, while the fake engine decides which of
// them count as downloaded.
struct FakeStream {
    struct Layout {
        std::int32_t pieceLength = 16384;
        std::int32_t totalPieces = 40;
        std::int32_t firstPiece = 0;
        std::int32_t firstPieceOffset = 0;
        std::int64_t length = 40 * 16384;
    };

    explicit FakeStream(Layout layout, std::chrono::milliseconds readTimeout = std::chrono::milliseconds(1000))
        : engine(std::make_shared<EngineRecord>()), clock(std::make_shared<ClockRecord>()) {
        engine->held.assign(static_cast<std::size_t>(layout.totalPieces), false);
        {
            std::ofstream out(dir / "file", std::ios::binary);
            std::vector<char> bytes(static_cast<std::size_t>(layout.length));
            for (std::int64_t i = 0; i < layout.length; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(ByteAt(i));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const detail::FilePieceMap map{layout.pieceLength, layout.totalPieces, layout.firstPiece, layout.firstPieceOffset,
                                       layout.length};
        auto state = std::make_unique<TorrentStream::Impl>(std::make_unique<FakePieceEngine>(engine),
                                                           detail::PositionalFile::Open(dir / "file"), map, readTimeout,
                                                           std::make_unique<FakeClock>(clock));
        impl = state.get();
        stream = detail::TorrentStreamFactory::Make(std::move(state));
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
