/*
 * Exercises the HTTP request handler as a plain function: each test builds a request value, passes
 * it with a fixed torrent and a host policy to HandleHttpRequest, and inspects the status, headers
 * and body that come back. A body is a list of text pieces and file slices, so the tests can
 * compare which bytes would be read without the files existing on disk. The torrent and the
 * default policy are constants, so no test depends on another having run. The last test checks the
 * mapping from file names to content types directly.
 */
#include "http_handler.hpp"

#include "content_type.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

// Each file stands for a case, and its index is the number used in the /files/N and /subtitles/N
// paths. File 0 has a space and angle brackets in its name, and its 100 bytes keep range sums
// simple; file 1 has an upper-case extension; file 2 is empty; files 3 and 4 are the two subtitle
// formats. Changing a size or the order changes expected values throughout the tests.
const ServedTorrent Torrent{"Films <&> \"more\"",
                            "Downloading",
                            0.25,
                            2048,
                            0,
                            3,
                            {{0, "Films/a <b>.mp4", 100},
                             {1, "Films/notes.TXT", 10},
                             {2, "Films/song.mp3", 0},
                             {3, "Films/a.srt", 40},
                             {4, "Films/b.vtt", 30}}};

// The fourth field is left at its default, under which "localhost" is accepted beside the listed
// address; the host table below has a policy that turns this off.
const ServerPolicy Local{{"127.0.0.1"}, false, ""};

// Requests without a Host header are answered with 400, so the tests that are about something else
// add one here. It goes after the caller's headers and leaves them in place.
HttpHeaders WithHost(HttpHeaders headers) {
    headers.emplace_back("Host", "127.0.0.1:8080");
    return headers;
}

HttpRequest Get(std::string path, HttpHeaders headers = {}) { return {"GET", std::move(path), WithHost(std::move(headers))}; }

HttpResponse Handle(const HttpRequest& request, const ServerPolicy& policy = Local) {
    return HandleHttpRequest(request, Torrent, policy);
}

// The marker for a missing header differs from an empty value, so a test can require absence and a
// failure message shows it.
std::string Header(const HttpResponse& response, const char* name) {
    const std::string* value = FindHeader(response.headers, name);
    return value ? *value : "(absent)";
}

// Skips file slices, so for a multipart body the result is the framing alone, without the file's
// bytes.
std::string Text(const HttpResponse& response) {
    std::string text;
    for (const BodyPart& part : response.body)
        if (const auto* piece = std::get_if<std::string>(&part)) text += *piece;
    return text;
}

