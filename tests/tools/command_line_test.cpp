/*
 * Feeds argument lists through the real parser and checks the typed options that come out, then
 * passes such options on to SessionConfigFrom to see what the engine would be told. An option left
 * out has to stay unset all the way, since unset and off are different answers. The remaining
 * tests check how nested failures are worded and the arithmetic behind the demo's read order and
 * seeder rate. No test depends on another or on their order.
 */
#include "command_line.hpp"

#include <algorithm>
#include <vector>

#include "demo_plan.hpp"
#include "tool_error.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// Puts a program name in front, because the parser takes the argument count and array in the form
// main gets them. The list is taken by value, so the insertion changes only this copy.
Command Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kessling");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// std::get throws when the parser picked another alternative, so each of these lines also checks
// which subcommand was recognised.
TEST(CommandLine, GivesEachSubcommandItsDefaults) {
    const auto demo = std::get<DemoOptions>(Parse({"demo"}));
    EXPECT_EQ(demo.sampleSize, 256LL << 20);
    EXPECT_EQ(demo.pieceSize, 256 << 10);
    // No rate given is an empty optional, which differs from the explicit 0 in the next test.
    EXPECT_FALSE(demo.seederRate.has_value());
    EXPECT_EQ(demo.seeks, 4);
    EXPECT_EQ(demo.version, TorrentVersion::V1);

    const auto stream = std::get<StreamOptions>(Parse({"stream", "x.torrent"}));
    EXPECT_EQ(stream.source, "x.torrent");
    EXPECT_FALSE(stream.file.has_value());
    EXPECT_FALSE(stream.output.has_value());
    EXPECT_FALSE(stream.player.has_value());

    const auto serve = std::get<ServeOptions>(Parse({"serve", "magnet:?xt=urn:btih:0"}));
    // The default is loopback, so other machines can't reach the server unless an address is
    // given.
    EXPECT_EQ(serve.bindAddress, "127.0.0.1");
    EXPECT_EQ(serve.port, 8080);

    EXPECT_EQ(std::get<InfoOptions>(Parse({"info", "x.torrent"})).source, "x.torrent");
}

TEST(CommandLine, ReadsSizesWithUnitsAndTheOtherOptions) {
    // Units count in powers of 1024 and may be shortened: 16k is 16384, the same as 16KiB. The
    // version name is accepted with a capital letter.
    const auto demo = std::get<DemoOptions>(Parse({"demo", "--size", "4MiB", "--piece-size", "16k", "--rate", "0",
                                                   "--seeks", "2", "--torrent-version", "Hybrid", "-q"}));
    EXPECT_EQ(demo.sampleSize, 4 << 20);
    EXPECT_EQ(demo.pieceSize, 16 << 10);
    // An empty optional never equals 0, so this also proves that the given zero was kept.
    EXPECT_EQ(demo.seederRate, 0);
    EXPECT_EQ(demo.seeks, 2);
    EXPECT_EQ(demo.version, TorrentVersion::Hybrid);
    EXPECT_TRUE(demo.quiet);

    const auto stream = std::get<StreamOptions>(
        Parse({"stream", "s.torrent", "--file", "3", "-o", "out.bin", "--save-path", "/tmp/x", "--timeout", "5",
               "--local", "--upload-limit", "1KiB"}));
    // The file choice is still text at this point, not a number.
    EXPECT_EQ(stream.file, "3");
    EXPECT_EQ(stream.output, "out.bin");
    EXPECT_EQ(stream.savePath, "/tmp/x");
    EXPECT_EQ(stream.timeoutSeconds, 5);
    EXPECT_TRUE(stream.session.local);
    EXPECT_EQ(stream.session.uploadRateLimit, 1024);
}

TEST(CommandLine, RefusesBadArgumentsWithAOneLineUsageError) {
    // Each row breaks one rule. Port 70000 is above 65535, 3GiB is 3221225472 and so above the
    // signed 32-bit maximum of 2147483647, and 3000 is no power of two. 8KiB is one, but is still
    // refused as a piece size. --local already settles discovery and the listening address, so it
    // can't be combined with options for either, and a proxy type needs a host.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"bogus"},
        {"stream"},
        {"stream", "x", "--file", "-1"},
        {"stream", "x", "--timeout", "0"},
        {"stream", "x", "--local", "--no-dht"},
        {"stream", "x", "--local", "--listen", "0.0.0.0:6881"},
        {"stream", "x", "--proxy-type", "socks5"},
        {"stream", "x", "--proxy-type", "carrier-pigeon", "--proxy-host", "h"},
        {"stream", "x", "--download-limit", "3GiB"},
        {"serve", "x", "--port", "70000"},
        {"serve", "x", "y"},
        {"demo", "--piece-size", "3000"},
        {"demo", "--piece-size", "8KiB"},
        {"demo", "--seeks", "1"},
        {"demo", "--size", "1k"},
        {"demo", "--torrent-version", "v3"},
        {"info"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const char* arg : args) shown += std::string(" ") + arg;
        // Only ToolError is caught; an exception of another type escapes and fails the test.
        try {
            Parse(args);
            // This failure is not fatal, so the remaining rows still run.
            ADD_FAILURE() << "accepted:" << shown;
        } catch (const ToolError& error) {
            EXPECT_EQ(error.ExitCodeValue(), ExitUsage) << shown;
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << shown;
        }
    }
}

