// The one seeder every engine downloads from: makes the benchmark files (pseudo-random bytes from
// a fixed seed, so runs are repeatable), their v1 torrents, seeds them on 127.0.0.1 with the
// given upload limits, prints one JSON line per torrent with its magnet link, and seeds until its
// standard input closes.
//
//   bench_seeder serve --dir DIR --torrents name:MiB:pieceKiB:limitKiBps[:files],... [--transports tcp|engine]
//                      [--tick-ms MS]
//
// TCP alone by default, as the benchmark programs' own sessions; "engine" takes uTP as well, as the
// engine's defaults and real seeders do (a leecher on the engine's defaults tries uTP first).
// A torrent of several files is a directory of that name holding equal parts of its size. A size
// of 0 seeds the one file the caller put at DIR/data/name (a media clip, say) as it is.
// The engine hands out an upload limit's quota once per tick (`tick_interval`, 500 ms by
// default), so behind a limited seeder a request waits 0, 1 or 2 ticks; --tick-ms makes the steps
// finer for every leecher alike.

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace Kessling::Bench;

namespace {

struct TorrentPlan {
    std::string name;
    std::int64_t sizeBytes = 0;
    int pieceBytes = 0;
    int uploadLimit = 0;  // bytes per second, 0 for none
    int files = 1;
};

std::vector<TorrentPlan> ParsePlans(const std::string& text) {
    std::vector<TorrentPlan> plans;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        std::stringstream fields(item);
        std::string name, mib, kib, limit, files;
        std::getline(fields, name, ':');
        std::getline(fields, mib, ':');
        std::getline(fields, kib, ':');
        std::getline(fields, limit, ':');
        std::getline(fields, files, ':');
        plans.push_back({name, std::stoll(mib) << 20, std::stoi(kib) << 10, std::stoi(limit) << 10,
                         files.empty() ? 1 : std::stoi(files)});
    }
    return plans;
}

// splitmix64: fast, and the same bytes on every run.
void WriteFile(const fs::path& path, std::int64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = seed;
    for (std::int64_t written = 0; written < size;) {
        for (auto& word : block) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
        const auto chunk = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), chunk);
        written += chunk;
    }
}

// The data files of a plan: the one file named as the torrent, or the files in its directory.
std::vector<fs::path> DataFiles(const fs::path& data, const TorrentPlan& plan) {
    if (plan.files == 1) return {data};
    std::vector<fs::path> parts;
    for (int part = 0; part < plan.files; ++part) parts.push_back(data / ("part" + std::to_string(part)));
    return parts;
}

// The data and its .torrent, made once and reused while every file keeps its size.
fs::path MakeTorrent(const fs::path& dir, const TorrentPlan& plan, std::uint64_t seed) {
    const fs::path data = dir / "data" / plan.name;
    const fs::path torrentFile = dir / (plan.name + ".torrent");
    const std::vector<fs::path> parts = DataFiles(data, plan);
    const std::int64_t partBytes = plan.sizeBytes / plan.files;
    fs::create_directories(parts.front().parent_path());
    const auto whole = [&](const fs::path& part) {
        return fs::exists(part) && static_cast<std::int64_t>(fs::file_size(part)) == partBytes;
    };
    const bool given = plan.sizeBytes == 0;
    if (!given && fs::exists(torrentFile) && std::all_of(parts.begin(), parts.end(), whole)) return torrentFile;
    if (!given)
        for (std::size_t part = 0; part < parts.size(); ++part) WriteFile(parts[part], partBytes, seed + part * 7919);
    lt::file_storage files;
    lt::add_files(files, data.string());
    lt::create_torrent torrent(files, plan.pieceBytes, lt::create_torrent::v1_only);
    lt::set_piece_hashes(torrent, data.parent_path().string());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), torrent.generate());
    std::ofstream(torrentFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return torrentFile;
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    const fs::path dir = options.Text("dir");
    const std::vector<TorrentPlan> plans = ParsePlans(options.Text("torrents"));

    lt::settings_pack settings = LoopbackEngineSettings();
    if (options.Text("transports", "tcp") == "engine") {
        const lt::settings_pack defaults = lt::default_settings();
        for (const int name : {lt::settings_pack::enable_incoming_utp, lt::settings_pack::enable_outgoing_utp})
            settings.set_bool(name, defaults.get_bool(name));
    }
    settings.set_int(lt::settings_pack::tick_interval,
                     static_cast<int>(options.Number("tick-ms", lt::default_settings().get_int(lt::settings_pack::tick_interval))));
    lt::session session(settings);
    std::vector<lt::torrent_handle> handles;
    std::uint64_t seed = 1;
    for (const TorrentPlan& plan : plans) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(MakeTorrent(dir, plan, seed++).string());
        params.save_path = (dir / "data").string();
        params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        lt::torrent_handle handle = session.add_torrent(params);
        if (plan.uploadLimit > 0) handle.set_upload_limit(plan.uploadLimit);
        handles.push_back(handle);
    }
    // Ready once every file has been checked and is being seeded.
    for (const auto& handle : handles)
        while (!handle.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const int port = session.listen_port();
    JsonLine().Add("seeder", "ready").Add("port", port).Print();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto info = handles[i].torrent_file();
        JsonLine()
            .Add("torrent", plans[i].name)
            .Add("magnet", lt::make_magnet_uri(handles[i]) + "&x.pe=127.0.0.1:" + std::to_string(port))
            .Add("torrent_file", (dir / (plans[i].name + ".torrent")).string())
            .Add("data_file", (dir / "data" / plans[i].name).string())
            .Add("size", info->total_size())
            .Add("piece_length", info->piece_length())
            .Add("pieces", info->num_pieces())
            .Add("upload_limit", plans[i].uploadLimit)
            .Print();
    }
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
