// From a magnet link to a readable stream in one call, and the waits that run out on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>
#include <thread>

#include <libtorrent/hasher.hpp>

#include "kessling/platform/exceptions.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read may hand back fewer bytes than the chunk holds, so only the first `got` bytes are appended.
// A return of 0 ends the loop and counts as the end of the file; a stream that stopped early would
// show up in the caller's comparison as content that is too short.
std::vector<std::uint8_t> ReadToEnd(TorrentStream& stream) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (const std::int32_t got = stream.Read(chunk, 0, static_cast<std::int32_t>(chunk.size())))
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
    return all;
}

// A magnet link whose only peer listens nowhere, so no metadata ever comes.
std::string LinkWithoutPeers(char digit) {
    // Forty hex digits make a whole v1 info-hash, so `digit` has to be a hex digit, and a
    // different digit names a different torrent.
    return "magnet:?xt=urn:btih:" + std::string(40, digit) + "&x.pe=127.0.0.1:1";
}

// OpenStream follows AddTorrent with nothing in between, so the one call has to sit out the
// metadata exchange itself before it can look up the file and return a stream.
TEST(OpenStream, OnAMagnetLinkJustAddedReturnsAReadableStream) {
    struct Case {
        const char* what;
        TorrentSpec layout;
        const char* file;
        int uploadLimit;
    };
    // Only the first case limits the seeder, to half the file's size, so the file can't arrive in
    // one burst and is still downloading while it is read. A limit of 0 skips the call in the
    // loop.
    const Case cases[] = {
        {"hybrid single file", SingleFile("movie.bin", 1024 * 1024), "movie.bin", 512 * 1024},
        {"second file of a v1 torrent", MultiFile("album", {{"a.bin", 100'000}, {"b.bin", 300'000}}, TorrentVersion::V1Only),
         "b.bin", 0},
        {"tiny v2 file", TinyFile(TorrentVersion::V2Only), "tiny.bin", 0},
    };
    // Locals are destroyed in reverse order, so the directory declared first outlives the seeder
    // and the leecher that keep files in it. Both sessions serve the whole table, and the torrents
    // of earlier cases stay in them.
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    for (const Case& c : cases) {
        const MadeTorrent torrent = MakeTorrent(c.layout, dir.Path());
        seeder.Seed(torrent);
        if (c.uploadLimit > 0) seeder.SetUploadRateLimit(torrent, c.uploadLimit);
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
        auto stream = leecher->OpenStream(torrent.id, IndexOf(torrent, c.file), 10s, 20s);
        ASSERT_TRUE(stream) << c.what;
        const std::string expected = ContentOf(torrent, c.file);
        const auto all = ReadToEnd(*stream);
        // Comparing the full content also checks where the stream starts: b.bin follows 100,000
        // bytes of a.bin, and a stream that began at the torrent's first byte would differ.
        EXPECT_EQ(std::string(all.begin(), all.end()), expected) << c.what;
    }
}

TEST(OpenStream, WaitForMetadataReturnsTheDescription) {
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    const MadeTorrent torrent = MakeTorrent(MultiFile("album", {{"a.bin", 50'000}, {"b.bin", 70'000}}), dir.Path());
    seeder.Seed(torrent);
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down"));
    const TorrentInfo info = leecher->WaitForMetadata(torrent.id, 20s);
    EXPECT_EQ(info.TotalSize(), torrent.info->total_size());
    EXPECT_EQ(info.Id(), torrent.id);
    std::vector<std::string> names;
    // Entries with other names, such as the pad files a torrent may carry, are passed over. The
    // two real files must still appear once each and in the torrent's order.
    for (const TorrentFileEntry& file : info.TorrentFileEntries())
        if (file.Name() == "a.bin" || file.Name() == "b.bin") names.push_back(file.Name());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin"}));
}

