// Pause, resume and remove, singly or in batches, through one walk over the session's torrents.

#include <optional>
#include <unordered_set>

#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>

#include "queries/info_hash.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

enum class TorrentOperation : std::int32_t { Pause = 0, Resume = 1, Remove = 2 };

// An id names one hash: 40 digits a v1 hash, 64 digits a v2 hash. A hybrid torrent carries both,
// so it is matched on each kind separately rather than on its complete pair of hashes.
class WantedTorrents {
public:
    explicit WantedTorrents(const std::vector<TorrentId>& torrentIds) {
        for (const TorrentId& id : torrentIds) {
            const lt::info_hash_t hashes = detail::ParseInfoHash(id);
            if (hashes.has_v1()) v1_.insert(hashes.v1);
            if (hashes.has_v2()) v2_.insert(hashes.v2);
        }
    }

    bool Contains(const lt::info_hash_t& hashes) const {
        return (hashes.has_v1() && v1_.count(hashes.v1) != 0) || (hashes.has_v2() && v2_.count(hashes.v2) != 0);
    }

private:
    std::unordered_set<lt::sha1_hash> v1_;
    std::unordered_set<lt::sha256_hash> v2_;
};

// Another caller may remove a torrent between its listing and our call on it; the engine then
// refuses the dead handle. Such a torrent is skipped as one the session no longer holds.
template <class Call>
bool UnlessGone(Call call) {
    try {
        call();
        return true;
    } catch (const lt::system_error& failure) {
        if (failure.code() != lt::errors::invalid_torrent_handle) throw;
        return false;
    }
}

bool PerformTorrentOperation(const TorrentSession::State& state, const std::vector<TorrentId>& torrentIds,
                             TorrentOperation operation, bool deleteFiles) {
    const WantedTorrents wanted(torrentIds);
    // Held to the end: the handles below reach the engine outside the lock.
    const auto pass = state.Enter();
    std::vector<lt::torrent_handle> targets;
    {
        const auto guard = state.ReadLock();
        for (const lt::torrent_handle& handle : state.Native().get_torrents())
            UnlessGone([&] {
                if (handle.is_valid() && wanted.Contains(handle.info_hashes())) targets.push_back(handle);
            });
    }
    bool actedOn = false;
    for (const lt::torrent_handle& handle : targets) {
        switch (operation) {
            case TorrentOperation::Pause: actedOn |= UnlessGone([&] { handle.pause(); }); break;
            case TorrentOperation::Resume: actedOn |= UnlessGone([&] { handle.resume(); }); break;
            case TorrentOperation::Remove: {
                // One removal at a time excludes every reader of the session's torrents.
                const auto guard = state.WriteLock();
                actedOn |= UnlessGone([&] {
                    // The engine ignores a removal of a torrent it no longer holds (one already being
                    // removed, whose object lives on while its files are deleted) and confirms no
                    // deletion for it. Removals are made one at a time under the lock, so this test
                    // sees every earlier one.
                    if (!(detail::FindTorrent(state.Native(), handle.info_hashes()) == handle))
                        throw lt::system_error(lt::errors::invalid_torrent_handle);
                    std::optional<lt::info_hash_t> remembered;
                    try {
                        // Remembered before the engine is asked, so no add can slip in between.
                        if (deleteFiles) {
                            detail::TorrentPlace place = detail::PlaceOf(handle);
                            if (!place.roots.empty()) {
                                remembered = place.hashes;
                                state.pendingDeletions.Remember(std::move(place));
                            }
                        }
                        state.Native().remove_torrent(handle, deleteFiles ? lt::session_handle::delete_files
                                                                          : lt::remove_flags_t{});
                    } catch (...) {
                        if (remembered) state.pendingDeletions.Forget(*remembered);
                        throw;
                    }
                });
                break;
            }
        }
    }
    return actedOn;
}

}  // namespace

bool TorrentSession::PauseTorrent(const TorrentId& torrentId) {
    return PerformTorrentOperation(*state_, {torrentId}, TorrentOperation::Pause, false);
}

bool TorrentSession::PauseTorrents(const std::vector<TorrentId>& torrentIds) {
    return PerformTorrentOperation(*state_, torrentIds, TorrentOperation::Pause, false);
}

bool TorrentSession::ResumeTorrent(const TorrentId& torrentId) {
    return PerformTorrentOperation(*state_, {torrentId}, TorrentOperation::Resume, false);
}

bool TorrentSession::ResumeTorrents(const std::vector<TorrentId>& torrentIds) {
    return PerformTorrentOperation(*state_, torrentIds, TorrentOperation::Resume, false);
}

bool TorrentSession::RemoveTorrent(const TorrentId& torrentId, bool deleteFiles) {
    return PerformTorrentOperation(*state_, {torrentId}, TorrentOperation::Remove, deleteFiles);
}

bool TorrentSession::RemoveTorrents(const std::vector<TorrentId>& torrentIds, bool deleteFiles) {
    return PerformTorrentOperation(*state_, torrentIds, TorrentOperation::Remove, deleteFiles);
}

}  // namespace Kessling
