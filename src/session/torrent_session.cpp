// Creation, the alert pump, events and release of a session.

#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include "platform/trace.hpp"
#include "queries/stable_id.hpp"
#include "session/prompt_peer_sockets.hpp"
#include "session/session_settings.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

constexpr double DefaultAlertPeriodMs = 1000.0;

std::unique_ptr<lt::session> MakeNativeSession(lt::session_params params) {
    return std::make_unique<lt::session>(std::move(params));
}

// The engine closes its UDP sockets before it lets its torrents go, so a uTP peer never hears that
// a connection ended. It then refuses the next connection from the same address and port (the
// program run again on its default listen port) as a duplicate until its own time-out, and the
// engine waits a minute before it tries that peer again. Paused first, the engine closes every
// connection while its sockets still send; the closing packets leave within a few turns of its
// network thread, which the calls that wait for an answer from that thread see through.
void CloseConnections(lt::session& native) {
    native.pause();
    for (int turn = 0; turn < 3; ++turn) native.is_paused();
}

}  // namespace

namespace detail {

NativeSessionFactory& NativeSessionFactoryHook() {
    static NativeSessionFactory factory = &MakeNativeSession;
    return factory;
}

lt::session& SessionAccess::Native(ITorrentSession& session) { return StateOf(session).Native(); }

TorrentSession::State& SessionAccess::StateOf(ITorrentSession& session) {
    return *dynamic_cast<TorrentSession&>(session).state_;
}

}  // namespace detail

lt::session& TorrentSession::State::Native() const {
    if (!nativeSession) throw ObjectDisposedException("TorrentSession");
    return *nativeSession;
}

auto TorrentSession::State::ReadLock() const -> LockedOperation<std::shared_lock<std::shared_mutex>> {
    return {operations.Enter(), std::shared_lock(*lock)};
}

auto TorrentSession::State::WriteLock() const -> LockedOperation<std::unique_lock<std::shared_mutex>> {
    return {operations.Enter(), std::unique_lock(*lock)};
}

TorrentSession::TorrentSession() : state_(std::make_shared<State>()) { state_->owner = this; }

TorrentSession::~TorrentSession() { state_->Release(); }

std::unique_ptr<ITorrentSession> TorrentSession::Create(const TorrentSessionConfig& config,
                                                        std::shared_ptr<ILogger> logger) {
    std::unique_ptr<TorrentSession> session(new TorrentSession());
    session->Initialize(Optional<TorrentSessionConfig>::Some(config),
                        Optional<std::shared_ptr<ILogger>>::Some(std::move(logger)));
    return session;
}

std::unique_ptr<ITorrentSession> TorrentSession::Create(const TorrentSessionConfig& config) {
    std::unique_ptr<TorrentSession> session(new TorrentSession());
    session->Initialize(Optional<TorrentSessionConfig>::Some(config), Optional<std::shared_ptr<ILogger>>::None());
    return session;
}

std::unique_ptr<ITorrentSession> TorrentSession::Create(std::shared_ptr<ILogger> logger) {
    std::unique_ptr<TorrentSession> session(new TorrentSession());
    session->Initialize(Optional<TorrentSessionConfig>::None(),
                        Optional<std::shared_ptr<ILogger>>::Some(std::move(logger)));
    return session;
}

std::unique_ptr<ITorrentSession> TorrentSession::Create() {
    std::unique_ptr<TorrentSession> session(new TorrentSession());
    session->Initialize(Optional<TorrentSessionConfig>::None(), Optional<std::shared_ptr<ILogger>>::None());
    return session;
}

void TorrentSession::Initialize(const Optional<TorrentSessionConfig>& config,
                                const Optional<std::shared_ptr<ILogger>>& logger) {
    State& state = *state_;
    state.logger = logger.HasValue() && logger.Value() ? logger.Value() : std::make_shared<NullLogger>();

    // The engine starts with the configuration already in force: a default session followed by
    // the configuration would listen on every interface and start DHT, UPnP, NAT-PMP and local
    // discovery for a moment, before a configured proxy takes over.
    lt::session_params params(detail::InitialSettings());
    params.extensions.push_back(detail::MakePromptPeerSockets());
    if (config.HasValue()) {
        detail::CheckEngineSettings(config.Value());
        if (config.Value().DiskIo == DiskIoKind::Posix) params.disk_io_constructor = lt::posix_disk_io_constructor;
        try {
            detail::WriteSettings(config.Value(), params.settings);
            state.nativeSession = detail::NativeSessionFactoryHook()(std::move(params));
        } catch (const std::exception& error) {
            throw detail::SettingsFailure(state, error);
        }
    } else {
        state.nativeSession = detail::NativeSessionFactoryHook()(std::move(params));
    }
    state.lock = std::make_unique<std::shared_mutex>();
    state.isListeningToAlerts = false;
    state.StartListeningToAlerts(state_);
    state.Log(ILogger::LogLevel::Info, "TorrentSession initialized");
}

