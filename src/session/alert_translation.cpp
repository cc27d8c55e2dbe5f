// Turns the engine's alerts into the session's events.

#include <functional>

#include <libtorrent/alert_types.hpp>

#include "platform/text.hpp"
#include "queries/info_hash.hpp"
#include "queries/snapshots.hpp"
#include "queries/stable_id.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

using RaiseStep = std::function<void()>;

}  // namespace

void TorrentSession::State::ProcessAlert(const lt::alert* alert) {
    ITorrentSession& sender = *owner;
    const auto IdOf = [this](const lt::alert& torrentAlert) {
        return known.IdOf(static_cast<const lt::torrent_alert&>(torrentAlert).handle);
    };
    const auto operation = [&](TorrentId id, TorrentOperationEvent what) -> RaiseStep {
        return [this, &sender, args = TorrentOperationEventArgs(std::move(id), what)] {
            torrentOperationChanged.Raise(sender, args);
        };
    };
    const auto error = [&](TorrentId id, std::string text) -> RaiseStep {
        return [this, &sender, args = TorrentErrorEventArgs(std::move(id), std::move(text))] {
            torrentError.Raise(sender, args);
        };
    };

    // Everything read from the engine is read inside the guard; the handlers run outside it, so
    // a handler's own failure is never reported as a translation failure.
    RaiseStep raise;
    try {
        switch (alert->type()) {
            case lt::add_torrent_alert::alert_type: {
                const auto& added = static_cast<const lt::add_torrent_alert&>(*alert);
                if (!added.error) {
                    raise = operation(IdOf(added), TorrentOperationEvent::Added);
                    break;
                }
                // A failed add is no torrent: report it as an error naming what was asked for.
                const lt::info_hash_t asked = added.params.ti ? added.params.ti->info_hashes() : added.params.info_hashes;
                raise = error(added.handle.is_valid() ? IdOf(added) : detail::StableTorrentId(asked, added.params.userdata),
                              detail::IncomingText(added.error.message()));
                break;
            }
            case lt::torrent_finished_alert::alert_type:
                // Raised once its writes are on disk (the flush below), unless nothing waits for them.
                if (known.WaitsForWrites(static_cast<const lt::torrent_alert&>(*alert).handle)) return;
                raise = operation(IdOf(*alert), TorrentOperationEvent::Finished);
                break;
            case lt::cache_flushed_alert::alert_type:
                if (!known.TakeFinishedWritten(static_cast<const lt::torrent_alert&>(*alert).handle)) return;
                raise = operation(IdOf(*alert), TorrentOperationEvent::Finished);
                break;
            case lt::torrent_removed_alert::alert_type: {
                // The handle is already invalid here; the alert names the torrent itself.
                const auto& removed = static_cast<const lt::torrent_removed_alert&>(*alert);
                raise = operation(detail::StableTorrentId(removed.info_hashes, removed.userdata),
                                  TorrentOperationEvent::Removed);
                break;
            }
            case lt::torrent_error_alert::alert_type:
                raise = error(IdOf(*alert),
                              detail::IncomingText(static_cast<const lt::torrent_error_alert&>(*alert).error.message()));
                break;
            case lt::file_error_alert::alert_type:
                // A failed write or read (a full disk, a vanished directory) is the torrent's
                // error as well; the engine does not always put the torrent in its error state.
                raise = error(IdOf(*alert),
                              detail::IncomingText(static_cast<const lt::file_error_alert&>(*alert).error.message()));
                break;
            case lt::peer_error_alert::alert_type: {
                auto message = detail::HashFailureStoppingTorrent(*alert);
                if (!message) return;
                raise = error(IdOf(*alert), std::move(*message));
                break;
            }
            case lt::torrent_deleted_alert::alert_type:
                pendingDeletions.Confirm(static_cast<const lt::torrent_deleted_alert&>(*alert).info_hashes);
                return;
            case lt::torrent_delete_failed_alert::alert_type:
                pendingDeletions.Confirm(static_cast<const lt::torrent_delete_failed_alert&>(*alert).info_hashes);
                return;
            case lt::torrent_paused_alert::alert_type:
                raise = operation(IdOf(*alert), TorrentOperationEvent::Paused);
                break;
            case lt::torrent_resumed_alert::alert_type:
                raise = operation(IdOf(*alert), TorrentOperationEvent::Resumed);
                break;
            case lt::state_update_alert::alert_type: {
                const auto& update = static_cast<const lt::state_update_alert&>(*alert);
                std::vector<TorrentStatus> statuses;
                statuses.reserve(update.status.size());
                for (const lt::torrent_status& status : update.status)
                    statuses.push_back(known.Snapshot(status));
                raise = [this, &sender, args = TorrentStateUpdateEventArgs(std::move(statuses))] {
                    torrentStateUpdated.Raise(sender, args);
                };
                break;
            }
            case lt::metadata_received_alert::alert_type: {
                const auto& received = static_cast<const lt::metadata_received_alert&>(*alert);
                if (!received.handle.is_valid()) return;
                raise = [this, &sender, args = TorrentMetadataEventArgs(known.Describe(received.handle))] {
                    torrentMetadataReceived.Raise(sender, args);
                };
                break;
            }
            default: return;
        }
    } catch (const std::exception& failure) {
        const std::string message = "Error when processing alert: " + detail::IncomingText(failure.what());
        Log(LogLevel::Error, message);
        throw TorrentException(message);
    }
    raise();
}

}  // namespace Kessling
