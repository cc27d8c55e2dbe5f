/*
 * Checks how a media player is started and followed. The first test covers the splitting of a
 * player command into arguments; the others run the real command against a torrent that a local
 * seeder shares, and look at the exit code and the log on standard error. The fixture encodes a
 * short clip, seeds it and writes a torrent file whose tracker leads to the seeder, so each test
 * starts with a source that can be downloaded.
 */
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <regex>

#include "command_process.hpp"
#include "player.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"
#include "tool_error.hpp"
#include "torrent_web.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Tool::PlayerArguments;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PlayerArguments, GiveKnownPlayersTheirFlagsAndAppendTheUrlToACommand) {
    const std::string url = "http://127.0.0.1:5/files/0/a%20b.mkv";
    // A known player named alone gets its preset flags; one given with arguments, as in "mpv
    // --fs", gets only those. Unquoted spaces separate arguments even inside a path, so "/opt/my
    // player" falls apart unless quoted, and '' stays as an empty argument. The URL comes last in
    // each case.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"mpv", {"mpv", "--force-window=immediate", "--", url}},
        {"vlc", {"vlc", "--play-and-exit", url}},
        {"ffplay", {"ffplay", "-autoexit", "-hide_banner", "-loglevel", "warning", url}},
        {"mplayer", {"mplayer", "-really-quiet", url}},
        {"iina", {"iina", "--keep-running", "--", url}},
        {"mpv --fs", {"mpv", "--fs", url}},
        {"  /opt/my player/bin/play  -x ", {"/opt/my", "player/bin/play", "-x", url}},
        {"'/opt/my player/bin/play' --title \"two words\" ''", {"/opt/my player/bin/play", "--title", "two words", "", url}},
    };
    for (const auto& [player, arguments] : cases) EXPECT_EQ(PlayerArguments(player, url), arguments) << player;
    // Blank commands name no program, and an unclosed quote has no clear end, so both throw
    // instead of starting something unintended.
    for (const std::string bad : {"", "   ", "mpv 'unclosed"}) EXPECT_THROW(PlayerArguments(bad, url), Tool::ToolError) << bad;
}

// A second of test picture and tone, as a player would get it from a torrent.
class PlayCommand : public ::testing::Test {
protected:
    // Order matters: the clip must be encoded before the torrent can be made from it, and the
    // seeder must be running before its port goes into the tracker URL. A failed ASSERT here keeps
    // the test body from running.
    void SetUp() override {
        const CommandResult made = RunCommand(
            "ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-f",
                       "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                       "-shortest", dir / "clip.mp4"});
        ASSERT_EQ(made.exitCode, 0) << made.error;
        const std::vector<std::uint8_t> clip = ReadFileBytes(dir / "clip.mp4");
        // The clip is the second file on purpose: it has index 1, so the tests see that the file
        // pattern picked it and not simply the first file.
        torrent.emplace(MakeTorrent(MultiFile("film", {{"notes.txt", 3000}, {"clip.mp4", clip.size(), {clip.begin(), clip.end()}}},
                                        TorrentVersion::V1Only),
                              dir.Path()));
        seeder.Seed(*torrent);
        // A .torrent that names the seeder through its tracker: one add, where a magnet link takes two.
        tracked = WithTracker(*torrent, web.AnnounceUrl(seeder.Port()), dir.Path()).string();
    }

    std::vector<std::string> Play(const std::string& command, const std::string& player) {
        std::vector<std::string> arguments{command, tracked, "--local", "--save-path", dir / "down",
                                           "--player", player, "--file", "*.mp4"};
        // Port 0 lets the system choose a free port, so a fixed one cannot clash with another
        // process.
        if (command == "serve") arguments.insert(arguments.end(), {"--port", "0"});
        return arguments;
    }

    // Declared first and so destroyed last, after the seeder and web server that work with the
    // torrent made in it.
    TempDir dir;
    Seeder seeder;
    // Optional because the torrent can be made only in SetUp, once the clip exists.
    std::optional<MadeTorrent> torrent;
    TorrentWeb web;
    std::string tracked;
};

TEST_F(PlayCommand, RealPlayersReadTheFileOverHttpAndTheCommandEndsWithThem) {
    // Headless: mpv takes its outputs from a configuration of the test's own; VLC refuses to run
    // as root, so it runs as nobody in a user namespace of its own.
    std::filesystem::create_directories(dir / "mpv");
    // The temporary stream closes at the end of this statement, so the configuration is on disk
    // before mpv starts.
    std::ofstream(dir / "mpv/mpv.conf") << "vo=null\nao=null\nreally-quiet\n";
    setenv("MPV_HOME", (dir / "mpv").c_str(), 1);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"mpv", Play("stream", "mpv")},
        {"vlc", Play("stream", "unshare -U vlc -I dummy --vout dummy --aout dummy --play-and-exit")},
        {"mpv via serve", Play("serve", "mpv")},
    };
    for (const auto& [label, arguments] : cases) {
        const CommandResult result = RunKessling(arguments, 90s);
        EXPECT_EQ(result.exitCode, 0) << label << ": " << result.error;
        EXPECT_TRUE(Has(result.error, "/files/1/clip.mp4")) << label << ": " << result.error;
        // The server's line for a request that sent bytes: the player read the file.
        EXPECT_TRUE(std::regex_search(result.error, std::regex("GET /files/1/clip\\.mp4 20[06], [1-9][0-9]* bytes sent")))
            << label << ": " << result.error;
    }
    unsetenv("MPV_HOME");
}

TEST_F(PlayCommand, EndsWithThePlayersExitCodeAndSaysWhenThePlayerIsMissing) {
    // The shell ignores the URL appended to it and exits with 3, which the command must pass on. A
    // missing player is the command's own failure, with exit code 1.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"curl -sf -o /dev/null", 0, "playing http://127.0.0.1:"},
        {"sh -c 'exit 3'", 3, "playing http://127.0.0.1:"},
        {"no-such-player --fs", 1, "kessling: the player no-such-player is not installed (no such program on PATH)"},
    };
    for (const auto& [player, code, line] : cases) {
        const CommandResult result = RunKessling(Play("stream", player), 90s);
        EXPECT_EQ(result.exitCode, code) << player << ": " << result.error;
        EXPECT_TRUE(Has(result.error, line)) << player << ": " << result.error;
    }
}

}  // namespace
}  // namespace Kessling::Testing
