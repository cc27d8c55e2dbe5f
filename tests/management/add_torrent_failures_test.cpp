/*
 * Checks what a caller and the log see when a torrent cannot be added, first for broken links,
 * files and bytes, then for a session already released. Expected texts are put together from the
 * engine's own error messages and compared with the exception the session throws. One session
 * serves all the broken inputs in turn, so after each one the test also checks that its lock is
 * free and that it holds no torrent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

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

// Asking the engine's parser for the text keeps the expectation right whatever wording the linked
// engine uses.
std::string MagnetParseError(const std::string& link) {
    lt::error_code error;
    lt::parse_magnet_uri(link, error);
    return error.message();
}

// What the engine itself says about a .torrent it cannot load.
template <class... Args>
std::string TorrentInfoError(Args&&... args) {
    try {
        lt::torrent_info info(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only if the load succeeds. The text then becomes part of an expected message, so a
    // sample that is not broken after all shows up as a mismatch.
    return "(the engine accepted it)";
}

void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

}  // namespace

TEST(AddTorrentFailures, EachFailureHasItsTextAndLogLinesAndLeavesTheLockFree) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(SingleFile("gone.bin", 20000), dir.Path());
    auto logger = std::make_shared<RecordingLogger>();
    auto session = MakeLeecher(logger);
    EventRecorder events(*session);
    session->ChangeEventTimerInterval(100ms);
    const std::string save = dir.Path().string();

    // Requests are built while their files exist; the files change before the add.
    const AddTorrentFromTorrentFileRequest vanished(torrent.torrentFile.string(), save);
    std::filesystem::remove(torrent.torrentFile);
    // The bencoded dictionary breaks off just after the info key opens its own dictionary, so it
    // cannot be parsed.
    Write(dir / "garbage.torrent", "d4:infod");
    const AddTorrentFromTorrentFileRequest garbageFile(dir / "garbage.torrent", save);
    const std::string garbage = "not a torrent at all";
    const AddTorrentFromByteArrayRequest garbageBytes(std::vector<std::uint8_t>(garbage.begin(), garbage.end()), save);
    const std::string badHash = "magnet:?xt=urn:btih:XYZ";
    const std::string noHash = "magnet:?dn=nothing";

    // The add runs only when the loop calls it, message is the whole exception text, and lines is
    // the exact log output of that single add.
    struct Case {
        std::string what;
        std::function<bool()> add;
        std::string message;
        Lines lines;
    };
    const auto error = [](const std::string& message) { return RecordingLogger::Line{LogLevel::Error, message}; };
    const RecordingLogger::Line magnetStart{LogLevel::Info, "Adding torrent from magnet link"};
    const RecordingLogger::Line fileStart{LogLevel::Info, "Adding torrent from torrent file"};
    const RecordingLogger::Line bytesStart{LogLevel::Info, "Adding torrent from byte array"};
    // This has to be asked after the file's removal: before it, the engine would have loaded the
    // torrent and given no error to expect.
    const std::string vanishedText = "Failed to add torrent from file: " + TorrentInfoError(torrent.torrentFile.string());
    const std::string garbageFileText = "Failed to add torrent from file: " + TorrentInfoError(dir / "garbage.torrent");
    // The 20 is the length of the garbage text, so the engine judges the same bytes as the request
    // carries; a change to the text needs a new count.
    const std::string garbageBytesText = "Failed to add torrent from byte array: " +
                                         TorrentInfoError(lt::span<const char>(garbage.data(), 20), lt::from_span);
    // A link that fails to parse is expected to leave just the start line, while the file and byte
    // cases also log an error line with the same text as the exception.
    const std::vector<Case> cases = {
        {"bad info hash in link",
         [&] { return session->AddTorrent(AddTorrentFromMagnetLinkRequest(badHash, save)); },
         "Failed to parse magnet link: " + MagnetParseError(badHash), {magnetStart}},
        {"link without info hash",
         [&] { return session->AddTorrent(AddTorrentFromMagnetLinkRequest(noHash, save)); },
         "Failed to parse magnet link: " + MagnetParseError(noHash), {magnetStart}},
        {"file gone since the request", [&] { return session->AddTorrent(vanished); }, vanishedText,
         {fileStart, error(vanishedText)}},
        {"file that is no torrent", [&] { return session->AddTorrent(garbageFile); }, garbageFileText,
         {fileStart, error(garbageFileText)}},
        {"bytes that are no torrent", [&] { return session->AddTorrent(garbageBytes); }, garbageBytesText,
         {bytesStart, error(garbageBytesText)}},
    };
    for (const Case& c : cases) {
        // The logger keeps the lines of earlier cases, so only those from this index on belong to
        // the current one.
        const std::size_t before = logger->Lines().size();
        try {
            c.add();
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const TorrentException& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
        const Lines lines = logger->Lines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines) << c.what;
        EXPECT_TRUE(SessionLockIsFree(*session)) << c.what;
        EXPECT_TRUE(session->GetTorrentStatuses().empty()) << c.what;
    }
    // Different texts show that the two file cases failed for different reasons, and not both
    // because a file was missing.
    EXPECT_NE(vanishedText, garbageFileText);
    // Nothing reached the engine.
    std::this_thread::sleep_for(300ms);
    // The 300 ms just waited cover about three of the 100 ms timer periods set above, which gives
    // a stray event time to reach the recorder.
    EXPECT_TRUE(events.Operations().empty());
    EXPECT_TRUE(events.Errors().empty());
}

TEST(AddTorrentFailures, AReleasedSessionRefusesEveryAddAfterTheStartLine) {
    TempDir dir;
    const MadeTorrent torrent = MakeTorrent(SingleFile("late.bin", 20000), dir.Path());
    auto logger = std::make_shared<RecordingLogger>();
    auto session = MakeLeecher(logger);
    session->Dispose();
    const std::string save = dir.Path().string();
    // The torrent file stays on disk and the link and bytes come from a well-formed torrent, which
    // leaves the release as the reason for each refusal.
    const std::vector<std::pair<std::string, std::function<bool()>>> adds = {
        {"Adding torrent from magnet link",
         [&] { return session->AddTorrent(AddTorrentFromMagnetLinkRequest(lt::make_magnet_uri(*torrent.info), save)); }},
        {"Adding torrent from torrent file",
         [&] { return session->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), save)); }},
        {"Adding torrent from byte array",
         [&] { return session->AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, save)); }},
    };
    for (const auto& [start, add] : adds) {
        EXPECT_THROW(add(), ObjectDisposedException) << start;
        // Finding the start line last shows that it is logged before the refusal and that the
        // refusal adds no line of its own.
        EXPECT_EQ(logger->Lines().back(), (RecordingLogger::Line{LogLevel::Info, start}));
    }
}
