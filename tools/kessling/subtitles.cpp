/*
 * Converts SubRip text to WebVTT and matches subtitle paths to a video's path. The conversion
 * splits the text into line views, groups them into blocks at blank lines, and writes out each
 * block whose timing line parses. A block that does not parse is left out and the rest go on, so
 * damaged input gives fewer cues, not a failure.
 */
#include "subtitles.hpp"

#include <cstdio>
#include <optional>
#include <vector>

namespace Kessling::Tool {

namespace {

// The views point into text, whose storage must outlive them. "\r\n", "\n" and a lone "\r" each
// end one line, and a final line break adds no empty line: "a\r\n\r\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    }
    return lines;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "H:MM:SS,mmm" (SubRip writes a comma, some writers a dot; hours of any width) as WebVTT's
// "HH:MM:SS.mmm".
std::optional<std::string> Timestamp(std::string_view text) {
    unsigned hours = 0, minutes = 0, seconds = 0, millis = 0;
    char separator = 0;
    int used = 0;
    const std::string copy(Trim(text));
    // %n is not counted among the five conversions; it stores how many characters were read, and
    // comparing that with the size refuses trailing text. "1:02:03,045" becomes "01:02:03.045".
    if (std::sscanf(copy.c_str(), "%u:%2u:%2u%c%3u%n", &hours, &minutes, &seconds, &separator, &millis, &used) != 5 ||
        static_cast<std::size_t>(used) != copy.size() || (separator != ',' && separator != '.') || minutes > 59 ||
        seconds > 59 || hours > 9999)
        return std::nullopt;
    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%02u:%02u:%02u.%03u", hours, minutes, seconds, millis);
    return formatted;
}

// A cue's timing line; the positions some writers put after the end time are dropped.
std::optional<std::string> Timing(std::string_view line) {
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string_view end = Trim(line.substr(arrow + 3));
    // Cuts at the first blank after the end time; without one, npos keeps the whole text.
    end = end.substr(0, end.find_first_of(" \t"));
    const std::optional<std::string> from = Timestamp(line.substr(0, arrow));
    const std::optional<std::string> to = Timestamp(end);
    if (!from || !to) return std::nullopt;
    return *from + " --> " + *to;
}

std::string CueText(std::string_view line) {
    std::string text;
    for (std::size_t at = 0; at < line.size();) {
        // A lone '<' or '>' passes unchanged, so tags such as <i> stay in the text.
        if (line.substr(at, 3) == "-->") {
            text += "--&gt;";
            at += 3;
        } else {
            text += line[at++];
        }
    }
    return text;
}

}  // namespace

std::string SubRipToWebVtt(std::string_view subRip) {
    if (subRip.starts_with("\xEF\xBB\xBF")) subRip.remove_prefix(3);
    std::string vtt = "WEBVTT\n";
    const std::vector<std::string_view> lines = Lines(subRip);
    for (std::size_t i = 0; i < lines.size();) {
        // One cue: lines up to a blank one; its timing is the first line with an arrow.
        std::size_t end = i;
        while (end < lines.size() && !Trim(lines[end]).empty()) ++end;
        // The search steps over the cue number; a block with no arrow leaves timing equal to end
        // and writes nothing.
        std::size_t timing = i;
        while (timing < end && lines[timing].find("-->") == std::string_view::npos) ++timing;
        if (timing < end) {
            if (const std::optional<std::string> cue = Timing(lines[timing])) {
                vtt += "\n" + *cue + "\n";
                for (std::size_t text = timing + 1; text < end; ++text) vtt += CueText(lines[text]) + "\n";
            }
        }
        // Steps past the blank line that ended the block. Further blank lines make empty blocks,
        // which write nothing.
        i = end + 1;
    }
    return vtt;
}

bool SubRipBelongsTo(std::string_view subtitlePath, std::string_view videoPath) {
    const auto extension = subtitlePath.size() >= 4 ? subtitlePath.substr(subtitlePath.size() - 4) : std::string_view();
    if (extension.size() != 4 || extension[0] != '.' || (extension[1] | 0x20) != 's' || (extension[2] | 0x20) != 'r' ||
        (extension[3] | 0x20) != 't' || subtitlePath == videoPath)
        return false;
    // Where the name starts. With no '/', rfind gives npos and adding 1 wraps to 0, the start of
    // the path.
    const std::size_t slash = videoPath.rfind('/') + 1;
    const std::size_t dot = videoPath.rfind('.');
    // A dot before the name belongs to a directory and cuts nothing. For "Show/Film.mp4" the stem
    // is "Show/Film": "Show/Film.en.srt" matches, while "Show/Film2.srt" fails on the '2' where a
    // dot must follow.
    const std::string_view stem = videoPath.substr(0, dot == std::string_view::npos || dot < slash ? videoPath.size() : dot);
    // The stem (a name, not nothing), then a dot, then no further directory.
    return stem.size() > slash && subtitlePath.size() > stem.size() && subtitlePath.substr(0, stem.size()) == stem && subtitlePath[stem.size()] == '.' &&
           subtitlePath.find('/', stem.size()) == std::string_view::npos;
}

}  // namespace Kessling::Tool
