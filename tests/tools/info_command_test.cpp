/*
 * Runs the info command as a separate process and checks its exit code, standard output and
 * standard error for each kind of source: torrent files, magnet links, bare hashes and URLs.
 * Torrents are made in a temporary directory and reach the command as a file, from a local seeder
 * or from a local web server. Where metadata cannot arrive, a one-second timeout keeps the test
 * short and the command must still print what the link itself says. Sources that are no torrent
 * must leave standard output empty and give a single error line.
 */
#include <stdlib.h>

#include <fstream>

#include <libtorrent/hex.hpp>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"
#include "torrent_web.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(InfoCommand, DescribesTorrentFilesOfEveryVersion) {
    TempDir dir;
    const std::vector<std::pair<TorrentVersion, const char*>> versions = {
        {TorrentVersion::V1Only, "v1"}, {TorrentVersion::V2Only, "v2"}, {TorrentVersion::Hybrid, "hybrid"}};
    for (const auto& [version, label] : versions) {
        const MadeTorrent made = MakeTorrent(
            MultiFile(std::string("set-") + label, {{"a/one.bin", 40000}, {"two.mkv", 70000}}, version), dir.Path());
        const CommandResult result = RunKessling({"info", made.torrentFile.string()});
        ASSERT_EQ(result.exitCode, 0) << label << ": " << result.error;
        const std::string& out = result.output;
        EXPECT_TRUE(Has(out, std::string("name: set-") + label + "\n")) << out;
        // 40000 + 70000 bytes: pad files must not count towards the total, just as they must not
        // be listed.
        EXPECT_TRUE(Has(out, "total size: 110000 ")) << out;
        EXPECT_TRUE(Has(out, "piece length: " + std::to_string(made.info->piece_length()) + " ")) << out;
        EXPECT_TRUE(Has(out, "pieces: " + std::to_string(made.info->num_pieces()) + "\n")) << out;
        EXPECT_TRUE(Has(out, "files: 2\n")) << out;
        // Numbered without gaps, whatever pad files the engine put between them.
        EXPECT_TRUE(Has(out, "  0  40000  set-" + std::string(label) + "/a/one.bin\n")) << out;
        EXPECT_TRUE(Has(out, "  1  70000  set-" + std::string(label) + "/two.mkv\n")) << out;
        EXPECT_FALSE(Has(out, ".pad")) << out;
        const lt::info_hash_t hashes = made.info->info_hashes();
        // Comparing with has_v1 and has_v2 checks both directions: the line must be there when the
        // torrent has that hash and missing when it does not. The checks by version further down
        // search for the label alone, so a line with some other value would be noticed too.
        EXPECT_EQ(Has(out, "info hash v1: " + lt::aux::to_hex(hashes.v1) + "\n"), hashes.has_v1()) << out;
        EXPECT_EQ(Has(out, "info hash v2: " + lt::aux::to_hex(hashes.v2) + "\n"), hashes.has_v2()) << out;
        EXPECT_EQ(Has(out, "info hash v1"), version != TorrentVersion::V2Only) << out;
        EXPECT_EQ(Has(out, "info hash v2"), version != TorrentVersion::V1Only) << out;
        EXPECT_TRUE(result.error.empty()) << result.error;
    }
}

TEST(InfoCommand, FetchesAMagnetLinksFilesFromItsPeersAndNumbersThemAsForTheTorrentFile) {
    TempDir dir;
    const MadeTorrent made =
        MakeTorrent(MultiFile("set", {{"b.srt", 300}, {"a.mp4", 200000}, {"c/d.txt", 40000}}), dir.Path());
    // The seeder is this torrent's source of metadata for the magnet link, so it must be running
    // before the link is used.
    Seeder seeder;
    seeder.Seed(made);
    const CommandResult fromFile = RunKessling({"info", made.torrentFile.string()});
    const CommandResult fromLink = RunKessling({"info", seeder.MagnetLink(made), "--local", "--timeout", "60"});
    ASSERT_EQ(fromLink.exitCode, 0) << fromLink.error;
    // Cuts out the text from the file count up to the tracker list. The whole outputs cannot be
    // compared, because the link and the file need not name the same trackers. The second argument
    // of substr is a length, hence the subtraction.
    const auto fileLines = [](const std::string& text) {
        return text.substr(text.find("files: "), text.find("trackers: ") - text.find("files: "));
    };
    EXPECT_EQ(fileLines(fromLink.output), fileLines(fromFile.output)) << fromLink.output;
    EXPECT_TRUE(Has(fromLink.output, "name: set\n")) << fromLink.output;
    EXPECT_TRUE(Has(fromLink.output, "total size: " + std::to_string(made.info->total_size()) + " ")) << fromLink.output;
    // Nothing but the metadata was fetched, into a directory of its own that is gone.
    EXPECT_FALSE(std::filesystem::exists("set"));
}

