// Opening a stream over one file of a torrent: the session's StreamFile and the stream factory.

#include <filesystem>
#include <mutex>
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"
#include "queries/info_hash.hpp"
#include "queries/stable_id.hpp"
#include "session/session_state.hpp"
#include "streaming/libtorrent_piece_engine.hpp"
#include "streaming/torrent_stream_impl.hpp"

namespace Kessling {

std::unique_ptr<TorrentStream> TorrentSession::StreamFile(const TorrentId& torrentId, std::int32_t fileIndex,
                                                          std::chrono::nanoseconds timeout) {
    const auto pass = state_->Enter();
    const lt::torrent_handle handle = detail::FindTorrent(state_->Native(), torrentId);
    if (!handle.is_valid()) throw ArgumentException("Invalid TorrentId");
    // A torrent removed since the lookup is one the session does not hold: the engine's own
    // exception (no std::exception of the library's) must not reach the caller.
    const auto engine = [](auto&& call) {
        try {
            return call();
        } catch (const lt::system_error&) {
            throw ArgumentException("Invalid TorrentId");
        }
    };
    const std::shared_ptr<const lt::torrent_info> info = engine([&] { return handle.torrent_file(); });
    if (!info) throw InvalidOperationException("Torrent metadata not available yet");
    if (fileIndex < 0 || fileIndex >= info->files().num_files())
        throw FileNotFoundException("Found no file with index " + std::to_string(fileIndex));
    // The engine never writes a pad file, so a wait for one could only run out.
    if (info->files().pad_file_at(lt::file_index_t(fileIndex)))
        throw ArgumentException("File " + std::to_string(fileIndex) + " is a pad file, not content", "fileIndex");
    engine([&] { detail::KeepOutOfTheQueue(handle); });
    return detail::TorrentStreamFactory::Create(std::make_unique<lt::torrent_handle>(handle), lt::file_index_t(fileIndex),
                                                timeout, state_->listeners);
}

namespace detail {

namespace {

// The torrent's scheduler, made and registered by the first of its streams.
std::shared_ptr<PieceScheduler> SchedulerOf(const lt::torrent_handle& handle, const std::shared_ptr<TorrentListeners>& listeners) {
    // Finding and registering as one step, so that streams opened at once share one scheduler.
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    if (listeners)
        if (auto found = listeners->Find<PieceScheduler>(handle)) return found;
    auto scheduler = std::make_shared<PieceScheduler>(std::make_unique<LibtorrentPieceEngine>(handle));
    if (listeners) listeners->Add(handle, scheduler);
    return scheduler;
}

}  // namespace

std::unique_ptr<TorrentStream> TorrentStreamFactory::Create(std::unique_ptr<lt::torrent_handle> torrentHandle,
                                                            lt::file_index_t fileIndex,
                                                            std::chrono::nanoseconds readTimeout,
                                                            const std::shared_ptr<TorrentListeners>& listeners) {
    if (!torrentHandle) throw ArgumentNullException("torrentHandle");
    try {
        const std::shared_ptr<const lt::torrent_info> info = torrentHandle->torrent_file();
        if (!info) throw InvalidOperationException("Invalid torrent: No torrent info available");
        const lt::file_storage& files = info->files();
        if (fileIndex < lt::file_index_t(0) || fileIndex >= files.end_file())
            throw ArgumentOutOfRangeException("fileIndex", "File index is out of range");
        const std::string path = IncomingText(torrentHandle->status(lt::status_flags_t::all()).save_path) + "/" +
                                 IncomingText(files.file_path(fileIndex, ""));
        const FilePieceMap map = FilePieceMap::FromFileStorage(files, fileIndex);

        const std::shared_ptr<PieceScheduler> scheduler = SchedulerOf(*torrentHandle, listeners);
        torrentHandle.reset();
        const IndexPlacement placement = IndexPlacementFromName(path);
        // Before the existence test: a file nobody has asked pieces for may never appear, and a
        // retry after "File not found" then finds its first pieces on the way.
        const detail::PieceClaim initialClaim = TorrentStream::Impl::InitialClaim(map, placement, scheduler->NowMs());
        const std::int32_t claimId = scheduler->AddClaim(initialClaim);
        PositionalFile file;
        try {
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(path, ignored)) throw FileNotFoundException("File not found: " + path, path);
            file = PositionalFile::Open(path);
        } catch (...) {
            scheduler->AbandonClaim(claimId);
            throw;
        }
        auto impl = std::make_unique<TorrentStream::Impl>(scheduler, claimId, std::move(file), map, readTimeout,
                                                          std::make_unique<SteadyStreamClock>(), placement, initialClaim);
        return Make(std::move(impl));
    } catch (...) {
        torrentHandle.reset();
        std::throw_with_nested(InvalidOperationException("Failed to create TorrentStream instance"));
    }
}

}  // namespace detail
}  // namespace Kessling
