#include "queries/snapshots.hpp"

#include <libtorrent/torrent_info.hpp>

#include "platform/text.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::detail {

TorrentState ToTorrentState(lt::torrent_status::state_t state) {
    switch (state) {
        case lt::torrent_status::checking_files: return TorrentState::CheckingFiles;
        case lt::torrent_status::downloading_metadata: return TorrentState::DownloadingMetadata;
        case lt::torrent_status::downloading: return TorrentState::Downloading;
        case lt::torrent_status::finished: return TorrentState::Finished;
        case lt::torrent_status::seeding: return TorrentState::Seeding;
        case lt::torrent_status::checking_resume_data: return TorrentState::CheckingResumeData;
        default: return TorrentState::Unknown;
    }
}

TorrentStatus CreateTorrentStatus(const lt::torrent_status& status, TorrentId torrentId) {
    return TorrentStatus(std::move(torrentId), ToTorrentState(status.state), static_cast<double>(status.progress),
                         status.total_download, status.total_upload, status.download_rate, status.upload_rate,
                         status.num_peers, status.num_seeds);
}

TorrentInfo CreateTorrentInfo(const lt::torrent_handle& handle) {
    TorrentId id = InfoHashToTorrentId(handle.info_hashes());
    const lt::torrent_status status = handle.status(lt::status_flags_t::all());
    std::string name = IncomingText(status.name);
    std::string savePath = IncomingText(status.save_path);
    TorrentStatus snapshot = CreateTorrentStatus(status, id);
    std::int64_t totalSize = 0;
    std::vector<TorrentFileEntry> files;
    if (const auto metadata = handle.torrent_file()) {
        const lt::file_storage& storage = metadata->files();
        files.reserve(static_cast<std::size_t>(storage.num_files()));
        for (const lt::file_index_t f : storage.file_range()) {
            files.emplace_back(static_cast<std::int32_t>(f), IncomingText(storage.file_path(f, status.save_path)),
                               IncomingText(std::string(storage.file_name(f))),
                               static_cast<std::uint64_t>(storage.file_size(f)));
        }
        totalSize = metadata->total_size();
    }
    return TorrentInfo(std::move(id), std::move(name), std::move(snapshot), std::move(files), totalSize,
                       std::move(savePath));
}

}  // namespace Kessling::detail
