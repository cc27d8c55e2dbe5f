/*
 * Exercises pausing, resuming and removing torrents, singly and in batches, against one v1, one v2
 * and one hybrid torrent that seed from local files. Each test acts through the session, then
 * compares two witnesses: the engine's own flags and the events recorded since the last look.
 * Because NewEvents hands out each event once, a test first drains what the set-up left behind.
 * The checks cover which id forms match, how often a torrent is acted on, and what happens to its
 * files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/kessling.hpp"
#include "queries/info_hash.hpp"
#include "session/session_state.hpp"
#include "support/event_recorder.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;
using Op = TorrentOperationEvent;

namespace {

// Builds an id from the v1 hash alone, which gives a hybrid torrent a second name. Use it only on
// torrents that have a v1 hash.
TorrentId V1IdOf(const MadeTorrent& torrent) {
    return detail::InfoHashToTorrentId(lt::info_hash_t(torrent.info->info_hashes().v1));
}

// A session holding one seeding torrent of each version, taken out of the engine's queue so that
// only these operations pause and resume them.
class LocalTorrents : public ::testing::Test {
protected:
    // The order v1, v2, hybrid fixes the indices 0, 1 and 2 that the tests use. Each torrent is
    // saved where its content already lies, so it can reach seeding without peers.
    void SetUp() override {
        // Short against the 200 ms and 300 ms settling waits, which span several intervals.
        session->ChangeEventTimerInterval(50ms);
        for (const auto& [name, version] : std::vector<std::pair<std::string, TorrentVersion>>{
                 {"v1.bin", TorrentVersion::V1Only}, {"v2.bin", TorrentVersion::V2Only}, {"hybrid.bin", TorrentVersion::Hybrid}}) {
            torrents.push_back(MakeTorrent(SingleFile(name, 40000, version), dir.Path()));
            ASSERT_TRUE(session->AddTorrent(
                AddTorrentFromByteArrayRequest(torrents.back().torrentData, torrents.back().contentRoot.string())));
        }
        lt::session& native = detail::SessionAccess::Native(*session);
        for (const MadeTorrent& torrent : torrents) {
            ASSERT_TRUE(events.WaitFor(torrent.id, Op::Added, 5s));
            const lt::torrent_handle handle = native.find_torrent(torrent.info->info_hashes().get_best());
            // Cleared before resuming, since the engine may pause or resume an auto-managed
            // torrent by itself and so raise events that no test asked for.
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.resume();
            ASSERT_TRUE(WaitFor([&] { return handle.status().state == lt::torrent_status::seeding && !IsPaused(torrent); }, 5s));
        }
        // Let the events of the set-up pass before counting.
        std::this_thread::sleep_for(200ms);
    }

    // Asks the engine afresh on each call instead of trusting events. The torrent must still be in
    // the session, as reading flags through an invalid handle throws.
    bool IsPaused(const MadeTorrent& torrent) {
        const lt::torrent_handle handle =
            detail::SessionAccess::Native(*session).find_torrent(torrent.info->info_hashes().get_best());
        return static_cast<bool>(handle.flags() & lt::torrent_flags::paused);
    }

    // The events raised since the last call.
    std::vector<TorrentOperationEventArgs> NewEvents(std::chrono::milliseconds settle = 300ms) {
        // Sleeps for a fixed time because the tests also need to see that no further event comes,
        // which no condition could signal.
        std::this_thread::sleep_for(settle);
        std::vector<TorrentOperationEventArgs> all = events.Operations();
        // Skips what earlier calls returned: with seen at 3 and four events recorded, only the
        // fourth comes back.
        std::vector<TorrentOperationEventArgs> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    TempDir dir;
    std::unique_ptr<ITorrentSession> session = MakeLeecher();
    // Built from the session, so it must be declared after it; it is also destroyed before it.
    EventRecorder events{*session};
    std::vector<MadeTorrent> torrents;
    // Number of recorded events already handed out. Only NewEvents moves it, so waiting on the
    // recorder does not consume an event.
    std::size_t seen = 0;
};

using Events = std::vector<std::pair<std::string, Op>>;

// Keeps the order of the events but only their id and kind, so that a whole list can be compared
// at once.
Events Summary(const std::vector<TorrentOperationEventArgs>& events) {
    Events result;
    for (const auto& e : events) result.emplace_back(e.Id().ToString(), e.OperationEvent());
    return result;
}

}  // namespace

TEST_F(LocalTorrents, EveryVersionIsPausedResumedAndRemovedByEachOfItsIds) {
    // Drops the set-up's events, so that the first comparison starts from nothing.
    NewEvents(0ms);
    const MadeTorrent& v1 = torrents[0];
    const MadeTorrent& v2 = torrents[1];
    const MadeTorrent& hybrid = torrents[2];
    struct Case {
        std::string what;
        // Refers into the fixture's vector, which must not grow while the cases exist.
        const MadeTorrent& torrent;
        TorrentId id;
    };
    const std::vector<Case> cases = {
        {"v1 torrent by its id", v1, v1.id},
        {"v1 torrent by its lower-case id", v1, TorrentId(LowerCase(v1.id.ToString()))},
        {"v2 torrent by its id", v2, v2.id},
        {"hybrid torrent by the library's id", hybrid, hybrid.id},
        {"hybrid torrent by its v1 id", hybrid, V1IdOf(hybrid)},
        {"hybrid torrent by its lower-case v1 id", hybrid, TorrentId(LowerCase(V1IdOf(hybrid).ToString()))},
    };
    // Each case ends with its torrent running again, which the next case on the same torrent
    // depends on.
    for (const Case& c : cases) {
        EXPECT_TRUE(session->PauseTorrent(c.id)) << c.what;
        EXPECT_TRUE(WaitFor([&] { return IsPaused(c.torrent); }, 2s)) << c.what;
        // Pausing again still reports the torrent found.
        EXPECT_TRUE(session->PauseTorrent(c.id)) << c.what;
        // Two pause calls give one event, and it carries the torrent's main id even when the call
        // used another form.
        EXPECT_EQ(Summary(NewEvents()), (Events{{c.torrent.id.ToString(), Op::Paused}})) << c.what;
        EXPECT_TRUE(session->ResumeTorrent(c.id)) << c.what;
        EXPECT_TRUE(WaitFor([&] { return !IsPaused(c.torrent); }, 2s)) << c.what;
        // A second resume is likewise reported as found but adds no event.
        EXPECT_TRUE(session->ResumeTorrent(c.id)) << c.what;
        EXPECT_EQ(Summary(NewEvents()), (Events{{c.torrent.id.ToString(), Op::Resumed}})) << c.what;
    }
    // Removal names the torrent that went, and leaves its files without delete_files.
    for (const MadeTorrent& torrent : {std::cref(v1), std::cref(v2), std::cref(hybrid)}) {
        // The reference wrappers avoid copies, so comparing addresses does pick out the hybrid.
        // The conditional yields a temporary id, which the reference keeps alive for the loop
        // body.
        const TorrentId& id = &torrent == &hybrid ? V1IdOf(hybrid) : torrent.id;
        EXPECT_TRUE(session->RemoveTorrent(id, false));
        ASSERT_TRUE(events.WaitFor(torrent.id, Op::Removed, 5s)) << torrent.id.ToString();
        EXPECT_TRUE(SameContent(torrent, torrent.contentRoot));
        // The same id now matches nothing, so a repeated removal gives false.
        EXPECT_FALSE(session->RemoveTorrent(id, false));
    }
    EXPECT_TRUE(session->GetTorrentStatuses().empty());
}

TEST_F(LocalTorrents, BatchesActOnceOnEachMatchingTorrent) {
    NewEvents(0ms);
    const MadeTorrent& v1 = torrents[0];
    const MadeTorrent& v2 = torrents[1];
    const MadeTorrent& hybrid = torrents[2];
    const TorrentId unknownV1(std::string(40, 'A'));
    const TorrentId unknownV2(std::string(64, 'B'));

    // An empty batch and a batch of unknown ids both give false and raise no event, even when
    // deletion is asked for.
    EXPECT_FALSE(session->PauseTorrents({}));
    EXPECT_FALSE(session->PauseTorrents({unknownV1, unknownV2}));
    EXPECT_FALSE(session->ResumeTorrents({unknownV2}));
    EXPECT_FALSE(session->RemoveTorrents({unknownV1}, true));
    EXPECT_TRUE(NewEvents().empty());

    // Every form of the hybrid's ids, twice over, plus an id that names nothing: acted on once.
    EXPECT_TRUE(session->PauseTorrents({hybrid.id, V1IdOf(hybrid), TorrentId(LowerCase(hybrid.id.ToString())),
                                        V1IdOf(hybrid), unknownV1}));
    // Five ids, four of them naming the hybrid, lead to a single pause.
    EXPECT_EQ(Summary(NewEvents()), (Events{{hybrid.id.ToString(), Op::Paused}}));
    EXPECT_FALSE(IsPaused(v1));
    EXPECT_FALSE(IsPaused(v2));

    // Each torrent of a batch once, whatever the order of the ids. (The engine reports the
    // pauses as each one completes, so the events do not show the order of the calls.)
    const std::vector<TorrentId> all = {hybrid.id, v2.id, v1.id, v2.id};
    EXPECT_TRUE(session->ResumeTorrents(all));
    // Only the hybrid was paused at this point. The other two were already running, so resuming
    // them raises nothing.
    EXPECT_EQ(Summary(NewEvents()), (Events{{hybrid.id.ToString(), Op::Resumed}}));
    // Now all three are running: four ids with v2 named twice must give three events.
    EXPECT_TRUE(session->PauseTorrents(all));
    Events paused = Summary(NewEvents());
    // Both lists are sorted, which takes the order of completion out of the comparison.
    std::sort(paused.begin(), paused.end());
    Events expected = {{v1.id.ToString(), Op::Paused}, {v2.id.ToString(), Op::Paused}, {hybrid.id.ToString(), Op::Paused}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paused, expected);

    // One match is enough for true, despite the unknown id and the repeat.
    EXPECT_TRUE(session->RemoveTorrents({v2.id, unknownV2, v2.id}, false));
    EXPECT_EQ(Summary(NewEvents()), (Events{{v2.id.ToString(), Op::Removed}}));
}

TEST_F(LocalTorrents, AMalformedIdFailsTheBatchBeforeAnyTorrentIsTouched) {
    NewEvents(0ms);
    const TorrentId malformed("ZZ" + std::string(38, '0'));
    // The bad id stands between two good ones. Parsing while acting would already have changed the
    // first torrent by the time it threw.
    const std::vector<TorrentId> batch = {torrents[0].id, malformed, torrents[2].id};
    EXPECT_THROW(session->PauseTorrents(batch), std::invalid_argument);
    // With deletion requested, a partial run would cost a torrent; the event list and the count of
    // three below would reveal it.
    EXPECT_THROW(session->RemoveTorrents(batch, true), std::invalid_argument);
    EXPECT_THROW(session->PauseTorrent(malformed), std::invalid_argument);
    EXPECT_TRUE(SessionLockIsFree(*session));
    EXPECT_TRUE(NewEvents().empty());
    EXPECT_EQ(session->GetTorrentStatuses().size(), 3u);
}

TEST_F(LocalTorrents, RemovingWithDeleteFilesDeletesOnlyThatTorrentsFiles) {
    NewEvents(0ms);
    EXPECT_TRUE(session->RemoveTorrents({torrents[0].id, torrents[1].id}, true));
    for (const MadeTorrent& torrent : {std::cref(torrents[0]), std::cref(torrents[1])}) {
        ASSERT_TRUE(events.WaitFor(torrent.id, Op::Removed, 5s));
        // Polled separately, so the test does not assume that the files are gone once the removal
        // event arrives.
        EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(torrent.contentRoot / torrent.files[0]); }, 5s));
    }
    EXPECT_TRUE(SameContent(torrents[2], torrents[2].contentRoot));
    // Fatal on mismatch, because the next line indexes the list.
    ASSERT_EQ(session->GetTorrentStatuses().size(), 1u);
    EXPECT_EQ(session->GetTorrentStatuses()[0].Id(), torrents[2].id);
}

// Pins the order of two checks: ids are parsed before the session's state is looked at. A
// malformed id therefore still gives invalid_argument after release, while well-formed ids give
// ObjectDisposedException.
TEST_F(LocalTorrents, AReleasedSessionRefusesOperationsAfterParsingTheIds) {
    session->Dispose();
    EXPECT_THROW(session->PauseTorrent(torrents[0].id), ObjectDisposedException);
    EXPECT_THROW(session->ResumeTorrents({torrents[0].id}), ObjectDisposedException);
    EXPECT_THROW(session->RemoveTorrent(torrents[0].id, true), ObjectDisposedException);
    // Having no ids is no shortcut: the batch throws here, where a live session returns false.
    EXPECT_THROW(session->PauseTorrents({}), ObjectDisposedException);
    EXPECT_THROW(session->PauseTorrent(TorrentId("ZZ" + std::string(38, '0'))), std::invalid_argument);
    // The refused removal asked for deletion, so intact content shows that it stopped before the
    // files.
    EXPECT_TRUE(SameContent(torrents[0], torrents[0].contentRoot));
}
