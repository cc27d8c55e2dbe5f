/*
 * Creates the session the benchmarks run on and puts torrents into it, returning each torrent's id
 * with its libtorrent handle. A magnet goes through the session's own AddTorrent and is then
 * looked up in the engine, while complete data is added to the engine directly. Both adds block by
 * polling, without a time limit.
 */
#include "library_support.hpp"

#include <thread>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "queries/info_hash.hpp"
#include "session/session_state.hpp"
#include "support/loopback_config.hpp"

namespace Kessling::Bench {

std::unique_ptr<ITorrentSession> CreateLoopbackSession() {
    auto session = TorrentSession::Create(Testing::LoopbackConfig());
    detail::SessionAccess::Native(*session).apply_settings(TcpOnlySettings());
    return session;
}

namespace {

AddedTorrent Added(ITorrentSession& session, const lt::info_hash_t& hashes) {
    const TorrentId id = detail::InfoHashToTorrentId(hashes);
    lt::torrent_handle handle;
    // Polls until the engine knows the id; an invalid handle means that the torrent is not there
    // yet.
    while (!(handle = detail::FindTorrent(detail::SessionAccess::Native(session), id)).is_valid())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {id, handle};
}

}  // namespace

AddedTorrent AddMagnet(ITorrentSession& session, const std::string& magnet, const std::string& savePath) {
    // Parsed here only for the info hashes, from which Added derives the id to look for.
    const lt::add_torrent_params params = lt::parse_magnet_uri(magnet);
    session.AddTorrent(AddTorrentFromMagnetLinkRequest(magnet, savePath));
    return Added(session, params.info_hashes);
}

AddedTorrent AddComplete(ITorrentSession& session, const std::string& torrentFile, const std::string& dataDir) {
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(torrentFile);
    params.save_path = dataDir;
    // Seed mode makes libtorrent take the data as complete instead of checking it first.
    params.flags |= lt::torrent_flags::seed_mode;
    const AddedTorrent added{detail::InfoHashToTorrentId(params.ti->info_hashes()),
                             detail::SessionAccess::Native(session).add_torrent(params)};
    while (!added.handle.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return added;
}

}  // namespace Kessling::Bench
