#include "http_handler.hpp"

#include "content_type.hpp"

#include <gtest/gtest.h>

namespace Kessling::Tool {
namespace {

const ServedTorrent Torrent{"Films <&> \"more\"",
                            0.25,
                            {{0, "Films/a <b>.mp4", 100}, {2, "Films/notes.TXT", 10}, {3, "Films/song.mp3", 0}}};

HttpRequest Get(std::string path, HttpHeaders headers = {}) { return {"GET", std::move(path), std::move(headers)}; }

std::string Header(const HttpResponse& response, const char* name) {
    const std::string* value = FindHeader(response.headers, name);
    return value ? *value : "(absent)";
}

std::string Text(const HttpResponse& response) {
    std::string text;
    for (const BodyPart& part : response.body)
        if (const auto* piece = std::get_if<std::string>(&part)) text += *piece;
    return text;
}

TEST(HttpHandler, IndexPageListsFilesEscapedWithLinksAndPlayersForMedia) {
    const HttpResponse page = HandleHttpRequest(Get("/"), Torrent);
    const std::string html = Text(page);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(html.find("<title>Films &lt;&amp;&gt; &quot;more&quot;</title>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"/files/0\">Films/a &lt;b&gt;.mp4</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"/files/2\">Films/notes.TXT</a>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("<video controls preload=\"metadata\" src=\"/files/0\">"), std::string::npos);
    EXPECT_NE(html.find("<audio controls preload=\"metadata\" src=\"/files/3\">"), std::string::npos);
    EXPECT_EQ(html.find("src=\"/files/2\""), std::string::npos);
    EXPECT_NE(html.find("Downloaded 25.0%"), std::string::npos);
    EXPECT_EQ(page.ContentLength(), static_cast<std::int64_t>(html.size()));
}

TEST(HttpHandler, AnswersPathsThatNameNoFileWith404) {
    for (const char* path : {"/files/", "/files/1", "/files/4", "/files/x", "/files/-1", "/files/+0", "/files/0/",
                             "/files/0x0", "/files/99999999999999999999", "/file/0", "/index.html", "", "files/0"}) {
        const HttpResponse response = HandleHttpRequest(Get(path), Torrent);
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_FALSE(response.HasFileData()) << path;
    }
}

TEST(HttpHandler, AnswersOtherMethodsWith405) {
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", ""}) {
        const HttpResponse response = HandleHttpRequest({method, "/files/0", {}}, Torrent);
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(Header(response, "Allow"), "GET, HEAD") << method;
    }
}

TEST(HttpHandler, ServesAWholeFileWithItsTypeAndRangeSupport) {
    for (const char* method : {"GET", "HEAD"}) {
        const HttpResponse response = HandleHttpRequest({method, "/files/0", {}}, Torrent);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(Header(response, "Content-Type"), "video/mp4");
        EXPECT_EQ(Header(response, "Accept-Ranges"), "bytes");
        ASSERT_EQ(response.body.size(), 1u);
        EXPECT_EQ(std::get<FileSlice>(response.body[0]), (FileSlice{0, 0, 100}));
        EXPECT_EQ(response.ContentLength(), 100);
    }
    const HttpResponse text = HandleHttpRequest(Get("/files/2"), Torrent);
    EXPECT_EQ(Header(text, "Content-Type"), "text/plain");
    EXPECT_EQ(text.ContentLength(), 10);
}

TEST(HttpHandler, ServesOneRangeAs206WithContentRange) {
    const HttpResponse response = HandleHttpRequest(Get("/files/0", {{"range", "bytes=10-19"}}), Torrent);
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(Header(response, "Content-Range"), "bytes 10-19/100");
    EXPECT_EQ(Header(response, "Content-Type"), "video/mp4");
    ASSERT_EQ(response.body.size(), 1u);
    EXPECT_EQ(std::get<FileSlice>(response.body[0]), (FileSlice{0, 10, 10}));
}

TEST(HttpHandler, ServesSeveralRangesAsMultipartByteranges) {
    const HttpResponse response = HandleHttpRequest(Get("/files/0", {{"Range", "bytes=90-,0-4"}}), Torrent);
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
    EXPECT_EQ(response.ContentLength(), static_cast<std::int64_t>(Text(response).size()) + 15);
}

TEST(HttpHandler, RefusesUnsatisfiableAndMalformedRangesWith416) {
    for (const char* range : {"bytes=100-", "bytes=-0", "bytes=5-2", "bytes=x", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16"}) {
        const HttpResponse response = HandleHttpRequest(Get("/files/0", {{"Range", range}}), Torrent);
        EXPECT_EQ(response.status, 416) << range;
        EXPECT_EQ(Header(response, "Content-Range"), "bytes */100") << range;
        EXPECT_FALSE(response.HasFileData()) << range;
    }
    EXPECT_EQ(HandleHttpRequest(Get("/files/3", {{"Range", "bytes=0-"}}), Torrent).status, 416);
}

TEST(HttpHandler, ServesAnEmptyFileWithoutFileData) {
    const HttpResponse response = HandleHttpRequest(Get("/files/3"), Torrent);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(Header(response, "Content-Type"), "audio/mpeg");
    EXPECT_EQ(response.ContentLength(), 0);
    EXPECT_FALSE(response.HasFileData());
}

TEST(ContentType, ComesFromTheExtensionWithoutRegardToCase) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a.mp4", "video/mp4"},        {"A.MKV", "video/x-matroska"}, {"dir/x.webm", "video/webm"},
        {"song.Mp3", "audio/mpeg"},    {"a.flac", "audio/flac"},      {"sub.srt", "application/x-subrip"},
        {"page.html", "application/octet-stream"}, {"x.svg", "application/octet-stream"},
        {"noextension", "application/octet-stream"}, {"dir.mp4/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},   {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeForName(name), type) << name;
    EXPECT_TRUE(IsPlayableMedia("audio/ogg"));
    EXPECT_TRUE(IsPlayableMedia("video/mp4"));
    EXPECT_FALSE(IsPlayableMedia("text/plain"));
}

}  // namespace
}  // namespace Kessling::Tool
