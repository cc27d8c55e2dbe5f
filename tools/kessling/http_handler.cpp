/*
 * Turns one parsed request into a response value without any I/O of its own. HandleHttpRequest
 * lets Answer choose the response and then adds the headers that depend on policy or apply to
 * every answer. Answer checks the Host first, then the method, then matches the path against the
 * fixed pages, the playlist, the torrent's files and the converted subtitles, ending in 404. File
 * content is not read here: a body is a list of text pieces and FileSlice entries, in the order
 * they go out. Nothing is kept between requests, so the same arguments give the same decision.
 */
#include "http_handler.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "content_type.hpp"
#include "http_range.hpp"
#include "served_documents.hpp"
#include "subtitles.hpp"
#include "text_format.hpp"

namespace Kessling::Tool {

namespace {

// Fixed, so that the answer depends on the request alone.
constexpr std::string_view MultipartBoundary = "kessling-byteranges-5f1c9e2ab7d04836";
// A subtitle file is read whole to be converted; larger ones are not subtitles anyone plays.
constexpr std::int64_t MaxSubtitleSize = 8LL << 20;

// ASCII only and independent of the locale, so bytes of a UTF-8 sequence pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The status stays at the default of 200; callers that need another set it afterwards, as
// TextResponse does.
HttpResponse Document(std::string type, std::string text) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", std::move(type));
    response.body.emplace_back(std::move(text));
    return response;
}

HttpResponse TextResponse(int status, std::string text) {
    HttpResponse response = Document("text/plain; charset=utf-8", std::move(text));
    response.status = status;
    return response;
}

// Both ends are inclusive: first 0 and length 500 of a 1234-byte file give "bytes 0-499/1234".
std::string ContentRange(const ByteRange& range, std::int64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.Last()) + "/" + std::to_string(size);
}

// Percent-decoding of a path element; nullopt for a malformed escape or an encoded NUL or '/'.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        unsigned value = 0;
        // Both hex digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size, so
        // the escape is cut short and refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // Requiring end to lie past both digits refuses "%4G", where from_chars stops after the 4.
        // An encoded '/' is refused so that a decoded name stays a single path element.
        if (error != std::errc() || end != text.data() + i + 3 || value == 0 || value == '/') return std::nullopt;
        decoded += static_cast<char>(value);
        i += 2;
    }
    return decoded;
}

// Accepts plain digits only, no sign or space. Nine digits reach at most 999999999, which fits an
// int32, so the conversion below cannot overflow and its result needs no check.
std::optional<std::int32_t> ParseIndex(std::string_view digits) {
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int32_t index = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), index);
    return index;
}

const ServedFile* FileWithIndex(const ServedTorrent& torrent, std::int32_t index) {
    for (const ServedFile& file : torrent.files)
        if (file.index == index) return &file;
    return nullptr;
}

// "/files/N", or "/files/N/NAME" with the file's own name: a link that names another file is
// a stale one, and serving it under the wrong name would mislead the player.
const ServedFile* FindFile(const ServedTorrent& torrent, std::string_view path) {
    constexpr std::string_view prefix = "/files/";
    if (!path.starts_with(prefix)) return nullptr;
    std::string_view rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // Without a second slash, substr takes all of the rest. ParseIndex never yields a negative
    // number, so -1 stands for text that is no index and matches no file numbered from zero up.
    const ServedFile* file = FileWithIndex(torrent, ParseIndex(rest.substr(0, slash)).value_or(-1));
    if (!file || slash == std::string_view::npos) return file;
    const std::optional<std::string> name = PercentDecoded(rest.substr(slash + 1));
    // The decoded name is compared with the last path element only, byte for byte. "/files/3/"
    // carries an empty name and so does not match a file called "a.mkv".
    return name && *name == FileName(file->path) ? file : nullptr;
}

// "/subtitles/N.vtt" for a subtitle file N.
const ServedFile* FindSubtitle(const ServedTorrent& torrent, std::string_view path) {
    constexpr std::string_view prefix = "/subtitles/";
    constexpr std::string_view suffix = ".vtt";
    // The size test keeps the subtraction below from wrapping. "/subtitles/.vtt" passes it with an
    // empty number, which ParseIndex then refuses.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) return nullptr;
    const ServedFile* file =
        FileWithIndex(torrent, ParseIndex(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())).value_or(-1));
    return file && IsSubtitle(file->path) ? file : nullptr;
}

