#include "streaming/container_index.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace Kessling::detail {

namespace {

std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

bool HasType(std::span<const std::uint8_t> box, const char* type) { return std::memcmp(box.data() + 4, type, 4) == 0; }

}  // namespace

IndexPlacement IndexPlacementFromName(const std::string& path) {
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return IndexPlacement::Unknown;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::array<const char*, 6> indexAtEnd{"mp4", "m4v", "mov", "3gp", "mkv", "webm"};
    for (const char* known : indexAtEnd)
        if (extension == known) return IndexPlacement::AtEnd;
    return IndexPlacement::Unknown;
}

IndexPlacement IndexPlacementFromHead(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t Ebml[] = {0x1A, 0x45, 0xDF, 0xA3};
    if (head.size() >= 4 && std::equal(Ebml, Ebml + 4, head.begin())) return IndexPlacement::AtEnd;
    if (head.size() < 8 || !HasType(head, "ftyp")) return IndexPlacement::Unknown;
    // Top-level boxes in order: size (32 bits; 1 means a 64-bit size follows, 0 means "to the
    // end"), then the four-letter type.
    std::uint64_t at = 0;
    while (at + 8 <= head.size()) {
        const auto box = head.subspan(static_cast<std::size_t>(at));
        if (HasType(box, "moov")) return IndexPlacement::AtStart;
        if (HasType(box, "mdat")) return IndexPlacement::AtEnd;
        std::uint64_t size = BigEndian(box.first(4));
        if (size == 1) {
            if (box.size() < 16) break;
            size = BigEndian(box.subspan(8, 8));
        }
        if (size < 8) break;
        at += size;
    }
    return IndexPlacement::Unknown;
}

}  // namespace Kessling::detail
