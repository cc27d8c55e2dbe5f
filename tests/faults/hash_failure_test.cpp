// A torrent whose piece hashes no peer can deliver in a form that verifies is stuck for good: the
// session says so with TorrentError, and the torrent's listeners (its streams) hear it too.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "session/session_state.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

class FailureListener final : public detail::TorrentListener {
public:
    void PieceFinished(std::int32_t) override {}
    void TorrentFailed(const std::string& message) override {
        std::lock_guard guard(mutex_);
        messages_.push_back(message);
    }
    void TorrentRemoved() override {}
    std::vector<std::string> Messages() const {
        std::lock_guard guard(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

struct HashCase {
    int pieces;
    bool stuck;
};

// v2 magnet downloads from libtorrent 2.0.8 peers: 2^n + 1 pieces (n >= 9) never verify.
class HashFailure : public testing::TestWithParam<HashCase> {};

TEST_P(HashFailure, AStuckV2MagnetDownloadRaisesTorrentErrorAndReachesTheListeners) {
    TempDir dir;
    TorrentSpec layout = SingleFile("tree.bin", static_cast<std::size_t>(GetParam().pieces) * 16 * 1024, TorrentVersion::V2Only);
    layout.pieceSize = 16 * 1024;
    const MadeTorrent torrent = MakeTorrent(layout, dir.Path());
    Seeder seeder;
    auto leecher = MakeLeecher();
    EventRecorder events(*leecher);
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));

    // Registered before the seeder has the torrent, so that the first exchange of hashes is heard.
    const auto listener = std::make_shared<FailureListener>();
    lt::torrent_handle handle;
    ASSERT_TRUE(WaitFor([&] {
        handle = detail::SessionAccess::Native(*leecher).find_torrent(torrent.info->info_hashes().get_best());
        return handle.is_valid();
    }, 10s));
    detail::SessionAccess::StateOf(*leecher).listeners->Add(handle, listener);
    seeder.Seed(torrent);

    if (!GetParam().stuck) {
        EXPECT_TRUE(WaitUntilComplete(*leecher, torrent.id, 30s));
        EXPECT_TRUE(events.Errors().empty());
        EXPECT_TRUE(listener->Messages().empty());
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return !events.Errors().empty() && !listener->Messages().empty(); }, 30s))
        << "the stuck torrent raised no TorrentError";
    EXPECT_EQ(events.Errors().front().Id(), torrent.id);
    EXPECT_EQ(events.Errors().front().Error(), "invalid hashes");
    EXPECT_EQ(listener->Messages().front(), "invalid hashes");
    EXPECT_LT(leecher->GetTorrentStatus(torrent.id).Progress(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(PieceCounts, HashFailure, testing::Values(HashCase{512, false}, HashCase{513, true}),
                         [](const testing::TestParamInfo<HashCase>& info) {
                             return std::to_string(info.param.pieces) + (info.param.stuck ? "PiecesStuck" : "PiecesComplete");
                         });

}  // namespace
}  // namespace Kessling::Testing
