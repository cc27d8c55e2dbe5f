// The player of the swarm lab on one engine: the library's TorrentStream, or libtorrent alone
// driven the ideal way for a player (the piece under the read position with deadline 0 and top
// priority, the next ten with top priority and deadlines rising by one piece's play time,
// sequential download, and reads once the engine reports the piece and has written it). With
// several files, one viewer plays each at once on the one engine.
//
//   bench_swarm_player kessling|libtorrent --magnet M --save DIR --listen IP:PORT
//       --seeks OFFSET,...[;OFFSET,... for the next file] [--files INDEX,...] [--trace FILE]
//       [--play-seconds S] [--ahead-seconds S] [--resume-seconds S] [--settings NAME=VALUE,...]
//       [--engine-trace FILE]

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fstream>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "lab_check.hpp"
#include "library_support.hpp"
#include "player.hpp"
#include "session/session_state.hpp"
#include "support/loopback_config.hpp"

using namespace Kessling;
using namespace Kessling::Bench;

namespace {

constexpr auto ReadTimeout = std::chrono::seconds(30);
constexpr int DeadlinePieces = 11;

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream list(text);
    for (std::string part; std::getline(list, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Trials of a cause only ("name=value" of the engine's integer and boolean settings): the
// figures run each engine's own settings.
std::vector<EngineSetting> TrialSettings(const Options& options) {
    std::vector<EngineSetting> settings;
    for (const std::string& item : Split(options.Text("settings", ""), ',')) {
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals), value = equals == std::string::npos ? "" : item.substr(equals + 1);
        const int index = lt::setting_by_name(name);
        if (index < 0 || value.empty()) throw std::runtime_error("not an engine setting: " + item);
        if ((index & lt::settings_pack::type_mask) == lt::settings_pack::bool_type_base)
            settings.push_back({name, value == "true" || value == "1"});
        else
            settings.push_back({name, static_cast<std::int32_t>(std::stol(value))});
    }
    return settings;
}

void Apply(const std::vector<EngineSetting>& settings, lt::settings_pack& pack) {
    for (const EngineSetting& setting : settings) {
        const int index = lt::setting_by_name(setting.Name);
        if (const auto* flag = std::get_if<bool>(&setting.Value)) pack.set_bool(index, *flag);
        else pack.set_int(index, std::get<std::int32_t>(setting.Value));
    }
}

void WaitForMetadata(const lt::torrent_handle& handle, Clock::time_point added) {
    while (!handle.torrent_file()) {
        if (MsSince(added) > 120000) throw std::runtime_error("no metadata from the swarm");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The library's session as the command runs it (the streaming profile), on the lab's address.
class LibraryEngine {
public:
    LibraryEngine(const Options& options, Clock::time_point& added) {
        TorrentSessionConfig config = Testing::LoopbackConfig();
        config.EngineSettings = TorrentSessionConfig::ForStreaming().EngineSettings;
        config.ListenInterfaces = Optional<std::string>::Some(options.Text("listen"));
        session_ = TorrentSession::Create(config);
        lt::settings_pack pack = TcpOnlySettings();
        Apply(TrialSettings(options), pack);
        detail::SessionAccess::Native(*session_).apply_settings(pack);
        added = Clock::now();
        torrent_.emplace(AddMagnet(*session_, options.Text("magnet"), options.Text("save")));
    }
    ~LibraryEngine() { session_->Dispose(); }

    // As the command opens its stream: the session waits for the file and tries once a piece
    // has come. A StreamFile tried again every millisecond sent the whole claim to the engine
    // each time, on the engine's thread, while the first pieces came in.
    std::unique_ptr<TorrentStream> Open(int file) {
        return session_->OpenStream(torrent_->id, file, ReadTimeout, std::chrono::seconds(60));
    }
    const lt::torrent_handle& Handle() const { return torrent_->handle; }

private:
    std::unique_ptr<ITorrentSession> session_;
    std::optional<AddedTorrent> torrent_;
};

// The library, as a player uses it: StreamFile, then Seek and Read.
class LibrarySource final : public Source {
public:
    LibrarySource(LibraryEngine& engine, int file) : engine_(engine), stream_(engine.Open(file)) {
        const auto info = engine.Handle().torrent_file();
        fileOffset_ = info->files().file_offset(lt::file_index_t(file));
        pieceLength_ = info->piece_length();
    }
    ~LibrarySource() override { stream_->Dispose(); }
    std::int64_t Size() override { return stream_->Length(); }
    std::int32_t Read(std::int64_t offset, std::uint8_t* buffer, std::int32_t count) override {
        if (stream_->Position() != offset) stream_->Seek(offset, SeekOrigin::Begin);
        return stream_->Read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(count)), 0, count);
    }
    void Idle(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    bool Holds(std::int64_t offset) override {
        return engine_.Handle().have_piece(lt::piece_index_t(static_cast<int>((fileOffset_ + offset) / pieceLength_)));
    }
    std::int64_t Downloaded() override { return engine_.Handle().status({}).total_payload_download; }

private:
    LibraryEngine& engine_;
    std::unique_ptr<TorrentStream> stream_;
    std::int64_t fileOffset_ = 0;
    int pieceLength_ = 1;
};

// libtorrent alone: one session and torrent, its alerts taken by a thread of their own so that
// every viewer waits on the same record of finished pieces.
class Engine {
public:
    Engine(const Options& options, Clock::time_point& added) : session_(Settings(options)), added_(added) {
        const std::string trace = options.Text("engine-trace", "");
        if (!trace.empty()) alertLog_.open(trace + ".alerts");
        lt::add_torrent_params params = lt::parse_magnet_uri(options.Text("magnet"));
        params.save_path = options.Text("save");
        params.flags |= lt::torrent_flags::sequential_download;
        added = Clock::now();
        handle_ = session_.add_torrent(params);
        // Started at once, as the library starts its torrents, not on the engine's next queue pass.
        handle_.resume();
        pump_ = std::thread([this] {
            while (!stop_) Pump();
        });
    }
    ~Engine() {
        stop_ = true;
        pump_.join();
    }
    const lt::torrent_handle& Handle() const { return handle_; }
    bool Held(int piece) {
        std::lock_guard lock(mutex_);
        return HeldLocked(piece);
    }
    bool WaitHeld(int piece, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return HeldLocked(piece); });
    }

private:
    static lt::settings_pack Settings(const Options& options) {
        lt::settings_pack pack = LocalEngineSettings(options.Text("listen"));
        // The engine's own account of a start, with the trace.
        if (!options.Text("engine-trace", "").empty())
            pack.set_int(lt::settings_pack::alert_mask, pack.get_int(lt::settings_pack::alert_mask) |
                                                             lt::alert_category::torrent_log | lt::alert_category::connect |
                                                             lt::alert_category::peer | lt::alert_category::block_progress);
        Apply(TrialSettings(options), pack);
        return pack;
    }
    // Finished and written: the engine reports a piece before its last block reaches the file.
    bool HeldLocked(int piece) {
        if (written_.count(piece)) return true;
        if (!finished_.count(piece) || !handle_.have_piece(lt::piece_index_t(piece))) return false;
        written_.insert(piece);
        return true;
    }
    void Pump() {
        session_.wait_for_alert(std::chrono::milliseconds(50));
        std::vector<lt::alert*> alerts;
        session_.pop_alerts(&alerts);
        {
            std::lock_guard lock(mutex_);
            for (lt::alert* alert : alerts) {
                if (alertLog_.is_open() && MsSince(added_) < 20000)
                    alertLog_ << MsSince(added_) << ' ' << alert->what() << ' ' << alert->message() << '\n';
                if (const auto* piece = lt::alert_cast<lt::piece_finished_alert>(alert))
                    finished_.insert(static_cast<int>(piece->piece_index));
                else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert))
                    std::fprintf(stderr, "torrent error: %s\n", error->message().c_str());
            }
        }
        changed_.notify_all();
    }