// Answers with 200 and the whole file, 206 with one or several ranges, or 416. An empty file can
// be sent whole, but any well-formed byte range on it ends in 416, since no byte of it can be
// selected.
HttpResponse FileResponse(const HttpRequest& request, const ServedFile& file) {
    const std::string type = ContentTypeForName(file.path);
    RangeRequest ranges;
    if (const std::string* header = FindHeader(request.headers, "Range")) ranges = ParseRangeHeader(*header, file.size);

    HttpResponse response;
    // Content-Type must stay last: the multipart case below replaces the value of headers.back().
    response.headers = {{"Accept-Ranges", "bytes"}, {"Content-Type", type}};
    switch (ranges.outcome) {
        case RangeOutcome::Whole:
            response.body.emplace_back(FileSlice{file.index, 0, file.size});
            return response;
        case RangeOutcome::Unsatisfiable:
        case RangeOutcome::Invalid: {
            HttpResponse refusal = TextResponse(416, "Range Not Satisfiable\n");
            // The star form gives the current size without a range, so the client can ask again
            // within bounds.
            refusal.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.size));
            return refusal;
        }
        case RangeOutcome::Partial:
            break;
    }
    response.status = 206;
    // The count is taken after merging: "bytes=0-99,100-199" arrives here as one range of 200
    // bytes and needs no multipart body.
    if (ranges.ranges.size() == 1) {
        const ByteRange& range = ranges.ranges.front();
        response.headers.emplace_back("Content-Range", ContentRange(range, file.size));
        response.body.emplace_back(FileSlice{file.index, range.first, range.length});
        return response;
    }
    response.headers.back().second = "multipart/byteranges; boundary=" + std::string(MultipartBoundary);
    for (const ByteRange& range : ranges.ranges) {
        // The leading line break belongs to the delimiter and ends the data of the part before it.
        // Each part repeats the file's own type, because the response header now names the
        // multipart type instead.
        response.body.emplace_back("\r\n--" + std::string(MultipartBoundary) + "\r\nContent-Type: " + type +
                                   "\r\nContent-Range: " + ContentRange(range, file.size) + "\r\n\r\n");
        response.body.emplace_back(FileSlice{file.index, range.first, range.length});
    }
    response.body.emplace_back("\r\n--" + std::string(MultipartBoundary) + "--\r\n");
    return response;
}

// Range headers play no part here: the answer is the whole file, and Accept-Ranges is not
// announced.
HttpResponse SubtitleResponse(const ServedFile& file) {
    if (file.size > MaxSubtitleSize) return TextResponse(404, "Not Found\n");
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/vtt; charset=utf-8");
    // The connection reads this first and only body part in full before converting it, so a
    // transformed response must consist of exactly one slice.
    response.body.emplace_back(FileSlice{file.index, 0, file.size});
    if (ContentTypeForName(file.path) != "text/vtt") response.transform = BodyTransform::SubRipToWebVtt;
    return response;
}

