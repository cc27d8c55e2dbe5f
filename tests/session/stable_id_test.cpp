// A torrent keeps the id it was first reported under, and each add request knows it beforehand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "kessling/platform/exceptions.hpp"
#include "queries/info_hash.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// Every id that the session's events and snapshots gave for its torrents.
std::set<std::string> IdsSeen(const EventRecorder& events, ITorrentSession& session) {
    // Ids are collected as text in a set, so a torrent reported many times under one id leaves a
    // single entry, and a second form of its id would show up as another.
    std::set<std::string> ids;
    for (const auto& e : events.Operations()) ids.insert(e.Id().ToString());
    for (const auto& e : events.Metadata()) ids.insert(e.Torrent().Id().ToString());
    for (const auto& e : events.StateUpdates())
        for (const TorrentStatus& status : e.UpdatedTorrents()) ids.insert(status.Id().ToString());
    for (const TorrentStatus& status : session.GetTorrentStatuses()) ids.insert(status.Id().ToString());
    for (const TorrentInfo& info : session.GetTorrents()) ids.insert(info.Id().ToString());
    return ids;
}

// The link names only the v1 hash of a torrent that also has a v2 hash, which the leecher can
// learn only from the metadata. From then on the torrent can be looked up by either id, but must
// still be reported under the first.
TEST(StableIds, AV1MagnetLinkOfAHybridTorrentKeepsItsV1IdForItsWholeLife) {
    TempDir dir;
    Seeder seeder;
    const MadeTorrent torrent = MakeTorrent(SingleFile("movie.bin", 256 * 1024, TorrentVersion::Hybrid), dir.Path());
    seeder.Seed(torrent);
    // Only the v1 hash is passed on, which gives the 40-digit form. torrent.id is the 64-digit
    // form for a hybrid, so the two ids differ.
    const TorrentId v1Id = detail::InfoHashToTorrentId(lt::info_hash_t(torrent.info->info_hashes().v1));
    // The link is put together by hand to leave out the v2 hash. x.pe names the seeder as a peer
    // directly, so no tracker or DHT is needed to find it.
    const std::string link =
        "magnet:?xt=urn:btih:" + v1Id.ToString() + "&x.pe=127.0.0.1:" + std::to_string(seeder.Port());

    auto leecher = MakeLeecher();
    leecher->ChangeEventTimerInterval(100ms);
    // The recorder subscribes before the torrent is added, so that early events are not missed.
    EventRecorder events(*leecher);
    const AddTorrentFromMagnetLinkRequest request(link, dir / "down");
    EXPECT_EQ(request.Id().ToString(), v1Id.ToString());
    ASSERT_TRUE(leecher->AddTorrent(request));
    // Finished needs both the metadata and the content, so the v2 hash is known once this wait
    // succeeds.
    ASSERT_TRUE(events.WaitFor(v1Id, TorrentOperationEvent::Finished, 20s));
    // The engine now knows the v2 hash too; both forms still find the torrent.
    EXPECT_EQ(leecher->GetTorrentStatus(torrent.id).Id().ToString(), v1Id.ToString());
    EXPECT_EQ(leecher->GetTorrentInfo(torrent.id).Id().ToString(), v1Id.ToString());
    // Pausing goes by the v2 form and resuming by the v1 form, yet both events are awaited under
    // the v1 id. Waiting for Paused first keeps the two operations from overlapping.
    ASSERT_TRUE(leecher->PauseTorrent(torrent.id));
    ASSERT_TRUE(events.WaitFor(v1Id, TorrentOperationEvent::Paused, 10s));
    ASSERT_TRUE(leecher->ResumeTorrent(v1Id));
    ASSERT_TRUE(events.WaitFor(v1Id, TorrentOperationEvent::Resumed, 10s));
    ASSERT_TRUE(WaitFor([&] { return !events.StateUpdates().empty(); }, 5s));
    // The ids are gathered before the removal, while the session's own lists still hold the
    // torrent.
    const std::set<std::string> seen = IdsSeen(events, *leecher);
    ASSERT_TRUE(leecher->RemoveTorrent(v1Id, false));
    ASSERT_TRUE(events.WaitFor(v1Id, TorrentOperationEvent::Removed, 10s));

    EXPECT_EQ(seen, std::set<std::string>{v1Id.ToString()});
    EXPECT_EQ(events.Metadata().size(), 1u);
    // The operations are read afresh here, which brings in the Removed event that came after
    // `seen` was filled.
    for (const auto& e : events.Operations()) EXPECT_EQ(e.Id().ToString(), v1Id.ToString());
}

