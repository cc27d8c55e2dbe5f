/*
 * Runs the `stream` command as a child process and checks its exit code, the bytes it writes and
 * its error text. A typical test makes a torrent in a temporary directory, seeds it on loopback,
 * passes its magnet link to the command and compares the output with the content the torrent was
 * made from. Upload limits slow the seeder where a test has to see the command in the middle of a
 * download. Runs within one test that must not profit from each other's data get save directories
 * of their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"
#include "torrent_web.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// GoogleTest builds a new fixture for each test, so no files or torrents carry over. Members are
// destroyed in reverse order: the seeder goes before the directory whose files it serves, so keep
// dir declared first.
class StreamCommand : public ::testing::Test {
protected:
    TempDir dir;
    Seeder seeder;
};

TEST_F(StreamCommand, WritesTheLargestFileToStandardOutputWhileItDownloads) {
    const MadeTorrent made =
        MakeTorrent(MultiFile("set", {{"notes.txt", 5000}, {"movie.mp4", 3 << 20}}), dir.Path());
    seeder.Seed(made);
    // About two seconds of download, so the stream has to wait for pieces.
    seeder.SetUploadRateLimit(made, 1536 * 1024);
    const CommandResult result =
        RunKessling({"stream", seeder.MagnetLink(made), "--local", "--save-path", dir / "down", "--timeout", "120"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    EXPECT_TRUE(result.output == ContentOf(made, "movie.mp4")) << result.output.size() << " bytes written";
}

TEST_F(StreamCommand, WritesTheChosenFileToTheOutputFileAndLeavesThatOneCopy) {
    const MadeTorrent made = MakeTorrent(
        MultiFile("pair", {{"first.bin", 100000}, {"second.bin", 300000}}, TorrentVersion::V1Only), dir.Path());
    seeder.Seed(made);
    // The command does not make the directory of its output file; an --output path in a missing
    // directory is one of the failures tested further down.
    std::filesystem::create_directory(dir / "films");
    const CommandResult result =
        RunKessling({"stream", seeder.MagnetLink(made), "--local", "--file",
                     std::to_string(NumberOf(made, "first.bin")), "--output", dir / "films/out.bin", "-q", "--timeout", "120"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    EXPECT_TRUE(result.output.empty());
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(AsText(ReadFileBytes(dir / "films/out.bin")) == ContentOf(made, "first.bin"));
    // Without --save-path the download (and the engine's part file) went beside the output and is gone.
    std::vector<std::string> left;
    // The whole listing is compared, so a leftover of any name fails the test, not just the files
    // the download is known to create.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "films")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"out.bin"});
    // With it, the download stays where it was asked to go.
    const CommandResult kept = RunKessling({"stream", seeder.MagnetLink(made), "--local", "--file", "first.bin",
                                            "--save-path", dir / "kept", "-o", dir / "films/again.bin", "-q"});
    ASSERT_EQ(kept.exitCode, 0) << kept.error;
    EXPECT_TRUE(AsText(ReadFileBytes(dir / "kept/pair/first.bin")) == ContentOf(made, "first.bin"));
}

// Bytes of `other` on disk outside the pieces it shares with `chosen` that are not zero.
std::size_t FetchedBeyondSharedPieces(const MadeTorrent& made, const std::string& chosen, const std::string& other,
                                      const std::filesystem::path& savePath) {
    const lt::file_storage& storage = made.info->files();
    const auto range = [&](const std::string& name) {
        const lt::file_index_t index(IndexOf(made, name));
        return std::pair{storage.file_offset(index), storage.file_offset(index) + storage.file_size(index)};
    };
    // All positions here are offsets in the torrent as a whole, not in one file, because pieces
    // run across file borders.
    const std::int64_t piece = storage.piece_length();
    const auto [chosenStart, chosenEnd] = range(chosen);
    // Rounds the chosen file outward to whole pieces. With 16384-byte pieces, a file at 300001 to
    // 500004 gives 18 * 16384 = 294912 and 31 * 16384 = 507904, so neighbouring bytes within those
    // limits may be fetched. The - 1 on the end keeps a file that stops exactly on a piece border
    // from claiming the next piece.
    const std::int64_t sharedStart = chosenStart / piece * piece;
    const std::int64_t sharedEnd = ((chosenEnd - 1) / piece + 1) * piece;
    const auto [otherStart, otherEnd] = range(other);
    // Stays empty when the other file was never created, and the count is then 0: no file means
    // nothing was fetched.
    std::vector<std::uint8_t> onDisk;
    for (const std::string& file : made.files)
        if (file.ends_with(other) && std::filesystem::exists(savePath / file)) onDisk = ReadFileBytes(savePath / file);
    // Space that was set aside but not written reads as zero, so a nonzero byte proves a fetch.
    // Fetched bytes that are themselves zero go uncounted, which makes the result a lower bound.
    std::size_t fetched = 0;
    // The second condition stops at the end of what is on disk, since the file may be shorter
    // there than in the torrent.
    for (std::int64_t at = otherStart; at < otherEnd && at - otherStart < static_cast<std::int64_t>(onDisk.size()); ++at)
        if ((at < sharedStart || at >= sharedEnd) && onDisk[static_cast<std::size_t>(at - otherStart)] != 0) ++fetched;
    return fetched;
}

TEST_F(StreamCommand, FetchesNoneOfTheOtherFilesBeyondThePiecesTheyShareWithTheChosenOne) {
    // v1 at 16 KiB pieces: the files meet inside pieces, so the shared pieces are small but real.
    TorrentSpec layout = MultiFile("trio", {{"a.bin", 300001}, {"b.bin", 200003}, {"c.bin", 500007}},
                                   TorrentVersion::V1Only);
    layout.pieceSize = 16 * 1024;
    const MadeTorrent made = MakeTorrent(layout, dir.Path());
    seeder.Seed(made);
    TorrentWeb web;
    // A .torrent file has no x.pe peer address as a magnet link can have, so the file and URL
    // sources learn of the seeder from this tracker. The web object has to live until the last run
    // is over.
    const std::string tracked = WithTracker(made, web.AnnounceUrl(seeder.Port()), dir.Path()).string();
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"magnet", seeder.MagnetLink(made)},
        {"torrent", tracked},
        {"url", web.Publish("/trio.torrent", ReadFileBytes(tracked))},
    };
    for (const auto& [label, source] : sources) {
        // Each source gets its own save directory; with a shared one, a later run could find b.bin
        // already there and prove nothing about its own fetching.
        const std::filesystem::path down = dir / ("down-" + label);
        const CommandResult result = RunKessling({"stream", source, "--local", "--save-path", down.string(),
                                                  "--file", "b.bin", "-o", dir / "out", "-q"});
        ASSERT_EQ(result.exitCode, 0) << label << ": " << result.error;
        EXPECT_TRUE(AsText(ReadFileBytes(dir / "out")) == ContentOf(made, "b.bin")) << label;
        for (const std::string other : {"a.bin", "c.bin"})
            EXPECT_EQ(FetchedBeyondSharedPieces(made, "b.bin", other, down), 0u) << label << ": " << other;
    }
}

TEST_F(StreamCommand, FailsWithOneLineAndNoDataForUnusableInput) {
    const MadeTorrent made = MakeTorrent(SingleFile("one.bin", 100000), dir.Path());
    seeder.Seed(made);
    // The temporary stream is closed at the end of the statement, so the byte is on disk before
    // any command runs. The file serves two cases: as a save path that is no directory and as a
    // source that is no torrent.
    std::ofstream(dir / "plain-file") << "x";
    // Each case pairs the arguments after `stream` with a text the error line must contain. File
    // numbers start at 0, so 1 is the first number out of range for a torrent of one file.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{seeder.MagnetLink(made), "--file", "1"}, "no file 1 (the torrent has 1 file, numbered from 0"},
        {{seeder.MagnetLink(made), "--save-path", dir / "plain-file"}, "is not a directory"},
        {{seeder.MagnetLink(made), "--save-path", dir / "no/such/deep"},
         "/no/such is no directory (only the last directory of the path is made)"},
        {{seeder.MagnetLink(made), "--output", dir / "no-such-dir/out"}, "cannot write"},
        {{"magnet:?xt=urn:btih:nothex"}, "Failed to parse magnet link"},
        {{dir / "missing.torrent"}, "missing.torrent: no such file"},
        {{dir.Path().string()}, ": a directory, not a .torrent file"},
        {{dir / "plain-file"}, "plain-file: not a .torrent file ("},
    };
    for (const auto& [arguments, reason] : cases) {
        std::vector<std::string> command{"stream"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.insert(command.end(), {"--local", "--timeout", "120", "-q"});
        // Adds a save path only where the case does not bring its own, so the option is not given
        // twice.
        if (std::find(arguments.begin(), arguments.end(), "--save-path") == arguments.end())
            command.insert(command.end(), {"--save-path", dir / "down"});
        const CommandResult result = RunKessling(command);
        EXPECT_EQ(result.exitCode, 1) << reason << ": " << result.error;
        EXPECT_TRUE(result.output.empty()) << reason;
        EXPECT_NE(result.error.find(reason), std::string::npos) << result.error;
        // rfind with position 0 can match only at the very start, so this tests for the prefix.
        EXPECT_EQ(result.error.rfind("kessling: ", 0), 0u) << result.error;
        // The first line break must be the last character, which means exactly one line. An empty
        // error would pass here, since both sides become the largest size_t, but the prefix check
        // above has already rejected it.
        EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << result.error;
    }
}

TEST_F(StreamCommand, EndsCleanlyOnCtrlCAndOnSigtermWithTheShellsExitCodes) {
    const MadeTorrent made = MakeTorrent(SingleFile("slow.bin", 4 << 20), dir.Path());
    seeder.Seed(made);
    // 4 MiB at 128 KiB/s takes about 32 s, which leaves ample time to interrupt the command in
    // mid-download.
    seeder.SetUploadRateLimit(made, 128 * 1024);
    // Shells report death by a signal as 128 plus its number: SIGINT is 2, giving 130, and SIGTERM
    // is 15, giving 143.
    for (const auto& [signalNumber, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        CommandProcess process(KesslingCommand(), {"stream", seeder.MagnetLink(made), "--local", "--save-path",
                                                   dir / ("down-" + std::to_string(code)), "-q"});
        // Waits for the first streamed bytes, so the signal arrives while data is flowing and not
        // during start-up.
        ASSERT_TRUE(WaitFor([&] { return !process.Output().empty(); }, 90s)) << process.Error();
        const auto interrupted = std::chrono::steady_clock::now();
        process.Signal(signalNumber);
        EXPECT_EQ(process.Wait(20s), code) << process.Error();
        // Stricter than the 20 s given to Wait: ending must not depend on the rest of the
        // download, which would take far longer than this.
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
        EXPECT_NE(process.Error().find("kessling: interrupted"), std::string::npos) << process.Error();
        const std::string written = process.Output();
        EXPECT_LT(written.size(), std::size_t{4} << 20);
        // What came out before the signal must be an exact beginning of the file: cut short, but
        // with no gap or wrong byte.
        EXPECT_TRUE(written == ContentOf(made, "slow.bin").substr(0, written.size()));
    }
}

// A seeder as people meet one: the engine's defaults (uTP on, a minute before a peer whose
// connection failed is tried again), on loopback only.
class DefaultEngineSeeder {
public:
    DefaultEngineSeeder() : session_(std::make_unique<lt::session>(lt::session_params(LoopbackOnlyEngine()))) {}
    std::string Seed(const MadeTorrent& torrent) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(*torrent.info);
        params.save_path = torrent.contentRoot.string();
        // Seed mode takes the files as complete, so the torrent can be served without a full check
        // first.
        params.flags |= lt::torrent_flags::seed_mode;
        // Both flags are set by default in libtorrent. Clearing them starts the torrent at once
        // and keeps the engine's queue from pausing it.
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        session_->add_torrent(std::move(params));
        // The x.pe part hands the peer address to the command directly, so no tracker or DHT is
        // needed. The link is of use only while this object, which owns the session, is alive.
        return lt::make_magnet_uri(*torrent.info) + "&x.pe=127.0.0.1:" + std::to_string(session_->listen_port());
    }

private:
    std::unique_ptr<lt::session> session_;
};

// Binds to port 0, which makes the system choose a free port, then reads the choice back. The
// probe is a UDP socket because uTP runs over UDP. It is closed before the return, so the command
// can bind the port, but nothing reserves it in between.
int FreeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

TEST_F(StreamCommand, RunsAgainAtOnceFromTheSamePortToASeederThatSawTheFirstRun) {
    // Two files, one fetched: the command ends while its connection to the seeder is still open.
    const MadeTorrent made =
        MakeTorrent(MultiFile("pair", {{"film.bin", 6 << 20}, {"other.bin", 1 << 20}}, TorrentVersion::V1Only), dir.Path());
    // Hides the fixture's seeder of the same name. It is made outside the loop because the second
    // run must meet the very session that saw the first.
    DefaultEngineSeeder seeder;
    const std::string magnet = seeder.Seed(made);
    // One port for both runs, as the engine's default listen port is: uTP connects from it.
    const std::string listen = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    std::vector<std::chrono::duration<double>> took;
    for (const std::string run : {"first", "second"}) {
        const auto started = std::chrono::steady_clock::now();
        // The save directory differs per run, so the second has to download everything again. DHT,
        // LSD, UPnP and NAT-PMP are turned off to leave the address in the link as the way to the
        // seeder.
        const CommandResult result =
            RunKessling({"stream", magnet, "--listen", listen, "--no-dht", "--no-lsd", "--no-upnp", "--no-natpmp",
                         "--file", "film.bin", "--save-path", dir / ("down-" + run), "-o", dir / "out", "-q"});
        took.push_back(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(result.exitCode, 0) << run << ": " << result.error;
        EXPECT_TRUE(AsText(ReadFileBytes(dir / "out")) == ContentOf(made, "film.bin")) << run;
    }
    // At once, as a viewer starts again after Ctrl-C. Had the first run left its connection open on
    // the seeder's side, the seeder would refuse the second one from the same port as a duplicate,
    // and the second run would wait for the engine's reconnect time or the seeder's time-out.
    EXPECT_LT(took[1].count(), took[0].count() + 5) << took[0].count() << " s, then " << took[1].count() << " s";
}

TEST_F(StreamCommand, NamesAListenPortThatAnotherProgramHolds) {
    // Holds a port the system chose for as long as the command runs, so it may be closed only
    // after the result is in. SOCK_CLOEXEC keeps the child process from inheriting the socket.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The first listen address, with port 0, can be bound; the error must name the second one
    // alone. Forty hex digits have the form of a v1 info-hash, so the source is well formed and
    // the run ends on the port.
    const CommandResult result = RunKessling({"stream", std::string(40, 'a'), "--listen", "127.0.0.1:0," + taken,
                                              "--save-path", dir / "down", "-o", dir / "out"});
    close(holder);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, "kessling: --listen " + taken +
                                ": cannot listen there: Address already in use (another program holds the port)\n");
}

TEST_F(StreamCommand, RefusesToWriteToATerminalUnlessTheOutputIsNamed) {
    // script(1) gives the command a terminal for its standard output.
    const auto onTerminal = [&](const std::string& options) {
        // With -e, script returns the command's own exit code. Standard output and standard error
        // both go to the terminal, so error texts are looked for in output here.
        return RunCommand("script", {"-qec", KesslingCommand() + " stream " + (dir / "missing.torrent") + " " + options,
                                     "/dev/null"});
    };
    const CommandResult refused = onTerminal("");
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("kessling: standard output is a terminal: give --output FILE, --player mpv, or "
                                  "--output - to write the bytes there anyway"),
              std::string::npos)
        << refused.output;
    // Asked for by name, the terminal is taken: the command goes on to the source.
    const CommandResult named = onTerminal("--output -");
    // Code 1 in place of 2 shows that the terminal check was passed and that the missing source
    // ended the run.
    EXPECT_EQ(named.exitCode, 1) << named.output;
    EXPECT_NE(named.output.find("missing.torrent: no such file"), std::string::npos) << named.output;
}

TEST_F(StreamCommand, KeepsItsLiveLineWithinTheTerminalsWidth) {
    const MadeTorrent made =
        MakeTorrent(MultiFile("long name", {{"a film with a long name.mp4", 3 << 20}, {"b.txt", 100}}), dir.Path());
    seeder.Seed(made);
    // About three seconds, several redraws.
    seeder.SetUploadRateLimit(made, 1024 * 1024);
    // script(1) gives the command a terminal that tells no size: the line must fit 80 columns.
    const CommandResult result =
        RunCommand("script", {"-qec", KesslingCommand() + " stream '" + seeder.MagnetLink(made) + "' --local --save-path " +
                                          (dir / "down") + " -o " + (dir / "out"),
                              "/dev/null"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::size_t redraws = 0;
    std::string row;
    // The live line is redrawn after a carriage return, so both \r and \n end a row. The added
    // "\n" makes sure the last row is examined too.
    for (const char c : result.output + "\n") {
        if (c != '\r' && c != '\n') {
            row += c;
            continue;
        }
        // The escape sequence that clears the rest of the line takes up no column, so it must not
        // count towards the width.
        if (const std::size_t clear = row.find("\x1b[K"); clear != std::string::npos) row.erase(clear);
        if (row.starts_with("stream: ")) {
            ++redraws;
            // At most 79 characters: a row that filled all 80 columns could make the terminal wrap
            // and spoil the next redraw.
            EXPECT_LT(row.size(), 80u) << row;
        }
        row.clear();
    }
    // Without this, a run that drew no live line would pass, as the width check would never have
    // been reached.
    EXPECT_GE(redraws, 2u) << result.output;
}

}  // namespace
}  // namespace Kessling::Testing
