// libtorrent alone, the reference for the stream: downloads a torrent from its magnet link with
// sequential download on, and at the metadata gives the first pieces the priority and deadlines
// the stream gives them (top priority, deadlines 50 ms apart), so "time to the first piece" is
// the engine's best answer to the question the stream asks.
//
//   bench_raw download --magnet M --save DIR
//       times from the add call: metadata, first piece, whole torrent
//   bench_raw seek --magnet M --save DIR --targets OFFSET,...
//       after the first piece, for each byte offset whose piece is missing: top priority and a
//       deadline of 0 for that piece, and the time until the engine has it

#include <cstdio>
#include <set>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bench_support.hpp"

using namespace Kessling::Bench;

namespace {

constexpr int InitialPieces = 30;
constexpr int InitialDeadlineStepMs = 50;

class RawDownload {
public:
    RawDownload(const std::string& magnet, const std::string& savePath) : session_(LoopbackEngineSettings()) {
        lt::add_torrent_params params = lt::parse_magnet_uri(magnet);
        params.save_path = savePath;
        params.flags |= lt::torrent_flags::sequential_download;
        start_ = Clock::now();
        handle_ = session_.add_torrent(params);
        // Started at once, as the library starts its torrents: left to the engine's queue pass it
        // connected to the seeder only on a later tick, and had its metadata about 500 ms late.
        handle_.resume();
    }

    // Pumps alerts until the predicate holds; false after the time-out.
    template <class Done>
    bool PumpUntil(Done done, double timeoutMs = 120000) {
        const auto begin = Clock::now();
        while (!done()) {
            if (MsSince(begin) > timeoutMs) return false;
            session_.wait_for_alert(std::chrono::milliseconds(5));
            std::vector<lt::alert*> alerts;
            session_.pop_alerts(&alerts);
            for (lt::alert* alert : alerts) Handle(alert);
        }
        return true;
    }

    void Handle(lt::alert* alert) {
        if (lt::alert_cast<lt::metadata_received_alert>(alert)) {
            metadataMs_ = MsSince(start_);
            const auto info = handle_.torrent_file();
            pieceLength_ = info->piece_length();
            numPieces_ = info->num_pieces();
            for (int i = 0; i < std::min(InitialPieces, numPieces_); ++i) {
                handle_.piece_priority(lt::piece_index_t(i), lt::top_priority);
                handle_.set_piece_deadline(lt::piece_index_t(i), i * InitialDeadlineStepMs);
            }
        } else if (const auto* piece = lt::alert_cast<lt::piece_finished_alert>(alert)) {
            finished_.insert(static_cast<int>(piece->piece_index));
            if (static_cast<int>(piece->piece_index) == 0 && firstPieceMs_ < 0) firstPieceMs_ = MsSince(start_);
        } else if (lt::alert_cast<lt::torrent_finished_alert>(alert)) {
            if (metadataMs_ >= 0) completeMs_ = MsSince(start_);
        } else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
            std::fprintf(stderr, "torrent error: %s\n", error->message().c_str());
        }
    }

    double metadataMs_ = -1, firstPieceMs_ = -1, completeMs_ = -1;
    int pieceLength_ = 0, numPieces_ = 0;
    std::set<int> finished_;
    lt::session session_;
    lt::torrent_handle handle_;
    Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    RawDownload download(options.Text("magnet"), options.Text("save"));
    if (!download.PumpUntil([&] { return download.firstPieceMs_ >= 0; })) {
        std::fprintf(stderr, "no first piece in time\n");
        return 1;
    }
    if (options.Command() == "download") {
        if (!download.PumpUntil([&] { return download.completeMs_ >= 0; })) {
            std::fprintf(stderr, "download did not complete in time\n");
            return 1;
        }
        JsonLine()
            .Add("engine", "libtorrent")
            .Add("metadata_ms", download.metadataMs_)
            .Add("first_byte_ms", download.firstPieceMs_)
            .Add("first_byte_after_metadata_ms", download.firstPieceMs_ - download.metadataMs_)
            .Add("complete_ms", download.completeMs_)
            .Print();
    } else if (options.Command() == "seek") {
        std::vector<double> seeks;
        int skipped = 0;
        for (const std::int64_t offset : ParseNumbers(options.Text("targets"))) {
            const int piece = static_cast<int>(offset / download.pieceLength_);
            if (download.finished_.count(piece) || download.handle_.have_piece(lt::piece_index_t(piece))) {
                ++skipped;
                continue;
            }
            const auto start = Clock::now();
            download.handle_.piece_priority(lt::piece_index_t(piece), lt::top_priority);
            download.handle_.set_piece_deadline(lt::piece_index_t(piece), 0);
            if (!download.PumpUntil([&] { return download.finished_.count(piece) > 0; })) {
                std::fprintf(stderr, "seek target piece %d did not arrive\n", piece);
                return 1;
            }
            seeks.push_back(MsSince(start));
        }
        JsonLine().Add("engine", "libtorrent").Add("seek_ms", seeks).Add("skipped", skipped).Print();
    } else {
        std::fprintf(stderr, "usage: bench_raw download|seek --magnet M --save DIR [--targets OFFSETS]\n");
        return 2;
    }
    return 0;
}
