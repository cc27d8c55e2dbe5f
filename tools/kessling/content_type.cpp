/*
 * Maps a file name to a media type through a fixed extension table, and sorts the resulting types
 * into video, playable media and subtitles. Nothing is read from the file itself, so the answer is
 * only as good as its name.
 */
#include "content_type.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace Kessling::Tool {

namespace {

// Media a player or a browser shows; no type that a browser would run as a page or a script, so
// a file of a torrent can never act as a page of this server.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> Types{{
    {"aac", "audio/aac"},         {"avi", "video/x-msvideo"},  
    {"flac", "audio/flac"},       {"gif", "image/gif"},        
            {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
        {"json", "application/json"}, {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},         {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},        {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},        {"oga", "audio/ogg"},        {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},         {"opus", "audio/opus"},      {"pdf", "application/pdf"},
    {"png", "image/png"},         {"srt", "application/x-subrip"}, 
    {"ts", "video/mp2t"},         {"txt", "text/plain"},       {"vtt", "text/vtt"},
    {"wav", "audio/wav"},         {"webm", "video/webm"},      {"webp", "image/webp"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string ContentTypeForName(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    const auto slash = fileName.find_last_of("/\\");
    // A dot before the last separator belongs to a directory: in "season.1/readme" the dot is at 6
    // and the slash at 8, so the name counts as having no extension. Both separators are
    // recognised on every platform.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string extension(fileName.substr(dot + 1));
    // Folds ASCII letters only, independent of the locale, so "MP4" finds "mp4" and other bytes
    // stay as they are.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [known, type] : Types)
        if (known == extension) return std::string(type);
    // Also reached by a name that ends in a dot, whose extension is empty.
    return "application/octet-stream";
}

bool IsPlayableMedia(std::string_view contentType) {
    return contentType.starts_with("audio/") || IsVideo(contentType);
}

bool IsVideo(std::string_view contentType) { return contentType.starts_with("video/"); }

// Takes a file name, while the two checks above take a media type.
bool IsSubtitle(std::string_view fileName) {
    const std::string type = ContentTypeForName(fileName);
    return type == "text/vtt" || type == "application/x-subrip";
}

}  // namespace Kessling::Tool
