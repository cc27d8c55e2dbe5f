/*
 * Checks the one-line text that describes a torrent, first from hand-built engine statuses and
 * then from a live session. CreateDiagnosticsLine gets the id, the status and the flags as
 * separate arguments, so the whole expected line can be spelled out. Its fractions follow the
 * global C++ locale, which GlobalLocale swaps for the length of a scope. The session test waits
 * until both torrents have settled and then picks out their lines by id prefix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <locale>
#include <regex>

#include <libtorrent/torrent_status.hpp>

#include "kessling/kessling.hpp"
#include "queries/diagnostics_line.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;

namespace {

// A culture that writes 1.234,5: comma for fractions, points between groups of digits.
struct CommaPunct final : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds the character with value 3, a group size of three digits. A plainly
    // streamed 12345 would come out as 12.345, so the expected up:12345B/s shows that integers
    // stay ungrouped.
    std::string do_grouping() const override { return "\3"; }
};

// Installs a global locale for the life of the object. std::locale::global hands back the locale
// it replaces, and the destructor restores it, also when an ASSERT leaves the test early.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

// The locale takes ownership of the new facet through its reference count, so nothing here deletes
// it.
std::locale CommaLocale() { return std::locale(std::locale::classic(), new CommaPunct); }

const TorrentId V2Id("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");

lt::torrent_status HalfDone() {
    lt::torrent_status status;
    status.state = lt::torrent_status::downloading;
    status.progress = 0.5f;
    status.num_peers = 3;
    status.num_seeds = 1;
    status.upload_rate = 12345;
    status.download_rate = 678901;
    status.total_upload = 1048576;
    status.total_download = 500000;
    status.save_path = "/data/films";
    status.name = "movie";
    return status;
}

}  // namespace

TEST(DiagnosticsLine, FollowsTheFormatWithTheLocalesDecimalSeparator) {
    const lt::torrent_flags_t flags = lt::torrent_flags::paused | lt::torrent_flags::auto_managed;
    EXPECT_EQ(detail::CreateDiagnosticsLine(V2Id, HalfDone(), flags),
              "ABCDEF012345 | state:downloading progress:50.0% peers:3 seeds:1 up:12345B/s down:678901B/s "
              "uploaded:1.0MB downloaded:0.5MB seed_mode:False paused:True auto_managed:True errc:none "
              "save_path:/data/films | movie");
    const GlobalLocale comma(CommaLocale());
    EXPECT_EQ(detail::CreateDiagnosticsLine(V2Id, HalfDone(), flags),
              "ABCDEF012345 | state:downloading progress:50,0% peers:3 seeds:1 up:12345B/s down:678901B/s "
              "uploaded:1,0MB downloaded:0,5MB seed_mode:False paused:True auto_managed:True errc:none "
              "save_path:/data/films | movie");
}

TEST(DiagnosticsLine, NamesStatesAmountsFlagsAndErrors) {
    struct StateCase {
        int state;
        std::string name;
    };
    // The engine's numbers are cast from int so that 0 and 6 can be tried too; both must read
    // unknown.
    for (const StateCase& c : std::vector<StateCase>{{0, "unknown"},
                                                     {1, "checking_files"},
                                                     {2, "downloading_meta"},
                                                     {3, "downloading"},
                                                     {4, "finished"},
                                                     {5, "seeding"},
                                                     {6, "unknown"},
                                                     {7, "checking_resume"}}) {
        lt::torrent_status status = HalfDone();
        status.state = static_cast<lt::torrent_status::state_t>(c.state);
        // The search text runs on into the next field name, so downloading cannot pass for
        // downloading_meta.
        EXPECT_NE(detail::CreateDiagnosticsLine(V2Id, std::move(status), {}).find(" | state:" + c.name + " progress:"),
                  std::string::npos)
            << c.state;
    }
    struct AmountCase {
        std::int64_t bytes;
        std::string shown;
    };
    // Amounts are divided by 1048576 and rounded to one decimal: 1000000 gives 0.954 and shows as
    // 1.0, 5'000'000'000 gives 4768.37 and shows as 4768.4. The last one also exceeds 32 bits.
    for (const AmountCase& c : std::vector<AmountCase>{
             {0, "0.0"}, {1000000, "1.0"}, {500000, "0.5"}, {1048576, "1.0"}, {3 * 1048576 + 943718, "3.9"}, {5'000'000'000, "4768.4"}}) {
        lt::torrent_status status = HalfDone();
        status.total_upload = c.bytes;
        status.total_download = c.bytes;
        EXPECT_NE(detail::CreateDiagnosticsLine(V2Id, std::move(status), {}).find("uploaded:" + c.shown + "MB downloaded:" + c.shown + "MB"),
                  std::string::npos)
            << c.bytes;
    }
    lt::torrent_status failed = HalfDone();
    failed.progress = 1.0f;
    failed.errc = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    const std::string line = detail::CreateDiagnosticsLine(
        TorrentId("0123456789abcdef0123456789abcdef01234567"), std::move(failed), lt::torrent_flags::seed_mode);
    // 12 characters of the id and the three of the separator make 15; the id keeps its lower case.
    EXPECT_EQ(line.substr(0, 15), "0123456789ab | ");
    EXPECT_NE(line.find("progress:100.0% "), std::string::npos);
    EXPECT_NE(line.find(" seed_mode:True paused:False auto_managed:False errc:No such file or directory save_path:"),
              std::string::npos);
}

TEST(GetDiagnostics, ReportsEachTorrentOfTheSessionOnOneLine) {
    TempDir dir;
    auto session = MakeLeecher();
    EXPECT_TRUE(session->GetDiagnostics().empty());

    // Two pieces, of which only the first is on disk: the check finds the torrent half done.
    TorrentSpec layout = SingleFile("half.bin", 2 * 16384, TorrentVersion::V1Only);
    layout.pieceSize = 16384;
    const MadeTorrent half = MakeTorrent(layout, dir.Path());
    {
        // Opening with in and out together keeps the existing bytes; out alone would truncate the
        // file and lose the first piece. The block closes the stream, and so flushes it, before
        // the session reads the file.
        std::fstream file(half.contentRoot / "half.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(16384);
        file.write(std::string(16384, '\0').data(), 16384);
    }
    const MadeTorrent whole = MakeTorrent(SingleFile("whole.bin", 50000), dir.Path());
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(half.torrentData, half.contentRoot.string())));
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(whole.torrentData, whole.contentRoot.string())));
    ASSERT_TRUE(WaitFor(
        [&] {
            // The count is tested first, so the lookups by id, which throw for a torrent the
            // session does not know, run only once both are listed.
            const auto statuses = session->GetTorrentStatuses();
            return statuses.size() == 2 && session->GetTorrentStatus(half.id).State() == TorrentState::Downloading &&
                   session->GetTorrentStatus(whole.id).State() == TorrentState::Seeding;
        },
        5s));

    // Finds a line by its 12-character id prefix, as no order of the lines is assumed; rfind with
    // position 0 is a starts-with test. The fallback text does not fit the pattern, so a missing
    // line fails with a readable message.
    const auto lineOf = [&](const MadeTorrent& torrent, const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            if (line.rfind(torrent.id.ToString().substr(0, 12) + " | ", 0) == 0) return line;
        return std::string("(no line for " + torrent.id.ToString() + ")");
    };
    // The amounts accept either separator while the caller passes the exact progress text, so that
    // field alone shows which locale was used. The pipes are escaped because a bare one means
    // alternation.
    const auto expected = [](const MadeTorrent& torrent, const std::string& state, const std::string& progress) {
        return std::regex(torrent.id.ToString().substr(0, 12) + " \\| state:" + state + " progress:" + progress +
                          "% peers:0 seeds:0 up:0B/s down:0B/s uploaded:0[.,]0MB downloaded:0[.,]0MB seed_mode:False "
                          "paused:(True|False) auto_managed:True errc:none save_path:" +
                          torrent.contentRoot.string() + " \\| " + torrent.info->name());
    };
    std::vector<std::string> lines = session->GetDiagnostics();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lineOf(half, lines), expected(half, "downloading", "50\\.0"))) << lineOf(half, lines);
    EXPECT_TRUE(std::regex_match(lineOf(whole, lines), expected(whole, "seeding", "100\\.0"))) << lineOf(whole, lines);
    {
        // Only the call that makes the lines runs under the comma; the old locale is back before
        // they are matched.
        const GlobalLocale comma(CommaLocale());
        lines = session->GetDiagnostics();
    }
    EXPECT_TRUE(std::regex_match(lineOf(half, lines), expected(half, "downloading", "50,0"))) << lineOf(half, lines);
}
