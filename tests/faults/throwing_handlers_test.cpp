// A subscriber whose handlers throw on every event, ahead of one that records.

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

TEST(ThrowingHandlers, CostOtherSubscribersNoEventAndTheSessionGoesOn) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(SingleFile("movie.bin", 512 * 1024), dir.Path());
    Seeder seeder;
    seeder.Seed(torrent);
    auto leecher = MakeLeecher();
    leecher->ChangeEventTimerInterval(50ms);
    std::atomic<int> thrown{0};
    const auto fail = [&](auto&...) {
        ++thrown;
        throw std::runtime_error("a handler that always fails");
    };
    leecher->TorrentOperationChanged().Subscribe(fail);
    leecher->TorrentError().Subscribe(fail);
    leecher->TorrentStateUpdated().Subscribe(fail);
    leecher->TorrentMetadataReceived().Subscribe(fail);
    EventRecorder recorder(*leecher);

    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
    ASSERT_TRUE(recorder.WaitFor(torrent.id, TorrentOperationEvent::Finished, 20s));
    ASSERT_TRUE(leecher->PauseTorrent(torrent.id));
    ASSERT_TRUE(recorder.WaitFor(torrent.id, TorrentOperationEvent::Paused, 5s));

    EXPECT_EQ(recorder.Count(torrent.id, TorrentOperationEvent::Added), 1u);
    EXPECT_EQ(recorder.Metadata().size(), 1u);
    // The download may be over before the first period's status update.
    EXPECT_TRUE(WaitFor([&] { return !recorder.StateUpdates().empty(); }, 5s));
    EXPECT_GE(thrown.load(), 4);
    // Complete means every hash passed; the last blocks may still be on their way to the file.
    EXPECT_TRUE(WaitFor([&] { return SameContent(torrent, dir / "down"); }, 5s));
    EXPECT_EQ(leecher->GetTorrentStatus(torrent.id).Id(), torrent.id);
}

}  // namespace
}  // namespace Kessling::Testing
