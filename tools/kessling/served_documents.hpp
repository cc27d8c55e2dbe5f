#pragma once
// The documents `kessling serve` makes of a torrent: its web page with the page's stylesheet and
// script, the status the page polls, and an M3U playlist of its media. Pure functions of a
// snapshot, so they can be tested as text.

#include <string>
#include <string_view>

#include "http_handler.hpp"

namespace Kessling::Tool {

// The page at "/": the torrent's progress, peers and rate, a player sized to the window with the
// torrent's subtitles as tracks, and the file list with sizes and progress. Outside text is
// escaped; the page loads nothing but /kessling.css, /kessling.js and this server's files.
std::string IndexPage(const ServedTorrent& torrent);
std::string_view PageStylesheet();
// Polls /status.json once a second and moves the page's figures; switches the player's file.
std::string_view PageScript();

// {"name", "state", "progress", "downloadRate", "uploadRate", "peers", "files": [{"index",
// "path", "name", "size", "downloaded" (null when not known), "wanted", "url"}]}, files in index
// order.
std::string StatusJson(const ServedTorrent& torrent);

// "#EXTM3U" and the audio and video files in index order, each as origin + its /files/N/NAME.
std::string MediaPlaylist(const ServedTorrent& torrent, std::string_view origin);

// Text as a JSON string literal, quotes included; other bytes than controls, quotes and
// backslashes pass as they are (the library's names are UTF-8).
std::string JsonString(std::string_view text);

}  // namespace Kessling::Tool
