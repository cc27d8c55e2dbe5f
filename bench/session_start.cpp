// The session as a streaming caller meets it: how long after the engine posts an alert its event
// reaches a handler, and metadata and first byte from the add, the library against libtorrent
// alone started the same way (resumed at the add, the same settings).
//
//   bench_session events --cycles N
//       pause/resume cycles of one torrent; delay from the engine's alert (seen by an engine
//       plugin as it is posted) to the library's event handler
//   bench_session startup --engine kessling|libtorrent --magnet M --save DIR [--profile]
//       metadata and first byte from the add: OpenStream and a first Read for the library; for
//       libtorrent alone piece 0 given top priority and deadline 0 at the metadata
//   bench_session disk-io --disk-io mmap|posix --magnet M --save DIR
//       first byte, the whole file read through OpenStream's stream, and the process's memory at
//       the end (resident, anonymous, file-backed, tmpfs-backed) with the engine's default or POSIX disk I/O
//   bench_session idle --seconds N --save DIR
//       CPU time the process spends per second with one session and one torrent doing nothing
//   bench_session late-seeder --save DIR [--profile] [--seeder-delay-ms 1000]
//       the seeder starts listening after the add, so the first connection fails: metadata
//       from the add

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bench_support.hpp"
#include "kessling/kessling.hpp"
#include "session/session_state.hpp"
#include "support/loopback_config.hpp"

using namespace Kessling;
using namespace Kessling::Bench;

namespace {

// The library's loopback configuration over TCP, with the streaming profile's settings or not.
TorrentSessionConfig LibraryConfig(bool profile) {
    TorrentSessionConfig config = profile ? TorrentSessionConfig::ForStreaming() : TorrentSessionConfig();
    const TorrentSessionConfig loopback = Testing::LoopbackConfig();
    config.ListenInterfaces = loopback.ListenInterfaces;
    config.DhtSettings = loopback.DhtSettings;
    config.EnableLsd = loopback.EnableLsd;
    config.EnableUpnp = loopback.EnableUpnp;
    config.EnableNatPmp = loopback.EnableNatPmp;
    config.EngineSettings.push_back({"enable_outgoing_utp", false});
    config.EngineSettings.push_back({"enable_incoming_utp", false});
    return config;
}

// Sees every alert as the engine posts it, on the engine's thread.
class AlertClock final : public lt::plugin {
public:
    lt::feature_flags_t implemented_features() override { return alert_feature; }
    void on_alert(const lt::alert* alert) override {
        if (alert->type() != lt::torrent_paused_alert::alert_type && alert->type() != lt::torrent_resumed_alert::alert_type)
            return;
        std::lock_guard guard(mutex_);
        posted_.push_back(Clock::now());
    }
    std::optional<Clock::time_point> TakePosted() {
        std::lock_guard guard(mutex_);
        if (posted_.empty()) return std::nullopt;
        const Clock::time_point at = posted_.front();
        posted_.pop_front();
        return at;
    }

private:
    std::mutex mutex_;
    std::deque<Clock::time_point> posted_;
};

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Waits until the handler has recorded `count` delays; false after ten seconds.
bool AwaitDelays(std::mutex& mutex, std::condition_variable& seen, const std::vector<double>& delays, std::size_t count) {
    std::unique_lock guard(mutex);
    return seen.wait_for(guard, std::chrono::seconds(10), [&] { return delays.size() >= count; });
}

std::string TempDirectory(const std::string& save) {
    std::string pattern = save + "/session-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory under " + save);
    return pattern;
}

