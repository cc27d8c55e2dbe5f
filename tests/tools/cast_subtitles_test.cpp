// Which subtitles go with a cast video, and how a renderer that asks the server for them learns
// where they are.

#include "http_handler.hpp"
#include "subtitles.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// A subtitle belongs when it sits in the video's own directory and its name is the video's name
// without extension, a dot, optional further parts and srt in either case. So Film.en.srt fits
// Film.mp4, while Filmography.srt lacks the dot after Film.
TEST(SubRipBeside, NamedAsTheVideoInItsDirectory) {
    struct Case {
        const char* subtitle;
        const char* video;
        bool belongs;
    };
    // The dotted directories guard against cutting at the wrong dot: the one in Show.d is no
    // extension, and Film.x/a.srt starts with "Show/Film." yet lies a level deeper.
    const std::vector<Case> cases = {
        {"Show/Film.srt", "Show/Film.mp4", true},
        {"Show/Film.en.srt", "Show/Film.mp4", true},
        {"Show/Film.SRT", "Show/Film.mkv", true},
        {"Film.srt", "Film", true},
        {"Show/Film.2.srt", "Show/Film.2.mp4", true},
        {"Show/Other.srt", "Show/Film.mp4", false},
        {"Show/Filmography.srt", "Show/Film.mp4", false},
        {"Show/Subs/Film.srt", "Show/Film.mp4", false},
        {"Show/Film.x/a.srt", "Show/Film.mp4", false},
        {"Other/Film.srt", "Show/Film.mp4", false},
        {"Show/Film.vtt", "Show/Film.mp4", false},
        {"Show/Film.srt", "Show/Film.srt", false},
        {"Show.d/Film.srt", "Show.d/Film", true},
        {"Show.srt", "Show.d/Film", false},
        {".srt", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SubRipBelongsTo(c.subtitle, c.video), c.belongs) << c.subtitle << " for " << c.video;
}

TEST(SubRipBeside, TheServerNamesThemToARendererThatAsks) {
    const ServedTorrent torrent{"Show", "Seeding", 1.0, 0, 0, 0,
                                {{0, "Show/Film.mp4", 100}, {1, "Show/Film.en.srt", 40}, {2, "Show/Other.mp4", 50}}};
    const ServerPolicy policy{{"192.0.2.1"}, false, ""};
    // Returns a marker for a missing header, so that absence can't be mistaken for an empty value.
    const auto caption = [&](const std::string& path, bool asked) {
        HttpHeaders headers{{"Host", "192.0.2.1:8080"}};
        if (asked) headers.emplace_back("getcaptionInfo.sec", "1");
        const HttpResponse response = HandleHttpRequest({"GET", path, headers}, torrent, policy);
        const std::string* value = FindHeader(response.headers, "CaptionInfo.sec");
        return value ? *value : "(absent)";
    };
    // The address repeats the Host header with its port, then takes the subtitle's own index, 1,
    // and its name without the directory.
    EXPECT_EQ(caption("/files/0/Film.mp4", true), "http://192.0.2.1:8080/files/1/Film.en.srt");
    EXPECT_EQ(caption("/files/0/Film.mp4", false), "(absent)");
    // Asking is not enough: no subtitle in the torrent matches Other.mp4.
    EXPECT_EQ(caption("/files/2/Other.mp4", true), "(absent)");
}

}  // namespace
}  // namespace Kessling::Tool
