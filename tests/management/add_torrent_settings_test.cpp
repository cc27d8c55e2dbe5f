/*
 * Adds torrents with various request settings to a real session and reads back from libtorrent
 * what arrived there. The tests share one path: MakeTorrent builds the torrent, a request gets its
 * fields set, AddTorrent takes it, and AddedHandle fetches the native handle on which priorities,
 * limits, names, pieces and flags can be read. Where the right value is the engine's own default
 * or depends on its flags, the comparison is with an ordinary torrent in the same session.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/kessling.hpp"
#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;

namespace {

// Polls for up to five seconds, because the torrent may not be in the engine yet when AddTorrent
// returns. After a timeout the handle returned is invalid, so callers have to test it before
// asking it anything.
lt::torrent_handle AddedHandle(ITorrentSession& session, const MadeTorrent& torrent) {
    lt::torrent_handle handle;
    WaitFor(
        [&] {
            handle = detail::SessionAccess::Native(session).find_torrent(torrent.info->info_hashes().get_best());
            return handle.is_valid();
        },
        5s);
    return handle;
}

// The engine's priority is an unsigned byte; as int, the values compare and print as numbers from
// 0 to 255.
std::vector<int> Priorities(const lt::torrent_handle& handle) {
    std::vector<int> result;
    for (const lt::download_priority_t p : handle.get_file_priorities()) result.push_back(static_cast<std::uint8_t>(p));
    return result;
}

// Waits for the engine's own checks to settle, so the flags stop changing.
bool Settled(const lt::torrent_handle& handle) {
    return WaitFor(
        [&] {
            // States such as checking files do not count as settled; after five seconds the result
            // is false.
            const auto state = handle.status().state;
            return state == lt::torrent_status::seeding || state == lt::torrent_status::downloading;
        },
        5s);
}

const std::vector<FileSpec> FiveFiles = {{"a", 20000}, {"b", 20000}, {"c", 20000}, {"d", 20000}, {"e", 20000}};

}  // namespace

TEST(AddTorrentSettings, FileRequestSettingsReachTheEngineUnchecked) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(MultiFile("five", FiveFiles, TorrentVersion::V1Only), dir.Path());
    auto session = MakeLeecher();
    AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), dir.Path().string());
    // The values are cut down to a byte, not clamped or refused: 300 becomes 300 - 256 = 44, -1
    // becomes 255, and 7 stays 7.
    request.FilePriorities = std::vector<std::int32_t>{300, -1, 7};
    request.MaxConnections = 1;
    // Index 99 is beyond the five files; the add still succeeds and the file at index 1 keeps its
    // name.
    request.RenamedFiles = std::map<std::int32_t, std::string>{{0, "five/renamed"}, {99, "nowhere"}};
    ASSERT_TRUE(session->AddTorrent(request));
    const lt::torrent_handle handle = AddedHandle(*session, torrent);
    ASSERT_TRUE(handle.is_valid());
    // Three priorities given for five files: the engine fills in its default for the rest.
    EXPECT_EQ(Priorities(handle), (std::vector<int>{44, 255, 7, 4, 4}));
    EXPECT_EQ(handle.max_connections(), 1);
    EXPECT_EQ(handle.torrent_file()->files().file_path(lt::file_index_t(0)), "five/renamed");
    EXPECT_EQ(handle.torrent_file()->files().file_path(lt::file_index_t(1)), "five/b");
}

TEST(AddTorrentSettings, EmptyOrNonPositiveSettingsAreNotGiven) {
    TempDir dir;
    auto session = MakeLeecher();
    std::vector<lt::torrent_handle> handles;
    // None of these three values may reach the engine as a limit. The number is also part of the
    // torrent's name, which gives each round a torrent of its own.
    for (const std::int32_t maxConnections : {0, -1, -5}) {
        const MadeTorrent torrent = MakeTorrent(
            MultiFile("five" + std::to_string(maxConnections), FiveFiles, TorrentVersion::V1Only), dir.Path());
        AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), dir.Path().string());
        request.FilePriorities = std::vector<std::int32_t>{};
        request.RenamedFiles = std::map<std::int32_t, std::string>{};
        request.HavePieces = std::vector<bool>{};
        request.MaxConnections = maxConnections;
        ASSERT_TRUE(session->AddTorrent(request));
        handles.push_back(AddedHandle(*session, torrent));
    }
    // Added with its settings untouched, this torrent supplies the connection limit the engine
    // picks by itself, so no number has to be written down here.
    const MadeTorrent plain = MakeTorrent(MultiFile("plain", FiveFiles, TorrentVersion::V1Only), dir.Path());
    ASSERT_TRUE(session->AddTorrent(AddTorrentFromTorrentFileRequest(plain.torrentFile.string(), dir.Path().string())));
    const lt::torrent_handle reference = AddedHandle(*session, plain);
    for (const lt::torrent_handle& handle : handles) {
        ASSERT_TRUE(handle.is_valid());
        // Five times 4, libtorrent's default priority; an empty list must not be read as "no file
        // wanted". With braces in place of the inner parentheses the vector would hold the two
        // numbers 5 and 4.
        EXPECT_EQ(Priorities(handle), (std::vector<int>(5, 4)));
        EXPECT_EQ(handle.max_connections(), reference.max_connections());
        EXPECT_EQ(handle.torrent_file()->files().file_path(lt::file_index_t(0)),
                  handle.torrent_file()->files().name() + "/a");
    }
}

TEST(AddTorrentSettings, HavePiecesMarksThePiecesInElementOrder) {
    TempDir dir;
    // Ten pieces of exactly 16384 bytes, one for each element of the list below.
    TorrentSpec layout = SingleFile("ten.bin", 10 * 16384, TorrentVersion::V1Only);
    layout.pieceSize = 16384;
    const MadeTorrent torrent = MakeTorrent(layout, dir.Path());
    auto session = MakeLeecher();
    AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), torrent.contentRoot.string());
    // Pieces 0, 2, 3, 6 and 9 are marked as held. The pattern differs from its own reverse, so
    // bits handed over in the wrong order would show.
    const std::vector<bool> have = {true, false, true, true, false, false, true, false, false, true};
    request.HavePieces = have;
    ASSERT_TRUE(session->AddTorrent(request));
    const lt::torrent_handle handle = AddedHandle(*session, torrent);
    ASSERT_TRUE(Settled(handle));
    // libtorrent fills in the piece bits when query_pieces asks for them.
    const lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
    ASSERT_EQ(status.pieces.size(), 10);
    std::vector<bool> reported;
    for (int i = 0; i < 10; ++i) reported.push_back(status.pieces.get_bit(lt::piece_index_t(i)));
    EXPECT_EQ(reported, have);
}

TEST(AddTorrentSettings, SeedModeAddsExactlyTheSeedModeFlag) {
    TempDir dir;
    auto session = MakeLeecher();
    // Adds one torrent, by file or by bytes, and returns its flags once they are stable. The names
    // differ from call to call, which keeps the four torrents apart in the one session.
    const auto flagsOf = [&](const std::string& name, bool seedMode, bool asBytes) {
        const MadeTorrent torrent = MakeTorrent(SingleFile(name, 40000), dir.Path());
        const std::string save = torrent.contentRoot.string();
        if (asBytes) {
            AddTorrentFromByteArrayRequest request(torrent.torrentData, save);
            request.SeedMode = seedMode;
            EXPECT_TRUE(session->AddTorrent(request));
        } else {
            AddTorrentFromTorrentFileRequest request(torrent.torrentFile.string(), save);
            request.SeedMode = seedMode;
            EXPECT_TRUE(session->AddTorrent(request));
        }
        const lt::torrent_handle handle = AddedHandle(*session, torrent);
        EXPECT_TRUE(Settled(handle)) << name;
        // The queue of automatically managed torrents pauses and starts them on its own.
        return handle.flags() & ~lt::torrent_flags::paused;
    };
    const lt::torrent_flags_t plainFile = flagsOf("plain-file", false, false);
    const lt::torrent_flags_t plainBytes = flagsOf("plain-bytes", false, true);
    // The baseline must lack the flag, or OR-ing it in below would prove nothing. Comparing whole
    // flag sets then catches a seed mode that did not arrive as well as any other flag that
    // changed along with it.
    EXPECT_FALSE(plainFile & lt::torrent_flags::seed_mode);
    EXPECT_EQ(flagsOf("seed-file", true, false), plainFile | lt::torrent_flags::seed_mode);
    EXPECT_EQ(flagsOf("seed-bytes", true, true), plainBytes | lt::torrent_flags::seed_mode);
}
