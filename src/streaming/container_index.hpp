#pragma once
// Where a media file keeps its index. Players read an MP4's `moov` box or a Matroska file's Cues
// before they play; when that index sits at the end, a stream asks for the file's tail right
// after its head, so the player's request for it is answered at once.

#include <cstdint>
#include <span>
#include <string>

namespace Kessling::detail {

enum class IndexPlacement { Unknown, AtStart, AtEnd };

// From the name alone, before any byte is there: MP4, MOV, M4V and 3GP files are often written
// with their `moov` last, Matroska and WebM files mostly have their Cues at the end.
IndexPlacement IndexPlacementFromName(const std::string& path);
// From the file's first bytes: an ISO media file (first box `ftyp`) whose `mdat` comes before any
// `moov`, or a Matroska/WebM file (EBML header). Unknown when the bytes do not tell.
IndexPlacement IndexPlacementFromHead(std::span<const std::uint8_t> head);
// How many seconds the media plays, from the file's first bytes: an MP4 whose `moov` (with its
// `mvhd`) lies in them, or a Matroska/WebM file whose segment Info does. 0 when they do not tell.
double MediaSecondsFromHead(std::span<const std::uint8_t> head);

}  // namespace Kessling::detail
