// Engine settings by name, the streaming profile and the disk I/O choice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "kessling/platform/exceptions.hpp"
#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using sp = lt::settings_pack;
using namespace std::chrono_literals;

// The engine returns its settings by value, so each result is a snapshot. A test has to call this
// again after ApplySettings to see the change.
lt::settings_pack ReadBack(ITorrentSession& session) { return detail::SessionAccess::Native(session).get_settings(); }

// The engine's value of a pass-through setting, in the setting's own kind.
EngineSetting EngineValue(const lt::settings_pack& pack, const std::string& name) {
    // libtorrent keeps a setting's kind in the high bits of its number, so masking them out tells
    // which getter is valid. The name must be one the engine knows, because setting_by_name
    // returns -1 for others.
    const int number = lt::setting_by_name(name);
    switch (number & sp::type_mask) {
        case sp::string_type_base: return {name, pack.get_str(number)};
        case sp::int_type_base: return {name, std::int32_t{pack.get_int(number)}};
        default: return {name, pack.get_bool(number)};
    }
}

TEST(EngineSettings, EachKindReachesTheEngineAfterTheConfigurationsOwnValues) {
    TorrentSessionConfig config = LoopbackConfig();
    // The same limit is given twice with different values, 1000 in the typed field and 2000 by
    // name, so the value read back shows which was written last.
    config.BandwidthSettings.UploadRateLimit = Optional<std::int32_t>::Some(1000);
    config.EngineSettings = {
        {"upload_rate_limit", std::int32_t{2000}},  // after the row above, so it wins
        {"enable_outgoing_utp", false},
        {"user_agent", std::string("kessling-test")},
    };
    auto session = TorrentSession::Create(config);
    const lt::settings_pack engine = ReadBack(*session);
    EXPECT_EQ(engine.get_int(sp::upload_rate_limit), 2000);
    EXPECT_FALSE(engine.get_bool(sp::enable_outgoing_utp));
    EXPECT_EQ(engine.get_str(sp::user_agent), "kessling-test");

    TorrentSessionConfig later;
    // A mask of zero asks the engine to post no alerts, which would leave the session's events
    // without a source.
    later.EngineSettings = {{"enable_outgoing_utp", true}, {"alert_mask", std::int32_t{0}}};
    session->ApplySettings(later);
    // A new snapshot is needed, as the earlier one still holds the values from Create.
    const lt::settings_pack after = ReadBack(*session);
    EXPECT_TRUE(after.get_bool(sp::enable_outgoing_utp));
    // The events' alerts stay on whatever the caller's mask says.
    EXPECT_NE(after.get_int(sp::alert_mask) & static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status)), 0);
}

TEST(EngineSettings, AnUnknownNameOrAWrongKindIsRefusedWithNothingApplied) {
    // One refused row: what labels a failure, bad is the offending setting and message is the
    // exact text expected from the exception.
    struct Case {
        const char* what;
        EngineSetting bad;
        const char* message;
    };
    const Case cases[] = {
        {"unknown name", {"no_such_setting", std::int32_t{1}}, "Unknown engine setting: no_such_setting"},
        {"text for an integer", {"connections_limit", std::string("12")}, "Engine setting connections_limit takes an integer"},
        {"integer for a boolean", {"enable_dht", std::int32_t{1}}, "Engine setting enable_dht takes a boolean"},
        {"boolean for text", {"user_agent", true}, "Engine setting user_agent takes text"},
    };
    auto session = TorrentSession::Create(LoopbackConfig());
    // Kept as the reference for every case, so the test needs no knowledge of the engine's default
    // limits.
    const lt::settings_pack before = ReadBack(*session);
    for (const Case& c : cases) {
        TorrentSessionConfig config = LoopbackConfig();
        config.BandwidthSettings.DownloadRateLimit = Optional<std::int32_t>::Some(4321);
        // Valid values surround the bad one: 4321 in a typed field and 1234 in the row ahead of
        // it. If rows were applied while they were being checked, 1234 would already be in the
        // engine when the bad row was refused.
        config.EngineSettings = {{"upload_rate_limit", std::int32_t{1234}}, c.bad};
        // A running session and a new one must refuse the configuration with the same exception.
        // Only the running one can be read back afterwards.
        for (const bool atCreate : {false, true}) {
            try {
                if (atCreate)
                    TorrentSession::Create(config);
                else
                    session->ApplySettings(config);
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.what(), c.message) << c.what;
                // The parameter named is the configuration's list; the individual setting appears
                // in the message.
                EXPECT_EQ(e.ParamName(), "EngineSettings") << c.what;
            }
        }
        // Read once both attempts are over, so this also shows that the failed Create left the
        // running session alone.
        const lt::settings_pack after = ReadBack(*session);
        EXPECT_EQ(after.get_int(sp::download_rate_limit), before.get_int(sp::download_rate_limit)) << c.what;
        EXPECT_EQ(after.get_int(sp::upload_rate_limit), before.get_int(sp::upload_rate_limit)) << c.what;
    }
}

