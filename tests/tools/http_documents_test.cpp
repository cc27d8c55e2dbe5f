#include "served_documents.hpp"
#include "subtitles.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// Out of index order, with a name to escape, a subtitle of each kind and a file not yet asked for.
const ServedTorrent Torrent{"Show <1> & \"2\"",
                            "Downloading",
                            0.5,
                            3 << 20,
                            0,
                            4,
                            {{2, "Show/ep 2.mkv", 2000, -1, false},
                             {0, "Show/ep 1.mp4", 1000, 250, true},
                             {1, "Show/ep 1.srt", 50, 50, true},
                             {3, "Show/notes.txt", 10, -1, true},
                             {4, "Show/ep 1.vtt", 60, -1, true},
                             {5, "Show/song.mp3", 30, -1, true}}};

std::size_t At(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << "missing: " << part;
    return at;
}

TEST(WebPage, ShowsThePlayerWithSubtitleTracksAndEveryFileEscaped) {
    const std::string page = IndexPage(Torrent);
    At(page, "<title>Show &lt;1&gt; &amp; &quot;2&quot;</title>");
    EXPECT_EQ(page.find("<1>"), std::string::npos);
    // The first video in index order plays; subtitles of both kinds come as tracks, the first one on.
    At(page, "<video id=\"player\" controls preload=\"metadata\" src=\"/files/0/ep%201.mp4\">");
    At(page, "<track kind=\"subtitles\" src=\"/subtitles/1.vtt\" label=\"ep 1.srt\" default>");
    At(page, "<track kind=\"subtitles\" src=\"/subtitles/4.vtt\" label=\"ep 1.vtt\">");
    EXPECT_LT(At(page, "data-index=\"0\""), At(page, "data-index=\"2\""));
    At(page, "<a class=\"name\" href=\"/files/2/ep%202.mkv\" data-play=\"/files/2/ep%202.mkv\">Show/ep 2.mkv</a>");
    At(page, "<a class=\"name\" href=\"/files/3/notes.txt\">Show/notes.txt</a>");
    At(page, "<span class=\"state\">not requested</span>");
    At(page, "value=\"0.2500\"");
    At(page, "<b id=\"peers\">4</b>");
    At(page, "<b id=\"rate\">3.0 MiB/s</b>");
    // Nothing from elsewhere, nothing inline that the page's policy would block.
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(WebPage, HasNoPlayerWithoutMedia) {
    const ServedTorrent text{"docs", "Seeding", 1.0, 0, 0, 0, {{0, "docs/a.txt", 5}}};
    const std::string page = IndexPage(text);
    EXPECT_EQ(page.find("<video"), std::string::npos);
    At(page, "<h2>1 file</h2>");
    // The torrent's own directory is not repeated before every file.
    At(page, "<a class=\"name\" href=\"/files/0/a.txt\">a.txt</a>");
}

TEST(StatusJson, GivesTheTorrentAndEveryFileInIndexOrder) {
    const std::string json = StatusJson(Torrent);
    At(json, "{\"name\":\"Show <1> & \\\"2\\\"\",\"state\":\"Downloading\",\"progress\":0.5000,\"downloadRate\":3145728,"
             "\"uploadRate\":0,\"peers\":4,\"files\":[");
    At(json, "{\"index\":0,\"path\":\"Show/ep 1.mp4\",\"name\":\"ep 1.mp4\",\"size\":1000,\"downloaded\":250,\"wanted\":true,"
             "\"url\":\"/files/0/ep%201.mp4\"}");
    At(json, "\"downloaded\":null,\"wanted\":false");
    EXPECT_LT(At(json, "\"index\":1,"), At(json, "\"index\":2,"));
    EXPECT_EQ(JsonString(std::string("a\x01\n\\\"\x7f", 6)), "\"a\\u0001\\u000a\\\\\\\"\\u007f\"");
}

TEST(StatusJson, SaysWhatIsTrueOfTheWholeTorrentRatherThanTheEnginesWantedPart) {
    const auto torrent = [](std::string state, double progress, bool wanted, std::int32_t peers) {
        return ServedTorrent{"t", std::move(state), progress, 276070, 1000, peers, {{0, "t/a.mp4", 100, 0, wanted}}};
    };
    const std::vector<std::pair<ServedTorrent, std::string>> cases = {
        // Nothing asked for: the engine has every wanted piece, so it says "Finished" at 0 %.
        {torrent("Finished", 0, false, 1), "\"state\":\"Waiting for a request\",\"progress\":0.0000,\"downloadRate\":276070,\"uploadRate\":1000,"},
        {torrent("Finished", 0.5, true, 1), "\"state\":\"Requested files downloaded\",\"progress\":0.5000,\"downloadRate\":276070,"},
        {torrent("Finished", 1, true, 1), "\"state\":\"Finished\","},
        {torrent("Downloading", 0.5, true, 2), "\"state\":\"Downloading\",\"progress\":0.5000,\"downloadRate\":276070,"},
        // No peer left: the engine's last rates are no transfer.
        {torrent("Seeding", 1, true, 0), "\"state\":\"Seeding\",\"progress\":1.0000,\"downloadRate\":0,\"uploadRate\":0,\"peers\":0,"},
    };
    for (const auto& [served, expected] : cases) {
        At(StatusJson(served), expected);
        EXPECT_EQ(IndexPage(served).find("269.6 KiB/s") == std::string::npos, served.peers == 0) << expected;
    }
}

TEST(Playlist, ListsTheMediaFilesInIndexOrderWithFullAddresses) {
    EXPECT_EQ(MediaPlaylist(Torrent, "http://localhost:8080"),
              "#EXTM3U\n"
              "#EXTINF:-1,ep 1.mp4\nhttp://localhost:8080/files/0/ep%201.mp4\n"
              "#EXTINF:-1,ep 2.mkv\nhttp://localhost:8080/files/2/ep%202.mkv\n"
              "#EXTINF:-1,song.mp3\nhttp://localhost:8080/files/5/song.mp3\n");
    const ServedTorrent odd{"x", "", 0, 0, 0, 0, {{0, "a\nb.mp3", 1}}};
    EXPECT_EQ(MediaPlaylist(odd, "http://h"), "#EXTM3U\n#EXTINF:-1,a b.mp3\nhttp://h/files/0/a%0Ab.mp3\n");
}

TEST(Subtitles, SubRipBecomesWebVtt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1\r\n00:00:01,000 --> 00:00:04,250\r\nHello\r\nthere\r\n\r\n2\r\n00:01:02,003 --> 00:01:03,000\r\n<i>Bye</i>\r\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:04.250\nHello\nthere\n\n00:01:02.003 --> 00:01:03.000\n<i>Bye</i>\n"},
        // A byte-order mark, one-digit hours, positions after the end time, no final line break.
        {"\xEF\xBB\xBF" "7\n1:02:03,4 --> 1:02:05,500 X1:10 X2:20\nA --> B",
         "WEBVTT\n\n01:02:03.004 --> 01:02:05.500\nA --&gt; B\n"},
        // Blank lines between cues of any number, a cue without a number, a broken timing dropped.
        {"\n\n00:00:01.000 --> 00:00:02.000\nOne\n\n\n\n3\n00:00:0x,000 --> 00:00:04,000\nLost\n\n00:00:05,000 --> 00:00:06,000\nTwo\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nOne\n\n00:00:05.000 --> 00:00:06.000\nTwo\n"},
        {"", "WEBVTT\n"},
        {"no cue at all\n", "WEBVTT\n"},
    };
    for (const auto& [subRip, webVtt] : cases) EXPECT_EQ(SubRipToWebVtt(subRip), webVtt) << subRip;
}

}  // namespace
}  // namespace Kessling::Tool
