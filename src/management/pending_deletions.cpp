/*
 * Keeps the list of file deletions asked of the engine but not yet confirmed, and makes adds wait
 * while one overlaps the place they write to. Both PlaceOf overloads reduce a torrent to
 * normalised paths, so that an add and a removal can be compared. Remember enters a removal with
 * its deadline, Confirm or Forget takes it out and wakes the waiting adds, and WaitUntilClear then
 * scans the list again. One mutex guards the list, the limit and the closed flag.
 */
#include "management/pending_deletions.hpp"

#include <algorithm>

#include "kessling/platform/exceptions.hpp"

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace Kessling::detail {

namespace {

namespace fs = std::filesystem;

// Works on the path text alone, so the file need not exist. If the current directory cannot be
// read, the path is normalised as given.
fs::path Normal(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    absolute = absolute.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    return absolute;
}

// True when one path is the other or lies inside it, compared element by element.
bool Nested(const fs::path& a, const fs::path& b) {
    // "/d/a" and "/d/a/x" agree until the shorter one ends, so they are nested. "/d/a" and "/d/ab"
    // differ in their last element, though a comparison of plain text would find a common prefix.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
        if (*ai != *bi) return false;
    return true;
}

// One shared kind of hash is enough, so a hybrid torrent matches its v1-only form. The has_ tests
// keep two v2-only torrents from matching on the v1 hash that both lack.
bool SameTorrent(const lt::info_hash_t& a, const lt::info_hash_t& b) {
    return (a.has_v1() && b.has_v1() && a.v1 == b.v1) || (a.has_v2() && b.has_v2() && a.v2 == b.v2);
}

TorrentPlace MakePlace(const lt::info_hash_t& hashes, const std::string& savePath, const lt::file_storage* files,
                       const std::map<lt::file_index_t, std::string>* renamed = nullptr) {
    TorrentPlace place;
    place.hashes = hashes;
    place.savePath = Normal(savePath);
    // Without metadata there are no roots, and the place can meet another only by hash and save
    // path.
    if (!files) return place;
    // The set folds files of one folder together: "Show/a" and "Show/b" under /dl give the single
    // root /dl/Show.
    std::set<fs::path> roots;
    for (const lt::file_index_t file : files->file_range()) {
        // Padding files are not written to disk, so they occupy no place.
        if (files->pad_file_at(file)) continue;
        fs::path relative = files->file_path(file);
        if (renamed) {
            const auto found = renamed->find(file);
            if (found != renamed->end()) relative = found->second;
        }
        // A file renamed to an absolute path lies outside the save path; it is its own root.
        const fs::path root = relative.is_absolute() ? relative : place.savePath / *relative.begin();
        roots.insert(Normal(root));
    }
    place.roots.assign(roots.begin(), roots.end());
    return place;
}

}  // namespace

bool TorrentPlace::Meets(const TorrentPlace& other) const {
    // Needed for places without roots, for which the loops below find nothing.
    if (SameTorrent(hashes, other.hashes) && savePath == other.savePath) return true;
    for (const fs::path& mine : roots)
        for (const fs::path& theirs : other.roots)
            if (Nested(mine, theirs)) return true;
    return false;
}

std::string TorrentPlace::Describe() const {
    // A single root names the file or folder itself; with none or several, the save path stands
    // for them all.
    return roots.size() == 1 ? roots.front().string() : savePath.string();
}

TorrentPlace PlaceOf(const lt::add_torrent_params& params) {
    const lt::info_hash_t hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
    return MakePlace(hashes, params.save_path, params.ti ? &params.ti->files() : nullptr, &params.renamed_files);
}

TorrentPlace PlaceOf(const lt::torrent_handle& torrent) {
    // Held until the end of the function, because MakePlace gets a pointer into it. It is null
    // while the metadata is unknown.
    const std::shared_ptr<const lt::torrent_info> description = torrent.torrent_file();
    const lt::torrent_status status = torrent.status(lt::torrent_handle::query_save_path);
    // The description's files carry the renames made since the add.
    return MakePlace(torrent.info_hashes(), status.save_path, description ? &description->files() : nullptr);
}

// Affects later removals only; deadlines already set stay as they are.
void PendingDeletions::SetLimit(Clock::duration limit) {
    std::lock_guard guard(mutex_);
    limit_ = limit;
}

void PendingDeletions::Forget(const lt::info_hash_t& hashes) {
    {
        std::lock_guard guard(mutex_);
        // Searched from the back, since the removal that failed is the one remembered last.
        const auto found = std::find_if(deletions_.rbegin(), deletions_.rend(),
                                        [&](const Deletion& deletion) { return SameTorrent(deletion.place.hashes, hashes); });
        if (found == deletions_.rend()) return;
        // The base of a reverse iterator lies one element further on, so it is advanced first: for
        // the last element, found.base() is end(), and next(found).base() is the element itself.
        deletions_.erase(std::next(found).base());
    }
    confirmed_.notify_all();
}

void PendingDeletions::Remember(TorrentPlace place) {
    std::lock_guard guard(mutex_);
    deletions_.push_back({std::move(place), Clock::now() + limit_});
}

void PendingDeletions::Confirm(const lt::info_hash_t& hashes) {
    {
        std::lock_guard guard(mutex_);
        // One confirmation per removal: the oldest deletion of that torrent is the one confirmed.
        const auto found = std::find_if(deletions_.begin(), deletions_.end(),
                                        [&](const Deletion& deletion) { return SameTorrent(deletion.place.hashes, hashes); });
        // A confirmation may come after WaitUntilClear has dropped the expired entry; it is then
        // ignored.
        if (found == deletions_.end()) return;
        deletions_.erase(found);
    }
    // Wakes all, as the waiting adds may be interested in different places.
    confirmed_.notify_all();
}

bool PendingDeletions::WaitUntilClear(const TorrentPlace& place) {
    // Taken once, to tell a deletion that expired during this wait from one that had expired
    // before it.
    const Clock::time_point began = Clock::now();
    std::unique_lock guard(mutex_);
    for (;;) {
        // Tested at each round, so an add woken by Close leaves even if its deletion is still
        // pending.
        if (closed_) throw ObjectDisposedException("TorrentSession");
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        bool waiting = false;
        for (auto it = deletions_.begin(); it != deletions_.end();) {
            if (!it->place.Meets(place)) {
                ++it;
                continue;
            }
            if (it->deadline <= now) {
                // With a limit of 30 s and a removal at 0 s, an add begun at 10 s fails at 30 s.
                // One begun at 35 s drops the entry and goes on.
                if (began < it->deadline) return false;
                it = deletions_.erase(it);
                continue;
            }
            waiting = true;
            // Sleeps no longer than the earliest deadline among the deletions that meet the place.
            wake = std::min(wake, it->deadline);
            ++it;
        }
        if (!waiting) return true;
        // Gives up the mutex while asleep, so that Confirm, Forget and Close can get in. Whatever
        // ends the sleep, the list is scanned anew.
        confirmed_.wait_until(guard, wake);
    }
}

bool PendingDeletions::Meets(const TorrentPlace& place) const {
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(mutex_);
    return std::any_of(deletions_.begin(), deletions_.end(), [&](const Deletion& deletion) {
        // An expired deletion no longer counts but stays in the list; WaitUntilClear does the
        // erasing.
        return deletion.deadline > now && deletion.place.Meets(place);
    });
}

void PendingDeletions::Close() {
    {
        std::lock_guard guard(mutex_);
        // Set under the mutex, so an add cannot miss it between testing the flag and falling
        // asleep. It is not reset.
        closed_ = true;
    }
    confirmed_.notify_all();
}

}  // namespace Kessling::detail
