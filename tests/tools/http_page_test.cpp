// The page of `kessling serve` in a real browser: headless Chromium (Debian's), driven by
// puppeteer-core (tests/tools/http_browser), plays a clip of a torrent that is still downloading.
// The screenshots stay in the build's test-artifacts directory.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program's path on PATH, "" when there is none.
std::string Which(const std::string& program) {
    const CommandResult found = RunCommand("sh", {"-c", "command -v " + program}, 10s);
    std::string path = found.output.substr(0, found.output.find('\n'));
    return found.exitCode == 0 ? path : "";
}

// The number after "key": in a JSON text (enough for the flat figures the script prints).
double Number(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

std::string Text(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "(absent)";
    const std::size_t start = at + key.size() + 4;
    return json.substr(start, json.find('"', start) - start);
}

TEST(ServePage, PlaysSeeksShowsSubtitlesAndProgressInChromium) {
    const fs::path scripts = KESSLING_PAGE_TEST_DIR;
    const std::string node = Which("node");
    const std::string chromium = Which("chromium");
    const std::string ffmpeg = Which("ffmpeg");
    if (node.empty()) GTEST_SKIP() << "no node on PATH (Debian: apt-get install nodejs npm); the page is not tested";
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (Debian: apt-get install chromium); the page is not tested";
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg on PATH (Debian: apt-get install ffmpeg); the page is not tested";
    if (!fs::exists(scripts / "node_modules" / "puppeteer-core"))
        GTEST_SKIP() << "puppeteer-core is not installed: run " << (scripts / "install.sh") << " (make test does)";

    TempDir dir;
    // Eight seconds of moving picture and tone in WebM, which every Chromium build plays.
    const CommandResult encoded = RunCommand(
        ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000", "-t", "8", "-c:v", "libvpx", "-deadline", "realtime",
                 "-cpu-used", "8", "-b:v", "600k", "-c:a", "libvorbis", "-y", dir / "clip.webm"},
        60s);
    ASSERT_EQ(encoded.exitCode, 0) << encoded.error;
    const std::vector<std::uint8_t> clip = ReadFileBytes(dir / "clip.webm");
    const std::string subtitles =
        "1\r\n00:00:00,500 --> 00:00:07,500\r\nKessling plays this while it downloads\r\n\r\n"
        "2\r\n00:00:07,600 --> 00:00:08,000\r\nThe end\r\n";
    const MadeTorrent made = MakeTorrent(MultiFile("Test Pattern", {{"Test Pattern.webm", 0, std::string(clip.begin(), clip.end())},
                                                                    {"Test Pattern.srt", 0, subtitles},
                                                                    {"notes.txt", 3000}}),
                                         dir.Path());
    Seeder seeder;
    seeder.Seed(made);
    // Twenty seconds for the whole clip: serve fetches the clip's head and tail from the metadata
    // on, and the page, loaded seconds later on a busy machine, still sees the download move.
    seeder.SetUploadRateLimit(made, static_cast<std::int32_t>(clip.size() / 20));

    CommandProcess server(KesslingCommand(), {"serve", seeder.MagnetLink(made), "--local", "--port", "0", "--save-path", dir / "down"});
    const std::string line = server.AwaitErrorLine("serving ", 90s);
    const std::size_t at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << server.Error();
    const std::string url = line.substr(at);

    const fs::path artifacts = fs::path(KESSLING_TEST_ARTIFACTS);
    fs::create_directories(artifacts);
    const CommandResult browsed = RunCommand(node, {scripts / "page_test.mjs", url, chromium, artifacts.string()}, 120s);
    const std::string seen = browsed.output;
    ASSERT_EQ(browsed.exitCode, 0) << browsed.error;
    EXPECT_EQ(Text(seen, "failure"), "(absent)") << seen;
    EXPECT_NE(seen.find("\"errors\":[]"), std::string::npos) << seen;
    EXPECT_EQ(Text(seen, "title"), "Test Pattern");
    EXPECT_GT(Number(seen, "playedTo"), 0.5) << seen;
    EXPECT_NEAR(Number(seen, "duration"), 8.0, 0.5) << seen;
    EXPECT_GE(Number(seen, "afterSeek"), Number(seen, "seekTarget")) << seen;
    EXPECT_NE(Text(seen, "progressLater"), Text(seen, "progressAtLoad")) << seen;
    EXPECT_EQ(Number(seen, "cues"), 2) << seen;
    // The player fits the window, on a desktop and on a phone, and the phone's page does not scroll sideways.
    const std::size_t phone = seen.find("\"phone\":");
    ASSERT_NE(phone, std::string::npos) << seen;
    const std::string desktop = seen.substr(seen.find("\"desktop\":"), phone - seen.find("\"desktop\":"));
    const std::string onPhone = seen.substr(phone);
    EXPECT_LE(Number(desktop, "bottom"), Number(desktop, "windowHeight")) << desktop;
    EXPECT_LE(Number(onPhone, "width"), Number(onPhone, "windowWidth")) << onPhone;
    EXPECT_LE(Number(onPhone, "pageWidth"), Number(onPhone, "windowWidth")) << onPhone;
    EXPECT_TRUE(fs::exists(artifacts / "serve-page-desktop.png"));
    EXPECT_TRUE(fs::exists(artifacts / "serve-page-phone.png"));

    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(20s), 130) << server.Error();
}

}  // namespace
}  // namespace Kessling::Testing