int EventDelays(const Options& options) {
    const auto cycles = static_cast<std::size_t>(options.Number("cycles", 200));
    auto session = TorrentSession::Create(LibraryConfig(false));
    const auto clock = std::make_shared<AlertClock>();
    detail::SessionAccess::Native(*session).add_extension(clock);

    std::mutex mutex;
    std::condition_variable seen;
    std::vector<double> delaysMs;
    session->TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs& e) {
        if (e.OperationEvent() != TorrentOperationEvent::Paused && e.OperationEvent() != TorrentOperationEvent::Resumed)
            return;
        const Clock::time_point now = Clock::now();
        const auto posted = clock->TakePosted();
        std::lock_guard guard(mutex);
        if (posted) delaysMs.push_back(std::chrono::duration<double, std::milli>(now - *posted).count());
        seen.notify_all();
    });
    // A torrent nobody seeds: pausing and resuming it costs the engine nothing else.
    const TorrentId id(std::string(40, 'B'));
    session->AddTorrent(AddTorrentFromMagnetLinkRequest("magnet:?xt=urn:btih:" + id.ToString(),
                                                        TempDirectory(options.Text("save", "/tmp")) + "/down"));
    if (!AwaitDelays(mutex, seen, delaysMs, 1)) return 1;  // the resume at the add
    for (std::size_t i = 0; i < cycles; ++i) {
        const std::size_t before = [&] { std::lock_guard g(mutex); return delaysMs.size(); }();
        session->PauseTorrent(id);
        if (!AwaitDelays(mutex, seen, delaysMs, before + 1)) return 1;
        session->ResumeTorrent(id);
        if (!AwaitDelays(mutex, seen, delaysMs, before + 2)) return 1;
    }
    std::vector<double> measured;
    {
        std::lock_guard guard(mutex);
        measured.assign(delaysMs.begin() + 1, delaysMs.end());
    }
    JsonLine()
        .Add("events", static_cast<std::int64_t>(measured.size()))
        .Add("delay_median_ms", Percentile(measured, 0.5))
        .Add("delay_p99_ms", Percentile(measured, 0.99))
        .Add("delay_max_ms", *std::max_element(measured.begin(), measured.end()))
        .Print();
    return 0;
}

// Metadata and first byte from the add through the library: OpenStream, then a Read of one byte.
int LibraryStartup(const Options& options) {
    auto session = TorrentSession::Create(LibraryConfig(options.Number("profile", 0) != 0));
    std::atomic<double> metadataMs{-1};
    const AddTorrentFromMagnetLinkRequest request(options.Text("magnet"), TempDirectory(options.Text("save")) + "/down");
    const Clock::time_point start = Clock::now();
    session->TorrentMetadataReceived().Subscribe(
        [&](ITorrentSession&, const TorrentMetadataEventArgs&) { metadataMs = MsSince(start); });
    session->AddTorrent(request);
    auto stream = session->OpenStream(request.Id(), 0, std::chrono::seconds(60), std::chrono::seconds(60));
    const double openedMs = MsSince(start);
    std::uint8_t byte[1];
    if (stream->Read(byte, 0, 1) != 1) return 1;
    const double firstByteMs = MsSince(start);
    JsonLine()
        .Add("engine", "kessling")
        .Add("metadata_ms", metadataMs.load())
        .Add("stream_open_ms", openedMs)
        .Add("first_byte_ms", firstByteMs)
        .Print();
    return 0;
}

lt::settings_pack EngineSettingsOf(const TorrentSessionConfig& config) {
    lt::settings_pack pack = LoopbackEngineSettings();
    for (const EngineSetting& setting : config.EngineSettings) {
        const int name = lt::setting_by_name(setting.Name);
        if (const auto* number = std::get_if<std::int32_t>(&setting.Value)) pack.set_int(name, *number);
        if (const auto* flag = std::get_if<bool>(&setting.Value)) pack.set_bool(name, *flag);
        if (const auto* text = std::get_if<std::string>(&setting.Value)) pack.set_str(name, *text);
    }
    return pack;
}

// libtorrent alone, started the way the library starts a torrent: added, resumed at once, and
// at the metadata the first piece asked for with top priority and deadline 0.
int EngineStartup(const Options& options) {
    lt::session session(EngineSettingsOf(LibraryConfig(options.Number("profile", 0) != 0)));
    lt::add_torrent_params params = lt::parse_magnet_uri(options.Text("magnet"));
    params.save_path = TempDirectory(options.Text("save")) + "/down";
    params.flags |= lt::torrent_flags::sequential_download;
    const Clock::time_point start = Clock::now();
    lt::torrent_handle handle = session.add_torrent(params);
    handle.resume();
    double metadataMs = -1, firstByteMs = -1;
    while (firstByteMs < 0) {
        if (MsSince(start) > 60000) return 1;
        session.wait_for_alert(std::chrono::milliseconds(5));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (const lt::alert* alert : alerts) {
            if (lt::alert_cast<lt::metadata_received_alert>(alert)) {
                metadataMs = MsSince(start);
                handle.piece_priority(lt::piece_index_t(0), lt::top_priority);
                handle.set_piece_deadline(lt::piece_index_t(0), 0);
            } else if (const auto* piece = lt::alert_cast<lt::piece_finished_alert>(alert)) {
                if (static_cast<int>(piece->piece_index) == 0) firstByteMs = MsSince(start);
            }
        }
    }
    JsonLine().Add("engine", "libtorrent").Add("metadata_ms", metadataMs).Add("first_byte_ms", firstByteMs).Print();
    return 0;
}

// A free loopback port, closed again so that a seeder can listen on it later.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    close(fd);
    return ntohs(address.sin_port);
}

