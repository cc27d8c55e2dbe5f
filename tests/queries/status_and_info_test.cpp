/*
 * Checks the snapshots that a session gives of its torrents, from the conversion of a single
 * engine status up to queries on live sessions. The tests that add torrents wait for a state, an
 * event, a count or the metadata before they ask, because an added torrent is not taken to be
 * visible at once. Answers are compared across queries, so that status, info, torrent list and
 * diagnostics agree on ids and names. The test of unknown torrents also checks that a failed query
 * leaves the session lock free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include <libtorrent/magnet_uri.hpp>

#include "kessling/kessling.hpp"
#include "queries/snapshots.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;

TEST(StatusConversion, MapsEngineStatesAndCopiesTheFigures) {
    // Engine numbers 0, 6 and 8 must become Unknown; 8 lies past the last named state, so the
    // mapping has to cope with values it has no case for.
    const std::vector<std::pair<int, TorrentState>> states = {
        {0, TorrentState::Unknown},     {1, TorrentState::CheckingFiles}, {2, TorrentState::DownloadingMetadata},
        {3, TorrentState::Downloading}, {4, TorrentState::Finished},      {5, TorrentState::Seeding},
        {6, TorrentState::Unknown},     {7, TorrentState::CheckingResumeData}, {8, TorrentState::Unknown}};
    for (const auto& [engine, expected] : states)
        EXPECT_EQ(detail::ToTorrentState(static_cast<lt::torrent_status::state_t>(engine)), expected) << engine;
    // The two numberings differ: the engine's 7 is 6 here, so a plain cast between the enums would
    // give wrong states.
    EXPECT_EQ(static_cast<int>(TorrentState::CheckingResumeData), 6);

    lt::torrent_status status;
    status.state = lt::torrent_status::downloading;
    status.progress = 0.25f;
    status.total_download = 6'000'000'000;
    status.total_upload = 7'000'000'000;
    status.download_rate = 11;
    status.upload_rate = 12;
    status.num_peers = 13;
    status.num_seeds = 14;
    const TorrentId id(std::string(40, 'a'));
    const TorrentStatus snapshot = detail::CreateTorrentStatus(status, id);
    EXPECT_EQ(snapshot.Id(), id);
    EXPECT_EQ(snapshot.State(), TorrentState::Downloading);
    // 0.25 is exact in binary, so plain equality holds whether the value is kept as float or
    // double.
    EXPECT_EQ(snapshot.Progress(), 0.25);
    EXPECT_EQ(snapshot.TotalDownload(), 6'000'000'000);
    EXPECT_EQ(snapshot.TotalUpload(), 7'000'000'000);
    EXPECT_EQ(snapshot.DownloadRate(), 11);
    EXPECT_EQ(snapshot.UploadRate(), 12);
    EXPECT_EQ(snapshot.NumPeers(), 13);
    EXPECT_EQ(snapshot.NumSeeds(), 14);
}

TEST(StatusAndInfoQueries, DescribeCompleteAndEmptyTorrentsOfEveryVersion) {
    TempDir dir;
    auto session = MakeLeecher();
    EXPECT_TRUE(session->GetTorrentStatuses().empty());
    EXPECT_TRUE(session->GetTorrents().empty());

    const MadeTorrent complete = MakeTorrent(
        MultiFile("album", {{"cd1/track1.bin", 30000}, {"cd1/track2.bin", 20000}, {"cover.bin", 7}}, TorrentVersion::V1Only),
        dir.Path());
    const MadeTorrent empty = MakeTorrent(SingleFile("empty.bin", 40000, TorrentVersion::V2Only), dir.Path());
    // This torrent is saved at its content root, where the files are found, and goes on to
    // Seeding. The next one is given the temporary directory itself and must stay Downloading with
    // nothing found.
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(complete.torrentData, complete.contentRoot.string())));
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(empty.torrentData, dir.Path().string())));
    ASSERT_TRUE(WaitFor(
        [&] {
            // The count is tested first because GetTorrentStatus throws for a torrent that is not
            // there yet.
            return session->GetTorrentStatuses().size() == 2 &&
                   session->GetTorrentStatus(complete.id).State() == TorrentState::Seeding &&
                   session->GetTorrentStatus(empty.id).State() == TorrentState::Downloading;
        },
        5s));

    // Snapshots and descriptions name the torrent in the library's form, whatever form found it.
    const TorrentId lowerComplete(LowerCase(complete.id.ToString()));
    const TorrentStatus status = session->GetTorrentStatus(lowerComplete);
    EXPECT_EQ(status.Id().ToString(), complete.id.ToString());
    EXPECT_EQ(status.Progress(), 1.0);
    EXPECT_EQ(session->GetTorrentStatus(empty.id).Progress(), 0.0);
    std::vector<std::string> ids;
    for (const TorrentStatus& s : session->GetTorrentStatuses()) ids.push_back(s.Id().ToString());
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expectedIds = {complete.id.ToString(), empty.id.ToString()};
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(ids, expectedIds);
    // A V2Only torrent is named by its SHA-256 hash, 32 bytes or 64 digits.
    EXPECT_EQ(empty.id.ToString().size(), 64u);

    const TorrentInfo info = session->GetTorrentInfo(lowerComplete);
    EXPECT_EQ(info.Id(), complete.id);
    EXPECT_EQ(info.Status().Id(), info.Id());
    EXPECT_EQ(info.Name(), "album");
    EXPECT_EQ(info.SavePath(), complete.contentRoot.string());
    // 30000 + 20000 + 7 bytes; this v1 torrent has no pad files that would add to the total.
    EXPECT_EQ(info.TotalSize(), 50007);
    ASSERT_EQ(info.TorrentFileEntries().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TorrentFileEntry& entry = info.TorrentFileEntries()[i];
        EXPECT_EQ(entry.FileIndex(), static_cast<int>(i));
        // The path is absolute to the save location, while the name below is only the last part of
        // it: cd1/track1.bin gives track1.bin.
        EXPECT_EQ(entry.Path(), (complete.contentRoot / complete.files[i]).string());
        EXPECT_EQ(entry.Name(), std::filesystem::path(complete.files[i]).filename().string());
        EXPECT_EQ(entry.Size(), std::filesystem::file_size(complete.contentRoot / complete.files[i]));
        EXPECT_EQ(entry.Downloaded(), static_cast<std::int64_t>(entry.Size())) << entry.Name();
    }
    // Every file of the engine's list is described, the pad file that v2 creation appends included.
    const TorrentInfo single = session->GetTorrentInfo(empty.id);
    ASSERT_EQ(single.TorrentFileEntries().size(), static_cast<std::size_t>(empty.info->files().num_files()));
    ASSERT_GE(single.TorrentFileEntries().size(), 1u);
    EXPECT_EQ(single.TorrentFileEntries()[0].FileIndex(), 0);
    EXPECT_EQ(single.TorrentFileEntries()[0].Path(), dir / "empty.bin");
    EXPECT_EQ(single.TorrentFileEntries()[0].Name(), "empty.bin");
    EXPECT_EQ(single.TorrentFileEntries()[0].Downloaded(), 0);
    EXPECT_EQ(session->GetTorrents().size(), 2u);
}

// The session's record of its torrents moves when one goes; every query must still pair each
// torrent with its own id, both in the walks over all and in the lookups of one.
TEST(StatusAndInfoQueries, EachTorrentKeepsItsOwnIdAfterOthersAreRemovedAndAdded) {
    TempDir dir;
    auto session = MakeLeecher();
    EventRecorder events(*session);
    std::vector<MadeTorrent> torrents;
    // Odd numbers make v1 torrents and even ones hybrids, so the session holds both kinds at once.
    // Waiting for Added keeps the next step from running against an unfinished add. A failed
    // ASSERT in these lambdas returns from the lambda only, so the test carries on with its next
    // step.
    const auto add = [&](int n) {
        torrents.push_back(MakeTorrent(SingleFile("t" + std::to_string(n) + ".bin", 1000 + static_cast<std::size_t>(n),
                                                  n % 2 ? TorrentVersion::V1Only : TorrentVersion::Hybrid),
                                       dir.Path()));
        ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(torrents.back().torrentData, dir / "down")));
        ASSERT_TRUE(events.WaitFor(torrents.back().id, TorrentOperationEvent::Added, 10s));
    };
    // Takes a position in the vector, not the number in the file name. The id is copied first,
    // since the erase destroys or overwrites the element it came from.
    const auto remove = [&](std::size_t at) {
        const TorrentId id = torrents[at].id;
        torrents.erase(torrents.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_TRUE(session->RemoveTorrent(id, false));
        ASSERT_TRUE(events.WaitFor(id, TorrentOperationEvent::Removed, 10s));
    };
    // Compares what the queries report with the list kept by the test. Whole maps are compared, so
    // a missing torrent, an extra one and a name paired with the wrong id each show up as a
    // difference.
    const auto check = [&](const std::string& step) {
        std::map<std::string, std::string> expected;  // id -> name
        for (const MadeTorrent& t : torrents) expected[t.id.ToString()] = t.info->name();
        std::map<std::string, std::string> described;
        for (const TorrentInfo& info : session->GetTorrents()) {
            EXPECT_EQ(info.Status().Id(), info.Id()) << step;
            described[info.Id().ToString()] = info.Name();
        }
        EXPECT_EQ(described, expected) << step;
        std::map<std::string, std::string> reported;  // short id -> name
        // A diagnostics line starts with 12 characters of the id and ends with the name; rfind
        // takes the last separator, and adding 3 skips over it.
        for (const std::string& line : session->GetDiagnostics())
            reported[line.substr(0, 12)] = line.substr(line.rfind(" | ") + 3);
        std::map<std::string, std::string> expectedShort;
        for (const auto& [id, name] : expected) expectedShort[id.substr(0, 12)] = name;
        EXPECT_EQ(reported, expectedShort) << step;
        std::set<std::string> snapshots;
        for (const TorrentStatus& status : session->GetTorrentStatuses()) snapshots.insert(status.Id().ToString());
        std::set<std::string> ids;
        for (const MadeTorrent& t : torrents) {
            ids.insert(t.id.ToString());
            EXPECT_EQ(session->GetTorrentStatus(t.id).Id(), t.id) << step;
            EXPECT_EQ(session->GetTorrentInfo(t.id).Name(), t.info->name()) << step;
        }
        EXPECT_EQ(snapshots, ids) << step;
    };
    for (int n = 0; n < 5; ++n) add(n);
    check("five added");
    remove(0);
    check("the first removed");
    add(5);
    check("one added after a removal");
    // With t1 to t5 in the vector, position 2 is t3; that leaves t1, t2, t4 and t5, where position
    // 3 is t5, the last.
    remove(2);
    remove(3);
    check("a middle and the last removed");
    // These join t1, t2 and t4, which brings the session back to five torrents.
    add(6);
    add(7);
    check("two more added");
}

TEST(StatusAndInfoQueries, ATorrentWaitingForMetadataHasNoFilesYet) {
    TempDir dir;
    auto session = MakeLeecher();
    const MadeTorrent unseeded = MakeTorrent(SingleFile("nobody-seeds.bin", 1000), dir.Path());
    // The link carries the hash and the name but no file list, and no peer can supply the rest.
    // That is why the name is known below while the size is 0.
    ASSERT_TRUE(session->AddTorrent(
        AddTorrentFromMagnetLinkRequest(lt::make_magnet_uri(*unseeded.info), dir / "down")));
    // GetTorrentInfo throws until the torrent is listed, so the count is awaited first.
    ASSERT_TRUE(WaitFor([&] { return session->GetTorrents().size() == 1; }, 5s));
    const TorrentInfo info = session->GetTorrentInfo(unseeded.id);
    EXPECT_EQ(info.Id(), unseeded.id);
    EXPECT_TRUE(info.TorrentFileEntries().empty());
    EXPECT_EQ(info.TotalSize(), 0);
    EXPECT_EQ(info.Name(), "nobody-seeds.bin");
    EXPECT_EQ(info.SavePath(), dir / "down");
    EXPECT_EQ(info.Status().Id(), unseeded.id);
    EXPECT_EQ(info.Status().Progress(), 0.0);
}

TEST(StatusAndInfoQueries, AnUnknownTorrentFailsAndLeavesTheLockFree) {
    auto session = MakeLeecher();
    // Each entry is put through the same failures below: an unknown id of either length, then a
    // malformed one.
    const std::vector<std::pair<std::string, std::function<void(const TorrentId&)>>> queries = {
        {"status", [&](const TorrentId& id) { session->GetTorrentStatus(id); }},
        {"info", [&](const TorrentId& id) { session->GetTorrentInfo(id); }},
    };
    for (const auto& [what, query] : queries) {
        for (const TorrentId& id : {TorrentId(std::string(40, 'E')), TorrentId(std::string(64, 'f'))}) {
            try {
                query(id);
                ADD_FAILURE() << what << ": no failure";
            } catch (const InvalidOperationException& e) {
                EXPECT_STREQ(e.what(), "Torrent with the specified info hash was not found.") << what;
            }
            EXPECT_TRUE(SessionLockIsFree(*session)) << what;
        }
        // G is no hexadecimal digit, but the 40 characters satisfy the constructor, so the query
        // itself refuses the id, as a bad argument rather than as an unknown torrent.
        EXPECT_THROW(query(TorrentId("G0" + std::string(38, '0'))), std::invalid_argument) << what;
        EXPECT_TRUE(SessionLockIsFree(*session)) << what;
    }
}

TEST(StatusAndInfoQueries, PadFilesKeepTheEngineIndicesAreMarkedAndCannotBeStreamed) {
    TempDir dir;
    // Hybrid torrents align files to piece boundaries, as v2 requires, and fill the gaps with pad
    // files.
    const MadeTorrent torrent = MakeTorrent(
        MultiFile("album", {{"a.bin", 20'000}, {"b.bin", 70'000}, {"c.bin", 5'000}}, TorrentVersion::Hybrid), dir.Path());
    const lt::file_storage& files = torrent.info->files();
    auto session = MakeLeecher();
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), dir / "down")));
    const TorrentInfo info = session->WaitForMetadata(torrent.id, 10s);
    ASSERT_EQ(static_cast<int>(info.TorrentFileEntries().size()), files.num_files());
    // Entries are split into content and padding by FileIndex. The content part must equal the
    // indices the torrent was made with, so pad files count in the numbering and are not skipped
    // over.
    std::vector<int> content;
    std::vector<int> padding;
    for (const TorrentFileEntry& entry : info.TorrentFileEntries()) {
        EXPECT_EQ(entry.IsPadding(), files.pad_file_at(lt::file_index_t(entry.FileIndex()))) << entry.Name();
        (entry.IsPadding() ? padding : content).push_back(entry.FileIndex());
    }
    EXPECT_EQ(content, torrent.fileIndices);
    // Also guards padding.front() below, which is undefined on an empty vector.
    ASSERT_FALSE(padding.empty()) << "a hybrid torrent of unaligned files has pad files";
    for (const bool openStream : {false, true}) {
        // OpenStream is given waits of 1 and 10 seconds, so an answer within 2 seconds shows that
        // the refusal does not come from running out the longer one.
        const auto start = std::chrono::steady_clock::now();
        try {
            if (openStream)
                session->OpenStream(torrent.id, padding.front(), 1s, 10s);
            else
                session->StreamFile(torrent.id, padding.front(), 1s);
            ADD_FAILURE() << "a stream of a pad file";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.ParamName(), "fileIndex");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}