// A wait has two stages, first for the torrent to be in the session and then for its metadata, and
// the message has to name the stage that ran out. Each case goes through both entry points.
TEST(OpenStream, AWaitThatRunsOutSaysWhichOne) {
    struct Case {
        const char* what;
        bool added;  // the link is added to the session before the wait
        const char* message;
    };
    const Case cases[] = {
        {"no peer answers", true, "Timed out waiting for the torrent's metadata"},
        {"never added", false, "Timed out waiting for the torrent to be added"},
    };
    TempDir dir;
    auto leecher = MakeLeecher();
    char digit = 'A';
    for (const Case& c : cases) {
        // The step comes before the first use, so the cases get the hashes B... and C... . With a
        // hash of its own, "never added" cannot meet the torrent that the case before it added.
        ++digit;
        if (c.added) leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(LinkWithoutPeers(digit), dir / "down"));
        const TorrentId id(std::string(40, digit));
        for (const bool openStream : {false, true}) {
            const auto start = Clock::now();
            try {
                if (openStream)
                    leecher->OpenStream(id, 0, 1s, 400ms);
                else
                    leecher->WaitForMetadata(id, 400ms);
                // ADD_FAILURE records the failure and carries on, so the timing checks below still
                // run for a wait that returned.
                ADD_FAILURE() << c.what << ": the wait returned";
            } catch (const TorrentException& e) {
                EXPECT_STREQ(e.what(), c.message) << c.what;
            }
            const auto took = Clock::now() - start;
            // The lower bound shows that the wait used up its whole timeout instead of giving up
            // early. The upper one is far above 400 ms to leave room for a slow machine.
            EXPECT_GE(took, 400ms) << c.what;
            EXPECT_LT(took, 5s) << c.what;
        }
    }
}

// A magnet link carries no file list, so index 99 can be judged only once the metadata is there.
// That is why a seeder runs and the timeout is a generous 20 s: the failure must come from the
// index, not from the wait.
TEST(OpenStream, AFileIndexTheTorrentLacksFailsAsStreamFileDoes) {
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    const MadeTorrent torrent = MakeTorrent(TinyFile(), dir.Path());
    seeder.Seed(torrent);
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down"));
    EXPECT_THROW(leecher->OpenStream(torrent.id, 99, 1s, 20s), FileNotFoundException);
}

TEST(OpenStream, AReleaseEndsTheWaitAtOnce) {
    TempDir dir;
    auto leecher = MakeLeecher();
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(LinkWithoutPeers('F'), dir / "down"));
    // The flag is atomic because the waiter thread sets it. `took` is a plain variable, so it may
    // be read only after the join, which orders the thread's write before the read.
    std::atomic<bool> disposed{false};
    Clock::duration took{};
    std::thread waiter([&] {
        const auto start = Clock::now();
        try {
            leecher->OpenStream(TorrentId(std::string(40, 'F')), 0, 1s, 60s);
        } catch (const ObjectDisposedException&) {
            disposed = true;
        }
        took = Clock::now() - start;
    });
    std::this_thread::sleep_for(200ms);  // let the wait begin; a release before it fails it too
    leecher->Dispose();
    waiter.join();
    EXPECT_TRUE(disposed.load());
    // Half of the 60 s timeout: a wait that ended by running out could not pass.
    EXPECT_LT(took, 30s);
}

