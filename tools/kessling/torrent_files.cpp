#include "torrent_files.hpp"

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <iterator>
#include <sstream>

#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

void DescribeHashes(const lt::info_hash_t& hashes, TorrentDescription& description) {
    if (hashes.has_v1()) description.infoHashV1 = lt::aux::to_hex(hashes.v1);
    if (hashes.has_v2()) description.infoHashV2 = lt::aux::to_hex(hashes.v2);
}

std::string EndpointText(const lt::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

}  // namespace

std::vector<std::uint8_t> MakeTorrent(const std::filesystem::path& content, std::int32_t pieceSize,
                                      TorrentVersion version) {
    lt::file_storage files;
    lt::add_files(files, content.string());
    if (files.num_files() == 0) throw ToolError("nothing to make a torrent of at " + content.string());
    const lt::create_flags_t flags = version == TorrentVersion::V1   ? lt::create_torrent::v1_only
                                     : version == TorrentVersion::V2 ? lt::create_torrent::v2_only
                                                                     : lt::create_flags_t{};
    lt::create_torrent torrent(files, pieceSize, flags);
    torrent.set_creator("kessling");
    lt::error_code error;
    lt::set_piece_hashes(torrent, content.parent_path().string(), error);
    if (error) throw ToolError("cannot hash " + content.string() + ": " + error.message());
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), torrent.generate());
    return {encoded.begin(), encoded.end()};
}

std::string MagnetLinkFor(const std::vector<std::uint8_t>& torrent) {
    lt::error_code error;
    const lt::torrent_info info(lt::span<const char>(reinterpret_cast<const char*>(torrent.data()),
                                                     static_cast<std::ptrdiff_t>(torrent.size())),
                                error, lt::from_span);
    if (error) throw ToolError("cannot read the torrent just made: " + error.message());
    return lt::make_magnet_uri(info);
}

TorrentDescription DescribeTorrentFile(const std::string& path) {
    lt::error_code error;
    const lt::torrent_info info(path, error);
    if (error) throw ToolError(path + ": " + error.message());

    TorrentDescription description;
    description.name = info.name();
    description.hasMetadata = true;
    const lt::file_storage& storage = info.files();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index)) continue;
        description.files.push_back(
            {static_cast<std::int32_t>(index), storage.file_path(index), storage.file_size(index)});
        description.totalSize += storage.file_size(index);
    }
    description.pieceLength = info.piece_length();
    description.pieceCount = info.num_pieces();
    DescribeHashes(info.info_hashes(), description);
    for (const lt::announce_entry& tracker : info.trackers())
        description.trackers.push_back({tracker.tier, tracker.url});
    for (const lt::web_seed_entry& seed : info.web_seeds()) description.webSeeds.push_back(seed.url);
    return description;
}

TorrentDescription DescribeMagnetLink(const std::string& link) {
    lt::error_code error;
    const lt::add_torrent_params params = lt::parse_magnet_uri(link, error);
    if (error) throw ToolError("not a usable magnet link: " + error.message());

    TorrentDescription description;
    description.name = params.name;
    DescribeHashes(params.info_hashes, description);
    for (std::size_t i = 0; i < params.trackers.size(); ++i) {
        const int tier = i < params.tracker_tiers.size() ? params.tracker_tiers[i] : 0;
        description.trackers.push_back({tier, params.trackers[i]});
    }
    for (const lt::tcp::endpoint& peer : params.peers) description.peers.push_back(EndpointText(peer));
    description.webSeeds = params.url_seeds;
    return description;
}

}  // namespace Kessling::Tool
