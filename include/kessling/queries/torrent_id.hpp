#pragma once
// A torrent's info hash as hexadecimal text: 40 digits for a v1 (SHA-1) hash, 64 for a v2
// (SHA-256) hash. The library writes upper-case digits; the text keeps the case it was given, while
// equality, hashing, ordering and lookups ignore the case of letters ("a7e9..." equals "A7E9...").

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include "kessling/platform/export.hpp"

namespace Kessling {

class KESSLING_API TorrentId final {
public:
    // Throws ArgumentNullException ("infoHash") for empty text and ArgumentException for a length
    // other than 40 or 64. The characters themselves are not checked.
    explicit TorrentId(std::string infoHash);

    const std::string& ToString() const noexcept { return infoHash_; }
    std::size_t GetHashCode() const noexcept { return cachedHashCode_; }

    friend bool operator==(const TorrentId& left, const TorrentId& right) noexcept {
        return left.cachedHashCode_ == right.cachedHashCode_ && SameDigits(left.infoHash_, right.infoHash_);
    }
    // Orders by the digits with letters in upper case, so an id can key a std::map; weak, as
    // ids equal in that order may still differ in the case of their text.
    friend std::weak_ordering operator<=>(const TorrentId& left, const TorrentId& right) noexcept {
        return CompareDigits(left.infoHash_, right.infoHash_);
    }

private:
    static bool SameDigits(const std::string& left, const std::string& right) noexcept;
    static std::weak_ordering CompareDigits(const std::string& left, const std::string& right) noexcept;

    std::string infoHash_;
    std::size_t cachedHashCode_;
};

}  // namespace Kessling

template <>
struct std::hash<Kessling::TorrentId> {
    std::size_t operator()(const Kessling::TorrentId& id) const noexcept { return id.GetHashCode(); }
};