TEST(InfoCommand, TellsWhatAMagnetLinkCarriesWhenNoPeerSendsItsFiles) {
    const std::string hash(40, 'a');
    // The name and tracker are percent-encoded in the link and expected decoded in the output,
    // "Some%20Film" becoming "Some Film". The x.pe parameter supplies the one listed peer.
    const CommandResult result = RunKessling({"info",
                                              "magnet:?xt=urn:btih:" + hash +
                                                  "&dn=Some%20Film&tr=udp%3A%2F%2Ftracker.example%3A80&x.pe=127.0.0.1:6881",
                                              "--local", "--timeout", "1"});
    // The command fails, yet what the link carries still goes to standard output, while the
    // timeout message goes to standard error.
    EXPECT_EQ(result.exitCode, 1) << result.error;
    EXPECT_EQ(result.error, "kessling: no metadata within 1 s (no peer reachable?)\n");
    EXPECT_TRUE(Has(result.output, "name: Some Film\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "info hash v1: " + hash + "\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "files: unknown until the metadata arrives\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "  tier 0  udp://tracker.example:80\n")) << result.output;
    EXPECT_TRUE(Has(result.output, "peers: 1\n  127.0.0.1:6881\n")) << result.output;
}

TEST(InfoCommand, TakesABareInfoHashAnyCaseOfTheMagnetSchemeAndAUrl) {
    TempDir dir;
    const MadeTorrent made = MakeTorrent(SingleFile("fetched.mkv", 30000, TorrentVersion::V1Only), dir.Path());
    Testing::TorrentWeb web;
    // The length tells the hashes apart: 40 hex digits are v1 and 64 are v2. The upper-case half
    // of v2 is expected back in lower case.
    const std::string v1(40, 'c');
    const std::string v2 = std::string(32, 'd') + std::string(32, 'E');
    // No peer has the links' torrents: their metadata does not come within the second.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {v1, {"info hash v1: " + v1 + "\n", "files: unknown"}},
        {v2, {"info hash v2: " + std::string(32, 'd') + std::string(32, 'e') + "\n", "files: unknown"}},
        {"MAGNET:?xt=urn:btih:" + v1 + "&dn=Up", {"name: Up\n", "info hash v1: " + v1}},
        {web.Publish("/t/fetched.torrent", made.torrentData), {"name: fetched.mkv\n", "  0  30000  fetched.mkv\n"}},
    };
    for (const auto& [source, parts] : cases) {
        const CommandResult result = RunKessling({"info", source, "--local", "--timeout", "1"});
        // The URL source delivers the complete torrent and succeeds; the others run into the
        // timeout and exit with 1, though their output is checked all the same.
        EXPECT_EQ(result.exitCode, source.starts_with("http") ? 0 : 1) << source << ": " << result.error;
        for (const std::string& part : parts) EXPECT_TRUE(Has(result.output, part)) << source << ":\n" << result.output;
    }
}

TEST(InfoCommand, FailsWithOneLineForSourcesThatAreNoTorrent) {
    TempDir dir;
    // The start of a bencoded dictionary: the four-byte key "spam" is there, but its value and the
    // closing "e" are not.
    std::ofstream(dir / "garbage.torrent") << "d4:spam";
    Testing::TorrentWeb web;
    // The 39 letters are one short of a v1 hash, so the argument is taken for a file path and
    // reported as missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing.torrent", "missing.torrent: no such file"},
        {dir / "garbage.torrent", "garbage.torrent: not a .torrent file ("},
        {dir.Path().string(), ": a directory, not a .torrent file"},
        {std::string(39, 'a'), ": no such file"},
        {"magnet:?xt=urn:btih:nothex", "not a usable magnet link"},
        {"magnet:?dn=x", "not a usable magnet link"},
        {web.Publish("/garbage.torrent", {'d', '4'}), "garbage.torrent: the answer is not a .torrent file"},
        {"http://127.0.0.1:" + std::to_string(web.Port()) + "/none.torrent", "none.torrent: the server answered 404"},
    };
    // The downloads' temporary files go here, and must go away on failure too.
    std::filesystem::create_directories(dir / "tmp");
    // Set in this process for the commands it starts, so it has to be unset after the loop or
    // later tests would use a directory that is gone. The loop uses EXPECT and not ASSERT for the
    // same reason: a fatal failure would return before the unset.
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    for (const auto& [source, reason] : cases) {
        const CommandResult result = RunKessling({"info", source});
        EXPECT_NE(result.error.find(reason), std::string::npos) << source << ": " << result.error;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << source;
        EXPECT_EQ(result.exitCode, 1) << source;
        EXPECT_TRUE(result.output.empty()) << source;
        EXPECT_EQ(result.error.rfind("kessling: ", 0), 0u) << source << ": " << result.error;
        // The first newline must be the last character, which means exactly one line. Empty output
        // would make both sides npos, and the prefix check above is what rules that out.
        EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << source << ": " << result.error;
    }
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace Kessling::Testing
