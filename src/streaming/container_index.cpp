/*
 * Reads what a media file's name or first bytes reveal about its index and playing time. The
 * functions that take bytes recognise the format by its signature and, where that is not enough,
 * step from element to element by the sizes stored in the file. The bytes are only a prefix of the
 * file, so an element may run past them. When the answer is not found, the result is 0 or Unknown,
 * not an exception.
 */
#include "streaming/container_index.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Kessling::detail {

namespace {

// Takes at most eight bytes; with more, the first ones would be shifted out. The bytes 00 00 00 18
// give 24.
std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

// Needs at least eight bytes in box, as the type sits at offsets 4 to 7; callers check the length
// first.
bool HasType(std::span<const std::uint8_t> box, const char* type) { return std::memcmp(box.data() + 4, type, 4) == 0; }

// An ISO media box: where its content lies within `bytes`, and its type; false when no whole
// header is there or the size is impossible.
struct Box {
    std::uint64_t contentStart = 0, end = 0;
    std::span<const std::uint8_t> type;
};

// Only the header must lie within bytes; the end is checked against limit alone, so a moov larger
// than the head can still be entered. A 32-bit size of 24 at offset 0 gives content from 8 to 24.
bool BoxAt(std::span<const std::uint8_t> bytes, std::uint64_t at, std::uint64_t limit, Box& box) {
    if (at + 8 > bytes.size() || at + 8 > limit) return false;
    std::uint64_t size = BigEndian(bytes.subspan(static_cast<std::size_t>(at), 4));
    std::uint64_t header = 8;
    if (size == 1) {
        if (at + 16 > bytes.size()) return false;
        size = BigEndian(bytes.subspan(static_cast<std::size_t>(at) + 8, 8));
        header = 16;
    } else if (size == 0) {
        size = limit - at;
    }
    // The size counts the header too. Comparing it with the room left avoids adding a huge 64-bit
    // size to at.
    if (size < header || size > limit - at) return false;
    box = {at + header, at + size, bytes.subspan(static_cast<std::size_t>(at) + 4, 4)};
    return true;
}

bool IsType(const Box& box, const char* type) { return std::memcmp(box.type.data(), type, 4) == 0; }

double Mp4Seconds(std::span<const std::uint8_t> head) {
    Box box;
    for (std::uint64_t at = 0; BoxAt(head, at, UINT64_MAX, box); at = box.end) {
        // A moov behind the media data is not looked for, as the walk would have to cross all of
        // that data first.
        if (IsType(box, "mdat")) return 0;
        if (!IsType(box, "moov")) continue;
        Box child;
        for (std::uint64_t in = box.contentStart; BoxAt(head, in, box.end, child); in = child.end) {
            if (!IsType(child, "mvhd")) continue;
            // version and flags, then creation and modification times (32 or 64 bits each),
            // the time scale (32) and the duration (32 or 64).
            const std::uint64_t c = child.contentStart;
            // BoxAt vouches for the header only, so the version byte itself may lie past the head.
            if (c >= head.size()) return 0;
            const bool wide = head[static_cast<std::size_t>(c)] == 1;
            // With version 0 the scale is at c + 12 and the duration from c + 16 to c + 20; with
            // version 1 they are at c + 20 and from c + 24 to c + 32. A scale of 1000 and a
            // duration of 90000 give 90 seconds.
            const std::uint64_t scaleAt = c + 4 + (wide ? 16 : 8), durationAt = scaleAt + 4, durationEnd = durationAt + (wide ? 8 : 4);
            if (durationEnd > head.size() || durationEnd > child.end) return 0;
            const std::uint64_t scale = BigEndian(head.subspan(static_cast<std::size_t>(scaleAt), 4));
            const std::uint64_t duration = BigEndian(head.subspan(static_cast<std::size_t>(durationAt), static_cast<std::size_t>(durationEnd - durationAt)));
            return scale > 0 ? static_cast<double>(duration) / static_cast<double>(scale) : 0;
        }
        return 0;
    }
    return 0;
}

// A Matroska element's id and size are variable-length integers: the first byte's leading zeros
// say how many bytes follow. Sizes drop the marker bit; all ones is "unknown".
bool VarInt(std::span<const std::uint8_t> bytes, std::uint64_t& at, bool keepMarker, std::uint64_t& value, bool& unknown) {
    // A zero first byte has no marker bit, and the loop below would never find one. On failure at
    // stays where it was.
    if (at >= bytes.size() || bytes[static_cast<std::size_t>(at)] == 0) return false;
    const std::uint8_t first = bytes[static_cast<std::size_t>(at)];
    int length = 1;
    while (!(first & (0x80 >> (length - 1)))) ++length;
    if (at + static_cast<std::uint64_t>(length) > bytes.size()) return false;
    // Ids keep the marker: 1A starts the four-byte id 1A45DFA3. Sizes lose it: 40 02 is two bytes
    // long and means 2, while a lone FF is unknown.
    value = keepMarker ? first : (first & (0xFF >> length));
    bool allOnes = value == static_cast<std::uint64_t>(0xFF >> length);
    for (int i = 1; i < length; ++i) {
        const std::uint8_t b = bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
        value = value << 8 | b;
        allOnes = allOnes && b == 0xFF;
    }
    unknown = !keepMarker && allOnes;
    at += static_cast<std::uint64_t>(length);
    return true;
}

// One flat loop walks all levels: Segment and Info are entered by carrying on right after their
// headers, other elements are skipped by their size.
double MatroskaSeconds(std::span<const std::uint8_t> head) {
    constexpr std::uint64_t SegmentId = 0x18538067, InfoId = 0x1549A966, ClusterId = 0x1F43B675;
    constexpr std::uint64_t TimestampScaleId = 0x2AD7B1, DurationId = 0x4489;
    std::uint64_t at = 0, end = head.size();
    double scale = 1e6, duration = 0;  // nanoseconds per tick, ticks
    bool inInfo = false;
    while (at < end) {
        std::uint64_t id = 0, size = 0;
        bool unknown = false, ignored = false;
        if (!VarInt(head, at, true, id, ignored) || !VarInt(head, at, false, size, unknown)) break;
        // Tested before the unknown-size check, since a Segment of unknown size can be entered all
        // the same.
        if (id == SegmentId) continue;  // its children follow
        if (id == ClusterId) break;     // the media itself: Info comes before it
        if (unknown) break;
        if (id == InfoId) {
            inInfo = true;
            // Narrowing end to Info stops the loop after its last child; if the head cuts Info
            // short, the children before the cut still count.
            end = std::min<std::uint64_t>(head.size(), at + size);
            continue;
        }
        if (at + size > head.size()) break;
        const auto content = head.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
        if (inInfo && id == TimestampScaleId && size >= 1 && size <= 8) scale = static_cast<double>(BigEndian(content));
        // The duration is a float of four or eight bytes. Its bits are first put together as an
        // integer, so that the copy does not depend on the machine's byte order. At the default
        // scale of 1e6, 90000 ticks make 90 seconds.
        if (inInfo && id == DurationId && (size == 4 || size == 8)) {
            const std::uint64_t bits = BigEndian(content);
            if (size == 4) {
                float f;
                const auto narrow = static_cast<std::uint32_t>(bits);
                std::memcpy(&f, &narrow, 4);
                duration = f;
            } else {
                std::memcpy(&duration, &bits, 8);
            }
        }
        at += size;
    }
    const double seconds = duration * scale / 1e9;
    // NaN fails the comparison, infinity the second test.
    return seconds > 0 && std::isfinite(seconds) ? seconds : 0;
}

}  // namespace

