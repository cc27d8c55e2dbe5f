#include "queries/stable_id.hpp"

#include "queries/info_hash.hpp"

namespace Kessling::detail {

namespace {

// Only its address matters: the userdata of a torrent whose id stays in its v1 form.
struct V1IdMark {};
V1IdMark v1IdMark;

}  // namespace

void KeepFirstId(lt::add_torrent_params& params) {
    const lt::info_hash_t& known = params.ti ? params.ti->info_hashes() : params.info_hashes;
    if (known.has_v1() && !known.has_v2()) params.userdata = lt::client_data_t(&v1IdMark);
}

TorrentId StableTorrentId(const lt::info_hash_t& infoHashes, lt::client_data_t userdata) {
    if (userdata.get<V1IdMark>() == &v1IdMark && infoHashes.has_v1())
        return InfoHashToTorrentId(lt::info_hash_t(infoHashes.v1));
    return InfoHashToTorrentId(infoHashes);
}

TorrentId StableTorrentId(const lt::torrent_status& status) {
    return StableTorrentId(status.info_hashes, status.handle.userdata());
}

TorrentId StableTorrentId(const lt::torrent_handle& handle) {
    return StableTorrentId(handle.info_hashes(), handle.userdata());
}

}  // namespace Kessling::detail
