// `kessling cast` against a real renderer (gmediarender) and against renderers that misbehave,
// each in a network namespace of its own joined to the test's by a veth pair of private
// addresses. Runs only inside with-renderer-network.sh's namespace, where the test may make links.

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"
#include "upnp_renderer.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program in a network namespace of its own, reached from the test's at 198.18.N.2 through a
// veth pair (198.18.N.1 on this side). Renderers and the command must be in different namespaces:
// in one, the SSDP answers would go through loopback.
class RendererHost {
public:
    using Command = std::function<std::vector<std::string>(const std::string& interface, const std::string& address)>;

    explicit RendererHost(const Command& command) {
        static int hosts = 0;
        const int n = ++hosts;
        address_ = "198.18." + std::to_string(n) + ".2";
        inner_ = "kcast" + std::to_string(n) + "b";
        const std::string outer = "kcast" + std::to_string(n) + "a";
        // The inner side waits for its end of the link, then starts the program on it; IPv6 off,
        // so that the program does not wait for an IPv6 address on the link.
        const std::string script =
            "echo \"namespace $$\" >&2; while ! ip link show " + inner_ + " >/dev/null 2>&1; do sleep 0.05; done; "
            "ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/" + inner_ + "/disable_ipv6 && ip addr add " + address_ +
            "/24 dev " + inner_ + " && ip link set " + inner_ + " up && exec \"$@\"";
        std::vector<std::string> arguments{"-n", "sh", "-c", script, "renderer"};
        for (std::string& argument : command(inner_, address_)) arguments.push_back(std::move(argument));
        process_ = std::make_unique<CommandProcess>("unshare", arguments);
        const std::string line = process_->AwaitErrorLine("namespace ", 10s);
        const std::string pid = line.substr(line.find("namespace ") + 10);
        const std::string base = "198.18." + std::to_string(n);
        const CommandResult linked = RunCommand(
            "sh", {"-c", "ip link add " + outer + " type veth peer name " + inner_ + " netns " + pid + " && ip addr add " + base +
                             ".1/24 dev " + outer + " && ip link set " + outer + " up"});
        EXPECT_EQ(linked.exitCode, 0) << linked.error;
    }
    ~RendererHost() { Kill(); }

    const std::string& Address() const { return address_; }
    CommandProcess& Process() { return *process_; }
    void Kill() {
        process_->Signal(SIGKILL);
        process_->Wait(10s);
    }

private:
    std::string address_;
    std::string inner_;
    std::unique_ptr<CommandProcess> process_;
};

// gmediarender with sinks that discard the picture and sound in real time (plain fake sinks
// would play faster than that).
std::unique_ptr<RendererHost> StartGmediarender(const std::string& name) {
    auto host = std::make_unique<RendererHost>([&](const std::string& interface, const std::string&) {
        return std::vector<std::string>{"gmediarender", "-I", interface, "-f", name, "-u", "kessling-cast-test",
                                        "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true",
                                        "--logfile", "stderr"};
    });
    EXPECT_NE(host->Process().AwaitErrorLine("Ready for rendering", 30s), "") << host->Process().Error();
    return host;
}

std::unique_ptr<RendererHost> StartFakeRenderer(const std::string& name, const std::string& mode) {
    auto host = std::make_unique<RendererHost>([&](const std::string&, const std::string& address) {
        return std::vector<std::string>{"python3", KESSLING_SOURCE_DIR "/tests/tools/fake_renderer.py", address, name, mode};
    });
    EXPECT_NE(host->Process().AwaitErrorLine("ready", 30s), "") << host->Process().Error();
    return host;
}

class CastCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KESSLING_CAST_NETWORK")) GTEST_SKIP() << "needs the namespace of with-renderer-network.sh";
        for (const char* program : {"gmediarender", "ffmpeg", "python3"})
            if (RunCommand("sh", {"-c", std::string("command -v ") + program}).exitCode != 0)
                GTEST_SKIP() << "no " << program << " on PATH (scripts/install-deps.sh installs it); casting is not tested";
        torrent.emplace(ClipTorrent("Test Pattern", 30));
        seeder.Seed(*torrent);
    }

    // H.264 picture and AAC tone in MP4, index at the end (the renderer must ask for a range to
    // find it), and subtitles beside it.
    MadeTorrent ClipTorrent(const std::string& name, int seconds) {
        const std::string clipPath = dir / (name + ".mp4");
        const CommandResult made = RunCommand(
            "ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=" + std::to_string(seconds) + ":size=640x360:rate=25",
                       "-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                       "-b:v", "2M", "-c:a", "aac", "-shortest", clipPath},
            60s);
        EXPECT_EQ(made.exitCode, 0) << made.error;
        const std::vector<std::uint8_t> clip = ReadFileBytes(clipPath);
        return MakeTorrent(MultiFile(name, {{name + ".mp4", clip.size(), {clip.begin(), clip.end()}},
                                            {name + ".srt", 0, "1\r\n00:00:01,000 --> 00:00:05,000\r\nHello\r\n"},
                                            {"notes.txt", 3000}},
                                     TorrentVersion::V1Only),
                           dir.Path());
    }

    std::vector<std::string> Cast(const std::string& to) {
        return {"cast", seeder.MagnetLink(*torrent), "--to", to, "--local", "--save-path", dir / "down", "--file", "*.mp4"};
    }

    TempDir dir;
    Seeder seeder;
    std::optional<MadeTorrent> torrent;
};

