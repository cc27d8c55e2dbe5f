/*
 * Checks the events a session raises against what really happened: their order, their contents,
 * the errors they carry and whether the data is on disk when they arrive. A recorder or a test's
 * own handler is subscribed before the session gets its first torrent, so early events are not
 * missed, and the test then polls what was collected. Downloads come from a seeder in the same
 * process. Some tests reach the native engine through SessionAccess, either to cause alerts that
 * the library's own calls would not or to read the engine's view of a torrent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "kessling/kessling.hpp"
#include "session/session_state.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;
using Op = TorrentOperationEvent;

TEST(SessionEvents, AMagnetDownloadIsAddedDescribedUpdatedAndFinished) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(
        MultiFile("show", {{"episode1.bin", 1 << 20}, {"extras/episode2.bin", 700000}, {"notes.txt", 13}}), dir.Path());
    Seeder seeder;
    seeder.Seed(torrent);
    // About a second of transfer, so that several ticks see it in progress.
    seeder.SetUploadRateLimit(torrent, 2 << 20);
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    leecher->ChangeEventTimerInterval(100ms);
    const std::string save = dir / "down";
    // The link is the leecher's only source of knowledge about the torrent, so the metadata has to
    // arrive from the seeder before any file is known. That is why a Metadata event is expected
    // between Resumed and Finished.
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), save)));

    ASSERT_TRUE(events.WaitFor(torrent.id, Op::Finished, 20s));
    // Complete means every hash passed; the last blocks may still be on their way to the file.
    EXPECT_TRUE(WaitFor([&] { return SameContent(torrent, save); }, 5s));
    const std::string id = torrent.id.ToString();
    // The engine's queue starts the torrent, which is reported as resumed.
    EXPECT_EQ(events.Timeline(),
              (std::vector<std::string>{"Added " + id, "Resumed " + id, "Metadata " + id, "Finished " + id}));

    const std::vector<TorrentMetadataEventArgs> metadata = events.Metadata();
    // Guards the indexing below and shows that the metadata was reported once only.
    ASSERT_EQ(metadata.size(), 1u);
    const TorrentInfo& info = metadata[0].Torrent();
    EXPECT_EQ(info.Id(), torrent.id);
    EXPECT_EQ(info.Name(), "show");
    EXPECT_EQ(info.SavePath(), save);
    EXPECT_EQ(info.TotalSize(), torrent.info->total_size());
    ASSERT_EQ(info.TorrentFileEntries().size(), static_cast<std::size_t>(torrent.info->files().num_files()));
    for (std::size_t i = 0; i < torrent.files.size(); ++i) {
        // The order of the files made here need not be the torrent's own, so fileIndices
        // translates from one to the other.
        const TorrentFileEntry& entry = info.TorrentFileEntries()[static_cast<std::size_t>(torrent.fileIndices[i])];
        // An entry's path already includes the save path and any subfolder, as with
        // extras/episode2.bin.
        EXPECT_EQ(entry.Path(), (std::filesystem::path(save) / torrent.files[i]).string());
        EXPECT_EQ(entry.Size(), std::filesystem::file_size(torrent.contentRoot / torrent.files[i]));
    }

    // The ticks carried the torrent's progress as it grew, up to the whole.
    const auto reportedProgress = [&] {
        std::vector<double> progress;
        for (const TorrentStateUpdateEventArgs& update : events.StateUpdates())
            for (const TorrentStatus& status : update.UpdatedTorrents())
                if (status.Id() == torrent.id) progress.push_back(status.Progress());
        return progress;
    };
    // Finished may be raised before the tick that reports the full progress, so that last update
    // is waited for separately.
    ASSERT_TRUE(WaitFor([&] { const auto p = reportedProgress(); return !p.empty() && p.back() == 1.0; }, 5s));
    const std::vector<double> progress = reportedProgress();
    // 1,748,589 bytes at 2,097,152 per second take about 0.83 seconds, or some eight ticks of 100
    // ms. Asking for three leaves room for a faster transfer or late ticks.
    EXPECT_GE(progress.size(), 3u);
    // Equal neighbours count as sorted, so a tick without new progress is accepted but a step
    // backwards is not.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.0 && p < 1.0; }));
}

TEST(SessionEvents, ATorrentThatCannotWriteItsFilesRaisesTorrentError) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(SingleFile("blocked.bin", 100000, TorrentVersion::V1Only), dir.Path());
    Seeder seeder;
    seeder.Seed(torrent);
    // Has to exist before the torrent is added, so that the first attempt to open the file already
    // fails.
    std::filesystem::create_directories(dir / "down/blocked.bin");
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    leecher->ChangeEventTimerInterval(100ms);
    // A directory stands where the downloaded file is to be written.
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
    ASSERT_TRUE(WaitFor([&] { return !events.Errors().empty(); }, 10s));
    const TorrentErrorEventArgs error = events.Errors()[0];
    EXPECT_EQ(error.Id(), torrent.id);
    // The text is taken from the error code, so the platform's wording is not fixed here.
    EXPECT_EQ(error.Error(), std::generic_category().message(EISDIR));
    EXPECT_EQ(events.Count(torrent.id, Op::Added), 1u);
    EXPECT_EQ(events.Count(torrent.id, Op::Finished), 0u);
    // The diagnostics line must carry the same text as the event, placed between its errc and
    // save_path fields. On Linux the match is " errc:Is a directory save_path:".
    EXPECT_NE(leecher->GetDiagnostics().at(0).find(" errc:" + error.Error() + " save_path:"), std::string::npos)
        << leecher->GetDiagnostics().at(0);
}

TEST(SessionEvents, AFailedAddIsReportedAsAnErrorNotAsAdded) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(SingleFile("twice.bin", 20000), dir.Path());
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    leecher->ChangeEventTimerInterval(100ms);
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, torrent.contentRoot.string())));
    // The first add must be in place before the same torrent is offered again, or there would be
    // nothing to duplicate.
    ASSERT_TRUE(events.WaitFor(torrent.id, Op::Added, 5s));

    // Straight through the engine: the library's own adds skip duplicates before the engine sees them.
    lt::session& native = detail::SessionAccess::Native(*leecher);
    lt::add_torrent_params duplicate;
    duplicate.ti = std::make_shared<lt::torrent_info>(*torrent.info);
    duplicate.save_path = dir.Path().string();
    // Without this flag the engine answers a second add with the existing torrent and reports no
    // error.
    duplicate.flags |= lt::torrent_flags::duplicate_is_error;
    native.async_add_torrent(duplicate);
    // Carries neither torrent info nor an info hash, so the engine cannot tell which torrent is
    // meant and the add fails.
    lt::add_torrent_params nothing;
    nothing.save_path = dir.Path().string();
    native.async_add_torrent(nothing);

    // Waits for both failures, which are then expected in the order the adds were made.
    ASSERT_TRUE(WaitFor([&] { return events.Errors().size() == 2; }, 5s));
    const std::vector<TorrentErrorEventArgs> errors = events.Errors();
    EXPECT_EQ(errors[0].Id(), torrent.id);
    EXPECT_EQ(errors[0].Error(), lt::error_code(lt::errors::duplicate_torrent).message());
    // An add without a hash has no id to report, so the event shows one of forty zeros.
    EXPECT_EQ(errors[1].Id(), TorrentId(std::string(40, '0')));
    // Only the presence of a text is required here, because the exact error for such an add is
    // left to the engine.
    EXPECT_FALSE(errors[1].Error().empty());
    std::size_t added = 0;
    // Counts Added events for every id, not just the real torrent's, so one raised for the
    // all-zero id would be noticed too. Each comparison adds 0 or 1.
    for (const TorrentOperationEventArgs& e : events.Operations()) added += e.OperationEvent() == Op::Added;
    EXPECT_EQ(added, 1u);
}

TEST(SessionEvents, EveryTickRaisesAStateUpdateEvenWithNothingToReport) {
    auto session = MakeLeecher();
    EventRecorder events(*session);
    session->ChangeEventTimerInterval(50ms);
    ASSERT_TRUE(WaitFor([&] { return events.StateUpdates().size() >= 3; }, 5s));
    // The session has no torrents, so its updates must still arrive but with an empty list.
    for (const TorrentStateUpdateEventArgs& update : events.StateUpdates()) EXPECT_TRUE(update.UpdatedTorrents().empty());
    EXPECT_TRUE(events.Timeline().empty());
}

TEST(SessionEvents, FinishedComesWhenTheDataIsOnDisk) {
    // Many small pieces, so the last writes of a torrent are still queued when its last hash passes.
    constexpr int Torrents = 4;
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    std::vector<MadeTorrent> torrents;
    for (int i = 0; i < Torrents; ++i) {
        // 8 MiB plus 77 bytes in pieces of 16 KiB gives 512 full pieces and a last one of 77
        // bytes, 513 in all for each torrent.
        TorrentSpec layout = SingleFile("f" + std::to_string(i) + ".bin", 8 * 1024 * 1024 + 77, TorrentVersion::V1Only);
        layout.pieceSize = 16 * 1024;
        torrents.push_back(MakeTorrent(layout, dir.Path()));
        seeder.Seed(torrents.back());
    }
    // Filled by the handler on the pump's side and read by the test, both under the mutex. The
    // maps are keyed by the torrent's id as text.
    struct Seen {
        std::mutex mutex;
        std::map<std::string, bool> sameBytesAtFinished;
        // The engine's own account: a piece still in its download queue has blocks not yet written.
        std::map<std::string, std::size_t> piecesUnwrittenAtFinished;
        std::map<std::string, double> progressAtFinished;
    };
    const auto seen = std::make_shared<Seen>();
    const std::string save = dir / "down";
    std::filesystem::create_directories(save);
    // The checks run inside the event itself. Looking at the files after a wait in the test body
    // would give late writes time to land and hide an event raised too soon.
    leecher->TorrentOperationChanged().Subscribe([&, seen](ITorrentSession& session, const TorrentOperationEventArgs& e) {
        if (e.OperationEvent() != TorrentOperationEvent::Finished) return;
        for (const MadeTorrent& torrent : torrents) {
            if (!(torrent.id == e.Id())) continue;
            std::vector<lt::partial_piece_info> queue;
            detail::SessionAccess::Native(session).find_torrent(torrent.info->info_hashes().get_best()).get_download_queue(queue);
            const bool same = SameContent(torrent, save);
            const double progress = session.GetTorrentStatus(e.Id()).Progress();
            // Taken only after the file comparison and the engine calls, so that slow work does
            // not hold up the polling test. The three inserts share one lock, so an id found in
            // the first map is in the other two as well.
            std::lock_guard guard(seen->mutex);
            // emplace keeps an existing entry, so a repeated Finished could not replace what the
            // first one saw.
            seen->sameBytesAtFinished.emplace(e.Id().ToString(), same);
            seen->piecesUnwrittenAtFinished.emplace(e.Id().ToString(), queue.size());
            seen->progressAtFinished.emplace(e.Id().ToString(), progress);
        }
    });
    for (const MadeTorrent& torrent : torrents)
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), save)));
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard guard(seen->mutex);
            // The map holds one entry per id, so this waits for distinct torrents and not for a
            // number of events.
            return seen->sameBytesAtFinished.size() == torrents.size();
        },
        120s));
    std::lock_guard guard(seen->mutex);
    for (const auto& [id, same] : seen->sameBytesAtFinished) {
        EXPECT_TRUE(same) << id << ": Finished before its bytes were on disk";
        // The index operator would insert a zero for a missing id, but each id in this loop was
        // stored in all three maps together.
        EXPECT_EQ(seen->piecesUnwrittenAtFinished[id], 0u) << id << ": Finished with pieces still being written";
        // Compared exactly: a torrent reported as finished must show the whole, not a value
        // rounded close to it.
        EXPECT_EQ(seen->progressAtFinished[id], 1.0) << id;
    }
}