// One MiB of random content and its .torrent, under dir.
std::shared_ptr<const lt::torrent_info> MakeContent(const std::string& dir) {
    std::vector<char> bytes(1 << 20);
    std::mt19937 random(7);
    for (char& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(dir + "/sample.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    lt::file_storage files;
    lt::add_files(files, dir + "/sample.bin");
    lt::create_torrent torrent(files, 64 * 1024);
    lt::set_piece_hashes(torrent, dir);
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), torrent.generate());
    return std::make_shared<lt::torrent_info>(encoded, lt::from_span);
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM, RssAnon, RssFile).
std::int64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

int DiskIo(const Options& options) {
    TorrentSessionConfig config = LibraryConfig(false);
    config.DiskIo = options.Text("disk-io") == "posix" ? DiskIoKind::Posix : DiskIoKind::MemoryMapped;
    auto session = TorrentSession::Create(config);
    const AddTorrentFromMagnetLinkRequest request(options.Text("magnet"), TempDirectory(options.Text("save")) + "/down");
    const Clock::time_point start = Clock::now();
    session->AddTorrent(request);
    auto stream = session->OpenStream(request.Id(), 0, std::chrono::seconds(60), std::chrono::seconds(60));
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t total = stream->Read(buffer, 0, 1);
    if (total != 1) return 1;
    const double firstByteMs = MsSince(start);
    const Clock::time_point firstByte = Clock::now();
    while (const std::int32_t got = stream->Read(buffer, 0, static_cast<std::int32_t>(buffer.size()))) total += got;
    const double readMs = MsSince(firstByte);
    if (total != stream->Length()) return 1;
    JsonLine()
        .Add("disk_io", options.Text("disk-io"))
        .Add("first_byte_ms", firstByteMs)
        .Add("read_mib_s", static_cast<double>(total) / (1 << 20) / (readMs / 1000))
        .Add("size", total)
        .Add("rss", StatusBytes("VmRSS"))
        .Add("rss_peak", StatusBytes("VmHWM"))
        .Add("rss_anon", StatusBytes("RssAnon"))
        .Add("rss_file", StatusBytes("RssFile"))
        .Add("rss_shmem", StatusBytes("RssShmem"))
        .Print();
    return 0;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Idle(const Options& options) {
    const auto seconds = options.Number("seconds", 10);
    auto session = TorrentSession::Create(LibraryConfig(false));
    session->AddTorrent(AddTorrentFromMagnetLinkRequest("magnet:?xt=urn:btih:" + std::string(40, 'C'),
                                                        TempDirectory(options.Text("save")) + "/down"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds() - before;
    JsonLine().Add("seconds", seconds).Add("cpu_ms_per_s", used * 1000 / static_cast<double>(seconds)).Print();
    return 0;
}

int LateSeeder(const Options& options) {
    const std::string dir = TempDirectory(options.Text("save"));
    const auto info = MakeContent(dir);
    const int port = FreePort();
    auto leecher = TorrentSession::Create(LibraryConfig(options.Number("profile", 0) != 0));
    std::mutex mutex;
    std::condition_variable arrived;
    double metadataMs = -1;
    const Clock::time_point start = Clock::now();
    leecher->TorrentMetadataReceived().Subscribe([&](ITorrentSession&, const TorrentMetadataEventArgs&) {
        std::lock_guard guard(mutex);
        metadataMs = MsSince(start);
        arrived.notify_all();
    });
    leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(
        lt::make_magnet_uri(*info) + "&x.pe=127.0.0.1:" + std::to_string(port), dir + "/down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(options.Number("seeder-delay-ms", 1000)));
    lt::settings_pack pack = LoopbackEngineSettings();
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
    lt::session seeder(pack);
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(*info);
    params.save_path = dir;
    params.flags |= lt::torrent_flags::seed_mode;
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    seeder.add_torrent(params);
    std::unique_lock guard(mutex);
    arrived.wait_for(guard, std::chrono::seconds(150), [&] { return metadataMs >= 0; });
    JsonLine().Add("profile", options.Number("profile", 0)).Add("metadata_ms", metadataMs).Print();
    return metadataMs >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    try {
        if (options.Command() == "events") return EventDelays(options);
        if (options.Command() == "startup")
            return options.Text("engine", "kessling") == "libtorrent" ? EngineStartup(options) : LibraryStartup(options);
        if (options.Command() == "late-seeder") return LateSeeder(options);
        if (options.Command() == "disk-io") return DiskIo(options);
        if (options.Command() == "idle") return Idle(options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_session: %s\n", failure.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_session events|startup|disk-io|idle|late-seeder ...\n");
    return 2;
}