TEST_F(CastCommand, ListsTheRenderersThatAnswerByName) {
    const auto renderer = StartGmediarender("Living Room TV");
    const CommandResult listed = RunKessling({"cast", "--list", "--search-time", "2"}, 30s);
    EXPECT_EQ(listed.exitCode, 0) << listed.error;
    EXPECT_NE(listed.output.find("Living Room TV\t" + renderer->Address() + "\tgmediarender\t"), std::string::npos)
        << listed.output << listed.error;

    // Without --to the command lists them too, and says how to choose.
    const CommandResult unchosen = RunKessling({"cast", seeder.MagnetLink(*torrent), "--search-time", "2"}, 30s);
    EXPECT_EQ(unchosen.exitCode, 2);
    EXPECT_NE(unchosen.error.find("Living Room TV\t"), std::string::npos) << unchosen.error;
    EXPECT_NE(unchosen.error.find("kessling: choose a renderer with --to NAME"), std::string::npos) << unchosen.error;

    const CommandResult unknown = RunKessling(Cast("Kitchen"), 30s);
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.error.find("kessling: no renderer called 'Kitchen' answered (found: 'Living Room TV')"), std::string::npos)
        << unknown.error;
}

TEST_F(CastCommand, RealRendererPlaysTheStreamWithRangesAndCtrlCStopsIt) {
    const auto host = StartGmediarender("Living Room TV");
    CommandProcess cast(KesslingCommand(), Cast("living"));
    const std::string casting = cast.AwaitErrorLine("kessling: casting ", 60s);
    ASSERT_NE(casting, "") << cast.Error();
    EXPECT_NE(casting.find("to 'Living Room TV' at " + host->Address() + " from http://"), std::string::npos) << casting;
    EXPECT_NE(cast.AwaitErrorLine("kessling: with subtitles Test Pattern/Test Pattern.srt", 10s), "") << cast.Error();

    // The renderer, asked directly: it plays, and its position moves.
    const Tool::Discovery found = Tool::DiscoverRenderers(2s);
    const Tool::Renderer& renderer = Tool::ChooseRenderer(found, "Living Room TV");
    Tool::AvTransport transport(renderer, 5s);
    std::chrono::milliseconds first{-1};
    for (const auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        if (transport.GetTransportInfo().state != "PLAYING") continue;
        const auto position = transport.GetPositionInfo().position;
        if (position && *position >= 1s) {
            first = *position;
            break;
        }
    }
    ASSERT_GE(first.count(), 1000) << cast.Error() << host->Process().Error().substr(0, 4000);
    std::this_thread::sleep_for(2s);
    const auto later = transport.GetPositionInfo().position;
    ASSERT_TRUE(later);
    EXPECT_GE(*later - first, 1s);
    // The command reports the same, and the renderer read the file with ranges.
    EXPECT_NE(cast.AwaitErrorLine("PLAYING", 15s), "") << cast.Error();
    EXPECT_NE(cast.Error().find(" 206, "), std::string::npos) << cast.Error();

    // Nobody but the renderer is answered, not even this machine at the served address.
    const std::string url = casting.substr(casting.find("from http://") + 5);
    const CommandResult other =
        RunCommand("curl", {"-s", "-S", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", url}, 30s);
    EXPECT_NE(other.exitCode, 0);
    EXPECT_EQ(other.output, "000") << other.error;  // closed or reset before any answer

    cast.Signal(SIGINT);
    EXPECT_EQ(cast.Wait(30s), 130) << cast.Error();
    EXPECT_NE(cast.Error().find("kessling: told 'Living Room TV' to stop\n"), std::string::npos) << cast.Error();
    EXPECT_EQ(transport.GetTransportInfo().state, "STOPPED");
}

TEST_F(CastCommand, EndsWithTheRendererAtTheEndOfTheFile) {
    const MadeTorrent shortClip = ClipTorrent("Short", 3);
    seeder.Seed(shortClip);
    const auto host = StartGmediarender("Bedroom");
    const auto start = Clock::now();
    const CommandResult result = RunKessling(
        {"cast", seeder.MagnetLink(shortClip), "--to", "Bedroom", "--local", "--save-path", dir / "down", "--file", "*.mp4"}, 60s);
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_NE(result.error.find("kessling: 'Bedroom' stopped at 0:00:0"), std::string::npos) << result.error;
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST_F(CastCommand, BadRenderersEndWithOneLineAndNothingHangs) {
    struct Case {
        std::string mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not-xml", "kessling: no renderer called 'Broken' answered (none did); unusable: 198.18."},
        {"soap-fault", "kessling: renderer 'Broken': SetAVTransportURI refused: 714 Illegal MIME-type\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto host = StartFakeRenderer("Broken", c.mode);
        const auto start = Clock::now();
        const CommandResult result = RunKessling(Cast("Broken"), 90s);
        EXPECT_EQ(result.exitCode, 1) << result.error;
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        EXPECT_LT(Clock::now() - start, 60s);
    }
    {
        SCOPED_TRACE("renderer vanishes while playing");
        auto host = StartGmediarender("Vanishing");
        CommandProcess cast(KesslingCommand(), Cast("Vanishing"));
        ASSERT_NE(cast.AwaitErrorLine("PLAYING", 60s), "") << cast.Error();
        host->Kill();
        EXPECT_EQ(cast.Wait(60s), 1) << cast.Error();
        const std::string error = cast.Error();
        const std::string last = error.substr(error.rfind("kessling: "));
        EXPECT_NE(last.find("kessling: renderer 'Vanishing': "), std::string::npos) << error;
        EXPECT_NE(last.find("(it stopped answering while playing)\n"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace Kessling::Testing
