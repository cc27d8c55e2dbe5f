// The player of the swarm lab on one engine: the library's TorrentStream, or libtorrent alone
// driven the ideal way for a player (the piece under the read position with deadline 0 and top
// priority, the next ten with top priority and deadlines rising by one piece's play time,
// sequential download, and reads once the engine reports the piece and has written it).
//
//   bench_swarm_player kessling|libtorrent --magnet M --save DIR --listen IP:PORT
//       --seeks OFFSET,... [--trace FILE] [--play-seconds S]

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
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

// Trials of a cause only: the figures run libtorrent's defaults.
void ApplyTrialSettings(const Options& options, lt::settings_pack& pack) {
    if (const auto seconds = options.Number("request-queue-time", 0); seconds > 0)
        pack.set_int(lt::settings_pack::request_queue_time, static_cast<int>(seconds));
}

void WaitForMetadata(const lt::torrent_handle& handle, Clock::time_point added) {
    while (!handle.torrent_file()) {
        if (MsSince(added) > 120000) throw std::runtime_error("no metadata from the swarm");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The library, as a player uses it: StreamFile as soon as it can succeed, then Seek and Read.
class LibrarySource final : public Source {
public:
    LibrarySource(const Options& options, Clock::time_point& added) {
        TorrentSessionConfig config = Testing::LoopbackConfig();
        config.ListenInterfaces = Optional<std::string>::Some(options.Text("listen"));
        session_ = TorrentSession::Create(config);
        lt::settings_pack pack = TcpOnlySettings();
        ApplyTrialSettings(options, pack);
        detail::SessionAccess::Native(*session_).apply_settings(pack);
        added = Clock::now();
        torrent_.emplace(AddMagnet(*session_, options.Text("magnet"), options.Text("save")));
        WaitForMetadata(torrent_->handle, added);
        const auto start = Clock::now();
        for (;;) {
            try {
                stream_ = session_->StreamFile(torrent_->id, 0, ReadTimeout);
                break;
            } catch (const InvalidOperationException&) {
                // Before the engine has created the file; a player would try again.
                if (MsSince(start) > 60000) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~LibrarySource() override {
        stream_->Dispose();
        session_->Dispose();
    }
    std::int64_t Size() override { return stream_->Length(); }
    std::int32_t Read(std::int64_t offset, std::uint8_t* buffer, std::int32_t count) override {
        if (stream_->Position() != offset) stream_->Seek(offset, SeekOrigin::Begin);
        return stream_->Read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(count)), 0, count);
    }
    void Idle(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    bool Holds(std::int64_t offset) override {
        const auto pieceLength = torrent_->handle.torrent_file()->piece_length();
        return torrent_->handle.have_piece(lt::piece_index_t(static_cast<int>(offset / pieceLength)));
    }
    std::int64_t Downloaded() override { return torrent_->handle.status({}).total_payload_download; }

private:
    std::unique_ptr<ITorrentSession> session_;
    std::optional<AddedTorrent> torrent_;
    std::unique_ptr<TorrentStream> stream_;
};

class EngineSource final : public Source {
public:
    EngineSource(const Options& options, Clock::time_point& added)
        : session_(Settings(options)), save_(options.Text("save")) {
        lt::add_torrent_params params = lt::parse_magnet_uri(options.Text("magnet"));
        params.save_path = save_;
        params.flags |= lt::torrent_flags::sequential_download;
        added = Clock::now();
        handle_ = session_.add_torrent(params);
        WaitForMetadata(handle_, added);
        const auto info = handle_.torrent_file();
        pieceLength_ = info->piece_length();
        pieces_ = info->num_pieces();
        size_ = info->files().file_size(lt::file_index_t(0));
        path_ = save_ + "/" + info->files().file_path(lt::file_index_t(0));
        pieceMs_ = static_cast<int>(1000.0 * pieceLength_ / (1 << 20));
    }
    ~EngineSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::int64_t Size() override { return size_; }

    std::int32_t Read(std::int64_t offset, std::uint8_t* buffer, std::int32_t count) override {
        const int piece = static_cast<int>(offset / pieceLength_);
        Aim(piece);
        const auto start = Clock::now();
        Pump(std::chrono::milliseconds(0));
        while (!Held(piece)) {
            if (MsSince(start) > std::chrono::duration<double, std::milli>(ReadTimeout).count()) return 0;
            Pump(std::chrono::milliseconds(50));
        }
        // Hand out what lies in held pieces from the offset on.
        std::int64_t end = offset;
        for (int p = piece; p < pieces_ && Held(p) && end < offset + count; ++p)
            end = std::min<std::int64_t>(offset + count, static_cast<std::int64_t>(p + 1) * pieceLength_);
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
        const ssize_t got = ::pread(fd_, buffer, static_cast<std::size_t>(end - offset), offset);
        if (got < 0) throw std::runtime_error("cannot read " + path_);
        return static_cast<std::int32_t>(got);
    }
    void Idle(std::chrono::milliseconds duration) override { Pump(duration); }
    bool Holds(std::int64_t offset) override { return Held(static_cast<int>(offset / pieceLength_)); }
    std::int64_t Downloaded() override { return handle_.status({}).total_payload_download; }

private:
    static lt::settings_pack Settings(const Options& options) {
        lt::settings_pack pack = LocalEngineSettings(options.Text("listen"));
        ApplyTrialSettings(options, pack);
        return pack;
    }
    // The piece under the read position first, then the next ten in play order.
    void Aim(int piece) {
        if (piece == aimed_) return;
        const int from = piece, to = std::min(pieces_, piece + DeadlinePieces);
        const bool moveOn = aimed_ >= 0 && piece == aimed_ + 1;
        if (!moveOn) {
            for (const int p : window_)
                if (p < from || p >= to) {
                    handle_.reset_piece_deadline(lt::piece_index_t(p));
                    handle_.piece_priority(lt::piece_index_t(p), lt::default_priority);
                }
            window_.clear();
        }
        window_.erase(window_.begin(), window_.lower_bound(from));
        for (int p = from; p < to; ++p) {
            if (Held(p)) continue;
            // Moving on by one piece: only the new reader's piece (deadline now 0) and the new last one change.
            if (moveOn && window_.count(p) && p != from) continue;
            handle_.piece_priority(lt::piece_index_t(p), lt::top_priority);
            handle_.set_piece_deadline(lt::piece_index_t(p), (p - from) * pieceMs_);
            window_.insert(p);
        }
        aimed_ = piece;
    }
    // Finished and written: the engine reports a piece before its last block reaches the file.
    bool Held(int piece) {
        if (written_.count(piece)) return true;
        if (!finished_.count(piece) || !handle_.have_piece(lt::piece_index_t(piece))) return false;
        written_.insert(piece);
        return true;
    }
    void Pump(std::chrono::milliseconds wait) {
        if (wait.count() > 0) session_.wait_for_alert(wait);
        std::vector<lt::alert*> alerts;
        session_.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (const auto* piece = lt::alert_cast<lt::piece_finished_alert>(alert))
                finished_.insert(static_cast<int>(piece->piece_index));
            else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert))
                std::fprintf(stderr, "torrent error: %s\n", error->message().c_str());
        }
    }

    lt::session session_;
    std::string save_, path_;
    lt::torrent_handle handle_;
    int pieceLength_ = 0, pieces_ = 0, pieceMs_ = 0, aimed_ = -1, fd_ = -1;
    std::int64_t size_ = 0;
    std::set<int> finished_, written_, window_;
};

}  // namespace

int main(int argc, char** argv) {
    RequireLabOnly();
    const Options options(argc, argv);
    PlayerPlan plan;
    plan.seekTargets = ParseNumbers(options.Text("seeks"));
    // Shorter only for trying the lab out; the figures use the default.
    plan.playSeconds = static_cast<double>(options.Number("play-seconds", 120));
    plan.seekEverySeconds = plan.playSeconds / static_cast<double>(plan.seekTargets.size() + 1);
    Clock::time_point added;
    std::unique_ptr<Source> source;
    if (options.Command() == "kessling")
        source = std::make_unique<LibrarySource>(options, added);
    else if (options.Command() == "libtorrent")
        source = std::make_unique<EngineSource>(options, added);
    else {
        std::fprintf(stderr, "usage: bench_swarm_player kessling|libtorrent --magnet M --save DIR --listen IP:PORT --seeks OFFSETS [--trace FILE] [--play-seconds S]\n");
        return 2;
    }
    Play(*source, plan, added, options.Command(), options.Text("trace", ""));
    return 0;
}
