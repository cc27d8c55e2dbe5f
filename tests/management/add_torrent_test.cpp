/*
 * Runs adds from request to result, mostly between a local Seeder and a leecher session. In the
 * download tests the torrent is made and seeded before it is added; a link from the seeder leads
 * the leecher to it, while torrents added by file or bytes are joined to it with ConnectLeecher.
 * Progress is then polled through the session, and EventRecorder tells whether and how often an
 * Added event came. The tests of duplicates and of concurrent adds seed nothing, as they are about
 * what AddTorrent returns and what the session ends up holding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <libtorrent/magnet_uri.hpp>

#include "kessling/kessling.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;
using LogLevel = ILogger::LogLevel;
using Lines = std::vector<RecordingLogger::Line>;

namespace {

enum class AddKind { Magnet, File, Bytes };

// Returns AddTorrent's own answer: true when the torrent was queued, false when the session
// already has it. The seeder is used for the link alone.
bool Add(ITorrentSession& session, AddKind kind, const MadeTorrent& torrent, const Seeder& seeder,
         const std::string& savePath) {
    switch (kind) {
        case AddKind::Magnet:
            return session.AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), savePath));
        case AddKind::File:
            return session.AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), savePath));
        case AddKind::Bytes:
            return session.AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, savePath));
    }
    // Each enumerator returns above; this serves a value outside the enum.
    return false;
}

}  // namespace

TEST(AddTorrent, DownloadsEveryKindOfTorrentByLinkFileAndBytes) {
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    // Events are raised on a timer, so a short interval keeps the waits for Added short.
    leecher->ChangeEventTimerInterval(100ms);
    struct Case {
        AddKind kind;
        TorrentSpec layout;
    };
    // Each way of adding meets a v1, a v2 and a hybrid torrent. The sizes include a file of one
    // byte and a pair around a block boundary: 65536 is exactly four blocks of 16 KiB, 65537
    // leaves one byte over.
    const std::vector<Case> cases = {
        {AddKind::Magnet, SingleFile("m1.bin", 300000, TorrentVersion::V1Only)},
        {AddKind::Magnet, MultiFile("m2", {{"a.bin", 70000}, {"sub/b.bin", 1}}, TorrentVersion::V2Only)},
        {AddKind::Magnet, TinyFile(TorrentVersion::Hybrid)},
        {AddKind::File, MultiFile("f1", {{"a.bin", 100000}, {"b.bin", 30000}}, TorrentVersion::V1Only)},
        {AddKind::File, SingleFile("f2.bin", 200000, TorrentVersion::V2Only)},
        {AddKind::File, MultiFile("f3", {{"x/y.bin", 65536}, {"z.bin", 65537}}, TorrentVersion::Hybrid)},
        {AddKind::Bytes, SingleFile("b1.bin", 123457, TorrentVersion::V1Only)},
        {AddKind::Bytes, TinyFile(TorrentVersion::V2Only)},
        {AddKind::Bytes, MultiFile("b3", {{"one.bin", 40000}, {"two.bin", 50000}}, TorrentVersion::Hybrid)},
    };
    std::vector<MadeTorrent> torrents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case downloads into its own "down" folder, apart from the seeded content, so that
        // files already on disk cannot pass for downloaded ones.
        const std::filesystem::path caseDir = dir.Path() / std::to_string(i);
        torrents.push_back(MakeTorrent(cases[i].layout, caseDir));
        seeder.Seed(torrents.back());
        std::filesystem::create_directories(caseDir / "down");
        ASSERT_TRUE(Add(*leecher, cases[i].kind, torrents.back(), seeder, (caseDir / "down").string())) << i;
        if (cases[i].kind != AddKind::Magnet) {
            ASSERT_TRUE(seeder.ConnectLeecher(*leecher, torrents.back())) << i;
        }
    }
    // The waiting starts after all the torrents were added, so they download side by side and the
    // later waits are partly over already.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(WaitUntilComplete(*leecher, torrents[i].id, 20s)) << i;
        // Complete means every hash passed; the last blocks may still be on their way to the file.
        EXPECT_TRUE(WaitFor([&] { return SameContent(torrents[i], dir.Path() / std::to_string(i) / "down"); }, 5s)) << i;
        EXPECT_TRUE(events.WaitFor(torrents[i].id, TorrentOperationEvent::Added, 5s)) << i;
    }
    // An id is the hash in hex: 20 bytes of SHA-1 give 40 digits for v1, 32 bytes of SHA-256 give
    // 64 for v2. The hybrid torrent at index 2 goes by its v2 hash.
    EXPECT_EQ(torrents[0].id.ToString().size(), 40u);
    EXPECT_EQ(torrents[1].id.ToString().size(), 64u);
    EXPECT_EQ(torrents[2].id.ToString().size(), 64u);
}

// A held magnet link's torrent asks for nothing once its metadata is in, nor after a file is
// lowered, until a file is raised; then it fetches that file.
TEST(AddTorrent, AHeldMagnetLinkFetchesNothingUntilAFileIsRaised) {
    TempDir dir;
    Seeder seeder;
    const MadeTorrent made = MakeTorrent(MultiFile("held", {{"a.bin", 1 << 20}, {"b.bin", 1 << 20}}), dir.Path());
    seeder.Seed(made);
    const std::unique_ptr<ITorrentSession> leecher = MakeLeecher();
    AddTorrentFromMagnetLinkRequest request(seeder.MagnetLink(made), dir / "down");
    request.HoldUntilFilePriority = true;
    ASSERT_TRUE(leecher->AddTorrent(request));
    // A link brings no file list, so the priorities below can be set only once the metadata is in.
    leecher->WaitForMetadata(made.id, 20s);
    // The indices are looked up, as a file's index in the torrent need not be its position in the
    // layout.
    const std::int32_t a = made.fileIndices[0], b = made.fileIndices[1];
    ASSERT_TRUE(leecher->SetFilePriority(made.id, a, 0));
    // That nothing is fetched cannot be waited for, so the seeder gets a second in which a wrong
    // request would show as downloaded bytes.
    std::this_thread::sleep_for(1s);
    const TorrentInfo held = leecher->GetTorrentInfo(made.id);
    for (const TorrentFileEntry& entry : held.TorrentFileEntries()) EXPECT_EQ(entry.Downloaded(), 0) << entry.FileIndex();
    ASSERT_TRUE(leecher->SetFilePriority(made.id, b, 4));
    EXPECT_TRUE(WaitFor([&] { return leecher->GetTorrentInfo(made.id).TorrentFileEntries().at(static_cast<std::size_t>(b)).Downloaded() == 1 << 20; }, 20s));
    // Raising b must not release the whole torrent: a was set to 0 and still has no bytes.
    EXPECT_EQ(leecher->GetTorrentInfo(made.id).TorrentFileEntries().at(static_cast<std::size_t>(a)).Downloaded(), 0);
}

// Added to fetch in file order, a torrent's pieces come in order from its first request on, not
// only once a stream opens; each file here is one piece, and the slow seeder hands out one a tick.
// Disk and hashing may finish neighbours the other way round (seen: {1 0 2 5 3 4 7 6}, four pairs
// out of order); sixteen pieces with at most ten such pairs, which a random order meets once in
// eight million runs.
TEST(AddTorrent, ASequentialAddFetchesItsPiecesInOrder) {
    for (const AddKind kind : {AddKind::Magnet, AddKind::File}) {
        SCOPED_TRACE(kind == AddKind::Magnet ? "magnet link" : ".torrent file");
        // Directory, seeder and session are new for each kind, so the second run finds nothing
        // left by the first.
        TempDir dir;
        Seeder seeder;
        std::vector<FileSpec> files;
        for (int i = 0; i < 16; ++i) files.push_back({"f" + std::to_string(i) + ".bin", 16 * 1024});
        auto layout = MultiFile(kind == AddKind::Magnet ? "inorder-m" : "inorder-f", files);
        layout.pieceSize = 16 * 1024;
        const MadeTorrent made = MakeTorrent(layout, dir.Path());
        seeder.Seed(made);
        // Set before the leecher exists, or the first pieces could arrive at full speed. The 16
        // pieces of 16 KiB make 256 KiB, about eight seconds at this rate and well inside the 30
        // allowed below.
        seeder.SetUploadRateLimit(made, 32 * 1024);
        const std::unique_ptr<ITorrentSession> leecher = MakeLeecher();
        if (kind == AddKind::Magnet) {
            AddTorrentFromMagnetLinkRequest request(seeder.MagnetLink(made), dir / "down");
            request.SequentialDownload = true;
            ASSERT_TRUE(leecher->AddTorrent(request));
        } else {
            AddTorrentFromTorrentFileRequest request(made.torrentFile.string(), dir / "down");
            request.SequentialDownload = true;
            ASSERT_TRUE(leecher->AddTorrent(request));
            ASSERT_TRUE(seeder.ConnectLeecher(*leecher, made));
        }
        // Holds positions in the layout, in the order in which the files were first seen whole.
        // Files that finish between two polls are appended in layout order, so they count as in
        // order.
        std::vector<int> completed;
        EXPECT_TRUE(WaitFor([&] {
            const TorrentInfo info = leecher->GetTorrentInfo(made.id);
            for (std::size_t i = 0; i < made.files.size(); ++i) {
                const auto index = static_cast<std::size_t>(made.fileIndices[i]);
                // No entries before the metadata.
                const bool whole = index < info.TorrentFileEntries().size() && info.TorrentFileEntries()[index].Downloaded() == 16 * 1024;
                if (whole && std::ranges::find(completed, static_cast<int>(i)) == completed.end()) completed.push_back(static_cast<int>(i));
            }
            return completed.size() == made.files.size();
        }, 30s));
        // Counts the pairs in which a later piece was seen first. Sixteen pieces have 120 pairs:
        // perfect order gives 0, a reversed one 120, and a random one about 60 on average.
        int outOfOrder = 0;
        for (std::size_t i = 0; i < completed.size(); ++i)
            for (std::size_t j = i + 1; j < completed.size(); ++j) outOfOrder += completed[i] > completed[j] ? 1 : 0;
        EXPECT_LE(outOfOrder, 10) << ::testing::PrintToString(completed);
    }
}

TEST(AddTorrent, ATorrentAlreadyInTheSessionIsSkippedWhicheverWayItCame) {
    TempDir dir;
    Seeder seeder;
    const MadeTorrent hybrid = MakeTorrent(SingleFile("dup.bin", 50000), dir.Path());
    const MadeTorrent v1 = MakeTorrent(SingleFile("dup1.bin", 50000, TorrentVersion::V1Only), dir.Path());
    auto logger = std::make_shared<RecordingLogger>();
    auto session = MakeLeecher(logger);
    EventRecorder events(*session);
    session->ChangeEventTimerInterval(100ms);
    const std::string save = dir / "down";
    std::filesystem::create_directories(save);
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromTorrentFileRequest(hybrid.torrentFile.string(), save)));
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromByteArrayRequest(v1.torrentData, save)));
    // Both first events must have come before the duplicates are tried, so that the counts at the
    // end can rise only through a duplicate.
    ASSERT_TRUE(events.WaitFor(hybrid.id, TorrentOperationEvent::Added, 5s));
    ASSERT_TRUE(events.WaitFor(v1.id, TorrentOperationEvent::Added, 5s));

    struct Case {
        std::string what;
        std::function<bool()> add;
        // The log line this way of adding begins with.
        const char* start;
    };
    const std::vector<Case> cases = {
        {"same file", [&] { return session->AddTorrent(AddTorrentFromTorrentFileRequest(hybrid.torrentFile.string(), save)); },
         "Adding torrent from torrent file"},
        {"same bytes", [&] { return session->AddTorrent(AddTorrentFromByteArrayRequest(hybrid.torrentData, save)); },
         "Adding torrent from byte array"},
        {"link with v2 hash, other name and tracker",
         [&] {
             // The extra name and tracker change the link's text but not its hash, and the hash is
             // what decides whether the torrent is already there.
             return session->AddTorrent(AddTorrentFromMagnetLinkRequest(
                 seeder.MagnetLink(hybrid) + "&dn=other&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce", save));
         },
         "Adding torrent from magnet link"},
        {"link of a v1 torrent",
         [&] { return session->AddTorrent(AddTorrentFromMagnetLinkRequest(lt::make_magnet_uri(*v1.info), save)); },
         "Adding torrent from magnet link"},
    };
    for (const Case& c : cases) {
        // Marks the end of the log before the add; what follows must be exactly two Info lines,
        // the start and the skip. A duplicate is thus an ordinary outcome: false is returned,
        // nothing is thrown and no error is logged.
        const std::size_t before = logger->Lines().size();
        EXPECT_FALSE(c.add()) << c.what;
        const Lines lines = logger->Lines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  (Lines{{LogLevel::Info, c.start}, {LogLevel::Info, "Torrent already exists, skipping addition"}}))
            << c.what;
    }
    // Four ticks of the 100 ms event timer, time enough for a wrongly raised second Added event to
    // be counted.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events.Count(hybrid.id, TorrentOperationEvent::Added), 1u);
    EXPECT_EQ(events.Count(v1.id, TorrentOperationEvent::Added), 1u);
    EXPECT_EQ(session->GetTorrentStatuses().size(), 2u);
}

TEST(AddTorrent, ConcurrentAddsOfOneTorrentQueueItOnce) {
    struct Case {
        AddKind kind;
        const char* what;
    };
    const Case cases[] = {{AddKind::Magnet, "magnet link"}, {AddKind::Bytes, "bytes"}};
    // A race shows up in some runs only, so each kind is tried with a hundred fresh torrents.
    constexpr int Rounds = 100;
    constexpr int Threads = 4;
    TempDir dir;
    Seeder seeder;
    const std::string save = dir / "down";
    std::filesystem::create_directories(save);
    auto session = MakeLeecher();
    for (const Case& c : cases) {
        int roundsWithOneAdd = 0;
        for (int round = 0; round < Rounds; ++round) {
            // The kind's number and the round make the name unique, from "0-0.bin" to "2-99.bin",
            // because the session is shared and keeps the torrents of earlier rounds.
            const MadeTorrent torrent = MakeTorrent(
                SingleFile(std::to_string(static_cast<int>(c.kind)) + "-" + std::to_string(round) + ".bin", 1000), dir.Path());
            // Lets the threads go once all four have arrived, so that their adds overlap; without
            // it the first could be done before the last has started.
            std::latch start(Threads);
            std::atomic<int> queued{0};
            std::vector<std::thread> adders;
            for (int t = 0; t < Threads; ++t)
                adders.emplace_back([&] {
                    start.arrive_and_wait();
                    if (Add(*session, c.kind, torrent, seeder, save)) ++queued;
                });
            // The threads use this round's locals by reference, so they must end before those go
            // out of scope and before queued is read.
            for (std::thread& adder : adders) adder.join();
            // Exactly one: two or more would mean that looking for the torrent and claiming it are
            // not one step, and none that the adds turned each other away.
            if (queued == 1) ++roundsWithOneAdd;
        }
        EXPECT_EQ(roundsWithOneAdd, Rounds) << c.what;
    }
}
