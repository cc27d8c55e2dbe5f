#include "http_handler.hpp"

#include <algorithm>
#include <charconv>

#include "content_type.hpp"
#include "http_range.hpp"
#include "text_format.hpp"

namespace Kessling::Tool {

namespace {

// Fixed, so that the answer depends on the request alone.
constexpr std::string_view MultipartBoundary = "kessling-byteranges-5f1c9e2ab7d04836";

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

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

HttpResponse TextResponse(int status, std::string text) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body.emplace_back(std::move(text));
    return response;
}

std::string ContentRange(const ByteRange& range, std::int64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.Last()) + "/" + std::to_string(size);
}

HttpResponse IndexPage(const ServedTorrent& torrent) {
    std::vector<ServedFile> files = torrent.files;
    std::sort(files.begin(), files.end(), [](const ServedFile& a, const ServedFile& b) { return a.index < b.index; });
    const std::string name = EscapeHtml(torrent.name);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + name +
                       "</title></head>\n<body>\n<h1>" + name + "</h1>\n<p>Downloaded " +
                       FormatPercent(torrent.progress) + " of " + std::to_string(files.size()) +
                       " files.</p>\n<table>\n<tr><th>#</th><th>File</th><th>Size</th></tr>\n";
    std::string players;
    for (const ServedFile& file : files) {
        const std::string link = "/files/" + std::to_string(file.index);
        const std::string path = EscapeHtml(file.path);
        page += "<tr><td>" + std::to_string(file.index) + "</td><td><a href=\"" + link + "\">" + path +
                "</a></td><td>" + FormatBytes(file.size) + "</td></tr>\n";
        const std::string type = ContentTypeForName(file.path);
        if (IsPlayableMedia(type)) {
            const char* element = IsVideo(type) ? "video" : "audio";
            players += "<h2>" + path + "</h2>\n<" + element + " controls preload=\"metadata\" src=\"" + link + "\"></" +
                       element + ">\n";
        }
    }
    page += "</table>\n" + players + "</body></html>\n";
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body.emplace_back(std::move(page));
    return response;
}

// "/files/N" with N in plain decimal digits; anything else names no file.
const ServedFile* FindFile(const ServedTorrent& torrent, std::string_view path) {
    constexpr std::string_view prefix = "/files/";
    if (!path.starts_with(prefix)) return nullptr;
    const std::string_view digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    std::int32_t index = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), index);
    for (const ServedFile& file : torrent.files)
        if (file.index == index) return &file;
    return nullptr;
}

HttpResponse FileResponse(const HttpRequest& request, const ServedFile& file) {
    const std::string type = ContentTypeForName(file.path);
    RangeRequest ranges;
    if (const std::string* header = FindHeader(request.headers, "Range")) ranges = ParseRangeHeader(*header, file.size);

    HttpResponse response;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    switch (ranges.outcome) {
        case RangeOutcome::Whole:
            response.headers.emplace_back("Content-Type", type);
            response.body.emplace_back(FileSlice{file.index, 0, file.size});
            return response;
        case RangeOutcome::Unsatisfiable:
        case RangeOutcome::Invalid: {
            HttpResponse refusal = TextResponse(416, "Range Not Satisfiable\n");
            refusal.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.size));
            return refusal;
        }
        case RangeOutcome::Partial:
            break;
    }
    response.status = 206;
    if (ranges.ranges.size() == 1) {
        const ByteRange& range = ranges.ranges.front();
        response.headers.emplace_back("Content-Type", type);
        response.headers.emplace_back("Content-Range", ContentRange(range, file.size));
        response.body.emplace_back(FileSlice{file.index, range.first, range.length});
        return response;
    }
    response.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + std::string(MultipartBoundary));
    for (const ByteRange& range : ranges.ranges) {
        response.body.emplace_back("\r\n--" + std::string(MultipartBoundary) + "\r\nContent-Type: " + type +
                                   "\r\nContent-Range: " + ContentRange(range, file.size) + "\r\n\r\n");
        response.body.emplace_back(FileSlice{file.index, range.first, range.length});
    }
    response.body.emplace_back("\r\n--" + std::string(MultipartBoundary) + "--\r\n");
    return response;
}

}  // namespace

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (EqualsIgnoringCase(key, name)) return &value;
    return nullptr;
}

std::int64_t HttpResponse::ContentLength() const {
    std::int64_t length = 0;
    for (const BodyPart& part : body) {
        if (const auto* text = std::get_if<std::string>(&part)) length += static_cast<std::int64_t>(text->size());
        else length += std::get<FileSlice>(part).length;
    }
    return length;
}

bool HttpResponse::HasFileData() const {
    return std::any_of(body.begin(), body.end(), [](const BodyPart& part) {
        const auto* slice = std::get_if<FileSlice>(&part);
        return slice && slice->length > 0;
    });
}

HttpResponse HandleHttpRequest(const HttpRequest& request, const ServedTorrent& torrent) {
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refusal = TextResponse(405, "Method Not Allowed\n");
        refusal.headers.emplace_back("Allow", "GET, HEAD");
        return refusal;
    }
    if (request.path == "/") return IndexPage(torrent);
    if (const ServedFile* file = FindFile(torrent, request.path)) return FileResponse(request, *file);
    return TextResponse(404, "Not Found\n");
}

}  // namespace Kessling::Tool
