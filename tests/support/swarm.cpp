/*
 * Builds torrents with repeatable content on disk and serves them over loopback from a plain
 * libtorrent session, for a session under test to download. A TorrentSpec goes through
 * MakeTorrent, which writes the content and the .torrent file and returns a MadeTorrent;
 * Seeder::Seed then serves that content from where it was written. The downloading side finds the
 * seeder through MagnetLink or ConnectLeecher. WaitUntilComplete and SameContent then tell whether
 * the download finished and matches the source.
 */
#include "support/swarm.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "queries/info_hash.hpp"
#include "session/session_state.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {

namespace {

namespace fs = std::filesystem;

// 16 KiB is the smallest piece size that a v2 torrent may have, so the tiny torrent works in every
// version.
constexpr int TinyPieceSize = 16 * 1024;

// uTP is tried first for a peer from a magnet link, and over loopback it costs seconds before
// TCP takes over; the short tick makes the metadata exchange and first requests quick. On a
// loaded machine (the sanitizer build running tests in parallel) a first connection now and then
// fails, and the engine would wait a minute before trying that peer again.
void QuickLoopbackTransfers(lt::settings_pack& pack) {
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_int(lt::settings_pack::tick_interval, 100);
    pack.set_int(lt::settings_pack::min_reconnect_time, 1);
}

lt::create_flags_t CreateFlags(TorrentVersion version) {
    switch (version) {
        case TorrentVersion::V1Only: return lt::create_torrent::v1_only;
        case TorrentVersion::V2Only: return lt::create_torrent::v2_only;
        // Without either flag libtorrent makes a torrent with both v1 and v2 metadata.
        case TorrentVersion::Hybrid: break;
    }
    return {};
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open ends here too, since writing to an unopened stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Ties the content to the path inside the torrent: within one run the same path and size give the
// same bytes, while different paths normally give different ones.
std::uint32_t SeedFor(const std::string& path) { return static_cast<std::uint32_t>(std::hash<std::string>{}(path)); }

}  // namespace

TorrentSpec SingleFile(std::string name, std::size_t size, TorrentVersion version) {
    TorrentSpec layout;
    layout.name = std::move(name);
    layout.size = size;
    layout.version = version;
    return layout;
}

TorrentSpec MultiFile(std::string name, std::vector<FileSpec> files, TorrentVersion version) {
    TorrentSpec layout;
    layout.name = std::move(name);
    layout.files = std::move(files);
    layout.version = version;
    return layout;
}

// 2 * 16384 + 13 = 32781 bytes, which makes three pieces: two full ones and a last one of 13
// bytes.
TorrentSpec TinyFile(TorrentVersion version) {
    TorrentSpec layout = SingleFile("tiny.bin", 2 * TinyPieceSize + 13, version);
    layout.pieceSize = TinyPieceSize;
    return layout;
}

std::vector<std::uint8_t> GeneratedBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() >> 24);
    return bytes;
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order matters: the content must be on disk before the hashing, which reads it back, and the
// .torrent data must exist before it can be parsed for the id and the file list.
MadeTorrent MakeTorrent(const TorrentSpec& layout, const fs::path& dir) {
    const fs::path contentRoot = dir / ("content-of-" + layout.name);
    lt::file_storage storage;
    const auto generate = [&](const std::string& path, std::size_t size, const std::string& content) {
        // Given content wins over the size: size 0 with "Hello" makes a file of five bytes. Only
        // empty content asks for generated bytes.
        std::vector<std::uint8_t> bytes(content.begin(), content.end());
        if (content.empty()) {
            bytes = GeneratedBytes(size, SeedFor(path));
            // Fixes the byte at offset 16390, the seventh of the second 16 KiB, to zero whatever
            // the seed gave. The file needs at least 16391 bytes for that offset to exist.
            if (size > static_cast<std::size_t>(TinyPieceSize) + 6) bytes[TinyPieceSize + 6] = 0;
        }
        WriteBytes(contentRoot / path, bytes);
        storage.add_file(path, static_cast<std::int64_t>(bytes.size()));
    };
    if (layout.files.empty()) {
        generate(layout.name, layout.size, "");
    } else {
        // libtorrent takes the first path element as the torrent's name, so the files of a
        // multi-file torrent lie one folder deeper, at content-of-X/X/path.
        for (const FileSpec& file : layout.files) generate(layout.name + "/" + file.path, file.size, file.content);
    }

    lt::create_torrent creator(storage, layout.pieceSize, CreateFlags(layout.version));
    lt::set_piece_hashes(creator, contentRoot.string());
    std::vector<std::uint8_t> data;
    lt::bencode(std::back_inserter(data), creator.generate());
    // Parsed from the encoded bytes, so the info, the id and the file list describe exactly what
    // the .torrent file holds. The parsed info keeps its own copy, so data can be moved away
    // afterwards.
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<const char>(reinterpret_cast<const char*>(data.data()), static_cast<std::ptrdiff_t>(data.size())),
        lt::from_span);
    MadeTorrent made{contentRoot, dir / (layout.name + ".torrent"), std::move(data), info,
                     detail::InfoHashToTorrentId(info->info_hashes()), {}, {}};
    WriteBytes(made.torrentFile, made.torrentData);
    const lt::file_storage& files = made.info->files();
    for (const lt::file_index_t f : files.file_range()) {
        // Pad files only align the real ones and have no content on disk. Skipping them makes
        // position and engine index differ: with a, pad, b the lists are {a, b} and {0, 2}.
        if (files.pad_file_at(f)) continue;
        made.files.push_back(files.file_path(f));
        made.fileIndices.push_back(static_cast<int>(f));
    }
    return made;
}

