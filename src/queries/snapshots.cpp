/*
 * Converts the engine's status and peer records into the library's own value types. Nothing is
 * kept between calls, and the work is done on the records passed in, without a query to the
 * session. A torrent's description wraps a snapshot made by the caller, so a state or progress
 * adjusted there carries through unchanged. Names, paths and client texts are cut at their first
 * NUL on the way.
 */
#include "queries/snapshots.hpp"

#include <algorithm>

#include <libtorrent/torrent_info.hpp>

#include "platform/text.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::detail {

namespace {

std::string PeerSourceText(lt::peer_source_flags_t source) {
    std::string text;
    for (const auto& [flag, word] : {std::pair{lt::peer_info::tracker, "Tracker "}, std::pair{lt::peer_info::dht, "DHT "},
                                     std::pair{lt::peer_info::pex, "PEX "}, std::pair{lt::peer_info::lsd, "LSD "},
                                     std::pair{lt::peer_info::incoming, "Incoming "}})
        if (source & flag) text += word;
    // Each word brings its own trailing space, and the last one is dropped here: tracker and pex
    // together give "Tracker PEX". With no known flag the text is empty, and pop_back on an empty
    // string is undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string ConnectionTypeText(lt::connection_type_t type) {
    if (type == lt::peer_info::standard_bittorrent) return "BT";
    if (type == lt::peer_info::web_seed) return "WebSeed";
    if (type == lt::peer_info::http_seed) return "HttpSeed";
    return "Unknown";
}

}  // namespace

TorrentState ToTorrentState(lt::torrent_status::state_t state) {
    switch (state) {
        case lt::torrent_status::checking_files: return TorrentState::CheckingFiles;
        case lt::torrent_status::downloading_metadata: return TorrentState::DownloadingMetadata;
        case lt::torrent_status::downloading: return TorrentState::Downloading;
        case lt::torrent_status::finished: return TorrentState::Finished;
        case lt::torrent_status::seeding: return TorrentState::Seeding;
        case lt::torrent_status::checking_resume_data: return TorrentState::CheckingResumeData;
        default: return TorrentState::Unknown;
    }
}

TorrentStatus CreateTorrentStatus(const lt::torrent_status& status, TorrentId torrentId) {
    return TorrentStatus(std::move(torrentId), ToTorrentState(status.state), static_cast<double>(status.progress),
                         status.total_download, status.total_upload, status.download_rate, status.upload_rate,
                         status.num_peers, status.num_seeds);
}

namespace {

// The bytes of a file that lie in held pieces: one pass over the file's pieces in the status's
// bitfield, with no further call to the engine.
std::int64_t HeldBytesOfFile(const lt::file_storage& storage, const lt::typed_bitfield<lt::piece_index_t>& pieces,
                             lt::file_index_t file) {
    const std::int64_t size = storage.file_size(file);
    // The loop below asks the bitfield for piece numbers taken from the storage, so the two must
    // agree in size. A status taken without its pieces therefore counts as holding nothing.
    if (size == 0 || pieces.size() != storage.num_pieces()) return 0;
    const std::int64_t start = storage.file_offset(file);
    const std::int64_t end = start + size;
    const std::int64_t pieceLength = storage.piece_length();
    std::int64_t held = 0;
    // With pieces of 100 bytes, a file from 150 to 370 starts in piece 150 / 100 = 1 and ends in
    // piece 3, since piece 4 would begin at 400. The counter is 64 bits wide because its product
    // with the piece length is a byte offset, which can pass the 32-bit range.
    for (std::int64_t piece = start / pieceLength; piece * pieceLength < end; ++piece) {
        if (!pieces.get_bit(lt::piece_index_t(static_cast<int>(piece)))) continue;
        // Only the overlap of piece and file counts, as a piece can span several files. For the
        // file from 150 to 370, piece 1 adds 200 - 150 = 50, piece 2 adds 100 and piece 3 adds 370
        // - 300 = 70, together its 220 bytes.
        held += std::min(end, (piece + 1) * pieceLength) - std::max(start, piece * pieceLength);
    }
    return held;
}

}  // namespace

TorrentInfo CreateTorrentInfo(lt::torrent_status&& status, TorrentStatus snapshot) {
    // Copied before the snapshot is moved into the constructor call at the end, where the order of
    // evaluating the arguments is not fixed.
    TorrentId id = snapshot.Id();
    std::int64_t totalSize = 0;
    std::vector<TorrentFileEntry> files;
    // The engine keeps a torrent_info without metadata for a magnet link; such a torrent has no files yet.
    if (const auto metadata = status.torrent_file.lock(); metadata && status.has_metadata) {
        const lt::file_storage& storage = metadata->files();
        files.reserve(static_cast<std::size_t>(storage.num_files()));
        for (const lt::file_index_t f : storage.file_range()) {
            const lt::string_view name = storage.file_name(f);
            // file_path puts the save path in front of the file's own path, so the status must
            // keep its save_path until this loop is over; it is moved out only in the return
            // below.
            files.emplace_back(static_cast<std::int32_t>(f), IncomingText(storage.file_path(f, status.save_path)),
                               IncomingText(std::string_view(name.data(), name.size())),
                               static_cast<std::uint64_t>(storage.file_size(f)),
                               HeldBytesOfFile(storage, status.pieces, f), storage.pad_file_at(f));
        }
        totalSize = metadata->total_size();
    }
    return TorrentInfo(std::move(id), IncomingText(std::move(status.name)), std::move(snapshot), std::move(files),
                       totalSize, IncomingText(std::move(status.save_path)));
}

PeerInfo CreatePeerInfo(const lt::peer_info& peer) {
    // Testing a flag yields another flag set, not a bool, hence the cast.
    const auto has = [&](lt::peer_flags_t flag) { return static_cast<bool>(peer.flags & flag); };
    // Either of the engine's two encryption flags makes the peer count as encrypted, so RC4 and
    // the plaintext variant cannot be told apart in the result.
    return PeerInfo(IncomingText(peer.ip.address().to_string()), static_cast<std::int32_t>(peer.ip.port()),
                    IncomingText(peer.client), has(lt::peer_info::utp_socket), has(lt::peer_info::seed),
                    has(lt::peer_info::outgoing_connection),
                    has(lt::peer_info::rc4_encrypted) || has(lt::peer_info::plaintext_encrypted), peer.up_speed,
                    peer.down_speed, peer.total_upload, peer.total_download, peer.progress, peer.num_pieces, peer.rtt,
                    peer.num_hashfails, PeerSourceText(peer.source), ConnectionTypeText(peer.connection_type));
}

}  // namespace Kessling::detail
