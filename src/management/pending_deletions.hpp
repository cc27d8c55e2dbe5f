#pragma once
// Removals with files that the engine has not yet carried out. The engine deletes a removed torrent's files
// later, on a disk thread; an add that met them meanwhile would count their pieces as held and
// then lose them with the files. Adds to such a place wait for the engine's confirmation
// (torrent_deleted_alert or torrent_delete_failed_alert), up to a time limit.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace Kessling::detail {

// Where a torrent's files lie: its save path and the top-level entries of its files under it
// (none while its metadata is unknown).
struct TorrentPlace {
    lt::info_hash_t hashes;
    std::filesystem::path savePath;
    std::vector<std::filesystem::path> roots;

    // Two places meet when a file or folder of one lies in or holds one of the other, or when
    // both name the same torrent in the same save path (an add by link knows no file names yet).
    bool Meets(const TorrentPlace& other) const;
    std::string Describe() const;
};

// The place an add will write to.
TorrentPlace PlaceOf(const lt::add_torrent_params& params);
// The place of a torrent in the session (two trips to the engine's thread); no roots while the
// torrent has no metadata.
TorrentPlace PlaceOf(const lt::torrent_handle& torrent);

class PendingDeletions {
public:
    using Clock = std::chrono::steady_clock;

    // How long an add waits for a deletion the engine has not confirmed.
    void SetLimit(Clock::duration limit);
    // A removal with files of a torrent that has files on disk (one with metadata).
    void Remember(TorrentPlace place);
    // Forgets the latest deletion remembered for the torrent, when its removal failed.
    void Forget(const lt::info_hash_t& hashes);
    // The engine's word that the torrent's files are gone, or that their deletion failed.
    void Confirm(const lt::info_hash_t& hashes);
    // Waits until no unconfirmed deletion meets the place. False when one was still unconfirmed
    // at its time limit, measured from its removal: the add fails then. A deletion past its limit
    // before the add began is forgotten and holds up nothing.
    bool WaitUntilClear(const TorrentPlace& place);
    // Whether an unconfirmed deletion within its limit meets the place now.
    bool Meets(const TorrentPlace& place) const;
    // The session is being released: waiting adds leave at once with ObjectDisposedException,
    // so the release, which waits for them, is not held up by the time limit.
    void Close();

private:
    struct Deletion {
        TorrentPlace place;
        Clock::time_point deadline;
    };

    mutable std::mutex mutex_;
    std::condition_variable confirmed_;
    std::list<Deletion> deletions_;
    bool closed_ = false;
    Clock::duration limit_ = std::chrono::seconds(30);
};

}  // namespace Kessling::detail
