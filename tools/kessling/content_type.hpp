#pragma once
// Media types for the files the server hands out, chosen from the file name's extension.

#include <string>
#include <string_view>

namespace Kessling::Tool {

// "application/octet-stream" for an unknown or missing extension. Case does not matter.
std::string ContentTypeForName(std::string_view fileName);

// True for audio/* and video/* types: those get a player on the index page.
bool IsPlayableMedia(std::string_view contentType);
bool IsVideo(std::string_view contentType);
// True for .srt and .vtt files: the page offers them as subtitle tracks.
bool IsSubtitle(std::string_view fileName);

}  // namespace Kessling::Tool
