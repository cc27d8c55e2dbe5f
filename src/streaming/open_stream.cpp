// From an id to a readable stream: waiting for the torrent, its metadata and its file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"
#include "queries/info_hash.hpp"
#include "queries/snapshots.hpp"
#include "queries/stable_id.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

using Clock = detail::AlertSignal::Clock;
using State = TorrentSession::State;

// The engine creates a file at its first write, which no alert reports; a piece of the torrent
// finishing is the usual sign, and this retry covers a file written by a piece that another file
// shares.
constexpr auto FileRetryFallback = std::chrono::milliseconds(250);

Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Tells the file's wait that a piece of its torrent finished, or that the torrent is gone or
// failed. Called on the pump's thread before the pump signals its drain.
class FileWait final : public detail::TorrentListener {
public:
    void PieceFinished(std::int32_t) override { pieceFinished_ = true; }
    void TorrentFailed(const std::string& message) override {
        std::lock_guard guard(mutex_);
        failure_ = message;
    }
    void TorrentRemoved() override { removed_ = true; }

    bool TakePieceFinished() { return pieceFinished_.exchange(false); }
    bool Removed() const { return removed_; }
    std::optional<std::string> Failure() const {
        std::lock_guard guard(mutex_);
        return failure_;
    }

private:
    std::atomic<bool> pieceFinished_{false};
    std::atomic<bool> removed_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
};

// Handlers run on the pump's thread, and only the pump wakes these waits: one begun there could
// only run out.
void RefuseThePumpsThread(const State& state, const char* operation) {
    if (state.pumpThread.load() == std::this_thread::get_id())
        throw InvalidOperationException(std::string(operation) +
                                        " cannot wait inside an event handler: the alert pump that runs it would have to end the wait");
}

// The engine's error of a torrent that has stopped on one, or nothing.
std::optional<std::string> ErrorOf(const lt::torrent_handle& handle) {
    try {
        const lt::torrent_status status = handle.status(lt::status_flags_t{});
        if (status.errc) return detail::IncomingText(status.errc.message());
    } catch (const lt::system_error&) {
        // Removed meanwhile: the wait learns it from the removal.
    }
    return std::nullopt;
}

// The torrent's handle once the session holds it with its metadata.
// A torrent waited for by a stream is kept out of the engine's queue from the moment it is found
// (see KeepOutOfTheQueue), so a queued torrent's metadata still comes.
lt::torrent_handle AwaitMetadata(const State& state, const TorrentId& torrentId, Clock::time_point deadline,
                                 const std::stop_token& stop, bool forAStream) {
    for (;;) {
        detail::AlertSignal::ThrowIfStopped(stop);
        const std::uint64_t seen = state.alertsDrained.Generation();
        lt::torrent_handle handle;
        {
            const auto guard = state.ReadLock();
            handle = detail::FindTorrent(state.Native(), torrentId);
        }
        bool present = handle.is_valid();
        if (present) {
            try {
                if (forAStream) detail::KeepOutOfTheQueue(handle);
                const auto info = handle.torrent_file();
                if (info && info->is_valid()) return handle;
            } catch (const lt::system_error&) {
                present = false;  // removed since the lookup: it may be added again
            }
        }
        if (!state.alertsDrained.WaitPast(seen, deadline, stop))
            throw TorrentException(present ? "Timed out waiting for the torrent's metadata"
                                           : "Timed out waiting for the torrent to be added");
    }
}

// True when StreamFile failed only because the engine has not created the file yet.
bool FileNotOnDiskYet(const InvalidOperationException& failure) {
    try {
        std::rethrow_if_nested(failure);
    } catch (const FileNotFoundException&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

TorrentInfo TorrentSession::WaitForMetadata(const TorrentId& torrentId, std::chrono::nanoseconds timeout,
                                            std::stop_token stopToken) {
    const auto pass = state_->Enter();
    RefuseThePumpsThread(*state_, "WaitForMetadata");
    return state_->known.Describe(AwaitMetadata(*state_, torrentId, DeadlineAfter(timeout), stopToken, false));
}

std::unique_ptr<TorrentStream> TorrentSession::OpenStream(const TorrentId& torrentId, std::int32_t fileIndex,
                                                          std::chrono::nanoseconds readTimeout,
                                                          std::chrono::nanoseconds waitTimeout,
                                                          std::stop_token stopToken) {
    const State& state = *state_;
    const auto pass = state.Enter();
    RefuseThePumpsThread(state, "OpenStream");
    const Clock::time_point deadline = DeadlineAfter(waitTimeout);
    const lt::torrent_handle handle = AwaitMetadata(state, torrentId, deadline, stopToken, true);
    // Registered before the first try, so no piece finished in between goes unseen; an error the
    // engine reported before that is read from the torrent itself.
    const auto wait = std::make_shared<FileWait>();
    state.listeners->Add(handle, wait);
    if (const auto failure = ErrorOf(handle)) wait->TorrentFailed(*failure);
    Clock::time_point nextTry = Clock::now();
    for (;;) {
        detail::AlertSignal::ThrowIfStopped(stopToken);
        const std::uint64_t seen = state.alertsDrained.Generation();
        if (wait->Removed()) throw ArgumentException("Invalid TorrentId");
        if (const auto failure = wait->Failure())
            throw TorrentException("Torrent failed while waiting for the file: " + *failure);
        if (wait->TakePieceFinished() || Clock::now() >= nextTry) {
            try {
                return StreamFile(torrentId, fileIndex, readTimeout);
            } catch (const InvalidOperationException& failure) {
                if (!FileNotOnDiskYet(failure)) throw;
            }
            nextTry = Clock::now() + FileRetryFallback;
        }
        if (Clock::now() >= deadline) throw TorrentException("Timed out waiting for the file to be created");
        state.alertsDrained.WaitPast(seen, std::min(deadline, nextTry), stopToken);
    }
}

}  // namespace Kessling
