/*
 * Turns a ServedTorrent snapshot into the texts the HTTP side hands out: the HTML page, its
 * stylesheet and script, the JSON status and the playlist. The page and the status share the same
 * helpers for state, rate and file order, so that what the page shows at load and what its script
 * writes a second later agree. The script finds its targets by the ids, classes and data
 * attributes that IndexPage writes, and reads the keys that StatusJson writes, so a name changed
 * in one place must change in the others. Outside text is escaped where it enters a document:
 * EscapeHtml for the page, JsonString for the status.
 */
#include "served_documents.hpp"

#include <algorithm>
#include <cstdio>

#include "content_type.hpp"
#include "text_format.hpp"

namespace Kessling::Tool {

namespace {

// Makes text fit for both element content and quoted attributes. It is a single pass over the
// input, so the ampersand of an entity just written is not escaped again: a<b becomes a&lt;b, not
// a&amp;lt;b. Bytes of multi-byte UTF-8 characters are all 0x80 or above, match no case and pass
// unchanged.
std::string EscapeHtml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The engine calls a torrent "Finished" once every wanted piece is in, which with nothing asked
// for yet is at once; the page says what is true of the whole torrent instead.
std::string ShownState(const ServedTorrent& torrent) {
    // A torrent that is complete keeps the engine's word; only "Finished" with progress below 1 is
    // reworded.
    if (torrent.state != "Finished" || torrent.progress >= 1) return torrent.state;
    // With no file wanted, or no files in the snapshot at all, this is false and the page says it
    // waits.
    const bool anyWanted = std::any_of(torrent.files.begin(), torrent.files.end(), [](const ServedFile& file) { return file.wanted; });
    return anyWanted ? "Requested files downloaded" : "Waiting for a request";
}

// The engine keeps a torrent's last rates once it has no peer left to move bytes with.
std::int32_t ShownRate(const ServedTorrent& torrent, std::int32_t rate) { return torrent.peers > 0 ? rate : 0; }

// Sorts a copy, since the snapshot is const. The page, the status and the playlist all go through
// here, so they list files in the same order.
std::vector<ServedFile> InIndexOrder(const ServedTorrent& torrent) {
    std::vector<ServedFile> files = torrent.files;
    std::sort(files.begin(), files.end(), [](const ServedFile& a, const ServedFile& b) { return a.index < b.index; });
    return files;
}

// A file's path without the torrent's own directory, which every path of a multi-file torrent
// repeats.
std::string_view ShownPath(const ServedTorrent& torrent, const ServedFile& file) {
    const std::string_view path = file.path;
    // The size test comes first: it keeps the index at the name's length inside the path and
    // leaves at least one character to show. With the torrent name "Show", "Show/e1.mkv" gives
    // "e1.mkv", while "Showcase.mkv" stays whole because a 'c' follows the name, not a slash. The
    // result views file.path, so the file must outlive it.
    if (path.size() > torrent.name.size() + 1 && path.starts_with(torrent.name) && path[torrent.name.size()] == '/')
        return path.substr(torrent.name.size() + 1);
    return path;
}

// Judged by the name alone, so it can be answered before a byte of the file has arrived.
bool IsMedia(const ServedFile& file) { return IsPlayableMedia(ContentTypeForName(file.path)); }

// The text beside a file's bar at page load; the script's update() works out the same text from
// the status, so change both together. A negative byte count means it is not known.
std::string ProgressText(const ServedFile& file) {
    if (!file.wanted && file.downloaded <= 0) return "not requested";
    // Only a wanted file gets here with an unknown count; an unwanted one has already returned
    // above.
    if (file.downloaded < 0) return "";
    // An empty file has nothing left to fetch, and dividing by its size would be 0/0. Otherwise
    // 512 of 2048 bytes passes 0.25 on.
    return file.size == 0 ? "100.0%" : FormatPercent(static_cast<double>(file.downloaded) / static_cast<double>(file.size));
}

// Writes a fraction for JSON and for HTML value attributes, with four decimals: 1/3 gives 0.3333,
// and 0.99996 rounds up to 1.0000. Both formats need a dot, and printf takes its decimal point
// from the C locale, so the process must keep a numeric locale that uses one. The value must be
// finite, as JSON has no NaN.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

// The second max-height of the video overrides the first where the browser knows dvh; others drop
// it and keep vh. The -webkit- and -moz- bar rules stay apart because a browser drops a whole rule
// when its selector list holds a pseudo-element it does not know. The "playing" class is set by
// the script alone.
constexpr std::string_view Stylesheet = R"css(:root {
  color-scheme: dark;
  --bg: #101418; --panel: #182028; --line: #26313c; --text: #e8edf2; --muted: #93a1ae;
  --accent: #4cc2ff; --accent-2: #7be3a8;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text);
  font: 16px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
a { color: var(--accent); text-decoration: none; }
a:hover, a:focus-visible { text-decoration: underline; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1.25rem;
  padding: .75rem clamp(.75rem, 3vw, 2rem); border-bottom: 1px solid var(--line); background: var(--panel); }
header h1 { flex: 1 1 18rem; margin: 0; font-size: 1.15rem; font-weight: 600; overflow-wrap: anywhere; }
.brand { color: var(--muted); font-weight: 500; font-size: .85rem; letter-spacing: .08em; text-transform: uppercase; }
.overall { flex: 1 1 16rem; display: grid; gap: .25rem; }
.figures { display: flex; flex-wrap: wrap; gap: .25rem 1rem; color: var(--muted); font-size: .9rem;
  font-variant-numeric: tabular-nums; }
.figures b { color: var(--text); font-weight: 600; }
progress { width: 100%; height: .45rem; border: 0; border-radius: 1rem; background: var(--line); overflow: hidden;
  appearance: none; }
progress::-webkit-progress-bar { background: var(--line); }
progress::-webkit-progress-value { background: linear-gradient(90deg, var(--accent), var(--accent-2)); }
progress::-moz-progress-bar { background: linear-gradient(90deg, var(--accent), var(--accent-2)); }
main { max-width: 78rem; margin: 0 auto; padding: clamp(.5rem, 2vw, 1.5rem); display: grid; gap: 1.25rem; }
.player { display: grid; gap: .5rem; }
.player video { display: block; width: 100%; max-height: calc(100vh - 10rem); max-height: calc(100dvh - 10rem);
  background: #000; border-radius: .5rem; }
.now { margin: 0; color: var(--muted); font-size: .9rem; overflow-wrap: anywhere; }
.files { background: var(--panel); border: 1px solid var(--line); border-radius: .5rem; }
.files h2 { margin: 0; padding: .6rem 1rem; font-size: .95rem; font-weight: 600; border-bottom: 1px solid var(--line); }
.files ol { list-style: none; margin: 0; padding: 0; }
.file { display: grid; grid-template-columns: 1fr auto; gap: .2rem 1rem; padding: .6rem 1rem;
  border-bottom: 1px solid var(--line); }
.file:last-child { border-bottom: 0; }
.file.playing { background: #1d2a36; }
.file .name { overflow-wrap: anywhere; }
.file .size, .file .state { color: var(--muted); font-size: .85rem; text-align: right; font-variant-numeric: tabular-nums; }
.file progress { grid-column: 1; align-self: center; }
.links { margin: 0; color: var(--muted); font-size: .9rem; }
@media (max-width: 40rem) {
  html, body { font-size: 15px; }
  .player video { max-height: 60vh; border-radius: 0; }
  main { padding: 0 0 1rem; }
  .files { border-radius: 0; border-left: 0; border-right: 0; }
  .now, .links { padding: 0 .75rem; }
}
)css";

// Rows are keyed by data-index and matched with each status file's index. mark() compares data-url
// with the video's src as written, hence getAttribute: the src property would give an absolute URL
// and match no row. Clicks with a modifier key are left to the browser, so opening in a new tab
// still works. Text goes in through textContent and needs no escaping. The next poll is set only
// after the last has ended, failed or not, so polls never overlap and the page recovers when the
// server answers again.
constexpr std::string_view Script = R"js('use strict';
(() => {
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  const bytes = (n) => {
    if (n < 1024) return n + ' B';
    let value = n / 1024, unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return value.toFixed(1) + ' ' + units[unit];
  };
  const percent = (fraction) => (fraction * 100).toFixed(1) + '%';
  const video = document.getElementById('player');
  const now = document.getElementById('now');
  const rows = new Map();
  for (const row of document.querySelectorAll('.file')) rows.set(Number(row.dataset.index), row);

  const mark = (url) => {
    for (const row of rows.values()) row.classList.toggle('playing', row.dataset.url === url);
  };
  for (const link of document.querySelectorAll('a[data-play]')) {
    link.addEventListener('click', (event) => {
      if (!video || event.ctrlKey || event.metaKey || event.shiftKey) return;
      event.preventDefault();
      video.src = link.dataset.play;
      now.textContent = link.textContent;
      mark(link.dataset.play);
      video.play().catch(() => {});
    });
  }
  if (video) mark(video.getAttribute('src'));

  const set = (id, text) => { const element = document.getElementById(id); if (element) element.textContent = text; };
  const update = (status) => {
    document.getElementById('overall').value = status.progress;
    set('progress', percent(status.progress));
    set('peers', String(status.peers));
    set('rate', bytes(status.downloadRate) + '/s');
    set('state', status.state);
    for (const file of status.files) {
      const row = rows.get(file.index);
      if (!row) continue;
      const bar = row.querySelector('progress');
      const state = row.querySelector('.state');
      if (file.downloaded === null) {
        bar.removeAttribute('value');
        bar.hidden = !file.wanted;
        state.textContent = file.wanted ? '' : 'not requested';
      } else {
        const fraction = file.size > 0 ? file.downloaded / file.size : 1;
        bar.hidden = false;
        bar.value = fraction;
        state.textContent = !file.wanted && file.downloaded === 0 ? 'not requested' : percent(fraction);
      }
    }
    document.body.dataset.progress = String(status.progress);
  };
  const poll = async () => {
    try {
      const answer = await fetch('/status.json', { cache: 'no-store' });
      if (answer.ok) update(await answer.json());
    } catch (error) {
      set('state', 'server not reachable');
    }
    setTimeout(poll, 1000);
  };
  poll();
})();
)js";

}  // namespace

// Builds the page as it stands at the snapshot, so it is already right before the script's first
// poll. The player starts with the first video in index order, or failing that the first playable
// file: with a song at index 0 and a film at index 1, it is the film.
std::string IndexPage(const ServedTorrent& torrent) {
    const std::vector<ServedFile> files = InIndexOrder(torrent);
    const std::string name = EscapeHtml(torrent.name);
    const auto first = std::find_if(files.begin(), files.end(), [](const ServedFile& file) {
        return IsVideo(ContentTypeForName(file.path));
    });
    // Points into the local files vector, which must stay unchanged while the iterator is in use
    // below.
    const auto media = first != files.end() ? first : std::find_if(files.begin(), files.end(), IsMedia);

    // The empty data: icon keeps browsers from asking the server for a favicon. With defer the
    // script runs once the document is parsed, so the elements it looks up exist.
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                       name + "</title>\n<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"/kessling.css\">\n"
                       "<script src=\"/kessling.js\" defer></script>\n</head>\n<body>\n<header>\n<h1><span class=\"brand\">kessling</span><br>" +
                       name + "</h1>\n<div class=\"overall\">\n<progress id=\"overall\" max=\"1\" value=\"" +
                       Number(torrent.progress) + "\"></progress>\n<div class=\"figures\"><span><b id=\"progress\">" +
                       FormatPercent(torrent.progress) + "</b> downloaded</span><span><b id=\"peers\">" +
                       std::to_string(torrent.peers) + "</b> peers</span><span><b id=\"rate\">" +
                       FormatRate(ShownRate(torrent, torrent.downloadRate)) + "</b></span><span id=\"state\">" +
                       EscapeHtml(ShownState(torrent)) +
                       "</span></div>\n</div>\n</header>\n<main>\n";
    // Without media there is no video element; the script checks for that and leaves the links as
    // plain ones.
    if (media != files.end()) {
        // Goes into attributes without EscapeHtml, so FileUrlPath must return text free of quotes.
        const std::string url = FileUrlPath(*media);
        page += "<section class=\"player\">\n<video id=\"player\" controls preload=\"metadata\" src=\"" + url + "\">\n";
        bool firstTrack = true;
        for (const ServedFile& file : files) {
            // Every subtitle file of the torrent becomes a track, whichever video it belongs to;
            // the first in index order is the default one.
            if (!IsSubtitle(file.path)) continue;
            page += "<track kind=\"subtitles\" src=\"/subtitles/" + std::to_string(file.index) + ".vtt\" label=\"" +
                    EscapeHtml(FileName(file.path)) + "\"" + (firstTrack ? " default" : "") + ">\n";
            firstTrack = false;
        }
        page += "</video>\n<p class=\"now\" id=\"now\">" + EscapeHtml(FileName(media->path)) + "</p>\n</section>\n";
    }
    page += "<section class=\"files\">\n<h2>" + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
            "</h2>\n<ol>\n";
    for (const ServedFile& file : files) {
        const std::string url = FileUrlPath(file);
        // Left out when the count is unknown, which makes the bar indeterminate, and for an empty
        // file, whose size cannot be divided by. 512 of 2048 bytes gives value="0.2500".
        const std::string value = file.downloaded >= 0 && file.size > 0
                                      ? " value=\"" + Number(static_cast<double>(file.downloaded) / static_cast<double>(file.size)) + "\""
                                      : "";
        // Only media links carry data-play, which is what the script hooks; other files open as
        // ordinary links. The bar is hidden for a file that is neither wanted nor partly
        // downloaded. data-url, data-play and the video's src must be the same string for the
        // playing row to be marked.
        page += "<li class=\"file\" data-index=\"" + std::to_string(file.index) + "\" data-url=\"" + url + "\">\n<a class=\"name\" href=\"" +
                url + "\"" + (IsMedia(file) ? " data-play=\"" + url + "\"" : "") + ">" + EscapeHtml(ShownPath(torrent, file)) +
                "</a><span class=\"size\">" + FormatBytes(file.size) + "</span>\n<progress max=\"1\"" + value +
                (file.wanted || file.downloaded > 0 ? "" : " hidden") + "></progress><span class=\"state\">" +
                ProgressText(file) + "</span>\n</li>\n";
    }
    page += "</ol>\n</section>\n<p class=\"links\"><a href=\"/playlist.m3u\">Playlist (M3U)</a> · "
            "<a href=\"/status.json\">Status (JSON)</a></p>\n</main>\n</body>\n</html>\n";
    return page;
}

// Views a constant with static storage, so the result stays valid for the life of the process.
std::string_view PageStylesheet() { return Stylesheet; }

std::string_view PageScript() { return Script; }

std::string JsonString(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string json = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test for
        // controls below and be escaped wrongly.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            json += "\\u00";
            json += digits[byte >> 4];
            json += digits[byte & 15];
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// Read by the page's script, which puts the strings in as text, so they are escaped for JSON only
// and not for HTML. A negative byte count becomes null, which the script tells apart from 0.
std::string StatusJson(const ServedTorrent& torrent) {
    std::string json = "{\"name\":" + JsonString(torrent.name) + ",\"state\":" + JsonString(ShownState(torrent)) +
                       ",\"progress\":" + Number(torrent.progress) +
                       ",\"downloadRate\":" + std::to_string(ShownRate(torrent, torrent.downloadRate)) +
                       ",\"uploadRate\":" + std::to_string(ShownRate(torrent, torrent.uploadRate)) +
                       ",\"peers\":" + std::to_string(torrent.peers) +
                       ",\"files\":[";
    bool first = true;
    for (const ServedFile& file : InIndexOrder(torrent)) {
        json += std::string(first ? "" : ",") + "{\"index\":" + std::to_string(file.index) + ",\"path\":" + JsonString(file.path) +
                ",\"name\":" + JsonString(FileName(file.path)) + ",\"size\":" + std::to_string(file.size) +
                ",\"downloaded\":" + (file.downloaded >= 0 ? std::to_string(file.downloaded) : "null") +
                ",\"wanted\":" + (file.wanted ? "true" : "false") + ",\"url\":" + JsonString(FileUrlPath(file)) + "}";
        first = false;
    }
    return json + "]}\n";
}

// The origin must come without a trailing slash, since the file path brings its own. URLs are
// absolute so that a player can use a saved copy of the playlist. A torrent without media yields
// the header line alone.
std::string MediaPlaylist(const ServedTorrent& torrent, std::string_view origin) {
    std::string playlist = "#EXTM3U\n";
    for (const ServedFile& file : InIndexOrder(torrent)) {
        if (!IsMedia(file)) continue;
        // A line break in a name would start a line of its own in the playlist.
        std::string title(FileName(file.path));
        std::replace_if(title.begin(), title.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        // A length of -1 is the M3U way to say that the duration is not known.
        playlist += "#EXTINF:-1," + title + "\n" + std::string(origin) + FileUrlPath(file) + "\n";
    }
    return playlist;
}

}  // namespace Kessling::Tool