    lt::session session_;
    const Clock::time_point& added_;
    std::ofstream alertLog_;
    lt::torrent_handle handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> finished_, written_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// One viewer's file on libtorrent alone.
class EngineSource final : public Source {
public:
    EngineSource(Engine& engine, int file, const std::string& save) : engine_(engine) {
        const auto info = engine.Handle().torrent_file();
        const lt::file_index_t index(file);
        pieceLength_ = info->piece_length();
        fileOffset_ = info->files().file_offset(index);
        size_ = info->files().file_size(index);
        endPiece_ = static_cast<int>((fileOffset_ + size_ - 1) / pieceLength_) + 1;
        path_ = save + "/" + info->files().file_path(index);
        pieceMs_ = static_cast<int>(1000.0 * pieceLength_ / (1 << 20));
    }
    ~EngineSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::int64_t Size() override { return size_; }

    std::int32_t Read(std::int64_t offset, std::uint8_t* buffer, std::int32_t count) override {
        const int piece = PieceOf(offset);
        Aim(piece);
        if (!engine_.WaitHeld(piece, ReadTimeout)) return 0;
        // Hand out what lies in held pieces from the offset on.
        const std::int64_t from = fileOffset_ + offset;
        std::int64_t end = from;
        for (int p = piece; p < endPiece_ && engine_.Held(p) && end < from + count; ++p)
            end = std::min<std::int64_t>(from + count, static_cast<std::int64_t>(p + 1) * pieceLength_);
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
        const ssize_t got = ::pread(fd_, buffer, static_cast<std::size_t>(end - from), offset);
        if (got < 0) throw std::runtime_error("cannot read " + path_);
        return static_cast<std::int32_t>(got);
    }
    void Idle(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    bool Holds(std::int64_t offset) override { return engine_.Held(PieceOf(offset)); }
    std::int64_t Downloaded() override { return engine_.Handle().status({}).total_payload_download; }

private:
    int PieceOf(std::int64_t offset) const { return static_cast<int>((fileOffset_ + offset) / pieceLength_); }
    // The piece under the read position first, then the next ten in play order.
    void Aim(int piece) {
        if (piece == aimed_) return;
        const lt::torrent_handle& handle = engine_.Handle();
        const int from = piece, to = std::min(endPiece_, piece + DeadlinePieces);
        const bool moveOn = aimed_ >= 0 && piece == aimed_ + 1;
        if (!moveOn) {
            for (const int p : window_)
                if (p < from || p >= to) {
                    handle.reset_piece_deadline(lt::piece_index_t(p));
                    handle.piece_priority(lt::piece_index_t(p), lt::default_priority);
                }
            window_.clear();
        }
        window_.erase(window_.begin(), window_.lower_bound(from));
        for (int p = from; p < to; ++p) {
            if (engine_.Held(p)) continue;
            // Moving on by one piece: only the new reader's piece (deadline now 0) and the new last one change.
            if (moveOn && window_.count(p) && p != from) continue;
            handle.piece_priority(lt::piece_index_t(p), lt::top_priority);
            handle.set_piece_deadline(lt::piece_index_t(p), (p - from) * pieceMs_);
            window_.insert(p);
        }
        aimed_ = piece;
    }

    Engine& engine_;
    std::string path_;
    std::int64_t fileOffset_ = 0, size_ = 0;
    int pieceLength_ = 0, endPiece_ = 0, pieceMs_ = 0, aimed_ = -1, fd_ = -1;
    std::set<int> window_;
};

// The engine's side of a run, to trace a cause, from the add (FILE.csv): every 200 ms the peers, how
// many of them unchoke us, the requests and pieces in flight, the rate and what came in twice; at
// the end each peer's start (FILE.peers) and the pieces held (FILE.pieces), so that what was
// fetched and never read can be placed. libtorrent alone also logs the engine's own account of the
// first 20 s (FILE.alerts). Off for the figures: its calls wait on the engine's thread.
class EngineTrace {
public:
    EngineTrace(lt::torrent_handle handle, const std::string& path, Clock::time_point added)
        : handle_(std::move(handle)), path_(path), added_(added) {
        if (path_.empty()) return;
        thread_ = std::thread([this] { Run(); });
    }
    ~EngineTrace() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        std::ofstream pieces(path_ + ".pieces");
        const lt::torrent_status status = handle_.status(lt::torrent_handle::query_pieces);
        pieces << "redundant " << status.total_redundant_bytes << " failed " << status.total_failed_bytes << '\n';
        for (int p = 0; p < status.pieces.size(); ++p) pieces << (status.pieces[lt::piece_index_t(p)] ? '1' : '0');
        pieces << '\n';
    }

private:
    void Run() {
        std::ofstream out(path_ + ".csv");
        out << "s,peers,unchoking,queued_requests,downloading_pieces,rate,payload,redundant,have\n";
        // Each peer's start (FILE.peers, ms from the add): connected, we interested, it unchoked us,
        // our first request out, its first payload; and the torrent's metadata and first piece.
        std::ofstream starts(path_ + ".peers");
        std::map<std::string, std::array<std::int64_t, 5>> seen;
        std::int64_t metadata = -1, firstPiece = -1;
        std::int64_t written = -1000;
        while (!stop_) {
            const lt::torrent_status status = handle_.status({});
            std::vector<lt::peer_info> peers;
            handle_.get_peer_info(peers);
            const std::int64_t ms = MsSince(added_);
            int unchoking = 0, requests = 0;
            for (const lt::peer_info& peer : peers) {
                if (!(peer.flags & lt::peer_info::remote_choked)) ++unchoking;
                requests += peer.download_queue_length;
                std::ostringstream name;
                name << peer.ip;
                auto [entry, added] = seen.try_emplace(name.str());
                if (added) entry->second.fill(-1);
                auto& times = entry->second;
                const bool now[5] = {!(peer.flags & lt::peer_info::connecting) && !(peer.flags & lt::peer_info::handshake),
                                     bool(peer.flags & lt::peer_info::interesting), !(peer.flags & lt::peer_info::remote_choked),
                                     peer.download_queue_length > 0, peer.total_download > 0};
                for (int i = 0; i < 5; ++i)
                    if (now[i] && times[i] < 0) times[i] = ms;
            }
            if (metadata < 0 && status.has_metadata) metadata = ms;
            if (firstPiece < 0 && status.num_pieces > 0) firstPiece = ms;
            if (ms - written >= 200) {
                written = ms;
                std::vector<lt::partial_piece_info> queue;
                handle_.get_download_queue(queue);
                out << ms / 1000.0 << ',' << peers.size() << ',' << unchoking << ',' << requests << ',' << queue.size()
                    << ',' << status.download_payload_rate << ',' << status.total_payload_download << ','
                    << status.total_redundant_bytes << ',' << status.num_pieces << '\n';
            }
            // Finer while the peers start, to place a start's steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms < 15000 ? 10 : 20));
        }
        starts << "metadata " << metadata << " first_piece " << firstPiece << "\npeer,connected,interested,unchoked,requested,payload\n";
        for (const auto& [name, times] : seen)
            starts << name << ',' << times[0] << ',' << times[1] << ',' << times[2] << ',' << times[3] << ',' << times[4] << '\n';
    }

