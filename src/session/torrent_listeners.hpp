#pragma once
// What the alert pump tells whatever in the library waits on one torrent (the piece scheduler
// its streams share). The pump hands every popped alert here before it raises any
// event, so a session event handler that takes its time delays no reader.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace Kessling::detail {

// Called on the pump's thread, with no lock of the session held; must not block.
class TorrentListener {
public:
    virtual ~TorrentListener() = default;
    // The engine reports the piece as passed (piece_finished_alert). Its last blocks may still
    // be on their way to the file.
    virtual void PieceFinished(std::int32_t piece) = 0;
    // The torrent stopped with an error the engine will not recover from by itself.
    virtual void TorrentFailed(const std::string& message) = 0;
    // The torrent left the session.
    virtual void TorrentRemoved() = 0;
    // A change of file priorities took effect (file_prio_alert): the engine has set every piece
    // back to its file's priority.
    virtual void FilePrioritiesApplied() {}
};

// The engine's text when a peer's alert tells that the torrent is stuck for good: the piece
// hashes a peer sent failed to verify against the torrent's root hashes ("invalid hashes"), and
// no other peer is left connected. libtorrent then drops the peer and leaves the torrent
// downloading, out of its error state, with nothing to download from; 2.0.8 peers send such
// hashes for every v2 torrent of 2^n + 1 pieces (n >= 9) added by magnet link. Empty otherwise.
// Asks the engine for the torrent's status.
std::optional<std::string> HashFailureStoppingTorrent(const lt::alert& alert);

class TorrentListeners {
public:
    // Registers a listener of one torrent; it is dropped once it expires. Handles compare by the
    // torrent they refer to, also after the torrent is gone.
    void Add(const lt::torrent_handle& torrent, std::weak_ptr<TorrentListener> listener);
    // The first live listener of the torrent registered as T, or null; lets the streams of one
    // torrent find and share its scheduler.
    template <class T>
    std::shared_ptr<T> Find(const lt::torrent_handle& torrent) const {
        std::lock_guard guard(mutex_);
        const auto found = listeners_.find(torrent);
        if (found == listeners_.end()) return nullptr;
        for (const auto& weak : found->second)
            if (auto typed = std::dynamic_pointer_cast<T>(weak.lock())) return typed;
        return nullptr;
    }
    // Hands one alert to the listeners it concerns.
    void Dispatch(const lt::alert& alert);

private:
    std::vector<std::shared_ptr<TorrentListener>> LiveListeners(const lt::torrent_handle& torrent, bool erase);

    mutable std::mutex mutex_;
    std::map<lt::torrent_handle, std::vector<std::weak_ptr<TorrentListener>>> listeners_;
};

}  // namespace Kessling::detail
