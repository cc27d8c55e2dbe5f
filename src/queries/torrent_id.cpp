/*
 * Checks the length of an info hash and compares ids without regard to ASCII letter case. The text
 * is stored as given; hashing, equality and ordering fold it through UpperAscii, so ids that
 * differ only in case also share a hash code.
 */
#include "kessling/queries/torrent_id.hpp"

#include <algorithm>

#include "kessling/platform/exceptions.hpp"

namespace Kessling {

namespace {

char UpperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

TorrentId::TorrentId(std::string infoHash) {
    if (infoHash.empty()) throw ArgumentNullException("infoHash");
    if (infoHash.size() != 40 && infoHash.size() != 64)
        throw ArgumentException("Info hash must be either 40 (SHA1) or 64 (SHA256) characters long.");
    infoHash_ = std::move(infoHash);
    std::string folded(infoHash_);
    std::transform(folded.begin(), folded.end(), folded.begin(), UpperAscii);
    cachedHashCode_ = std::hash<std::string>{}(folded);
}

bool TorrentId::SameDigits(const std::string& left, const std::string& right) noexcept {
    // The four-iterator form makes texts of different lengths unequal instead of reading past the
    // shorter one.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char a, char b) { return UpperAscii(a) == UpperAscii(b); });
}

std::weak_ordering TorrentId::CompareDigits(const std::string& left, const std::string& right) noexcept {
    const auto folded = [](char c) { return static_cast<unsigned char>(UpperAscii(c)); };
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
        if (const auto order = folded(left[i]) <=> folded(right[i]); order != 0) return order;
    // Reached when the common length matches: a 40-character id sorts before a 64-character one
    // that starts with it.
    return left.size() <=> right.size();
}

}  // namespace Kessling