    lt::torrent_handle handle_;
    std::string path_;
    Clock::time_point added_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    RequireLabOnly();
    const Options options(argc, argv);
    const std::string engine = options.Command();
    if (engine != "kessling" && engine != "libtorrent") {
        std::fprintf(stderr, "usage: bench_swarm_player kessling|libtorrent --magnet M --save DIR --listen IP:PORT "
                             "--seeks OFFSETS[;OFFSETS] [--files INDEX,...] [--trace FILE] [--play-seconds S] "
                             "[--ahead-seconds S] [--resume-seconds S] [--settings NAME=VALUE,...]\n");
        return 2;
    }
    const std::vector<std::int64_t> files = ParseNumbers(options.Text("files", "0"));
    const std::vector<std::string> seeks = Split(options.Text("seeks"), ';');
    std::vector<PlayerPlan> plans;
    for (std::size_t viewer = 0; viewer < files.size(); ++viewer) {
        PlayerPlan plan;
        plan.viewer = static_cast<int>(viewer);
        plan.seekTargets = ParseNumbers(seeks.at(viewer));
        // Shorter only for trying the lab out; the figures use the default.
        plan.playSeconds = static_cast<double>(options.Number("play-seconds", 120));
        plan.seekEverySeconds = plan.playSeconds / static_cast<double>(plan.seekTargets.size() + 1);
        plan.aheadSeconds = static_cast<double>(options.Number("ahead-seconds", 20));
        plan.resumeSeconds = static_cast<double>(options.Number("resume-seconds", static_cast<std::int64_t>(plan.aheadSeconds)));
        plans.push_back(plan);
    }
    Clock::time_point added;
    std::unique_ptr<LibraryEngine> library;
    std::unique_ptr<Engine> alone;
    if (engine == "kessling")
        library = std::make_unique<LibraryEngine>(options, added);
    else
        alone = std::make_unique<Engine>(options, added);
    const lt::torrent_handle& handle = library ? library->Handle() : alone->Handle();
    const EngineTrace engineTrace(handle, options.Text("engine-trace", ""), added);
    WaitForMetadata(handle, added);
    // Opened one after the other, then played at once.
    std::vector<std::unique_ptr<Source>> sources;
    for (const std::int64_t file : files) {
        if (library) sources.push_back(std::make_unique<LibrarySource>(*library, static_cast<int>(file)));
        else sources.push_back(std::make_unique<EngineSource>(*alone, static_cast<int>(file), options.Text("save")));
    }
    const std::string trace = options.Text("trace", "");
    std::vector<std::thread> viewers;
    for (std::size_t viewer = 0; viewer < sources.size(); ++viewer)
        viewers.emplace_back([&, viewer] {
            const std::string path = trace.empty() || viewer == 0 ? trace : trace + "." + std::to_string(viewer);
            Play(*sources[viewer], plans[viewer], added, engine, path);
        });
    for (std::thread& viewer : viewers) viewer.join();
    return 0;
}
