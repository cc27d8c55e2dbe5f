/*
 * Checks that the limit, priority and re-announce controls of a session reach the right torrent.
 * The fixture adds one three-file torrent to a leecher session and keeps the engine's own handle
 * to it. Tests then write through the session and read the outcome back from the engine, polling
 * because a setting may take effect after the call returns. A table of controls puts the same id
 * rules to each of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <libtorrent/torrent_handle.hpp>

#include "kessling/kessling.hpp"
#include "queries/info_hash.hpp"
#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;

namespace {

using Control = std::function<bool(ITorrentSession&, const TorrentId&)>;

// Each entry fixes a control's other arguments, so that the tests can loop over ids alone; the
// name shows up in failure messages. A control left out of this table escapes the id checks below.
const std::vector<std::pair<std::string, Control>> EveryControl = {
    {"download limit", [](ITorrentSession& s, const TorrentId& id) { return s.SetTorrentDownloadRateLimit(id, 1000); }},
    {"upload limit", [](ITorrentSession& s, const TorrentId& id) { return s.SetTorrentUploadRateLimit(id, 1000); }},
    {"max connections", [](ITorrentSession& s, const TorrentId& id) { return s.SetTorrentMaxConnections(id, 10); }},
    {"file priority", [](ITorrentSession& s, const TorrentId& id) { return s.SetFilePriority(id, 0, 1); }},
    {"re-announce", [](ITorrentSession& s, const TorrentId& id) { return s.ForceReannounce(id); }},
};

class ControlledTorrent : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so tests may use the handle without
    // checking it first. The lookup repeats until the engine knows the torrent.
    void SetUp() override {
        ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, dir.Path().string())));
        ASSERT_TRUE(WaitFor(
            [&] {
                handle = detail::SessionAccess::Native(*session).find_torrent(torrent.info->info_hashes().get_best());
                return handle.is_valid();
            },
            5s));
    }

    // The cast unwraps the engine's priority type, and the int return makes failure output a
    // number instead of a character. An index past the end throws from at().
    int Priority(int file) { return static_cast<std::uint8_t>(handle.get_file_priorities().at(static_cast<std::size_t>(file))); }

    // Declared first because the torrent is made inside it, and destroyed last, after the session
    // that uses its files.
    TempDir dir;
    MadeTorrent torrent = MakeTorrent(MultiFile("three", {{"a", 20000}, {"b", 20000}, {"c", 20000}}), dir.Path());
    std::unique_ptr<ITorrentSession> session = MakeLeecher();
    lt::torrent_handle handle;
};

}  // namespace

TEST_F(ControlledTorrent, EachControlReachesTheTorrentByAnyFormOfItsId) {
    const int lastFile = torrent.fileIndices.back();
    // The engine's count, including any pad files, so as an index it is the first one past the
    // end.
    const int filesWithPads = torrent.info->files().num_files();
    const std::vector<TorrentId> ids = {torrent.id, TorrentId(LowerCase(torrent.id.ToString())),
                                        detail::InfoHashToTorrentId(lt::info_hash_t(torrent.info->info_hashes().v1))};
    // Fifteen calls, five controls under three ids, judged only by their return value.
    for (const TorrentId& id : ids) {
        for (const auto& [what, control] : EveryControl) EXPECT_TRUE(control(*session, id)) << what << " " << id.ToString();
    }
    // These values differ from the table's 1000 and 10, so the loop above cannot satisfy the
    // waits.
    EXPECT_TRUE(session->SetTorrentDownloadRateLimit(torrent.id, 12345));
    EXPECT_TRUE(session->SetTorrentUploadRateLimit(torrent.id, 54321));
    EXPECT_TRUE(session->SetTorrentMaxConnections(torrent.id, 7));
    EXPECT_TRUE(WaitFor([&] { return handle.download_limit() == 12345; }, 2s));
    EXPECT_TRUE(WaitFor([&] { return handle.upload_limit() == 54321; }, 2s));
    EXPECT_TRUE(WaitFor([&] { return handle.max_connections() == 7; }, 2s));
    // Only the low byte of a priority passes (the engine itself caps what is left at 7); indices
    // outside the torrent still make the call.
    EXPECT_TRUE(session->SetFilePriority(torrent.id, 0, 258));
    // 258 is 256 + 2 and leaves 2; 256 leaves 0.
    EXPECT_TRUE(session->SetFilePriority(torrent.id, lastFile, 256));
    EXPECT_TRUE(WaitFor([&] { return Priority(0) == 2 && Priority(lastFile) == 0; }, 2s))
        << Priority(0) << " " << Priority(lastFile);
    // 300 is 256 + 44 and -1 has the low byte 255; both are then capped to 7. The earlier 2 and 0
    // keep the wait below from passing too soon.
    EXPECT_TRUE(session->SetFilePriority(torrent.id, 0, 300));
    EXPECT_TRUE(session->SetFilePriority(torrent.id, lastFile, -1));
    // The indices just outside either end of the file list.
    EXPECT_TRUE(session->SetFilePriority(torrent.id, -1, 7));
    EXPECT_TRUE(session->SetFilePriority(torrent.id, filesWithPads, 7));
    EXPECT_TRUE(WaitFor([&] { return Priority(0) == 7 && Priority(lastFile) == 7; }, 2s))
        << Priority(0) << " " << Priority(lastFile);
    // Limits of zero or below are the engine's business: passed on and reported found.
    for (const int limit : {0, -1, -100}) {
        EXPECT_TRUE(session->SetTorrentDownloadRateLimit(torrent.id, limit));
        EXPECT_TRUE(session->SetTorrentUploadRateLimit(torrent.id, limit));
        EXPECT_TRUE(session->SetTorrentMaxConnections(torrent.id, limit));
    }
    // The torrent has no trackers at all.
    EXPECT_TRUE(session->ForceReannounce(torrent.id));
    EXPECT_TRUE(handle.is_valid());
}

TEST_F(ControlledTorrent, UnknownMalformedAndReleasedIdsAreTold) {
    // Well formed, with 64 hex digits, so it fails only by matching no torrent.
    const TorrentId unknown(std::string(64, 'C'));
    // Has the 40 characters of a v1 id, so the bad digits are at fault and not the length.
    const TorrentId malformed(std::string(38, '0') + "G!");
    for (const auto& [what, control] : EveryControl) {
        EXPECT_FALSE(control(*session, unknown)) << what;
        EXPECT_THROW(control(*session, malformed), std::invalid_argument) << what;
        // Checked right after the throw: a lock still held would block later calls.
        EXPECT_TRUE(SessionLockIsFree(*session)) << what;
    }
    // 4 is the engine's default. The table's priority control sets 1, so a stray hit on this
    // torrent would show here.
    EXPECT_EQ(Priority(0), 4);
    // After release even a known id throws, where an unknown one merely gave false before.
    session->Dispose();
    for (const auto& [what, control] : EveryControl) EXPECT_THROW(control(*session, torrent.id), ObjectDisposedException) << what;
}
