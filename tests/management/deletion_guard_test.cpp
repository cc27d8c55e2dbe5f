// A removal with files deletes them later, on the engine's disk thread. An add of the same files
// made at once must not meet them half-deleted: the engine would count their pieces as held and
// then lose them with the files.

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The torrent's status once it is in the session and past its check of the files on disk.
std::optional<TorrentStatus> CheckedStatus(ITorrentSession& session, const TorrentId& id) {
    std::optional<TorrentStatus> checked;
    WaitFor(
        [&] {
            try {
                const TorrentStatus status = session.GetTorrentStatus(id);
                if (status.State() != TorrentState::Downloading && status.State() != TorrentState::Seeding) return false;
                checked = status;
                return true;
            } catch (const InvalidOperationException&) {
                return false;  // not added yet
            }
        },
        20s);
    return checked;
}

TEST(DeletionGuard, AnAddRightAfterARemovalWithFilesFindsNoneOfTheRemovedFiles) {
    TempDir dir;
    std::vector<FileSpec> files;
    for (int i = 0; i < 4; ++i) files.push_back({"part-" + std::to_string(i) + ".bin", 1000000});
    TorrentSpec layout = MultiFile("many", files);
    layout.pieceSize = 16 * 1024;
    const MadeTorrent torrent = MakeTorrent(layout, dir.Path());
    auto session = MakeLeecher();
    lt::session& native = detail::SessionAccess::Native(*session);
    const fs::path savePath = dir.Path() / "down";
    // Started at once, so that its check runs while the engine may still be deleting.
    const auto started = [&] {
        lt::torrent_handle handle;
        while (!(handle = native.find_torrent(torrent.info->info_hashes().get_best())).is_valid()) std::this_thread::yield();
        handle.unset_flags(lt::torrent_flags::auto_managed);
        handle.resume();
        return handle;
    };

    // No peer: every piece the torrent holds comes from the files it found on disk.
    constexpr int Rounds = 200;
    int found = 0;
    for (int round = 0; round < Rounds; ++round) {
        fs::copy(torrent.contentRoot, savePath, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_TRUE(session->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), savePath.string())));
        const lt::torrent_handle first = started();
        const auto complete = CheckedStatus(*session, torrent.id);
        ASSERT_TRUE(complete && complete->Progress() == 1.0) << "round " << round;
        // A recheck queues disk work on the files, which the engine's deletion then waits behind,
        // as it does on a loaded disk.
        first.force_recheck();
        ASSERT_TRUE(session->RemoveTorrent(torrent.id, true));
        ASSERT_TRUE(session->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), savePath.string())));
        started();
        const auto readded = CheckedStatus(*session, torrent.id);
        ASSERT_TRUE(readded.has_value()) << "round " << round;
        if (readded->Progress() > 0.0) ++found;
        ASSERT_TRUE(session->RemoveTorrent(torrent.id, false));
        ASSERT_TRUE(WaitFor([&] { return session->GetTorrents().empty(); }, 10s));
    }
    EXPECT_EQ(found, 0) << "rounds whose re-added torrent held pieces of files being deleted, of " << Rounds;
}

TEST(DeletionGuard, AnAddFailsWhenTheDeletionIsNotConfirmedInTimeAndTheNextOneGoesAhead) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(TinyFile(), dir.Path());
    auto session = MakeLeecher();
    detail::PendingDeletions& deletions = detail::SessionAccess::StateOf(*session).pendingDeletions;
    deletions.SetLimit(300ms);
    // A removal the engine never confirms.
    lt::add_torrent_params removed;
    removed.ti = std::make_shared<lt::torrent_info>(*torrent.info);
    removed.save_path = dir / "down";
    fs::create_directories(removed.save_path);
    deletions.Remember(detail::PlaceOf(removed));

    const AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), dir / "down");
    const auto started = std::chrono::steady_clock::now();
    try {
        session->AddTorrent(request);
        ADD_FAILURE() << "the add went ahead of the deletion";
    } catch (const TorrentException& failure) {
        EXPECT_EQ(std::string(failure.what()), "Failed to add torrent from file: the files of a removed torrent at " +
                                                   (dir.Path() / "down" / torrent.files.front()).string() +
                                                   " are still being deleted");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(session->GetTorrents().empty());
    EXPECT_TRUE(session->AddTorrent(request)) << "a deletion past its limit still held up an add";
}

TEST(DeletionGuard, AReleaseEndsAnAddWaitingForADeletionAtOnce) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(TinyFile(), dir.Path());
    auto session = MakeLeecher();
    detail::PendingDeletions& deletions = detail::SessionAccess::StateOf(*session).pendingDeletions;
    // A removal the engine never confirms, within a limit no test waits out.
    lt::add_torrent_params removed;
    removed.ti = std::make_shared<lt::torrent_info>(*torrent.info);
    removed.save_path = dir / "down";
    fs::create_directories(removed.save_path);
    deletions.Remember(detail::PlaceOf(removed));

    std::thread adder([&] {
        EXPECT_THROW(session->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), dir / "down")),
                     ObjectDisposedException);
    });
    std::this_thread::sleep_for(200ms);  // the add is waiting by now
    const auto started = std::chrono::steady_clock::now();
    session->Dispose();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the release waited for the deletion's limit";
    adder.join();
}

struct PlaceCase {
    const char* what;
    std::vector<const char*> removedRoots;
    std::vector<const char*> addedRoots;
    bool sameTorrent;
    const char* addedSavePath;
    bool meets;
};

TEST(DeletionGuard, PlacesMeetWhenTheirFilesOrFoldersNestOrTheyNameOneTorrentInOneSavePath) {
    const PlaceCase cases[] = {
        {"the same file", {"/d/movie.mkv"}, {"/d/movie.mkv"}, false, "/d", true},
        {"a file inside the removed folder", {"/d/show"}, {"/d/show/e1.mkv"}, false, "/d", true},
        {"a folder around the removed file", {"/d/show/e1.mkv"}, {"/d/show"}, false, "/d", true},
        {"a neighbour whose name starts alike", {"/d/show"}, {"/d/show2"}, false, "/d", false},
        {"another file in the same folder", {"/d/a.bin"}, {"/d/b.bin"}, false, "/d", false},
        {"one torrent by link, same save path", {"/d/a.bin"}, {}, true, "/d/", true},
        {"one torrent by link, another save path", {"/d/a.bin"}, {}, true, "/e", false},
        {"another torrent by link", {"/d/a.bin"}, {}, false, "/d", false},
    };
    lt::info_hash_t one, other;
    one.v1[0] = 1;
    other.v1[0] = 2;
    for (const PlaceCase& c : cases) {
        detail::TorrentPlace removed{one, "/d", {}}, added{c.sameTorrent ? one : other, c.addedSavePath, {}};
        added.savePath = fs::path(c.addedSavePath).lexically_normal();
        if (!added.savePath.has_filename()) added.savePath = added.savePath.parent_path();
        for (const char* root : c.removedRoots) removed.roots.emplace_back(root);
        for (const char* root : c.addedRoots) added.roots.emplace_back(root);
        EXPECT_EQ(removed.Meets(added), c.meets) << c.what;
        EXPECT_EQ(added.Meets(removed), c.meets) << c.what << " (the other way round)";
    }
}

}  // namespace
}  // namespace Kessling::Testing