TEST(CommandLine, AnswersHelpWithTheSubcommandsOwnText) {
    // Help comes back as an ordinary command value, and it is given although the source argument
    // is absent.
    const auto help = std::get<HelpRequest>(Parse({"serve", "--help"}));
    EXPECT_NE(help.text.find("kessling serve"), std::string::npos);
    EXPECT_NE(help.text.find("--bind"), std::string::npos);
    EXPECT_NE(std::get<HelpRequest>(Parse({"--help"})).text.find("demo"), std::string::npos);
}

TEST(SessionConfig, SendsNothingWhenNoOptionIsGiven) {
    // A password is passed in on purpose: without a proxy and a user it must not reach the
    // configuration.
    const TorrentSessionConfig config = SessionConfigFrom(SessionOptions{}, "secret");
    EXPECT_FALSE(config.ListenInterfaces.HasValue());
    EXPECT_FALSE(config.DhtSettings.EnableDht.HasValue());
    EXPECT_FALSE(config.EnableLsd.HasValue());
    EXPECT_FALSE(config.EnableUpnp.HasValue());
    EXPECT_FALSE(config.EnableNatPmp.HasValue());
    EXPECT_FALSE(config.BandwidthSettings.UploadRateLimit.HasValue());
    EXPECT_EQ(config.ProxySettings.ProxyType, ServerProxyType::None);
    EXPECT_FALSE(config.ProxySettings.Password.HasValue());
}

// Covers the three ways to get a configuration: no options, --local, and LocalSessionConfig
// directly. Each must contain every streaming setting with the same value, but may hold more and
// in another order, hence the search by name and value.
TEST(SessionConfig, EverySessionStartsFromTheStreamingProfile) {
    const auto local = std::get<StreamOptions>(Parse({"stream", "x", "--local"}));
    for (const TorrentSessionConfig& config :
         {SessionConfigFrom(SessionOptions{}, nullptr), SessionConfigFrom(local.session, nullptr),
          LocalSessionConfig("127.0.0.1:0")})
        for (const EngineSetting& wanted : TorrentSessionConfig::ForStreaming().EngineSettings)
            EXPECT_TRUE(std::any_of(config.EngineSettings.begin(), config.EngineSettings.end(),
                                    [&](const EngineSetting& setting) {
                                        return setting.Name == wanted.Name && setting.Value == wanted.Value;
                                    }))
                << wanted.Name;
}

TEST(SessionConfig, LocalMeansLoopbackWithEverythingElseOff) {
    const auto stream = std::get<StreamOptions>(Parse({"stream", "x", "--local"}));
    const TorrentSessionConfig config = SessionConfigFrom(stream.session, nullptr);
    // Port 0 lets the system choose a free port, so several local sessions can run side by side.
    EXPECT_EQ(config.ListenInterfaces.Value(), "127.0.0.1:0");
    // Value() is used because these must be explicitly off; leaving them unset would not be
    // enough.
    EXPECT_FALSE(config.DhtSettings.EnableDht.Value());
    EXPECT_FALSE(config.EnableLsd.Value());
    EXPECT_FALSE(config.EnableUpnp.Value());
    EXPECT_FALSE(config.EnableNatPmp.Value());
}

TEST(SessionConfig, MapsEachGivenOption) {
    // The switches alternate between off and on (DHT off, LSD on, UPnP off, NAT-PMP on), so mixing
    // up two neighbours would show. A limit without a unit is in bytes: 512 stays 512, while 2MiB
    // becomes 2097152.
    const auto serve = std::get<ServeOptions>(
        Parse({"serve", "x", "--listen", "0.0.0.0:7000", "--outgoing", "eth0", "--no-dht", "--lsd", "--no-upnp",
               "--natpmp", "--download-limit", "2MiB", "--upload-limit", "512", "--max-connections", "40"}));
    const TorrentSessionConfig config = SessionConfigFrom(serve.session, nullptr);
    EXPECT_EQ(config.ListenInterfaces.Value(), "0.0.0.0:7000");
    EXPECT_EQ(config.OutgoingInterfaces.Value(), "eth0");
    EXPECT_FALSE(config.DhtSettings.EnableDht.Value());
    EXPECT_TRUE(config.EnableLsd.Value());
    EXPECT_FALSE(config.EnableUpnp.Value());
    EXPECT_TRUE(config.EnableNatPmp.Value());
    EXPECT_EQ(config.BandwidthSettings.DownloadRateLimit.Value(), 2 << 20);
    EXPECT_EQ(config.BandwidthSettings.UploadRateLimit.Value(), 512);
    EXPECT_EQ(config.BandwidthSettings.MaxConnections.Value(), 40);
}

