/*
 * Runs a complete streaming round trip on one machine and measures it: a sample file is written,
 * seeded by one session, fetched by a second one through a magnet link, and read back through a
 * stream that seeks. Each chunk the stream delivers is compared with the sample on disk, so a run
 * succeeds only when the bytes match and their count is the sample's size. The steps depend on
 * their order: the seeder must be seeding before its port reservation ends, and the upload limit
 * waits for the metadata. Failures and Ctrl-C leave as exceptions, and the destructors clean up.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "commands.hpp"
#include "demo_plan.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "stream_copy.hpp"
#include "temporary_directory.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_files.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Past the engine's 60 s before it tries a peer again whose first connection failed, which a
// heavily loaded machine (a sanitizer build running tests in parallel) now and then sees.
constexpr std::chrono::seconds Patience{120};
constexpr const char* SampleName = "kessling-sample.bin";

// A directory of the demo's own under the system's temporary directory, removed at the end.
class WorkDirectory {
public:
    WorkDirectory() : directory_(fs::temp_directory_path(), "kessling-demo-") {}
    fs::path Make(const std::string& name) const {
        fs::create_directory(directory_.Path() / name);
        return directory_.Path() / name;
    }

private:
    TemporaryDirectory directory_;
};

// Owns one file descriptor. The constructor throws when open fails, so an existing object holds an
// open descriptor and the destructor can close it unchecked. Copying is deleted because two owners
// would close the same descriptor twice.
class File {
public:
    File(const fs::path& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw ToolError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    ~File() { close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// Fills the file in chunks of 1 MiB, the last one cut to what remains: a size of 2.5 MiB gives
// writes of 1, 1 and 0.5 MiB. Ctrl-C is checked before each chunk, so a large sample can be
// abandoned midway.
void WriteSample(const fs::path& path, std::int64_t size) {
    const File file(path, O_WRONLY | O_CREAT | O_TRUNC);
    // A fixed seed, so the same size gives the same sample on every run.
    std::mt19937_64 random(20261222);
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    for (std::int64_t written = 0; written < size;) {
        ThrowIfInterrupted();
        for (std::uint64_t& word : chunk) word = random();
        const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(size - written, 1 << 20));
        // A short write counts as a failure too; it is not continued.
        if (write(file.Fd(), chunk.data(), bytes) != static_cast<ssize_t>(bytes))
            throw ToolError("cannot write the sample: " + std::string(std::strerror(errno)));
        written += static_cast<std::int64_t>(bytes);
    }
}

// The library has no listen-port query, so the demo picks a free loopback port itself and hands
// it to the seeder as its listen interface. The port stays bound here (with SO_REUSEADDR, as the
// engine binds its own) until the seeder listens on it, so that nothing else can take it between
// the choice and the engine's bind.
class LoopbackPortReservation {
public:
    LoopbackPortReservation() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw ToolError(std::string("cannot open a socket: ") + std::strerror(errno));
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays zero here, which asks the system to choose a free one; getsockname then
        // reads the choice back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // Saved first, because close may overwrite errno. The socket must be closed here by
            // hand: the destructor does not run for an object whose constructor throws.
            const int error = errno;
            close(fd_);
            throw ToolError(std::string("cannot find a free loopback port: ") + std::strerror(error));
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPortReservation() { Release(); }
    LoopbackPortReservation(const LoopbackPortReservation&) = delete;
    LoopbackPortReservation& operator=(const LoopbackPortReservation&) = delete;

    int Port() const { return port_; }
    // May be called more than once: the descriptor is set to -1, so the destructor does not close
    // it again after RunDemo has released the port early.
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int port_ = 0;
};

// Polls every 20 ms until a torrent of the session is seeding or finished, and returns that
// torrent's id. The session should hold one torrent only, since the first match wins. A session
// error or Ctrl-C ends the wait early, and the deadline is checked after the statuses, so they are
// looked at once at least.
TorrentId AwaitSeeding(ITorrentSession& seeder, const TorrentErrorWatch& errors) {
    const auto end = Clock::now() + Patience;
    while (true) {
        errors.ThrowIfFailed();
        for (const TorrentStatus& status : seeder.GetTorrentStatuses())
            if (status.State() == TorrentState::Seeding || status.State() == TorrentState::Finished) return status.Id();
        if (Clock::now() >= end) throw ToolError("the seeder did not start seeding");
        SleepOrThrowIfInterrupted(std::chrono::milliseconds(20));
    }
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One line of the final report: the offset sought, and the time from the return of Seek to the
// first chunk read there.
struct SeekFigure {
    std::int64_t target;
    Clock::duration toFirstByte;
};

}  // namespace

int RunDemo(const DemoOptions& options) {
    // Declared first and so destroyed last: when the directory is removed, after an exception as
    // well, the sessions, the stream and the open sample are already gone.
    const WorkDirectory work;
    const fs::path seedDirectory = work.Make("seed");
    const fs::path downloadDirectory = work.Make("download");
    const fs::path sample = seedDirectory / SampleName;
    // Without the option, 256 MiB gives 268435456 / (20 * 0.45), about 28.4 MiB/s. An explicit 0
    // is kept and means no limit, which the tests for rate > 0 below rely on.
    const std::int64_t rate = options.seederRate.value_or(SeederRateFor(options.sampleSize, DemoDuration));

    WriteErrorLine("kessling demo: making a " + FormatBytes(options.sampleSize) + " sample and its torrent");
    WriteSample(sample, options.sampleSize);
    const std::vector<std::uint8_t> torrent = MakeTorrent(sample, options.pieceSize, options.version);

    // Both sessions listen on loopback only, with DHT, LSD, UPnP and NAT-PMP off from the start.
    LoopbackPortReservation reservation;
    const int seederPort = reservation.Port();
    TorrentSessionConfig seederConfig = LocalSessionConfig("127.0.0.1:" + std::to_string(seederPort));
    // The engine's rate limiter hands out bandwidth once a tick (500 ms by default); a finer tick
    // on this seeder alone lets the limited upload start sooner after the first request (the first
    // byte came 0.66 to 1.00 s after the add in four runs instead of 1.39 and 1.42 s).
    seederConfig.EngineSettings.push_back({"tick_interval", std::int32_t{20}});
    const std::unique_ptr<ITorrentSession> seeder = TorrentSession::Create(seederConfig);
    const TorrentErrorWatch seederErrors(*seeder);
    AddTorrentFromByteArrayRequest seedRequest(torrent, seedDirectory.string());
    seedRequest.SeedMode = true;
    seeder->AddTorrent(seedRequest);
    const TorrentId seedId = AwaitSeeding(*seeder, seederErrors);
    // The engine opened its listen socket when the session started, before it took the torrent.
    reservation.Release();

    // With DHT and LSD off, the x.pe parameter is what tells the leecher where the seeder is.
    const std::string magnet = MagnetLinkFor(torrent) + "&x.pe=127.0.0.1:" + std::to_string(seederPort);
    const std::unique_ptr<ITorrentSession> leecher = TorrentSession::Create(LocalSessionConfig("127.0.0.1:0"));
    const TorrentErrorWatch errors(*leecher);
    WriteErrorLine("kessling demo: seeding on 127.0.0.1:" + std::to_string(seederPort) + " at " +
                   (rate > 0 ? FormatRate(static_cast<double>(rate)) + " once the metadata has gone"
                             : std::string("full speed")) +
                   ", streaming by magnet link");

    const auto added = Clock::now();
    const TorrentId id = AddSource(*leecher, magnet, downloadDirectory.string());

    // Atomic because the progress callback may run on another thread while the reading loop and
    // the buffering handlers write these two.
    std::atomic<std::int64_t> position{0};
    std::atomic<bool> buffering{false};
    ProgressLine progress(options.quiet, [&] {
        const TorrentStatus status = leecher->GetTorrentStatus(id);
        std::vector<ProgressField> fields{
            {"demo: stream at " + FormatBytes(position.load()) + " of " + FormatBytes(options.sampleSize), 5},
            {FormatPercent(status.Progress()) + " downloaded", 3},
            {FormatRate(status.DownloadRate()), 2},
            {std::to_string(status.NumPeers()) + " peers", 1}};
        if (buffering.load()) fields.insert(fields.begin() + 1, {"buffering", 4});
        return fields;
    });

    // The file list is known only once the metadata has arrived, so neither the file index nor the
    // stream can be had before this returns.
    const TorrentInfo info = AwaitMetadata(*leecher, errors, id, Patience);
    const auto metadataAt = Clock::now();
    // Limited only now: a limit from the start held the metadata back by as long as the first
    // byte waits below (1.39 s with the default tick).
    if (rate > 0) seeder->SetTorrentUploadRateLimit(seedId, static_cast<std::int32_t>(rate));
    const std::int32_t fileIndex = ChooseFile(NumberFiles(info), std::nullopt).engineIndex;

    const File source(sample, O_RDONLY);
    std::vector<std::uint8_t> expected;
    std::int64_t verified = 0;
    std::int64_t readPosition = 0;
    std::optional<Clock::time_point> firstByteAt;
    std::vector<SeekFigure> seeks;
    int bufferingEvents = 0;

    const auto streamOpened = Clock::now();
    const std::unique_ptr<TorrentStream> stream = OpenStream(*leecher, id, fileIndex, Patience, errors.StopToken());
    stream->BufferingStarted().Subscribe([&](TorrentStream&, const EventArgs&) {
        buffering = true;
        ++bufferingEvents;
    });
    stream->BufferingCompleted().Subscribe([&](TorrentStream&, const EventArgs&) { buffering = false; });

    // Ctrl-C disposes the stream, which wakes a read that is waiting for data. Declared after the
    // stream, so on leaving the function it is unregistered first and cannot touch a destroyed
    // stream.
    const std::stop_callback release(InterruptionStopToken(), [&] { stream->Dispose(); });
    for (const ByteRange& stretch : DemoReadOrder(options.sampleSize, options.seeks)) {
        // The first stretch starts where the new stream stands, at 0, so it is no seek and yields
        // no seek figure. With the default of 4 seeks there are five stretches and four figures.
        const bool seeking = stretch.first != stream->Position();
        if (seeking) stream->Seek(stretch.first, SeekOrigin::Begin);
        const auto asked = Clock::now();
        bool first = true;
        readPosition = stretch.first;
        const CopyEnd end = CopyStreamRange(
            *stream, stretch.first, stretch.length,
            [&](std::span<const std::uint8_t> bytes) {
                // Only the first chunk of a stretch is timed. The time to first byte is set once,
                // by the first chunk of the whole run.
                if (first) {
                    if (seeking) seeks.push_back({stretch.first, Clock::now() - asked});
                    if (!firstByteAt) firstByteAt = Clock::now();
                    first = false;
                }
                expected.resize(bytes.size());
                // Reads at an absolute offset, so the sample's descriptor needs no seek of its own
                // when the stream jumps. A short read counts as a mismatch.
                const ssize_t got = pread(source.Fd(), expected.data(), bytes.size(), readPosition);
                if (got != static_cast<ssize_t>(bytes.size()) || std::memcmp(expected.data(), bytes.data(), bytes.size()) != 0)
                    throw ToolError("wrong bytes from the stream in the " + FormatBytes(static_cast<std::int64_t>(bytes.size())) +
                                    " at offset " + std::to_string(readPosition));
                readPosition += static_cast<std::int64_t>(bytes.size());
                verified += static_cast<std::int64_t>(bytes.size());
                position = readPosition;
                return true;
            });
        if (end != CopyEnd::Complete) {
            // The order picks the most specific cause: an interruption also ends the copy early by
            // disposing the stream, then comes an error of the session, and only what is left is
            // reported as a timeout.
            ThrowIfInterrupted();
            errors.ThrowIfFailed();
            throw ToolError("no data for " + std::to_string(Patience.count()) + " s at offset " +
                            std::to_string(readPosition));
        }
    }
    const auto finished = Clock::now();
    stream->Dispose();
    // Stopped before the leecher is disposed, because the progress callback asks that session for
    // the torrent's status.
    progress.Stop();
    leecher->Dispose();
    seeder->Dispose();

    // Pads the key so that values line up at column 30; a longer key still gets one space before
    // its value.
    const auto line = [](const std::string& key, const std::string& value) {
        std::string padded = "  " + key;
        padded.resize(std::max<std::size_t>(padded.size() + 1, 30), ' ');
        WriteErrorLine(padded + value);
    };
    // Rounds up, as the last piece may be short: 256 MiB in pieces of 256 KiB is 1024 pieces, and
    // one byte more would make 1025.
    const std::int64_t pieces = (options.sampleSize + options.pieceSize - 1) / options.pieceSize;
    WriteErrorLine("kessling demo: " + FormatBytes(options.sampleSize) + " sample, " + std::to_string(pieces) +
                   " pieces of " + FormatBytes(options.pieceSize) + ", seeder limited to " +
                   (rate > 0 ? FormatRate(static_cast<double>(rate)) + " after the metadata" : std::string("nothing")));
    line("time to metadata", FormatSeconds(metadataAt - added) + " (from the add)");
    line("time to first byte", FormatSeconds(*firstByteAt - added) + " (from the add), " +
                                   FormatSeconds(*firstByteAt - streamOpened) + " from StreamFile");
    for (std::size_t i = 0; i < seeks.size(); ++i)
        line("first byte after seek " + std::to_string(i + 1),
             FormatSeconds(seeks[i].toFirstByte) + " (to " + FormatBytes(seeks[i].target) + ")");
    line("read throughput", FormatRate(static_cast<double>(verified) / Seconds(finished - streamOpened)) + " (" +
                                FormatBytes(verified) + " in " + FormatSeconds(finished - streamOpened) + ")");
    line("bytes verified", std::to_string(verified) + " of " + std::to_string(options.sampleSize));
    line("buffering events", std::to_string(bufferingEvents));
    // The chunks were compared as they came; this catches a run that read too few or too many of
    // them.
    if (verified != options.sampleSize) throw ToolError("only " + std::to_string(verified) + " bytes verified");
    WriteErrorLine("verified");
    return ExitSuccess;
}

}  // namespace Kessling::Tool
