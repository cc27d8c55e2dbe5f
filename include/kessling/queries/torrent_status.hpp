/*
 * Carries one reading of a torrent out of the session: GetTorrentStatus returns one,
 * GetTorrentStatuses and TorrentStateUpdateEventArgs a vector of them. The constructor takes every
 * figure at once and there are no setters, so a held object does not follow the torrent; newer
 * figures come only in a newer object.
 */
#pragma once
// An immutable snapshot of one torrent's progress and transfer figures.

#include <cstdint>
#include <utility>

#include "kessling/platform/export.hpp"
#include "kessling/queries/torrent_id.hpp"

namespace Kessling {

enum class TorrentState : std::int32_t {
    Unknown = 0,
    CheckingFiles = 1,
    DownloadingMetadata = 2,
    // Still reported when the last hash has passed but the data is not yet on disk; Progress stays
    // below 1.0 until then.
    Downloading = 3,
    Finished = 4,
    Seeding = 5,
    CheckingResumeData = 6,
};

class KESSLING_API TorrentStatus final {
public:
    // Stores the figures unchecked. The last four parameters share one type, so swapped arguments
    // compile silently.
    TorrentStatus(TorrentId torrentId, TorrentState state, double progress, std::int64_t totalDownload,
                  std::int64_t totalUpload, std::int32_t downloadRate, std::int32_t uploadRate,
                  std::int32_t numPeers, std::int32_t numSeeds)
        : id_(std::move(torrentId)), state_(state), progress_(progress), totalDownload_(totalDownload),
          totalUpload_(totalUpload), downloadRate_(downloadRate), uploadRate_(uploadRate),
          numPeers_(numPeers), numSeeds_(numSeeds) {}

    // The reference lives only as long as this object: copy the id when calling on a temporary.
    const TorrentId& Id() const noexcept { return id_; }
    TorrentState State() const noexcept { return state_; }
    // Fraction done, 0.0 to 1.0.
    double Progress() const noexcept { return progress_; }
    std::int64_t TotalDownload() const noexcept { return totalDownload_; }
    std::int64_t TotalUpload() const noexcept { return totalUpload_; }
    // Bytes per second.
    std::int32_t DownloadRate() const noexcept { return downloadRate_; }
    std::int32_t UploadRate() const noexcept { return uploadRate_; }
    std::int32_t NumPeers() const noexcept { return numPeers_; }
    std::int32_t NumSeeds() const noexcept { return numSeeds_; }

private:
    TorrentId id_;
    TorrentState state_;
    double progress_;
    // 64 bits wide, because a running total can pass 2,147,483,647, the 32-bit maximum.
    std::int64_t totalDownload_;
    std::int64_t totalUpload_;
    std::int32_t downloadRate_;
    std::int32_t uploadRate_;
    std::int32_t numPeers_;
    std::int32_t numSeeds_;
};

}  // namespace Kessling