TEST(OpenStream, OnATorrentThatHasFailedEndsAtOnceWithItsError) {
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    const MadeTorrent torrent = MakeTorrent(SingleFile("movie.bin", 256 * 1024), dir.Path());
    seeder.Seed(torrent);
    // A save path that turns into a regular file after the request was made: the engine cannot
    // write the torrent's file below it.
    std::filesystem::create_directory(dir / "down");
    const AddTorrentFromMagnetLinkRequest request(seeder.MagnetLink(torrent), dir / "down");
    // This removes only a file or an empty directory, so nothing may be put into "down" between
    // its creation and this line.
    std::filesystem::remove(dir / "down");
    { std::ofstream(dir / "down") << "not a directory"; }
    std::atomic<bool> failed{false};
    // Subscribed before the torrent is added, so an error raised right after the add is not
    // missed.
    leecher->TorrentError().Subscribe([&](ITorrentSession&, const TorrentErrorEventArgs&) { failed = true; });
    leecher->AddTorrent(request);
    // OpenStream is called only after the error event, so it meets a torrent that has already
    // failed, not one that fails during the wait.
    ASSERT_TRUE(Testing::WaitFor([&] { return failed.load(); }, 20s));
    const auto start = Clock::now();
    try {
        leecher->OpenStream(torrent.id, 0, 1s, 10s);
        ADD_FAILURE() << "a stream of a failed torrent";
    } catch (const TorrentException& e) {
        // Only the fixed part of the message is compared, since the text after it depends on the
        // error.
        EXPECT_NE(std::string(e.what()).find("Torrent failed while waiting for the file: "), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 2s);
}

// Both waits, by the flag: OpenStream or WaitForMetadata.
void WaitFor(ITorrentSession& session, const TorrentId& id, bool openStream, std::chrono::nanoseconds timeout,
             std::stop_token stop = {}) {
    if (openStream)
        session.OpenStream(id, 0, 1s, timeout, std::move(stop));
    else
        session.WaitForMetadata(id, timeout, std::move(stop));
}

// A stop has to end the wait in either stage, and also when it was requested before the call
// began. The 60 s timeout, set against the 10 s limit below, rules out that the time simply ran
// out.
TEST(OpenStream, AStopRequestEndsTheWaitAtOnce) {
    struct Case {
        const char* what;
        bool added;
        bool stopBeforeTheCall;
    };
    const Case cases[] = {
        {"waiting for the metadata, stopped meanwhile", true, false},
        {"waiting for the add, stopped meanwhile", false, false},
        {"stopped before the call", true, true},
    };
    TempDir dir;
    auto leecher = MakeLeecher();
    char digit = '0';
    for (const Case& c : cases) {
        ++digit;
        if (c.added) leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(LinkWithoutPeers(digit), dir / "down"));
        const TorrentId id(std::string(40, digit));
        for (const bool openStream : {false, true}) {
            std::stop_source stop;
            if (c.stopBeforeTheCall) stop.request_stop();
            // The thread is started in each round and returns at once if the stop has already been
            // requested, so the join below needs no condition. The 200 ms give the wait time to
            // begin.
            std::thread stopper([&] {
                if (c.stopBeforeTheCall) return;
                std::this_thread::sleep_for(200ms);
                stop.request_stop();
            });
            const auto start = Clock::now();
            // EXPECT_THROW and not ASSERT_THROW: a failed check must still reach the join, because
            // destroying a joinable std::thread terminates the program.
            EXPECT_THROW(WaitFor(*leecher, id, openStream, 60s, stop.get_token()), OperationCanceledException)
                << c.what << (openStream ? " (OpenStream)" : " (WaitForMetadata)");
            EXPECT_LT(Clock::now() - start, 10s) << c.what;
            stopper.join();
        }
    }
}

TEST(OpenStream, AWaitInsideAnEventHandlerIsRefusedAtOnce) {
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    const MadeTorrent torrent = MakeTorrent(TinyFile(), dir.Path());
    seeder.Seed(torrent);
    struct Outcome {
        std::mutex mutex;
        std::vector<std::string> failures;
        std::vector<Clock::duration> took;
    };
    // The handler holds its own share of the outcome, so the data lives as long as the subscribed
    // function does, even if the test body is left early.
    const auto outcome = std::make_shared<Outcome>();
    leecher->TorrentOperationChanged().Subscribe([outcome](ITorrentSession& session, const TorrentOperationEventArgs& e) {
        if (e.OperationEvent() != TorrentOperationEvent::Added) return;
        for (const bool openStream : {false, true}) {
            const auto start = Clock::now();
            // This text stays if the wait returns normally, and the search for the refusal's
            // message below then fails and prints it.
            std::string failure = "returned";
            try {
                WaitFor(session, e.Id(), openStream, 5s);
            } catch (const InvalidOperationException& refused) {
                failure = refused.what();
            } catch (const std::exception& other) {
                failure = std::string("other failure: ") + other.what();
            }
            // Locked only after the wait is over, so the polling test thread is not held up while
            // a wait runs.
            std::lock_guard guard(outcome->mutex);
            outcome->failures.push_back(failure);
            outcome->took.push_back(Clock::now() - start);
        }
    });
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down"));
    ASSERT_TRUE(Testing::WaitFor(
        [&] {
            std::lock_guard guard(outcome->mutex);
            return outcome->failures.size() == 2;
        },
        20s));
    std::lock_guard guard(outcome->mutex);
    // The ASSERT above guarantees two entries: index 0 is WaitForMetadata, index 1 is OpenStream.
    // The 1 s limit lies below the handler's 5 s timeout, so a wait that ran out would not pass as
    // a refusal.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NE(outcome->failures[i].find("cannot wait inside an event handler"), std::string::npos) << outcome->failures[i];
        EXPECT_LT(outcome->took[i], 1s);
    }
    // Outside a handler the same wait works.
    EXPECT_EQ(leecher->WaitForMetadata(torrent.id, 20s).Id(), torrent.id);
}

}  // namespace
}  // namespace Kessling::Testing
