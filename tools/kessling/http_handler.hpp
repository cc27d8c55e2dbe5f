#pragma once
// What `kessling serve` answers to one HTTP request, decided from the request, a snapshot of the
// torrent and the server's policy alone: no socket and no session, so the handling can be tested
// and fuzzed as a function. File bytes appear in the response as slices that the server then
// streams.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Kessling::Tool {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header whose name matches without regard to case; null when absent.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method;
    // The request target's path, without the query, still percent-encoded.
    std::string path;
    HttpHeaders headers;
};

struct FileSlice {
    std::int32_t fileIndex = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    friend bool operator==(const FileSlice&, const FileSlice&) = default;
};

using BodyPart = std::variant<std::string, FileSlice>;

enum class BodyTransform {
    None,
    // The body's one slice is a whole SubRip file; what goes out is its WebVTT form, whose length
    // is known only once the file has been read.
    SubRipToWebVtt,
};

struct HttpResponse {
    int status = 200;
    // Content-Type among them; Content-Length is ContentLength().
    HttpHeaders headers;
    // Also filled for HEAD, whose length it gives; the server then sends no body.
    std::vector<BodyPart> body;
    BodyTransform transform = BodyTransform::None;

    std::int64_t ContentLength() const;
    // True when some bytes of the body come from a file.
    bool HasFileData() const;
};

struct ServedFile {
    // The command's number of the file (NumberFiles), which /files/N takes.
    std::int32_t index = 0;
    // The path inside the torrent, '/' between its elements.
    std::string path;
    std::int64_t size = 0;
    // The bytes of the file held so far; -1 when not known.
    std::int64_t downloaded = -1;
    // The file is being fetched (every file is, unless the server fetches only what is asked for).
    bool wanted = true;
};

struct ServedTorrent {
    std::string name;
    // "Downloading", "Seeding", ... as the library names the state.
    std::string state;
    double progress = 0.0;
    std::int32_t downloadRate = 0;
    std::int32_t uploadRate = 0;
    std::int32_t peers = 0;
    // Padding files left out; any order.
    std::vector<ServedFile> files;
};

struct ServerPolicy {
    // The names a request's Host may carry besides "localhost": the bound address and any the
    // user gave. A browser sends the name it resolved, so a page elsewhere that rebinds its own
    // name to this machine is refused.
    std::vector<std::string> hostNames;
    // Bound to every interface: any address literal names this server (an address cannot be
    // rebound the way a DNS name can).
    bool anyAddressLiteral = false;
    // Sent as Access-Control-Allow-Origin when not empty; no CORS headers otherwise.
    std::string corsOrigin;
    // "localhost" names this server; false when it serves other machines, whose "localhost" is
    // their own.
    bool localhostAllowed = true;
};

// The last element of a path inside the torrent.
std::string_view FileName(std::string_view path);
// "/files/N/NAME" with NAME percent-encoded: the address players and browsers are given.
std::string FileUrlPath(const ServedFile& file);

// GET and HEAD of "/" (the page, with "/kessling.css" and "/kessling.js"), "/status.json",
// "/playlist.m3u", "/files/N" or "/files/N/NAME" (file N, with ranges) and "/subtitles/N.vtt";
// 400 without Host, 403 for a Host that names another server, 404 for any other path or a file
// that is not there, 405 for any other method (OPTIONS answers a CORS preflight when CORS is on).
HttpResponse HandleHttpRequest(const HttpRequest& request, const ServedTorrent& torrent, const ServerPolicy& policy);

}  // namespace Kessling::Tool
