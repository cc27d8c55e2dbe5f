// One peer of the swarm lab: seeds a torrent, or only the given ranges of its pieces, from a data
// file that every peer of the lab shares (read-only, on a tmpfs), with an upload cap. It never
// downloads: a part-holder's missing pieces have priority 0, so it stays the part it was given.
// Prints one JSON line when it is ready, one line of counters for each line read on its standard
// input, and stops when that input closes.
//
//   bench_swarm_peer --torrent F --data DIR --listen IP:PORT --upload-limit BYTES_PER_S [--have A-B,C-D]

#include <iostream>
#include <sstream>
#include <thread>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "lab_check.hpp"

using namespace Kessling::Bench;

namespace {

// "A-B,C-D": the pieces from A up to, not including, B, and so on; empty for all.
lt::typed_bitfield<lt::piece_index_t> HeldPieces(const std::string& ranges, int pieces) {
    lt::typed_bitfield<lt::piece_index_t> held(pieces, ranges.empty());
    std::stringstream list(ranges);
    std::string range;
    while (std::getline(list, range, ',')) {
        const auto dash = range.find('-');
        const int from = std::max(0, std::stoi(range.substr(0, dash)));
        const int to = std::min(pieces, std::stoi(range.substr(dash + 1)));
        for (int piece = from; piece < to; ++piece) held.set_bit(lt::piece_index_t(piece));
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    RequireLabOnly();
    const Options options(argc, argv);
    lt::settings_pack settings = LocalEngineSettings(options.Text("listen"));
    settings.set_int(lt::settings_pack::upload_rate_limit, static_cast<int>(options.Number("upload-limit")));
    // Two dozen of these share the machine: a few disk threads each are plenty for one reader.
    settings.set_int(lt::settings_pack::aio_threads, 2);
    settings.set_int(lt::settings_pack::hashing_threads, 1);
    lt::session session(settings);

    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(options.Text("torrent"));
    params.save_path = options.Text("data");
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    const int pieces = params.ti->num_pieces();
    params.have_pieces = HeldPieces(options.Text("have", ""), pieces);
    params.piece_priorities.resize(static_cast<std::size_t>(pieces), lt::dont_download);
    int held = 0;
    for (int piece = 0; piece < pieces; ++piece)
        if (params.have_pieces.get_bit(lt::piece_index_t(piece))) {
            params.piece_priorities[static_cast<std::size_t>(piece)] = lt::default_priority;
            ++held;
        }
    const lt::torrent_handle handle = session.add_torrent(params);
    const auto start = Clock::now();
    for (;;) {
        const lt::torrent_status status = handle.status();
        if (status.num_pieces == held && (status.state == lt::torrent_status::seeding ||
                                          status.state == lt::torrent_status::finished))
            break;
        if (MsSince(start) > 120000) {
            std::fprintf(stderr, "peer not ready: %d of %d pieces, state %d\n", status.num_pieces, held,
                         static_cast<int>(status.state));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    JsonLine().Add("peer", "ready").Add("pieces", held).Add("magnet", lt::make_magnet_uri(*params.ti)).Print();
    std::string line;
    while (std::getline(std::cin, line)) {
        const lt::torrent_status status = handle.status();
        JsonLine()
            .Add("uploaded", status.total_payload_upload)
            .Add("peers", status.num_peers)
            .Add("ms", MsSince(start))
            .Print();
    }
    return 0;
}
