// Engine calls per MiB streamed: the stream built as StreamFile builds it, with its engine
// interface wrapped in a counter, read to the end while the torrent downloads or once complete.
//
//   bench_engine_calls --magnet M --save DIR        read while it downloads from the seeder
//   bench_engine_calls --torrent F --data DIR       read a complete file

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "library_support.hpp"
#include "streaming/libtorrent_piece_engine.hpp"
#include "session/session_state.hpp"
#include "streaming/torrent_stream_impl.hpp"

using namespace Kessling;
using namespace Kessling::Bench;

namespace {

// Stands between the scheduler and the real engine: a counted override adds one to its counter and
// then forwards the call unchanged, so the stream behaves as it would without it. The three calls
// that read piece state share one counter, while the calls that change the engine are split by
// kind.
class CountingPieceEngine final : public detail::PieceEngine {
public:
    explicit CountingPieceEngine(std::unique_ptr<detail::PieceEngine> inner) : inner_(std::move(inner)) {}

    detail::PassedPieces Passed() override {
        ++queries;
        return inner_->Passed();
    }
    std::vector<std::int32_t> PiecesInDownloadQueue() override {
        ++queries;
        return inner_->PiecesInDownloadQueue();
    }
    std::vector<std::int32_t> CallerPiecePriorities() override {
        ++queries;
        return inner_->CallerPiecePriorities();
    }
    void SetPiecePriorities(const std::vector<std::pair<std::int32_t, std::int32_t>>& priorities) override {
        // A call counts once however many pieces its list holds, since the figure is calls and not
        // pieces.
        ++piecePriority;
        inner_->SetPiecePriorities(priorities);
    }
    void SetPieceDeadline(std::int32_t piece, std::int32_t deadlineMs) override {
        ++pieceDeadline;
        inner_->SetPieceDeadline(piece, deadlineMs);
    }
    void ResetPieceDeadline(std::int32_t piece) override {
        ++resetDeadline;
        inner_->ResetPieceDeadline(piece);
    }
    void EnableSequentialDownload() override {
        ++flags;
        inner_->EnableSequentialDownload();
    }
    // These two are forwarded without being counted, so they do not appear in any of the printed
    // figures.
    std::int32_t PeersWithPiece(std::int32_t piece) override { return inner_->PeersWithPiece(piece); }
    std::int32_t DownloadRate() override { return inner_->DownloadRate(); }

    // Atomic, so that calls may arrive on one thread while main reads the totals on another
    // without a lock.
    std::atomic<std::int64_t> queries{0}, piecePriority{0}, pieceDeadline{0}, resetDeadline{0}, flags{0};

private:
    std::unique_ptr<detail::PieceEngine> inner_;
};

// What StreamFile and the stream's factory do, with the counter around the scheduler's engine.
std::unique_ptr<TorrentStream> OpenCounted(ITorrentSession& session, const lt::torrent_handle& handle, CountingPieceEngine*& counter) {
    // The metadata must already be there, because info is dereferenced on the next line; main
    // waits for it before calling this function.
    const auto info = handle.torrent_file();
    const detail::FilePieceMap map = detail::FilePieceMap::FromFileStorage(info->files(), lt::file_index_t(0));
    // The empty second argument makes file_path return the path inside the torrent, to which the
    // save path is prepended here. Only the torrent's first file is streamed.
    const std::string path = handle.status(lt::status_flags_t::all()).save_path + "/" +
                             info->files().file_path(lt::file_index_t(0), "");
    auto engine = std::make_unique<CountingPieceEngine>(std::make_unique<detail::LibtorrentPieceEngine>(handle));
    // The raw pointer has to be taken before the move below hands ownership to the scheduler. It
    // is valid only as long as the scheduler keeps the engine, so main reads the counters before
    // it disposes of the stream.
    counter = engine.get();
    auto scheduler = std::make_shared<detail::PieceScheduler>(std::move(engine));
    detail::SessionAccess::StateOf(session).listeners->Add(handle, scheduler);
    const auto placement = detail::IndexPlacementFromName(path);
    const detail::PieceClaim initialClaim = TorrentStream::Impl::InitialClaim(map, placement, scheduler->NowMs());
    // The claim is placed before the wait below, because in a download the file appears on disk
    // only once libtorrent has written to it, and it must exist when it is opened. The claim and
    // its id are then passed on to the stream.
    const std::int32_t claimId = scheduler->AddClaim(initialClaim);
    while (!std::filesystem::is_regular_file(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto impl = std::make_unique<TorrentStream::Impl>(scheduler, claimId, detail::PositionalFile::Open(path), map,
                                                      std::chrono::seconds(30), std::make_unique<detail::SteadyStreamClock>(),
                                                      placement, initialClaim);
    return detail::TorrentStreamFactory::Make(std::move(impl));
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    auto session = CreateLoopbackSession();
    // A magnet link selects the downloading mode. The second lookup of each option has no
    // fallback, so a missing --save, --torrent or --data ends in an exception.
    const bool downloading = !options.Text("magnet", "").empty();
    const AddedTorrent torrent = downloading ? AddMagnet(*session, options.Text("magnet"), options.Text("save"))
                                             : AddComplete(*session, options.Text("torrent"), options.Text("data"));
    while (!torrent.handle.torrent_file()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CountingPieceEngine* counter = nullptr;
    auto stream = OpenCounted(*session, torrent.handle, counter);
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::int64_t total = 0;
    // A read may return less than the buffer holds, so the loop sums what arrived and stops at the
    // first result that is not positive. Comparing the sum with the length keeps a stream that
    // ended early from producing figures.
    for (std::int32_t got; (got = stream->Read(buffer, 0, static_cast<std::int32_t>(buffer.size()))) > 0;) total += got;
    if (total != stream->Length()) {
        std::fprintf(stderr, "read %lld of %lld bytes\n", static_cast<long long>(total), static_cast<long long>(stream->Length()));
        return 1;
    }
    // Bytes become MiB here: 104857600 bytes are 100 MiB, so 250 calls would be reported as 2.5
    // per MiB.
    const double mib = static_cast<double>(total) / (1 << 20);
    const auto all = counter->queries + counter->piecePriority + counter->pieceDeadline + counter->resetDeadline +
                     counter->flags;
    // The figure held_pieces_per_mib covers the whole queries counter, that is Passed,
    // PiecesInDownloadQueue and CallerPiecePriorities together. Setting and resetting deadlines
    // are summed into one figure, and the sequential-download calls show up only in calls_per_mib.
    JsonLine()
        .Add("downloading", downloading ? 1 : 0)
        .Add("pieces", torrent.handle.torrent_file()->num_pieces())
        .Add("mib", mib)
        .Add("calls_per_mib", static_cast<double>(all) / mib)
        .Add("held_pieces_per_mib", static_cast<double>(counter->queries) / mib)
        .Add("priority_per_mib", static_cast<double>(counter->piecePriority) / mib)
        .Add("deadline_per_mib", static_cast<double>(counter->pieceDeadline + counter->resetDeadline) / mib)
        .Print();
    stream->Dispose();
    session->Dispose();
    return 0;
}