TEST(StableIds, EachRequestKnowsTheIdItsTorrentIsReportedUnder) {
    enum class Kind { Magnet, File, Bytes };
    struct Case {
        const char* what;
        Kind kind;
        TorrentVersion version;
        // Length of the id in hex digits: 40 for a 20-byte v1 hash, 64 for a 32-byte v2 hash. A
        // hybrid whose v2 hash is known to the request goes by the longer one.
        std::size_t digits;
    };
    const Case cases[] = {
        {"hybrid magnet link", Kind::Magnet, TorrentVersion::Hybrid, 64},
        {"v1 magnet link", Kind::Magnet, TorrentVersion::V1Only, 40},
        {"hybrid file", Kind::File, TorrentVersion::Hybrid, 64},
        {"v1 file", Kind::File, TorrentVersion::V1Only, 40},
        {"v2 bytes", Kind::Bytes, TorrentVersion::V2Only, 64},
    };
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file name and size, from f1.bin with 40,001 bytes to
        // f5.bin with 40,005. Without it the two v1 cases would describe the same torrent, and the
        // second would be a duplicate in the shared leecher.
        ++n;
        const MadeTorrent torrent =
            MakeTorrent(SingleFile("f" + std::to_string(n) + ".bin", 40'000 + static_cast<std::size_t>(n), c.version),
                        dir.Path());
        seeder.Seed(torrent);
        const std::string save = dir / "down";
        // A start value is needed only because the id is assigned inside the switch; each kind
        // replaces it before it is used.
        TorrentId id("0000000000000000000000000000000000000000");
        switch (c.kind) {
            case Kind::Magnet: {
                const AddTorrentFromMagnetLinkRequest request(seeder.MagnetLink(torrent), save);
                id = request.Id();
                leecher->AddTorrent(request);
                break;
            }
            case Kind::File: {
                const AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), dir.Path().string());
                id = request.Id();
                leecher->AddTorrent(request);
                break;
            }
            case Kind::Bytes: {
                const AddTorrentFromByteArrayRequest request(torrent.torrentData, dir.Path().string());
                id = request.Id();
                leecher->AddTorrent(request);
                break;
            }
        }
        EXPECT_EQ(id.ToString().size(), c.digits) << c.what;
        EXPECT_EQ(id.ToString(), torrent.id.ToString()) << c.what;
        // The Added event is the proof that the add worked, as the result of AddTorrent is not
        // looked at. It also has to come before the status lookup below, which needs the torrent
        // to be in the session.
        EXPECT_TRUE(events.WaitFor(id, TorrentOperationEvent::Added, 10s)) << c.what;
        EXPECT_EQ(leecher->GetTorrentStatus(id).Id().ToString(), id.ToString()) << c.what;
    }
}

TEST(StableIds, ARequestWhoseTorrentCannotBeReadSaysSoFromId) {
    TempDir dir;
    std::filesystem::create_directories(dir / "down");
    const std::string garbage = dir / "garbage.torrent";
    std::FILE* file = std::fopen(garbage.c_str(), "wb");
    std::fputs("not bencoded", file);
    // Closing the file flushes the buffered text to disk before a request reads it.
    std::fclose(file);
    // Generic because the three request types differ. The request is built by the caller, outside
    // the try block, so a constructor that threw would fail the test: the error has to come from
    // Id. If nothing is thrown, the returned text matches none of the expected prefixes.
    const auto message = [](const auto& request) {
        try {
            request.Id();
        } catch (const TorrentException& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_THAT(message(AddTorrentFromMagnetLinkRequest("magnet:?xt=urn:btih:nothex", dir / "down")),
                ::testing::StartsWith("Failed to parse magnet link: "));
    EXPECT_THAT(message(AddTorrentFromTorrentFileRequest(garbage, dir / "down")),
                ::testing::StartsWith("Failed to read torrent file: "));
    // The bytes "de" are a well-formed but empty bencoded dictionary, so this case fails for want
    // of torrent contents, not for bad syntax.
    EXPECT_THAT(message(AddTorrentFromByteArrayRequest({'d', 'e'}, dir / "down")),
                ::testing::StartsWith("Failed to read torrent data: "));
}

}  // namespace
}  // namespace Kessling::Testing

namespace Kessling::Testing {
namespace {

// A torrent added through the library starts at once; over the session's queue limits the
// engine's auto-manager pauses it again, which callers see as Resumed followed by Paused.
TEST(StartAtOnce, OverTheQueueLimitsATorrentIsResumedThenPausedAgain) {
    TempDir dir;
    TorrentSessionConfig config = LoopbackConfig();
    // With both limits at 1, one of the three torrents may stay active.
    config.QueueingSettings.ActiveDownloads = Optional<std::int32_t>::Some(1);
    config.QueueingSettings.ActiveLimit = Optional<std::int32_t>::Some(1);
    auto session = TorrentSession::Create(config);
    EventRecorder events(*session);
    std::vector<TorrentId> ids;
    // Repeating a digit 40 times makes a valid v1 hash, so the loop yields three distinct ids.
    // Nothing in this test seeds them, so no download completes and frees the slot.
    for (const char digit : {'1', '2', '3'}) {
        const AddTorrentFromMagnetLinkRequest request(
            "magnet:?xt=urn:btih:" + std::string(40, digit) + "&x.pe=127.0.0.1:1", dir / "down");
        ids.push_back(request.Id());
        ASSERT_TRUE(session->AddTorrent(request));
    }
    for (const TorrentId& id : ids) {
        EXPECT_TRUE(events.WaitFor(id, TorrentOperationEvent::Added, 10s));
        EXPECT_TRUE(events.WaitFor(id, TorrentOperationEvent::Resumed, 10s)) << id.ToString();
    }
    // One slot: two of the three go back to pause.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Counts torrents with at least one Paused event, not the events themselves. Which two
            // are paused is left open.
            return std::count_if(ids.begin(), ids.end(), [&](const TorrentId& id) {
                       return events.Count(id, TorrentOperationEvent::Paused) > 0;
                   }) == 2;
        },
        10s));
    for (const TorrentId& id : ids) {
        const auto timeline = events.Timeline();
        std::vector<std::string> own;
        // Keeps the lines that mention this torrent and cuts each at its first space, leaving the
        // event's name, such as "Added".
        for (const std::string& line : timeline)
            if (line.find(id.ToString()) != std::string::npos) own.push_back(line.substr(0, line.find(' ')));
        // The torrent that kept the slot has no Paused event, so the sequence below does not apply
        // to it.
        if (events.Count(id, TorrentOperationEvent::Paused) == 0) continue;
        EXPECT_THAT(own, ::testing::ElementsAre("Added", "Resumed", "Paused")) << id.ToString();
    }
}

}  // namespace
}  // namespace Kessling::Testing