void TorrentSession::State::StartListeningToAlerts(std::weak_ptr<State> self) {
    if (isListeningToAlerts) {
        Log(LogLevel::Info, "Already listening to alerts");
        return;
    }
    // The tick holds the state only while it runs, so a released session can be freed at once.
    alertTimer = std::make_unique<detail::PeriodicTimer>(
        detail::PeriodicTimer::Period(DefaultAlertPeriodMs),
        [self = std::move(self)](detail::PeriodicTimer::Cause cause) {
            if (auto state = self.lock()) state->OnAlertTimerElapsed(cause == detail::PeriodicTimer::Cause::Period);
        });
    Log(LogLevel::Info, "Starting to listen for alerts");
    isListeningToAlerts = true;
    // The engine calls this on its own thread when its queue stops being empty; it only wakes the
    // pump's thread, where the alerts are popped and the events raised.
    nativeSession->set_alert_notify(alertTimer->Waker());
    alertTimer->Start();
    // Alerts queued before the notification was in place would otherwise wait for the first period.
    alertTimer->Waker()();
}

void TorrentSession::State::StopListeningToAlerts() {
    if (!isListeningToAlerts) return;
    Log(LogLevel::Info, "Stopping alert listener");
    isListeningToAlerts = false;
    alertTimer->Stop();
}

void TorrentSession::State::OnAlertTimerElapsed(bool periodElapsed) {
    if (!isListeningToAlerts) return;
    pumpThread = std::this_thread::get_id();
    lt::session& native = *nativeSession;
    // Status updates stay once per period; their alert wakes the pump when it arrives.
    if (periodElapsed) native.post_torrent_updates(lt::status_flags_t::all());
    std::vector<lt::alert*> alerts;
    {
        std::shared_lock guard(*lock);
        native.pop_alerts(&alerts);
    }
    // Waiting readers first: no event handler stands between a finished piece and its reader.
    for (const lt::alert* alert : alerts) {
        detail::StartAtOnce(*alert);
        known.Note(*alert);
        listeners->Dispatch(*alert);
    }
    if (!alerts.empty()) alertsDrained.Signal();
    for (const lt::alert* alert : alerts) {
        // A handler may have released the session; its alerts died with the engine.
        if (!isListeningToAlerts) return;
        // One alert's failure must not cost the other subscribers the rest of the pop.
        try {
            ProcessAlert(alert);
        } catch (const TorrentException&) {
            // Already logged by the translation.
        } catch (const std::exception& error) {
            detail::TraceLine(std::string("Exception in TorrentSession event handler: ") + error.what());
        } catch (...) {
            detail::TraceLine("Exception in TorrentSession event handler.");
        }
    }
}

void TorrentSession::State::Release() noexcept {
    try {
        try {
            alertsDrained.Close();
            pendingDeletions.Close();
            operations.CloseAndDrain();
            std::unique_lock releasing(releaseMutex, std::defer_lock);
            if (std::this_thread::get_id() != pumpThread.load()) {
                releasing.lock();
            } else if (!releasing.try_lock()) {
                return;  // another thread releases and waits for this handler to return
            }
            StopListeningToAlerts();
            alertTimer.reset();
            if (nativeSession) CloseConnections(*nativeSession);
            nativeSession.reset();
            if (logger) Log(LogLevel::Info, "TorrentSession resources released");
        } catch (...) {
            detail::TraceLine("Exception during TorrentSession cleanup.");
        }
    } catch (const std::exception& error) {
        detail::TraceLine(std::string("Exception in TorrentSession destructor: ") + error.what());
    } catch (...) {
    }
}

void TorrentSession::Dispose() { state_->Release(); }

void TorrentSession::ChangeEventTimerInterval(std::chrono::nanoseconds interval) {
    if (interval <= std::chrono::nanoseconds::zero())
        throw ArgumentException("Time span must be greater than zero.", "interval");
    const auto pass = state_->Enter();
    state_->alertTimer->ChangePeriod(std::chrono::duration_cast<detail::PeriodicTimer::Period>(interval));
}

ITorrentSession::SessionEvent<TorrentOperationEventArgs>& TorrentSession::TorrentOperationChanged() noexcept {
    return state_->torrentOperationChanged;
}
ITorrentSession::SessionEvent<TorrentErrorEventArgs>& TorrentSession::TorrentError() noexcept {
    return state_->torrentError;
}
ITorrentSession::SessionEvent<TorrentStateUpdateEventArgs>& TorrentSession::TorrentStateUpdated() noexcept {
    return state_->torrentStateUpdated;
}
ITorrentSession::SessionEvent<TorrentMetadataEventArgs>& TorrentSession::TorrentMetadataReceived() noexcept {
    return state_->torrentMetadataReceived;
}

}  // namespace Kessling
