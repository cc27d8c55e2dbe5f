#pragma once
// SubRip (.srt) subtitles in the WebVTT form browsers take for a <track>.

#include <string>
#include <string_view>

namespace Kessling::Tool {

// Adds the "WEBVTT" header, writes the cue timings with '.' before the milliseconds, drops a
// byte-order mark and the cue numbers, and makes every line end with "\n". Text lines pass as
// they are, except that "-->" inside one would start a cue and becomes "--&gt;".
std::string SubRipToWebVtt(std::string_view subRip);

}  // namespace Kessling::Tool
