// The README's example (docs/example.cpp), run as its reader would run it.

#include <fstream>
#include <sstream>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps line endings as they are, which the exact search in the README needs. A file
// that cannot be opened gives "" here, not an error.
std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ReadmeExample, IsQuotedInTheReadmeAsItIs) {
    const std::string readme = FileText(KESSLING_SOURCE_DIR "/README.md");
    for (const char* quoted : {"docs/example.cpp", "tests/package/consumer/CMakeLists.txt"}) {
        const std::string text = FileText(std::string(KESSLING_SOURCE_DIR "/") + quoted);
        // An empty text is found at the start of any string, so without this stop a missing or
        // empty file would count as quoted.
        ASSERT_FALSE(text.empty()) << quoted;
        EXPECT_NE(readme.find(text), std::string::npos) << "README.md does not quote " << quoted << " as it is";
    }
}

TEST(ReadmeExample, StreamsTheLargestFileOfAMagnetLinkToStandardOutput) {
    TempDir dir;
    Seeder seeder;
    // 2 << 20 is 2097152 bytes against 5000, so video.mp4 is the largest file and the one expected
    // on standard output.
    const MadeTorrent made = MakeTorrent(MultiFile("show", {{"notes.txt", 5000}, {"video.mp4", 2 << 20}}), dir.Path());
    seeder.Seed(made);
    const CommandResult result = RunCommand(KESSLING_EXAMPLE, {seeder.MagnetLink(made), dir / "down", "30"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    EXPECT_TRUE(result.output == ContentOf(made, "video.mp4")) << result.output.size() << " bytes written";
    EXPECT_EQ(result.error, "");
}

TEST(ReadmeExample, GivesUpWithOneLineAndStatusOne) {
    TempDir dir;
    // A torrent nobody has, and a peer address where nothing listens.
    const std::string link = "magnet:?xt=urn:btih:5f2c7d0e9a41b3c86d17e0f4a92b58c3e6d1f07a";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string line;
    };
    // The first path fails because its parent, "missing", is never made. In the second case the
    // parent of "down" exists, so the run gets past the path check and ends on its wait for
    // metadata instead.
    const Case cases[] = {
        {"missing save directory", {link, dir / "missing/down", "5"}, "example: Save path directory does not exist.\n"},
        {"no peer answers", {link + "&x.pe=127.0.0.1:1", dir / "down", "2"},
         "example: Timed out waiting for the torrent's metadata\n"},
    };
    for (const Case& c : cases) {
        const CommandResult result = RunCommand(KESSLING_EXAMPLE, c.arguments);
        EXPECT_EQ(result.exitCode, 1) << c.what;
        EXPECT_EQ(result.output, "") << c.what;
        // The whole error text is compared, so a second line would fail the case as surely as a
        // wrong one.
        EXPECT_EQ(result.error, c.line) << c.what;
    }
}

}  // namespace
}  // namespace Kessling::Testing
