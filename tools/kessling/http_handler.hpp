#pragma once
// What `kessling serve` answers to one HTTP request, decided from the request and a snapshot of
// the torrent alone: no socket and no session, so the handling can be tested and fuzzed as a
// function. File bytes appear in the response as slices that the server then streams.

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
    // The request target's path, without the query.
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

struct HttpResponse {
    int status = 200;
    // Content-Type among them; Content-Length is ContentLength().
    HttpHeaders headers;
    // Also filled for HEAD, whose length it gives; the server then sends no body.
    std::vector<BodyPart> body;

    std::int64_t ContentLength() const;
    // True when some bytes of the body come from a file.
    bool HasFileData() const;
};

struct ServedFile {
    // The command's number of the file (NumberFiles), which /files/N takes.
    std::int32_t index = 0;
    std::string path;
    std::int64_t size = 0;
};

struct ServedTorrent {
    std::string name;
    double progress = 0.0;
    // Padding files left out; any order.
    std::vector<ServedFile> files;
};

// GET and HEAD of "/" (an HTML page of the files) and of "/files/N" (file N, with ranges);
// 404 for any other path or a file that is not there, 405 for any other method.
HttpResponse HandleHttpRequest(const HttpRequest& request, const ServedTorrent& torrent);

}  // namespace Kessling::Tool