TEST(HttpHandler, RoutesEachPathToItsDocumentWithItsType) {
    // A file answers to its bare index and also to the index followed by the percent-encoded last
    // component of its path. The .srt file is listed as text/vtt because it is converted on the
    // way out.
    const std::vector<std::pair<const char*, const char*>> routes = {
        {"/", "text/html; charset=utf-8"},
        {"/kessling.css", "text/css; charset=utf-8"},
        {"/kessling.js", "text/javascript; charset=utf-8"},
        {"/status.json", "application/json"},
        {"/playlist.m3u", "audio/x-mpegurl; charset=utf-8"},
        {"/files/0", "video/mp4"},
        {"/files/0/a%20%3Cb%3E.mp4", "video/mp4"},
        {"/files/1/notes.TXT", "text/plain"},
        {"/subtitles/3.vtt", "text/vtt; charset=utf-8"},
        {"/subtitles/4.vtt", "text/vtt; charset=utf-8"},
    };
    for (const auto& [path, type] : routes) {
        const HttpResponse response = Handle(Get(path));
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(Header(response, "Content-Type"), type) << path;
        EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), "(absent)") << path;
    }
    EXPECT_NE(Header(Handle(Get("/")), "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(Header(Handle(Get("/status.json")), "Cache-Control"), "no-store");
    // Neither the torrent nor the policy holds a port, so the 8080 in the playlist must come from
    // the request's Host header. The newlines on both sides prove that the URL has a line to
    // itself.
    EXPECT_NE(Text(Handle(Get("/playlist.m3u"))).find("\nhttp://127.0.0.1:8080/files/0/a%20%3Cb%3E.mp4\n"), std::string::npos);
}

TEST(HttpHandler, AnswersPathsThatNameNoFileWith404) {
    // An index must be plain decimal digits within 0 to 4, so a sign, a hex prefix or a number too
    // large for 64 bits finds nothing. A name after the index must decode to the file's own: "a%2"
    // is a cut-off escape, and "%2F" decodes to a slash where file 0 has a space. Index 0 exists
    // but is no subtitle, hence the 404 for /subtitles/0.vtt.
    for (const char* path : {"/files/", "/files/5", "/files/x", "/files/-1", "/files/+0", "/files/0/", "/files/0x0",
                             "/files/0/b.mp4", "/files/0/a%2", "/files/0/a%00.mp4", "/files/0/a%2F%3Cb%3E.mp4",
                             "/files/99999999999999999999", "/file/0", "/index.html", "", "files/0", "/subtitles/0.vtt",
                             "/subtitles/3", "/subtitles/.vtt", "/status.json/"}) {
        const HttpResponse response = Handle(Get(path));
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_FALSE(response.HasFileData()) << path;
    }
}

TEST(HttpHandler, AnswersOnlyToItsOwnHostNames) {
    const ServerPolicy named{{"127.0.0.1", "Media.Example"}, false, ""};
    const ServerPolicy wildcard{{"0.0.0.0"}, true, ""};
    // Serving other machines: their "localhost" is not this server.
    const ServerPolicy beyondLoopback{{"192.0.2.1"}, false, "", false};
    const std::vector<std::tuple<const char*, const ServerPolicy*, int>> cases = {
        {"127.0.0.1:8080", &Local, 200},   {"127.0.0.1", &Local, 200},       {"localhost:1", &Local, 200},
        {"LOCALHOST", &Local, 200},        {"media.example:80", &named, 200}, {"evil.example:8080", &Local, 403},
        {"media.example", &Local, 403},    {"127.0.0.2:8080", &Local, 403},  {"127.0.0.1:80x", &Local, 403},
        {"127.0.0.1.evil.example", &Local, 403}, {"", &Local, 403},          {"[::1]:8080", &Local, 403},
        {"192.168.1.20:8080", &wildcard, 200}, {"[fe80::1]:8080", &wildcard, 200}, {"rebound.example", &wildcard, 403},
        {"1.2.3", &wildcard, 403},         {"[::1", &wildcard, 403},
        {"192.0.2.1:8080", &beyondLoopback, 200}, {"localhost:8080", &beyondLoopback, 403},
        {"192.0.2.2:8080", &beyondLoopback, 403},
    };
    for (const auto& [host, policy, status] : cases) {
        const HttpResponse response = Handle({"GET", "/files/0", {{"Host", host}}}, *policy);
        EXPECT_EQ(response.status, status) << host;
        EXPECT_EQ(response.HasFileData(), status == 200) << host;
    }
    // A missing Host is a bad request, while the empty Host in the table above is a refused one.
    EXPECT_EQ(Handle({"GET", "/", {}}).status, 400);
}

TEST(HttpHandler, SendsCorsHeadersOnlyForTheGivenOriginAndAnswersItsPreflight) {
    const ServerPolicy cors{{"127.0.0.1"}, false, "https://app.example"};
    const HttpResponse file = Handle(Get("/files/0"), cors);
    EXPECT_EQ(Header(file, "Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(Header(file, "Vary"), "Origin");
    EXPECT_NE(Header(file, "Access-Control-Expose-Headers").find("Content-Range"), std::string::npos);

    // The request carries no Origin header, so the preflight answer depends on the policy alone.
    // With the default policy the same request falls through to the 405 below.
    const HttpResponse preflight = Handle({"OPTIONS", "/files/0", WithHost({})}, cors);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(Header(preflight, "Access-Control-Allow-Headers"), "Range");
    EXPECT_EQ(Header(preflight, "Access-Control-Allow-Methods"), "GET, HEAD");
    EXPECT_EQ(Handle({"OPTIONS", "/files/0", WithHost({})}).status, 405);
    // A refused host gets no CORS header even under a policy that names an origin.
    EXPECT_EQ(Header(Handle({"GET", "/", {{"Host", "evil.example"}}}, cors), "Access-Control-Allow-Origin"), "(absent)");
}

TEST(HttpHandler, AnswersOtherMethodsWith405) {
    // Method names are case-sensitive, so "get" is refused like an unknown method.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", ""}) {
        const HttpResponse response = Handle({method, "/files/0", WithHost({})});
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(Header(response, "Allow"), "GET, HEAD") << method;
    }
}

TEST(HttpHandler, ServesAWholeFileWithItsTypeAndRangeSupport) {
    // The handler gives HEAD the same body list as GET, which keeps the content length at 100; it
    // does not drop the body itself.
    for (const char* method : {"GET", "HEAD"}) {
        const HttpResponse response = Handle({method, "/files/0", WithHost({})});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(Header(response, "Accept-Ranges"), "bytes");
        ASSERT_EQ(response.body.size(), 1u);
        // A slice is file index, offset and length, not first and last byte.
        EXPECT_EQ(std::get<FileSlice>(response.body[0]), (FileSlice{0, 0, 100}));
        EXPECT_EQ(response.ContentLength(), 100);
    }
    EXPECT_EQ(Handle(Get("/files/1")).ContentLength(), 10);
    // A unit other than bytes is ignored: the whole file, as for no Range at all.
    const HttpResponse otherUnit = Handle(Get("/files/0", {{"Range", "items=0-1"}}));
    EXPECT_EQ(otherUnit.status, 200);
    EXPECT_EQ(std::get<FileSlice>(otherUnit.body.at(0)), (FileSlice{0, 0, 100}));
}

TEST(HttpHandler, ServesOneRangeAs206WithContentRange) {
    // The lower-case name shows that header lookup ignores case. Bytes 10 to 19 include both ends,
    // so the slice starts at 10 and is 19 - 10 + 1 = 10 long.
    const HttpResponse response = Handle(Get("/files/0", {{"range", "bytes=10-19"}}));
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(Header(response, "Content-Range"), "bytes 10-19/100");
    EXPECT_EQ(Header(response, "Content-Type"), "video/mp4");
    ASSERT_EQ(response.body.size(), 1u);
    EXPECT_EQ(std::get<FileSlice>(response.body[0]), (FileSlice{0, 10, 10}));
}

TEST(HttpHandler, ServesSeveralRangesAsMultipartByteranges) {
    // The ranges come back sorted: "90-" is open-ended and becomes 90-99, but 0-4 is sent first.
    // The five parts are a header and a slice for each range, then the closing boundary.
    const HttpResponse response = Handle(Get("/files/0", {{"Range", "bytes=90-,0-4"}}));
    EXPECT_EQ(response.status, 206);
    const std::string type = Header(response, "Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    const std::string boundary = type.substr(type.find('=') + 1);
    ASSERT_EQ(response.body.size(), 5u);
    EXPECT_EQ(std::get<FileSlice>(response.body[1]), (FileSlice{0, 0, 5}));
    EXPECT_EQ(std::get<FileSlice>(response.body[3]), (FileSlice{0, 90, 10}));
    EXPECT_EQ(std::get<std::string>(response.body[0]),
              "\r\n--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-4/100\r\n\r\n");
    EXPECT_EQ(std::get<std::string>(response.body[4]), "\r\n--" + boundary + "--\r\n");
    // Text gives the size of the framing, and the two slices add 5 + 10 = 15 file bytes.
    EXPECT_EQ(response.ContentLength(), static_cast<std::int64_t>(Text(response).size()) + 15);
}

TEST(HttpHandler, RefusesUnsatisfiableAndMalformedRangesWith416) {
    // A malformed header is refused rather than ignored, unlike an unknown unit. The seventeen
    // one-byte ranges are valid and would merge into 0-16, so it is their number that gets them
    // refused.
    for (const char* range : {"bytes=100-", "bytes=-0", "bytes=5-2", "bytes=x", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16"}) {
        const HttpResponse response = Handle(Get("/files/0", {{"Range", range}}));
        EXPECT_EQ(response.status, 416) << range;
        EXPECT_EQ(Header(response, "Content-Range"), "bytes */100") << range;
        EXPECT_FALSE(response.HasFileData()) << range;
    }
    // An empty file has no first byte, so even "0-" cannot be satisfied.
    EXPECT_EQ(Handle(Get("/files/2", {{"Range", "bytes=0-"}})).status, 416);
}

TEST(HttpHandler, ServesAnEmptyFileWithoutFileData) {
    const HttpResponse response = Handle(Get("/files/2"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(Header(response, "Content-Type"), "audio/mpeg");
    EXPECT_EQ(response.ContentLength(), 0);
    EXPECT_FALSE(response.HasFileData());
}

TEST(HttpHandler, ConvertsSubRipSubtitlesAndPassesWebVttAsTheyAre) {
    // The Range header has no effect on a converted file: the slice covers all 40 source bytes.
    // Conversion changes the text, so offsets into the source would not match what the client
    // receives.
    const HttpResponse subRip = Handle(Get("/subtitles/3.vtt", {{"Range", "bytes=0-1"}}));
    EXPECT_EQ(subRip.transform, BodyTransform::SubRipToWebVtt);
    EXPECT_EQ(std::get<FileSlice>(subRip.body.at(0)), (FileSlice{3, 0, 40}));
    const HttpResponse webVtt = Handle(Get("/subtitles/4.vtt"));
    EXPECT_EQ(webVtt.transform, BodyTransform::None);
    EXPECT_EQ(std::get<FileSlice>(webVtt.body.at(0)), (FileSlice{4, 0, 30}));
}

TEST(ContentType, ComesFromTheExtensionWithoutRegardToCase) {
    // Only an extension in the last path component counts, so "dir.mp4/file" has none. HTML, SVG
    // and script files get the generic binary type, which keeps a browser from rendering or
    // running a torrent's files as pages.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a.mp4", "video/mp4"},        {"A.MKV", "video/x-matroska"}, {"dir/x.webm", "video/webm"},
        {"song.Mp3", "audio/mpeg"},    {"a.flac", "audio/flac"},      {"sub.srt", "application/x-subrip"},
        {"page.html", "application/octet-stream"}, {"x.svg", "application/octet-stream"},
        {"x.js", "application/octet-stream"}, {"x.mjs", "application/octet-stream"},
        {"noextension", "application/octet-stream"}, {"dir.mp4/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},   {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeForName(name), type) << name;
    EXPECT_TRUE(IsPlayableMedia("audio/ogg"));
    EXPECT_TRUE(IsPlayableMedia("video/mp4"));
    EXPECT_FALSE(IsPlayableMedia("text/plain"));
    EXPECT_TRUE(IsSubtitle("a/B.SRT"));
    EXPECT_TRUE(IsSubtitle("b.vtt"));
    EXPECT_FALSE(IsSubtitle("c.txt"));
}

}  // namespace
}  // namespace Kessling::Tool
