/*
 * Turns id text into the engine's hashes and back, and finds a torrent by either. The length of
 * the text alone decides which hash is filled. Printing is in upper case, so an id given in lower
 * case comes back changed in case. A lookup by id parses first and so throws on malformed text,
 * while a well-formed id that matches nothing gives an invalid handle.
 */
#include "queries/info_hash.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"

namespace Kessling::detail {

namespace {

// Exactly two hexadecimal digits per byte: no sign, blank or "0x" slips through as a digit.
template <class Digest>
bool ReadDigits(const std::string& text, Digest& digest) {
    char* bytes = digest.data();
    for (std::size_t i = 0; i < static_cast<std::size_t>(digest.size()); ++i) {
        // Reads two characters per digest byte with no bounds check, so the caller must have
        // matched the text's length to the digest.
        const char* pair = text.data() + 2 * i;
        std::uint8_t value = 0;
        const auto [end, error] = std::from_chars(pair, pair + 2, value, 16);
        // from_chars reports no error for "7G": it reads the 7 and stops one short, which only the
        // end test catches.
        if (error != std::errc() || end != pair + 2) return false;
        bytes[i] = static_cast<char>(value);
    }
    return true;
}

template <class Digest>
std::string PrintDigits(const Digest& digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    const char* bytes = digest.data();
    text.reserve(static_cast<std::size_t>(digest.size()) * 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(digest.size()); ++i) {
        // char may be signed, and a byte such as 0xA5 would then shift to a negative index. As
        // unsigned it gives 'A', then '5'.
        const auto value = static_cast<std::uint8_t>(bytes[i]);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0F]);
    }
    return text;
}

}  // namespace

lt::info_hash_t ParseInfoHash(const TorrentId& torrentId) {
    const std::string text = OutgoingText(torrentId.ToString());
    if (text.size() != 40 && text.size() != 64) throw ArgumentException("Invalid info hash format");
    const auto refuse = [&] { return ArgumentException("Invalid info hash format: " + torrentId.ToString(), "torrentId"); };
    if (text.size() == 40) {
        lt::sha1_hash v1;
        if (!ReadDigits(text, v1)) throw refuse();
        return lt::info_hash_t(v1);
    }
    lt::sha256_hash v2;
    if (!ReadDigits(text, v2)) throw refuse();
    return lt::info_hash_t(v2);
}

TorrentId InfoHashToTorrentId(const lt::info_hash_t& infoHash) {
    return TorrentId(infoHash.has_v2() ? PrintDigits(infoHash.v2) : PrintDigits(infoHash.v1));
}

lt::torrent_handle FindTorrent(const lt::session& session, const TorrentId& torrentId) {
    return FindTorrent(session, ParseInfoHash(torrentId));
}

lt::torrent_handle FindTorrent(const lt::session& session, const lt::info_hash_t& infoHashes) {
    return session.find_torrent(infoHashes.get_best());
}

}  // namespace Kessling::detail