// Gives the engine's file index, pad files counted: 2 for b in a, pad, b. The first path that ends
// with the name wins, so "a.txt" also matches "data.txt"; pass enough of the path to be unique.
// With no match the test is marked failed but runs on with -1.
std::int32_t IndexOf(const MadeTorrent& torrent, const std::string& name) {
    for (std::size_t i = 0; i < torrent.files.size(); ++i)
        if (torrent.files[i].ends_with(name)) return torrent.fileIndices[i];
    ADD_FAILURE() << "no file " << name;
    return -1;
}

// Gives the position among the real files, pad files not counted: 1 for b in a, pad, b.
std::int32_t NumberOf(const MadeTorrent& torrent, const std::string& name) {
    for (std::size_t i = 0; i < torrent.files.size(); ++i)
        if (torrent.files[i].ends_with(name)) return static_cast<std::int32_t>(i);
    ADD_FAILURE() << "no file " << name;
    return -1;
}

std::string ContentOf(const MadeTorrent& torrent, const std::string& name) {
    for (const std::string& file : torrent.files)
        if (file.ends_with(name)) {
            const std::vector<std::uint8_t> bytes = ReadFileBytes(torrent.contentRoot / file);
            return {bytes.begin(), bytes.end()};
        }
    ADD_FAILURE() << "no file " << name;
    return {};
}

bool SameContent(const MadeTorrent& torrent, const fs::path& savePath) {
    for (const std::string& file : torrent.files) {
        std::error_code ignored;
        // Checked first because ReadFileBytes throws on a file that is not there, and a file not
        // yet downloaded should just compare as different. Extra files under savePath are not
        // looked at.
        if (!fs::exists(savePath / file, ignored)) return false;
        if (ReadFileBytes(savePath / file) != ReadFileBytes(torrent.contentRoot / file)) return false;
    }
    return true;
}

lt::settings_pack LoopbackOnlyEngine() {
    lt::settings_pack pack;
    // Port 0 lets the system pick a free port, so sessions running side by side do not collide;
    // Port() tells which one it was.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    return pack;
}

Seeder::Seeder() {
    lt::settings_pack pack = LoopbackOnlyEngine();
    QuickLoopbackTransfers(pack);
    session_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
}

Seeder::~Seeder() = default;

void Seeder::Seed(const MadeTorrent& torrent) {
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(*torrent.info);
    params.save_path = torrent.contentRoot.string();
    // Seed mode takes the content as complete without hashing it first; libtorrent checks pieces
    // as peers ask for them.
    params.flags |= lt::torrent_flags::seed_mode;
    // Both flags are on by default in libtorrent. Cleared, the torrent starts at once and the
    // queue does not pause it.
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    session_->add_torrent(std::move(params));
}

int Seeder::Port() const { return session_->listen_port(); }

std::string Seeder::MagnetLink(const MadeTorrent& torrent) const {
    // The peer address in the link is what leads to the seeder, as DHT and local discovery are
    // off.
    return lt::make_magnet_uri(*torrent.info) + "&x.pe=127.0.0.1:" + std::to_string(Port());
}

// Polls because the torrent may still be on its way into the leecher. True means that it was found
// there and the connection was asked for, not that the peers are connected.
bool Seeder::ConnectLeecher(ITorrentSession& leecher, const MadeTorrent& torrent,
                            std::chrono::milliseconds timeout) const {
    lt::session& native = detail::SessionAccess::Native(leecher);
    lt::torrent_handle handle;
    const bool present = WaitFor(
        [&] {
            handle = native.find_torrent(torrent.info->info_hashes().get_best());
            return handle.is_valid();
        },
        timeout);
    if (present) handle.connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())});
    return present;
}

// Limits this torrent alone, not the whole seeder, and needs Seed to have been called for it.
void Seeder::SetUploadRateLimit(const MadeTorrent& torrent, int bytesPerSecond) {
    const lt::torrent_handle handle = session_->find_torrent(torrent.info->info_hashes().get_best());
    if (!handle.is_valid()) throw std::logic_error("the seeder does not seed " + torrent.id.ToString());
    handle.set_upload_limit(bytesPerSecond);
}

std::unique_ptr<ITorrentSession> MakeLeecher(std::shared_ptr<ILogger> logger) {
    auto session = TorrentSession::Create(LoopbackConfig(), std::move(logger));
    lt::settings_pack pack;
    QuickLoopbackTransfers(pack);
    // apply_settings changes only what the pack sets, so the loopback configuration given to
    // Create stays in force.
    detail::SessionAccess::Native(*session).apply_settings(std::move(pack));
    return session;
}

// An id that is never added polls until the timeout and gives false. Other exceptions from the
// status call pass through to the test.
bool WaitUntilComplete(ITorrentSession& session, const TorrentId& id, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
            try {
                return session.GetTorrentStatus(id).Progress() == 1.0;
            } catch (const InvalidOperationException&) {
                return false;  // not added yet
            }
        },
        timeout);
}

}  // namespace Kessling::Testing
