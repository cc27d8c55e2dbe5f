/*
 * The tests write a TorrentSessionConfig into a session, through ApplySettings or at Create, and
 * compare the settings that the libtorrent session behind it then reports. The first test is
 * driven by a table whose rows fill in a blank configuration and check one engine setting each.
 * The others cover what must stay untouched: an empty configuration, and proxy values that come
 * without a proxy type. Sessions start from LoopbackConfig, and later steps on the same session
 * build on what earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "session/session_state.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using Kessling::Testing::LoopbackConfig;
using sp = lt::settings_pack;

namespace {

// get_settings answers with a pack by value, a snapshot of that moment. A pack taken before
// ApplySettings keeps the old values, so a test must call this again to see a change.
lt::settings_pack ReadBack(ITorrentSession& session) { return detail::SessionAccess::Native(session).get_settings(); }

// The getter inside `check` must fit the kind of `setting`: libtorrent numbers string, integer and
// boolean settings in separate ranges, and each range has its own getter. Pair a string setting
// with Text, an integer with Number and a boolean with Flag.
struct Row {
    const char* name;
    std::function<void(TorrentSessionConfig&)> set;
    int setting;
    std::function<void(const lt::settings_pack&, int)> check;
};

// The expected value is captured by copy, because the returned check is stored in a Row and runs
// long after this call has ended.
auto Text(std::string expected) {
    return [expected](const lt::settings_pack& s, int n) { EXPECT_EQ(s.get_str(n), expected); };
}
auto Number(int expected) {
    return [expected](const lt::settings_pack& s, int n) { EXPECT_EQ(s.get_int(n), expected); };
}
auto Flag(bool expected) {
    return [expected](const lt::settings_pack& s, int n) { EXPECT_EQ(s.get_bool(n), expected); };
}

}  // namespace

// Every configuration value reaches its engine setting unchanged: no range check, no scaling.
TEST(SessionSettings, EveryValueReachesItsEngineSetting) {
    // The Optional's type follows from the argument, so text has to be passed as std::string; a
    // bare literal would give an Optional of const char*. Whole numbers become Optional<int>.
    const auto some = [](auto v) { return Optional<decltype(v)>::Some(v); };
    // The setters capture `some` by reference, so the rows must not outlive this test. Rows for
    // proxy host, user, password and port also set a proxy type, since without one those values
    // are not written. PeerFingerprint has two rows because the one value lands in two engine
    // settings. ProxyType is compared with libtorrent's own number: Socks5Password reads back as
    // 3.
    const std::vector<Row> rows = {
        {"ListenInterfaces", [&](auto& c) { c.ListenInterfaces = some(std::string("127.0.0.1:0,127.0.0.1:0")); },
         sp::listen_interfaces, Text("127.0.0.1:0,127.0.0.1:0")},
        {"OutgoingInterfaces", [&](auto& c) { c.OutgoingInterfaces = some(std::string("lo")); }, sp::outgoing_interfaces,
         Text("lo")},
        {"EnableUpnp", [&](auto& c) { c.EnableUpnp = some(true); }, sp::enable_upnp, Flag(true)},
        {"EnableNatPmp", [&](auto& c) { c.EnableNatPmp = some(true); }, sp::enable_natpmp, Flag(true)},
        {"EnableDht", [&](auto& c) { c.DhtSettings.EnableDht = some(true); }, sp::enable_dht, Flag(true)},
        {"DhtMaxPeers", [&](auto& c) { c.DhtSettings.MaxPeers = some(123); }, sp::dht_max_peers, Number(123)},
        {"EnableLsd", [&](auto& c) { c.EnableLsd = some(true); }, sp::enable_lsd, Flag(true)},
        {"MaxConnections", [&](auto& c) { c.BandwidthSettings.MaxConnections = some(77); }, sp::connections_limit,
         Number(77)},
        {"DownloadRateLimit", [&](auto& c) { c.BandwidthSettings.DownloadRateLimit = some(8192); },
         sp::download_rate_limit, Number(8192)},
        {"UploadRateLimit", [&](auto& c) { c.BandwidthSettings.UploadRateLimit = some(4096); }, sp::upload_rate_limit,
         Number(4096)},
        {"PeerFingerprint", [&](auto& c) { c.PeerFingerprint = some(std::string("-KS0100-")); }, sp::peer_fingerprint,
         Text("-KS0100-")},
        {"PeerFingerprintAsClientVersion", [&](auto& c) { c.PeerFingerprint = some(std::string("-KS0100-")); },
         sp::handshake_client_version, Text("-KS0100-")},
        {"ActiveSeeds", [&](auto& c) { c.QueueingSettings.ActiveSeeds = some(11); }, sp::active_seeds, Number(11)},
        {"ActiveDownloads", [&](auto& c) { c.QueueingSettings.ActiveDownloads = some(12); }, sp::active_downloads,
         Number(12)},
        {"ActiveLimit", [&](auto& c) { c.QueueingSettings.ActiveLimit = some(13); }, sp::active_limit, Number(13)},
        {"UnchokeSlotsLimit", [&](auto& c) { c.BandwidthSettings.UnchokeSlotsLimit = some(9); },
         sp::unchoke_slots_limit, Number(9)},
        {"ShareRatioLimit", [&](auto& c) { c.SeedingLimits.ShareRatioLimit = some(250); }, sp::share_ratio_limit,
         Number(250)},
        {"SeedTimeLimit", [&](auto& c) { c.SeedingLimits.SeedTimeLimit = some(3600); }, sp::seed_time_limit,
         Number(3600)},
        {"SeedTimeRatioLimit", [&](auto& c) { c.SeedingLimits.SeedTimeRatioLimit = some(700); },
         sp::seed_time_ratio_limit, Number(700)},
        {"ProxyType", [&](auto& c) { c.ProxySettings.ProxyType = ServerProxyType::Socks5Password; }, sp::proxy_type,
         Number(3)},
        {"ProxyHost", [&](auto& c) { c.ProxySettings.ProxyType = ServerProxyType::Http; c.ProxySettings.Host = some(std::string("proxy.invalid")); },
         sp::proxy_hostname, Text("proxy.invalid")},
        {"ProxyUsername", [&](auto& c) { c.ProxySettings.ProxyType = ServerProxyType::HttpPassword; c.ProxySettings.Username = some(std::string("user")); },
         sp::proxy_username, Text("user")},
        {"ProxyPassword", [&](auto& c) { c.ProxySettings.ProxyType = ServerProxyType::HttpPassword; c.ProxySettings.Password = some(std::string("secret")); },
         sp::proxy_password, Text("secret")},
        {"ProxyPort", [&](auto& c) { c.ProxySettings.ProxyType = ServerProxyType::Socks5; c.ProxySettings.Port = some(1080); },
         sp::proxy_port, Number(1080)},
    };
    // One session serves all the rows, so settings pile up from row to row. That does no harm
    // because a row checks only its own setting.
    auto session = TorrentSession::Create(LoopbackConfig());
    for (const Row& row : rows) {
        // A failed expectation points into the shared Text, Number or Flag lambda, which is the
        // same place for many rows; the trace adds the name of the row.
        SCOPED_TRACE(row.name);
        // A new configuration for each row keeps the fields of earlier rows from being applied
        // again.
        TorrentSessionConfig config;
        row.set(config);
        session->ApplySettings(config);
        row.check(ReadBack(*session), row.setting);
    }
}

TEST(SessionSettings, AnEmptyConfigurationChangesNothing) {
    auto session = TorrentSession::Create(LoopbackConfig());
    const lt::settings_pack before = ReadBack(*session);
    session->ApplySettings(TorrentSessionConfig());
    session->ApplySettings(TorrentSessionConfig());
    const lt::settings_pack after = ReadBack(*session);
    // The settings are compared in three groups because the getter depends on the setting's type;
    // an index moved to another group would be read with the wrong getter.
    for (int n : {sp::listen_interfaces, sp::proxy_hostname, sp::peer_fingerprint}) EXPECT_EQ(before.get_str(n), after.get_str(n));
    for (int n : {sp::proxy_type, sp::connections_limit, sp::download_rate_limit, sp::active_limit})
        EXPECT_EQ(before.get_int(n), after.get_int(n));
    for (int n : {sp::enable_dht, sp::enable_lsd, sp::enable_upnp, sp::enable_natpmp})
        EXPECT_EQ(before.get_bool(n), after.get_bool(n));
}

// The three steps share one session and their order matters: the second and third check what is
// left of the first step's host and port 1111.
TEST(SessionSettings, ProxyValuesAreWrittenOnlyWithAProxyType) {
    auto session = TorrentSession::Create(LoopbackConfig());
    TorrentSessionConfig first;
    first.ProxySettings.ProxyType = ServerProxyType::Socks5;
    first.ProxySettings.Host = Optional<std::string>::Some("first.invalid");
    first.ProxySettings.Port = Optional<std::int32_t>::Some(1111);
    session->ApplySettings(first);

    TorrentSessionConfig ignored;  // type None: host and port are not written, the earlier proxy stays
    ignored.ProxySettings.Host = Optional<std::string>::Some("second.invalid");
    ignored.ProxySettings.Port = Optional<std::int32_t>::Some(2222);
    session->ApplySettings(ignored);
    auto settings = ReadBack(*session);
    // 2 is libtorrent's number for SOCKS5 without a password, as set by the first step.
    EXPECT_EQ(settings.get_int(sp::proxy_type), 2);
    EXPECT_EQ(settings.get_str(sp::proxy_hostname), "first.invalid");
    EXPECT_EQ(settings.get_int(sp::proxy_port), 1111);

    TorrentSessionConfig hostOnly;  // only the host changes; the port keeps its value
    hostOnly.ProxySettings.ProxyType = ServerProxyType::Socks5;
    hostOnly.ProxySettings.Host = Optional<std::string>::Some("third.invalid");
    session->ApplySettings(hostOnly);
    // The pack read earlier does not follow the session, so it is fetched again before the host is
    // checked.
    settings = ReadBack(*session);
    EXPECT_EQ(settings.get_str(sp::proxy_hostname), "third.invalid");
    EXPECT_EQ(settings.get_int(sp::proxy_port), 1111);
}

// ApplySettings is not called here, so the values checked must have come in through Create.
TEST(SessionSettings, CreateStartsTheEngineWithTheConfigurationAndTheEventAlertsOn) {
    TorrentSessionConfig config = LoopbackConfig();
    config.BandwidthSettings.MaxConnections = Optional<std::int32_t>::Some(42);
    auto session = TorrentSession::Create(config);
    const auto settings = ReadBack(*session);
    EXPECT_EQ(settings.get_str(sp::listen_interfaces), "127.0.0.1:0");
    EXPECT_FALSE(settings.get_bool(sp::enable_dht));
    EXPECT_FALSE(settings.get_bool(sp::enable_lsd));
    EXPECT_FALSE(settings.get_bool(sp::enable_upnp));
    EXPECT_FALSE(settings.get_bool(sp::enable_natpmp));
    EXPECT_EQ(settings.get_int(sp::connections_limit), 42);
    // The engine keeps the mask as a signed integer; it is made unsigned to be tested bit by bit.
    // Only the status and error bits are required, so further categories may be switched on
    // without failing the test.
    const auto mask = static_cast<std::uint32_t>(settings.get_int(sp::alert_mask));
    EXPECT_TRUE(mask & static_cast<std::uint32_t>(lt::alert_category::status));
    EXPECT_TRUE(mask & static_cast<std::uint32_t>(lt::alert_category::error));
}
