#pragma once
// SubRip (.srt) subtitles in the WebVTT form browsers take for a <track>, and which of a torrent's
// SubRip files go with a video.

#include <string>
#include <string_view>

namespace Kessling::Tool {

// Adds the "WEBVTT" header, writes the cue timings with '.' before the milliseconds, drops a
// byte-order mark and the cue numbers, and makes every line end with "\n". Text lines pass as
// they are, except that "-->" inside one would start a cue and becomes "--&gt;".
std::string SubRipToWebVtt(std::string_view subRip);

// True for a SubRip file beside the video, named as it is ("Film.srt" or "Film.en.srt" for
// "Film.mp4" in the same directory): the subtitles a renderer is offered with the video. Paths
// are '/' separated, as inside a torrent; case counts, except in the extension.
bool SubRipBelongsTo(std::string_view subtitlePath, std::string_view videoPath);

}  // namespace Kessling::Tool