// The host part of a Host header ("name", "name:port", "[v6]:port"), lower-case; empty when
// the header is malformed.
std::string HostName(std::string_view host) {
    // From here on, name is the host itself and host shrinks to what follows it, either empty or
    // starting with the colon of the port. "[::1]:8080" gives name "::1" and host ":8080".
    std::string_view name = host;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return "";
        name = host.substr(1, close - 1);
        host.remove_prefix(close + 1);
        if (!host.empty() && !host.starts_with(':')) return "";
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        host.remove_prefix(colon);
    } else {
        host = {};
    }
    // An empty port, as in "name:", is accepted. An IPv6 address without brackets fails here:
    // "::1" splits at its first colon and leaves ":1", which is not all digits.
    if (host.starts_with(':') && !std::all_of(host.begin() + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "";
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

bool IsAddressLiteral(std::string_view name) {
    if (name.find(':') != std::string_view::npos)
        return std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    int parts = 0;
    for (std::size_t start = 0; start <= name.size(); ++parts) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        if (!ParseIndex(name.substr(start, dot - start)) || dot - start > 3) return false;
        start = dot + 1;
    }
    return parts == 4;
}

// Only the name counts; the port is not compared. IPv6 entries in hostNames must be written
// without brackets, since HostName strips them from the request.
bool HostAllowed(const std::string& host, const ServerPolicy& policy) {
    const std::string name = HostName(host);
    if (name.empty()) return false;
    if ((name == "localhost" && policy.localhostAllowed) || (policy.anyAddressLiteral && IsAddressLiteral(name))) return true;
    return std::any_of(policy.hostNames.begin(), policy.hostNames.end(),
                       [&](const std::string& allowed) { return EqualsIgnoringCase(allowed, name); });
}

void AddCorsHeaders(HttpResponse& response, const ServerPolicy& policy) {
    if (policy.corsOrigin.empty()) return;
    response.headers.emplace_back("Access-Control-Allow-Origin", policy.corsOrigin);
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    // With one fixed origin, the answer is marked as depending on the Origin header, so that a
    // shared cache keeps answers to different origins apart.
    if (policy.corsOrigin != "*") response.headers.emplace_back("Vary", "Origin");
}

// The order of the checks matters: no page, file or preflight is answered before the Host has been
// accepted. Status 400 and 403 are used for Host refusals alone, and HandleHttpRequest relies on
// that to leave CORS headers off them.
HttpResponse Answer(const HttpRequest& request, const ServedTorrent& torrent, const ServerPolicy& policy) {
    const std::string* host = FindHeader(request.headers, "Host");
    if (!host) return TextResponse(400, "Bad Request: no Host header\n");
    if (!HostAllowed(*host, policy)) return TextResponse(403, "Forbidden: this server does not answer to that Host\n");
    if (request.method == "OPTIONS" && !policy.corsOrigin.empty()) {
        HttpResponse preflight;
        preflight.status = 204;
        preflight.headers = {{"Access-Control-Allow-Methods", "GET, HEAD"},
                             {"Access-Control-Allow-Headers", "Range"},
                             {"Access-Control-Max-Age", "600"}};
        return preflight;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refusal = TextResponse(405, "Method Not Allowed\n");
        refusal.headers.emplace_back("Allow", "GET, HEAD");
        return refusal;
    }
    // The path is still percent-encoded, so the fixed paths match only when spelled literally;
    // decoding happens in FindFile, for the name alone.
    const std::string_view path = request.path;
    if (path == "/") {
        HttpResponse page = Document("text/html; charset=utf-8", IndexPage(torrent));
        // The page runs only its own script and style, and loads media from this server alone.
        page.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                  "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                  "frame-ancestors 'none'");
        return page;
    }
    if (path == "/kessling.css") return Document("text/css; charset=utf-8", std::string(PageStylesheet()));
    if (path == "/kessling.js") return Document("text/javascript; charset=utf-8", std::string(PageScript()));
    if (path == "/status.json") {
        HttpResponse status = Document("application/json", StatusJson(torrent));
        // Progress and rates change between requests, so a stored copy would show the page old
        // numbers.
        status.headers.emplace_back("Cache-Control", "no-store");
        return status;
    }
    // The Host is repeated as the client sent it, port included, so the links lead back to the
    // address it used. This depends on the Host check above having passed.
    if (path == "/playlist.m3u") return Document("audio/x-mpegurl; charset=utf-8", MediaPlaylist(torrent, "http://" + *host));
    if (const ServedFile* file = FindFile(torrent, path)) {
        HttpResponse response = FileResponse(request, *file);
        // Samsung's televisions ask for a video's subtitles this way, not through the metadata.
        if (FindHeader(request.headers, "getcaptionInfo.sec")) {
            for (const ServedFile& subtitle : torrent.files)
                if (SubRipBelongsTo(subtitle.path, file->path)) {
                    // The link names the subtitle file itself under "/files/", not its WebVTT
                    // form. The first match in the torrent's file order wins.
                    response.headers.emplace_back("CaptionInfo.sec", "http://" + *host + FileUrlPath(subtitle));
                    break;
                }
        }
        return response;
    }
    if (const ServedFile* file = FindSubtitle(torrent, path)) return SubtitleResponse(*file);
    return TextResponse(404, "Not Found\n");
}

}  // namespace

// The result points into headers and is valid only until that vector is changed or destroyed.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (EqualsIgnoringCase(key, name)) return &value;
    return nullptr;
}

// For a response with a transform this counts the unconverted file. The connection puts the
// converted text into body before it asks for the length to send.
std::int64_t HttpResponse::ContentLength() const {
    std::int64_t length = 0;
    for (const BodyPart& part : body) {
        if (const auto* text = std::get_if<std::string>(&part)) length += static_cast<std::int64_t>(text->size());
        else length += std::get<FileSlice>(part).length;
    }
    return length;
}

// A slice of length zero does not count, so the answer for an empty file gives false.
bool HttpResponse::HasFileData() const {
    return std::any_of(body.begin(), body.end(), [](const BodyPart& part) {
        const auto* slice = std::get_if<FileSlice>(&part);
        return slice && slice->length > 0;
    });
}

// "Season 1/Ep 1.mkv" gives "Ep 1.mkv". The view refers to the caller's text and must not outlive
// it.
std::string_view FileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// File 3 at "Season 1/Ep 1.mkv" becomes "/files/3/Ep%201.mkv"; FindFile decodes the name again and
// compares it with the same last element.
std::string FileUrlPath(const ServedFile& file) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "/files/" + std::to_string(file.index) + "/";
    for (const char c : FileName(file.path)) {
        // Where char is signed, bytes above 127 would be negative, which isalnum does not accept
        // and which would index digits out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            url += c;
        } else {
            url += '%';
            url += digits[byte >> 4];
            url += digits[byte & 15];
        }
    }
    return url;
}

HttpResponse HandleHttpRequest(const HttpRequest& request, const ServedTorrent& torrent, const ServerPolicy& policy) {
    HttpResponse response = Answer(request, torrent, policy);
    // No answer of this server may be taken for another type than the one it names: a torrent's
    // file is never a page or a script here.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A refused Host gets no CORS headers, while errors such as 404 and 416 do, so a script of the
    // allowed origin can read them.
    if (response.status != 400 && response.status != 403) AddCorsHeaders(response, policy);
    return response;
}

}  // namespace Kessling::Tool
