#include "session/session_settings.hpp"

#include <type_traits>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"

namespace Kessling {

namespace {

// The alerts the events and the waiting streams are made from (peer: a v2 torrent whose hashes
// never verify shows only as its peers' errors).
constexpr std::uint32_t LibraryAlerts = static_cast<std::uint32_t>(
    lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
    lt::alert_category::piece_progress | lt::alert_category::peer);

// The engine's number for a pass-through setting whose value has the setting's kind.
int EngineSettingNumber(const EngineSetting& setting) {
    const int number = lt::setting_by_name(setting.Name);
    if (number < 0) throw ArgumentException("Unknown engine setting: " + setting.Name, "EngineSettings");
    const int kind = number & lt::settings_pack::type_mask;
    const bool fits = std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) return kind == lt::settings_pack::string_type_base;
            if constexpr (std::is_same_v<T, std::int32_t>) return kind == lt::settings_pack::int_type_base;
            if constexpr (std::is_same_v<T, bool>) return kind == lt::settings_pack::bool_type_base;
        },
        setting.Value);
    if (!fits) {
        const char* wanted = kind == lt::settings_pack::string_type_base ? "text"
                             : kind == lt::settings_pack::int_type_base  ? "an integer"
                                                                          : "a boolean";
        throw ArgumentException("Engine setting " + setting.Name + " takes " + wanted, "EngineSettings");
    }
    return number;
}

}  // namespace

namespace detail {

lt::settings_pack InitialSettings() {
    lt::settings_pack pack = lt::default_settings();
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(LibraryAlerts));
    return pack;
}

void CheckEngineSettings(const TorrentSessionConfig& config) {
    for (const EngineSetting& setting : config.EngineSettings) EngineSettingNumber(setting);
}

void WriteSettings(const TorrentSessionConfig& config, lt::settings_pack& pack) {
    using sp = lt::settings_pack;
    const auto text = [&](int name, const Optional<std::string>& value) {
        if (value.HasValue()) pack.set_str(name, OutgoingText(value.Value()));
    };
    const auto number = [&](int name, const Optional<std::int32_t>& value) {
        if (value.HasValue()) pack.set_int(name, value.Value());
    };
    const auto flag = [&](int name, const Optional<bool>& value) {
        if (value.HasValue()) pack.set_bool(name, value.Value());
    };

    text(sp::listen_interfaces, config.ListenInterfaces);
    text(sp::outgoing_interfaces, config.OutgoingInterfaces);
    flag(sp::enable_upnp, config.EnableUpnp);
    flag(sp::enable_natpmp, config.EnableNatPmp);
    flag(sp::enable_dht, config.DhtSettings.EnableDht);
    number(sp::dht_max_peers, config.DhtSettings.MaxPeers);
    flag(sp::enable_lsd, config.EnableLsd);
    number(sp::connections_limit, config.BandwidthSettings.MaxConnections);
    number(sp::download_rate_limit, config.BandwidthSettings.DownloadRateLimit);
    number(sp::upload_rate_limit, config.BandwidthSettings.UploadRateLimit);
    const ProxyConfig& proxy = config.ProxySettings;
    if (proxy.ProxyType != ServerProxyType::None) {
        pack.set_int(sp::proxy_type, static_cast<int>(proxy.ProxyType));
        text(sp::proxy_hostname, proxy.Host);
        text(sp::proxy_username, proxy.Username);
        text(sp::proxy_password, proxy.Password);
        number(sp::proxy_port, proxy.Port);
    }
    text(sp::peer_fingerprint, config.PeerFingerprint);
    text(sp::handshake_client_version, config.PeerFingerprint);
    number(sp::active_seeds, config.QueueingSettings.ActiveSeeds);
    number(sp::active_downloads, config.QueueingSettings.ActiveDownloads);
    number(sp::active_limit, config.QueueingSettings.ActiveLimit);
    number(sp::unchoke_slots_limit, config.BandwidthSettings.UnchokeSlotsLimit);
    number(sp::share_ratio_limit, config.SeedingLimits.ShareRatioLimit);
    number(sp::seed_time_limit, config.SeedingLimits.SeedTimeLimit);
    number(sp::seed_time_ratio_limit, config.SeedingLimits.SeedTimeRatioLimit);
    for (const EngineSetting& setting : config.EngineSettings) {
        const int name = EngineSettingNumber(setting);
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) pack.set_str(name, OutgoingText(value));
                if constexpr (std::is_same_v<T, std::int32_t>) {
                    pack.set_int(name, name == sp::alert_mask ? static_cast<int>(static_cast<std::uint32_t>(value) |
                                                                                 LibraryAlerts)
                                                              : value);
                }
                if constexpr (std::is_same_v<T, bool>) pack.set_bool(name, value);
            },
            setting.Value);
    }
}

TorrentException SettingsFailure(const TorrentSession::State& state, const std::exception& error) {
    const std::string message = "Error when applying settings: " + IncomingText(error.what());
    state.Log(ILogger::LogLevel::Error, message);
    return TorrentException(message);
}

}  // namespace detail

void TorrentSession::ApplySettings(const TorrentSessionConfig& config) {
    const auto pass = state_->Enter();
    lt::session& native = state_->Native();
    detail::CheckEngineSettings(config);
    try {
        lt::settings_pack pack;
        detail::WriteSettings(config, pack);
        native.apply_settings(std::move(pack));
    } catch (const std::exception& error) {
        throw detail::SettingsFailure(*state_, error);
    }
}

TorrentSessionConfig TorrentSessionConfig::ForStreaming() {
    TorrentSessionConfig config;
    config.EngineSettings = {
        // A peer whose first connection fails (a seeder not listening yet, a lost SYN) is tried
        // again after 60 s times its failures by default: a stream's first byte waits that long.
        {"min_reconnect_time", std::int32_t{1}},
        // Requests kept outstanding at each peer, in seconds of its rate (3 by default): a
        // deadline's blocks wait behind them, so on slow uplinks a seek waited for seconds of
        // blocks asked for before it. With 1 the swarm lab's seeks came back 10-25 % sooner and
        // a swarm whose peers come and go stalled no more (docs/benchmarks.md, swarm lab).
        {"request_queue_time", std::int32_t{1}},
        // Outgoing connections over TCP; a peer that connects to us may still use uTP. The engine
        // tries uTP first and turns to TCP only after its uTP connect time-out and the next
        // second's connect round: against a seeder that takes TCP alone (or behind a firewall
        // that drops UDP) `kessling serve` offered its URL after 3.5-4.6 s, over TCP after
        // 36-134 ms; a uTP time-out of 100-500 ms still left 1.5 s. The cost: a peer reachable
        // over uTP alone is reached only when it connects to us.
        {"enable_outgoing_utp", false},
    };
    return config;
}

}  // namespace Kessling
