/*
 * Follows a session from Create to its release: the lines it logs, how a failing Create ends and
 * how a released session answers calls. Tests that check the log share a RecordingLogger with the
 * session, so the lines can still be read once the session is gone. One test swaps the shared
 * factory that makes the native engine and has to put it back before another session is created.
 */
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include "session/session_state.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using Kessling::Testing::LoopbackConfig;
using Kessling::Testing::RecordingLogger;
using Level = ILogger::LogLevel;
using Lines = std::vector<RecordingLogger::Line>;

TEST(SessionLifecycle, CreateAndReleaseLogTheirLinesInOrder) {
    auto logger = std::make_shared<RecordingLogger>();
    auto session = TorrentSession::Create(LoopbackConfig(), logger);
    EXPECT_EQ(logger->Lines(), (Lines{{Level::Info, "Starting to listen for alerts"},
                                      {Level::Info, "TorrentSession initialized"}}));
    session->Dispose();
    // A repeated release is allowed and does not stop the listener a second time.
    session->Dispose();
    session.reset();  // last-chance release after explicit release finds nothing left to stop
    // Six lines: two from Create, two from the first Dispose, and one each from the second Dispose
    // and the reset. "Stopping alert listener" appears once because only the first release has a
    // pump to stop.
    EXPECT_EQ(logger->Lines(), (Lines{{Level::Info, "Starting to listen for alerts"},
                                      {Level::Info, "TorrentSession initialized"},
                                      {Level::Info, "Stopping alert listener"},
                                      {Level::Info, "TorrentSession resources released"},
                                      {Level::Info, "TorrentSession resources released"},
                                      {Level::Info, "TorrentSession resources released"}}));
}

TEST(SessionLifecycle, LastChanceReleaseStopsTheEngine) {
    auto logger = std::make_shared<RecordingLogger>();
    // The session is dropped without a Dispose call, so the last two lines can only come from its
    // destruction.
    TorrentSession::Create(LoopbackConfig(), logger).reset();
    const Lines lines = logger->Lines();
    // Guards the indexing below; the first two lines are those of Create.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].second, "Stopping alert listener");
    EXPECT_EQ(lines[3].second, "TorrentSession resources released");
}

TEST(SessionLifecycle, WithoutALoggerOrWithANullOneTheSessionIsSilentAndWorks) {
    auto session = TorrentSession::Create(LoopbackConfig(), nullptr);
    EXPECT_TRUE(session->GetTorrentStatuses().empty());
    auto defaults = TorrentSession::Create();  // the engine's defaults; the test namespace has only loopback
    EXPECT_TRUE(defaults->GetTorrents().empty());
}

TEST(SessionLifecycle, AConfigurationThatFailsToApplyFailsCreateWithoutStartingThePump) {
    auto& factory = detail::NativeSessionFactoryHook();
    // A copy, because factory is a reference to the shared hook and the assignment below
    // overwrites what it refers to.
    const auto original = factory;
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // returning void.
    factory = [](lt::session_params) -> std::unique_ptr<lt::session> {
        throw std::system_error(std::make_error_code(std::errc::address_in_use));
    };
    auto logger = std::make_shared<RecordingLogger>();
    // The second half comes from the same error code the factory throws, so the test does not
    // depend on the platform's wording.
    const std::string expected =
        "Error when applying settings: " + std::make_error_code(std::errc::address_in_use).message();
    try {
        TorrentSession::Create(LoopbackConfig(), logger);
        ADD_FAILURE() << "Create did not fail";
    } catch (const TorrentException& e) {
        EXPECT_EQ(e.what(), expected);
    }
    // Put back before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would inherit the throwing factory.
    factory = original;
    const Lines lines = logger->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), (RecordingLogger::Line{Level::Error, expected}));
    // Further lines may follow the error, but none may announce that the pump started.
    for (const auto& line : lines) EXPECT_NE(line.second, "Starting to listen for alerts");
}

TEST(SessionLifecycle, OperationsOnAReleasedSessionThrowObjectDisposed) {
    auto session = TorrentSession::Create(LoopbackConfig());
    session->Dispose();
    // No torrent with this id was ever added, so the calls that take it must report the release
    // and not a missing torrent.
    const TorrentId id(std::string(40, 'A'));
    // Accepts only ObjectDisposedException. Any other exception escapes the helper and fails the
    // test.
    const auto expectDisposed = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const ObjectDisposedException& e) {
            EXPECT_EQ(e.ObjectName(), "TorrentSession");
        }
    };
    expectDisposed([&] { session->GetTorrentStatuses(); });
    expectDisposed([&] { session->GetTorrentStatus(id); });
    expectDisposed([&] { session->GetTorrents(); });
    expectDisposed([&] { session->ApplySettings(TorrentSessionConfig()); });
    expectDisposed([&] { session->ChangeEventTimerInterval(std::chrono::seconds(1)); });
}