// The user name decides whether the authenticated proxy type is chosen, not the password: the HTTP
// case has a user and a null password, yet still gets HttpPassword with the password unset.
TEST(SessionConfig, TakesTheProxyPasswordFromTheEnvironmentOnlyWithAUser) {
    const auto withUser = std::get<StreamOptions>(Parse(
        {"stream", "x", "--proxy-type", "SOCKS5", "--proxy-host", "p.example", "--proxy-port", "1080", "--proxy-user", "u"}));
    const TorrentSessionConfig authenticated = SessionConfigFrom(withUser.session, "secret");
    EXPECT_EQ(authenticated.ProxySettings.ProxyType, ServerProxyType::Socks5Password);
    EXPECT_EQ(authenticated.ProxySettings.Host.Value(), "p.example");
    EXPECT_EQ(authenticated.ProxySettings.Port.Value(), 1080);
    EXPECT_EQ(authenticated.ProxySettings.Username.Value(), "u");
    EXPECT_EQ(authenticated.ProxySettings.Password.Value(), "secret");

    const auto http = std::get<StreamOptions>(Parse({"stream", "x", "--proxy-type", "http", "--proxy-host", "h", "--proxy-user", "u"}));
    EXPECT_EQ(SessionConfigFrom(http.session, nullptr).ProxySettings.ProxyType, ServerProxyType::HttpPassword);
    EXPECT_FALSE(SessionConfigFrom(http.session, nullptr).ProxySettings.Password.HasValue());

    // Without a user the supplied password is dropped and the plain type is kept.
    const auto anonymous = std::get<StreamOptions>(Parse({"stream", "x", "--proxy-type", "socks5", "--proxy-host", "h"}));
    const TorrentSessionConfig plain = SessionConfigFrom(anonymous.session, "secret");
    EXPECT_EQ(plain.ProxySettings.ProxyType, ServerProxyType::Socks5);
    EXPECT_FALSE(plain.ProxySettings.Password.HasValue());
}

TEST(Failures, ReadAsOneLineWithTheirNestedReasons) {
    try {
        try {
            throw std::runtime_error("File not found: /x\ny");
        } catch (...) {
            // This has to be called inside the handler, since it attaches the exception being
            // handled as the nested reason.
            std::throw_with_nested(std::logic_error("Failed to create TorrentStream instance"));
        }
    } catch (const std::exception& failure) {
        // The outer message comes first, and the line break inside the inner one turns into a
        // space.
        EXPECT_EQ(DescribeFailure(failure), "Failed to create TorrentStream instance: File not found: /x y");
    }
}

TEST(DemoPlan, ReadsEveryByteOnceAndSeeksAsOftenAsAsked) {
    // 1000003 is odd, so cutting it into stretches leaves a remainder that must not be lost; 16384
    // with 64 seeks forces stretches of about 252 bytes.
    for (const std::int64_t size : {std::int64_t{16384}, std::int64_t{1000003}, std::int64_t{256} << 20}) {
        // One seek is left out because it can't work: after starting at 0, a single jump forward
        // leaves a gap, and going back for it is a second jump. With two, the order is start, end,
        // middle.
        for (const std::int32_t seeks : {0, 2, 3, 4, 7, 64}) {
            const std::vector<ByteRange> order = DemoReadOrder(size, seeks);
            // Stops here on an empty order, as front() would be undefined.
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.front().first, 0);
            std::vector<ByteRange> sorted = order;
            std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
            std::int64_t next = 0;
            for (const ByteRange& stretch : sorted) {
                // In sorted order each stretch must start where the last one ended, which rules
                // out gaps and overlaps in one check.
                EXPECT_EQ(stretch.first, next);
                EXPECT_GT(stretch.length, 0);
                next = stretch.first + stretch.length;
            }
            EXPECT_EQ(next, size);
            int jumps = 0;
            // Counts in reading order, not sorted order: a seek is a stretch that doesn't begin at
            // the end of the one read before it.
            for (std::size_t i = 1; i < order.size(); ++i)
                if (order[i].first != order[i - 1].first + order[i - 1].length) ++jumps;
            EXPECT_EQ(jumps, seeks) << size << " bytes, " << seeks << " seeks";
        }
    }
}

TEST(DemoPlan, RateLimitMakesTheDownloadTakeTheGivenTime) {
    // The engine delivers only part of the limit, so the limit is set above size / duration.
    EXPECT_EQ(SeederRateFor(256LL << 20, std::chrono::seconds(20)), static_cast<std::int64_t>((256LL << 20) / 9.0));
    // 10 / 9 is cut down to 1.
    EXPECT_EQ(SeederRateFor(10, std::chrono::seconds(20)), 1);
    // 64 GiB in one second exceeds a signed 32-bit number, so the rate is capped there.
    EXPECT_EQ(SeederRateFor(64LL << 30, std::chrono::seconds(1)), std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace Kessling::Tool
