#pragma once
// The state behind a TorrentSession, shared by the operations of every subsystem.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "kessling/session/torrent_session.hpp"
#include "management/pending_deletions.hpp"
#include "platform/owned_event.hpp"
#include "platform/periodic_timer.hpp"
#include "queries/known_torrents.hpp"
#include "session/alert_signal.hpp"
#include "session/operation_gate.hpp"
#include "session/torrent_listeners.hpp"

namespace Kessling {

struct TorrentSession::State {
    using LogLevel = ILogger::LogLevel;
    template <class Args>
    using OwnedSessionEvent = detail::OwnedEvent<ITorrentSession, Args>;

    // The events' sender. Valid while the session object lives.
    ITorrentSession* owner = nullptr;
    std::shared_ptr<ILogger> logger;
    std::unique_ptr<lt::session> nativeSession;
    // Orders changes to the set of torrents against lookups, listings and the alert drain. Kept
    // until the state goes, so no thread ever finds it destroyed.
    std::unique_ptr<std::shared_mutex> lock;
    // Operations in progress; release waits for them and refuses later ones.
    mutable detail::OperationGate operations;
    // Serialises releases; the pump's thread while it drains, so that a release from an event
    // handler does not wait for a release that waits for that handler.
    std::mutex releaseMutex;
    std::atomic<std::thread::id> pumpThread{};
    std::unique_ptr<detail::PeriodicTimer> alertTimer;
    std::atomic<bool> isListeningToAlerts{false};
    // Who waits on a torrent's pieces; outlives the engine for streams that outlive the session.
    std::shared_ptr<detail::TorrentListeners> listeners = std::make_shared<detail::TorrentListeners>();
    // Ids and pending writes of the torrents, kept from the alerts.
    detail::KnownTorrents known;
    // Wakes callers that wait for a torrent, its metadata or its file (OpenStream).
    detail::AlertSignal alertsDrained;
    // Removals with files the engine has not yet carried out; adds to their place wait for them.
    mutable detail::PendingDeletions pendingDeletions;

    OwnedSessionEvent<TorrentOperationEventArgs> torrentOperationChanged;
    OwnedSessionEvent<TorrentErrorEventArgs> torrentError;
    OwnedSessionEvent<TorrentStateUpdateEventArgs> torrentStateUpdated;
    OwnedSessionEvent<TorrentMetadataEventArgs> torrentMetadataReceived;

    void Log(LogLevel level, const std::string& message) const { logger->Log(level, message); }

    // The engine, or ObjectDisposedException once the session is released.
    lt::session& Native() const;
    // An operation's pass together with the session lock in read or write mode;
    // ObjectDisposedException once the session is released.
    template <class Lock>
    struct LockedOperation {
        detail::OperationGate::Pass pass;
        Lock lock;
    };
    LockedOperation<std::shared_lock<std::shared_mutex>> ReadLock() const;
    LockedOperation<std::unique_lock<std::shared_mutex>> WriteLock() const;
    // An operation's pass alone, for operations that reach the engine outside the lock.
    detail::OperationGate::Pass Enter() const { return operations.Enter(); }

    void StartListeningToAlerts(std::weak_ptr<State> self);
    void StopListeningToAlerts();
    // One pass of the pump: status request (on the period only), drain, dispatch, events.
    void OnAlertTimerElapsed(bool periodElapsed);
    // Translates one alert into at most one event (alert_translation.cpp).
    void ProcessAlert(const lt::alert* alert);
    // The guarded release sequence shared by Dispose and the destructor.
    void Release() noexcept;
};

namespace detail {

// Library-internal access to a session's engine, for tests and tools of this tree.
struct SessionAccess {
    static lt::session& Native(ITorrentSession& session);
    static TorrentSession::State& StateOf(ITorrentSession& session);
};

// How Initialize builds the engine; replaceable so tests can make construction fail.
using NativeSessionFactory = std::unique_ptr<lt::session> (*)(lt::session_params params);
NativeSessionFactory& NativeSessionFactoryHook();

}  // namespace detail
}  // namespace Kessling