// A configuration's engine settings, on loopback.
TorrentSessionConfig OnLoopback(TorrentSessionConfig config) {
    // Only the fields that decide where the session listens and how it discovers peers are
    // replaced; everything else in the given configuration, its engine settings included, is kept.
    // The parameter is a copy, so the caller's configuration does not change.
    const TorrentSessionConfig loopback = LoopbackConfig();
    config.ListenInterfaces = loopback.ListenInterfaces;
    config.DhtSettings = loopback.DhtSettings;
    config.EnableLsd = loopback.EnableLsd;
    config.EnableUpnp = loopback.EnableUpnp;
    config.EnableNatPmp = loopback.EnableNatPmp;
    return config;
}

TEST(EngineSettings, TheStreamingProfilesValuesAreTheEnginesOnceApplied) {
    const TorrentSessionConfig profile = TorrentSessionConfig::ForStreaming();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(profile.EngineSettings.empty());
    auto session = TorrentSession::Create(OnLoopback(profile));
    const lt::settings_pack engine = ReadBack(*session);
    const lt::settings_pack defaults = lt::default_settings();
    for (const EngineSetting& setting : profile.EngineSettings) {
        EXPECT_EQ(EngineValue(engine, setting.Name).Value, setting.Value) << setting.Name;
        // A profile row equal to the engine's default would satisfy the check above even if it had
        // never been applied, so each row has to differ from it.
        EXPECT_NE(EngineValue(defaults, setting.Name).Value, setting.Value) << setting.Name << " is the default already";
    }
}

// A peer that takes TCP alone (or sits behind a firewall that drops UDP) answers no uTP attempt,
// and the engine tries TCP only once that attempt times out; the engine's defaults, the control
// row, show that the seeder does take uTP.
TEST(EngineSettings, TheStreamingProfileConnectsOverTcpToAPeerThatTakesUtpToo) {
    struct Case {
        const char* what;
        TorrentSessionConfig config;
        bool overUtp;
    };
    // Both rows go through OnLoopback below, so the profile is the only difference between them.
    for (const Case& c : std::vector<Case>{
             {"the engine's defaults", TorrentSessionConfig(), true},
             {"the streaming profile", TorrentSessionConfig::ForStreaming(), false},
         }) {
        TempDir dir;
        const MadeTorrent torrent = MakeTorrent(SingleFile("clip.bin", 1'000'000), dir.Path());
        Seeder seeder;
        lt::settings_pack bothTransports;
        // The seeder accepts uTP in both rows, which leaves the choice of transport to the
        // leecher.
        bothTransports.set_bool(sp::enable_incoming_utp, true);
        seeder.Native().apply_settings(std::move(bothTransports));
        seeder.Seed(torrent);
        // Slow, so that the leecher is still downloading (two seeds part) when it is looked at.
        seeder.SetUploadRateLimit(torrent, 16 * 1024);
        auto leecher = TorrentSession::Create(OnLoopback(c.config));
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
        // A seed is known once the handshake is done, so this is the connection that stands.
        std::vector<PeerInfo> peers;
        ASSERT_TRUE(WaitFor(
            [&] {
                // Assigned to the outer variable, so the check after the wait reads the very list
                // that met the condition. A second call could find the connection changed.
                peers = leecher->GetPeers(torrent.id);
                // The size test guards front(), which must not be called on an empty list.
                return peers.size() == 1 && peers.front().IsSeed();
            },
            20s))
            << c.what;
        EXPECT_EQ(peers.front().IsUtpSocket(), c.overUtp) << c.what;
    }
}

TEST(EngineSettings, EitherDiskIoDownloadsTheSameBytes) {
    // The content and the session's other settings are the same in both passes, so a difference in
    // the result comes down to the disk I/O choice.
    for (const DiskIoKind kind : {DiskIoKind::MemoryMapped, DiskIoKind::Posix}) {
        TempDir dir;
        const MadeTorrent torrent = MakeTorrent(MultiFile("album", {{"a.bin", 300'000}, {"b.bin", 70'001}}), dir.Path());
        Seeder seeder;
        seeder.Seed(torrent);
        TorrentSessionConfig config = LoopbackConfig();
        config.DiskIo = kind;
        // With uTP off in both directions, the peers connect over TCP alone.
        config.EngineSettings = {{"enable_outgoing_utp", false}, {"enable_incoming_utp", false}};
        auto leecher = TorrentSession::Create(config);
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
        auto stream = leecher->OpenStream(torrent.id, IndexOf(torrent, "b.bin"), 10s, 20s);
        // Larger than the 70,001 bytes of b.bin, so the read loop ends because Read returns zero
        // at the end of the file and not because the buffer is full. Surplus bytes would show up
        // in the comparison.
        std::vector<std::uint8_t> bytes(80'000);
        std::int32_t got = 0;
        while (const std::int32_t n = stream->Read(bytes, got, static_cast<std::int32_t>(bytes.size()) - got)) got += n;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + got), ContentOf(torrent, "b.bin"));
        // The stream covered only b.bin; this waits for a.bin as well before the files are
        // compared.
        ASSERT_TRUE(WaitUntilComplete(*leecher, torrent.id, 20s));
        // Complete means every hash passed; the last blocks may still be on their way to the file.
        EXPECT_TRUE(WaitFor([&] { return SameContent(torrent, dir / "down"); }, 5s));
    }
}

}  // namespace
}  // namespace Kessling::Testing
