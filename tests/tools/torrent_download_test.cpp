/*
 * Downloads from a TorrentWeb running in the same process and checks both the bytes of a good
 * answer and the message of each refusal. The limits are small, so the large and the stalling URL
 * break them quickly.
 */
#include "torrent_download.hpp"

#include "tool_error.hpp"
#include "torrent_web.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

using namespace std::chrono_literals;
using Testing::TorrentWeb;

// Catches only ToolError; another exception escapes and fails the test.
std::string FailureOf(const std::string& url, const DownloadLimits& limits) {
    try {
        DownloadTorrent(url, limits);
    } catch (const ToolError& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(TorrentDownload, TakesTheBodyOfA200AndNothingLargerOrSlowerThanTheLimits) {
    TorrentWeb web;
    const std::vector<std::uint8_t> small(5000, 'x');
    const std::string smallUrl = web.Publish("/small.torrent", small);
    const std::string largeUrl = web.Publish("/large.torrent", std::vector<std::uint8_t>(300000, 'y'));
    const std::string stallingUrl = web.Stalling("/stalling.torrent", 5s);
    // 5000 bytes fit and 300000 do not; the limit is printed as 100000 / 1024 = 97.7 KiB.
    const DownloadLimits limits{100000, 1s};

    EXPECT_EQ(DownloadTorrent(smallUrl, limits), small);
    EXPECT_EQ(DownloadTorrent(smallUrl + "?x=1#part", limits), small);
    const std::string root = "http://127.0.0.1:" + std::to_string(web.Port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {largeUrl, "large.torrent: larger than 97.7 KiB"},
        {root + "/missing.torrent", "missing.torrent: the server answered 404"},
        {stallingUrl, "stalling.torrent: no complete answer within 1.00 s"},
        {"http://127.0.0.1:1/x.torrent", "x.torrent: cannot connect"},
    };
    for (const auto& [url, failure] : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::string text = FailureOf(url, limits);
        EXPECT_NE(text.find(failure), std::string::npos) << text;
        // Shorter than the 5 s the stalling answer lasts, so a download that sat it out would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << url;
    }
}

}  // namespace
}  // namespace Kessling::Tool
