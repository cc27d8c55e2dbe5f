/*
 * Turns engine alerts into calls on the listeners registered for the torrent an alert names.
 * Dispatch picks out the alert kinds that matter, collects the living listeners under the mutex,
 * releases it and only then makes the calls. Registrations are weak, so expired ones are swept
 * when the same torrent gets another listener, and a torrent's entry goes when a dispatch finds
 * none alive or reports the removal.
 */
#include "session/torrent_listeners.hpp"

#include <algorithm>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>

#include "platform/text.hpp"

namespace Kessling::detail {

// Nothing checks for duplicates: a listener added twice for one torrent is called twice per alert.
void TorrentListeners::Add(const lt::torrent_handle& torrent, std::weak_ptr<TorrentListener> listener) {
    std::lock_guard guard(mutex_);
    auto& list = listeners_[torrent];
    std::erase_if(list, [](const std::weak_ptr<TorrentListener>& weak) { return weak.expired(); });
    list.push_back(std::move(listener));
}

// The returned shared pointers keep each listener alive until its call is over, though the mutex
// is no longer held by then.
std::vector<std::shared_ptr<TorrentListener>> TorrentListeners::LiveListeners(const lt::torrent_handle& torrent,
                                                                              bool erase) {
    std::vector<std::shared_ptr<TorrentListener>> live;
    std::lock_guard guard(mutex_);
    const auto found = listeners_.find(torrent);
    if (found == listeners_.end()) return live;
    for (const auto& weak : found->second)
        if (auto listener = weak.lock()) live.push_back(std::move(listener));
    // With erase set, the copies in live still receive the final call. An entry whose pointers
    // have all expired can go too, as none can revive.
    if (erase || live.empty()) listeners_.erase(found);
    return live;
}

std::optional<std::string> HashFailureStoppingTorrent(const lt::alert& alert) {
    const auto* failed = lt::alert_cast<lt::peer_error_alert>(&alert);
    if (!failed || failed->error != lt::errors::invalid_hashes) return std::nullopt;
    try {
        // Empty flags ask only for the basic status, which includes the peer count. While a peer
        // is left, the torrent does not count as stuck.
        if (failed->handle.status(lt::status_flags_t{}).num_peers > 0) return std::nullopt;
    } catch (const lt::system_error&) {
        return std::nullopt;  // the torrent is gone meanwhile
    }
    return IncomingText(failed->error.message());
}

void TorrentListeners::Dispatch(const lt::alert& alert) {
    // Listeners are called outside the mutex, so one may register another meanwhile.
    switch (alert.type()) {
        case lt::piece_finished_alert::alert_type: {
            const auto& finished = static_cast<const lt::piece_finished_alert&>(alert);
            for (const auto& listener : LiveListeners(finished.handle, false))
                listener->PieceFinished(static_cast<std::int32_t>(static_cast<int>(finished.piece_index)));
            break;
        }
        case lt::torrent_error_alert::alert_type: {
            const auto& failed = static_cast<const lt::torrent_error_alert&>(alert);
            const std::string message = IncomingText(failed.error.message());
            for (const auto& listener : LiveListeners(failed.handle, false)) listener->TorrentFailed(message);
            break;
        }
        // Peer errors that do not leave the torrent stuck yield no text and reach no listener.
        case lt::peer_error_alert::alert_type: {
            const auto message = HashFailureStoppingTorrent(alert);
            if (!message) break;
            const auto& failed = static_cast<const lt::peer_error_alert&>(alert);
            for (const auto& listener : LiveListeners(failed.handle, false)) listener->TorrentFailed(*message);
            break;
        }
        case lt::file_prio_alert::alert_type: {
            const auto& applied = static_cast<const lt::file_prio_alert&>(alert);
            for (const auto& listener : LiveListeners(applied.handle, false)) listener->FilePrioritiesApplied();
            break;
        }
        case lt::torrent_removed_alert::alert_type: {
            const auto& removed = static_cast<const lt::torrent_removed_alert&>(alert);
            for (const auto& listener : LiveListeners(removed.handle, true)) listener->TorrentRemoved();
            break;
        }
        default: break;
    }
}

}  // namespace Kessling::detail
