// The disk under a torrent's save path fills up while it downloads.

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        const char* disk = std::getenv("KESSLING_SMALL_DISK");
        if (!disk) GTEST_SKIP() << "needs the 1 MiB disk of with-small-disk.sh";
        smallDisk = disk;
    }
    std::string smallDisk;
};

TEST_F(DiskFull, TheTorrentReportsTorrentErrorAndTheSessionGoesOn) {
    TempDir dir;
    const MadeTorrent big = MakeTorrent(SingleFile("big.bin", 4 * 1024 * 1024), dir.Path());
    const MadeTorrent small = MakeTorrent(SingleFile("small.bin", 128 * 1024), dir.Path());
    Seeder seeder;
    seeder.Seed(big);
    seeder.Seed(small);
    auto leecher = MakeLeecher();
    leecher->ChangeEventTimerInterval(100ms);
    EventRecorder recorder(*leecher);

    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(big), smallDisk)));
    std::string reported;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& error : recorder.Errors())
                if (error.Id() == big.id) reported = error.Error();
            return !reported.empty();
        },
        20s))
        << "no TorrentError for the torrent whose disk is full";
    // The engine words a full disk as ENOSPC, or as EFAULT when the write hit a mapped page.
    EXPECT_TRUE(reported == "No space left on device" || reported == "Bad address") << reported;

    // The session still answers, and another torrent on another disk completes.
    EXPECT_LT(leecher->GetTorrentStatus(big.id).Progress(), 1.0);
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(small), dir / "down")));
    EXPECT_TRUE(WaitUntilComplete(*leecher, small.id, 20s));
    // Complete means every hash passed; the last blocks may still be on their way to the file.
    EXPECT_TRUE(WaitFor([&] { return SameContent(small, dir / "down"); }, 5s));
    EXPECT_TRUE(leecher->RemoveTorrent(big.id, true));
    EXPECT_TRUE(recorder.WaitFor(big.id, TorrentOperationEvent::Removed, 5s));
}

}  // namespace
}  // namespace Kessling::Testing