double MediaSecondsFromHead(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t Ebml[] = {0x1A, 0x45, 0xDF, 0xA3};
    if (head.size() >= 4 && std::equal(Ebml, Ebml + 4, head.begin())) return MatroskaSeconds(head);
    if (head.size() >= 8 && HasType(head, "ftyp")) return Mp4Seconds(head);
    return 0;
}

IndexPlacement IndexPlacementFromName(const std::string& path) {
    const auto dot = path.find_last_of('.');
    // A slash after the last dot means that the dot belongs to a directory, as in "a.b/film", so
    // there is no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return IndexPlacement::Unknown;
    std::string extension = path.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char may hold; hence
    // the unsigned parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::array<const char*, 6> indexAtEnd{"mp4", "m4v", "mov", "3gp", "mkv", "webm"};
    for (const char* known : indexAtEnd)
        if (extension == known) return IndexPlacement::AtEnd;
    return IndexPlacement::Unknown;
}

IndexPlacement IndexPlacementFromHead(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t Ebml[] = {0x1A, 0x45, 0xDF, 0xA3};
    // The signature alone decides here; the Cues are not looked for.
    if (head.size() >= 4 && std::equal(Ebml, Ebml + 4, head.begin())) return IndexPlacement::AtEnd;
    if (head.size() < 8 || !HasType(head, "ftyp")) return IndexPlacement::Unknown;
    // Top-level boxes in order: size (32 bits; 1 means a 64-bit size follows, 0 means "to the
    // end"), then the four-letter type.
    std::uint64_t at = 0;
    // Whichever of moov and mdat comes first decides. After an ftyp of 24 bytes the next box is
    // read at 24.
    while (at + 8 <= head.size()) {
        const auto box = head.subspan(static_cast<std::size_t>(at));
        if (HasType(box, "moov")) return IndexPlacement::AtStart;
        if (HasType(box, "mdat")) return IndexPlacement::AtEnd;
        std::uint64_t size = BigEndian(box.first(4));
        if (size == 1) {
            if (box.size() < 16) break;
            size = BigEndian(box.subspan(8, 8));
        }
        // Zero, a box that runs to the end of the file, stops here as well: nothing can follow it.
        if (size < 8) break;
        at += size;
    }
    return IndexPlacement::Unknown;
}

}  // namespace Kessling::detail
