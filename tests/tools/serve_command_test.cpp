#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "command_process.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
    bool HasHeader(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

// One request by curl; extra holds curl's own options (-r, -I, -H ...).
HttpAnswer Curl(const TempDir& dir, const std::string& url, const std::vector<std::string>& extra) {
    static std::atomic<int> counter{0};
    const std::string name = std::to_string(counter++);
    std::vector<std::string> arguments{"-s", "-S", "--max-time", "60", "-D", dir / ("headers" + name), "-o",
                                       dir / ("body" + name), "-w", "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    const CommandResult result = RunCommand("curl", arguments, 90s);
    HttpAnswer answer;
    answer.status = std::atoi(result.output.c_str());
    const std::vector<std::uint8_t> headers = ReadFileBytes(dir / ("headers" + name));
    answer.headers.assign(headers.begin(), headers.end());
    if (std::filesystem::exists(dir / ("body" + name))) {
        const std::vector<std::uint8_t> body = ReadFileBytes(dir / ("body" + name));
        answer.body.assign(body.begin(), body.end());
    }
    return answer;
}

class ServeCommand : public ::testing::Test {
protected:
    // Starts `kessling serve` on a free port and returns its base URL, "" when it did not come up.
    std::string Serve(const MadeTorrent& made, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"serve", seeder.MagnetLink(made), "--local", "--port", "0", "--save-path", dir / "down"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<CommandProcess>(KesslingCommand(), arguments);
        // A first connection that fails costs the engine 60 s before it tries the peer again.
        const std::string line = server_->AwaitErrorLine("serving ", 90s);
        const auto at = line.find("http://127.0.0.1:");
        if (at == std::string::npos) return "";
        port_ = std::atoi(line.c_str() + at + 17);
        return line.substr(at);
    }

    CommandProcess& Server() { return *server_; }
    int Port() const { return port_; }

    TempDir dir;
    Seeder seeder;

private:
    std::unique_ptr<CommandProcess> server_;
    int port_ = 0;
};

TEST_F(ServeCommand, AnswersCurlWithWholeFilesRangesHeadAndErrors) {
    const std::int64_t size = (1 << 20) + 12345;
    const std::string subRip = "1\r\n00:00:01,500 --> 00:00:03,000\r\nHello\r\n";
    const MadeTorrent subtitled = MakeTorrent(
        MultiFile("show", {{"video.mp4", static_cast<std::size_t>(size)}, {"readme.txt", 3000}, {"video.srt", 0, subRip}}),
        dir.Path());
    seeder.Seed(subtitled);
    const std::string url = Serve(subtitled);
    ASSERT_FALSE(url.empty()) << Server().Error();
    const std::string video = ContentOf(subtitled, "video.mp4");
    const std::string number = std::to_string(NumberOf(subtitled, "video.mp4"));
    const std::string file = url + "files/" + number;
    const std::string named = file + "/video.mp4";
    EXPECT_FALSE(Server().AwaitErrorLine(named, 5s).empty()) << Server().Error();

    const HttpAnswer page = Curl(dir, url, {});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("src=\"/files/" + number + "/video.mp4\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/files/" + std::to_string(NumberOf(subtitled, "readme.txt")) + "/readme.txt\""), std::string::npos);
    EXPECT_FALSE(page.HasHeader("Access-Control-Allow-Origin: *"));

    for (const std::string& target : {file, named}) {
        const HttpAnswer whole = Curl(dir, target, {});
        EXPECT_EQ(whole.status, 200) << target;
        EXPECT_TRUE(whole.HasHeader("Content-Type: video/mp4")) << whole.headers;
        EXPECT_TRUE(whole.HasHeader("Accept-Ranges: bytes")) << whole.headers;
        EXPECT_TRUE(whole.body == video) << whole.body.size() << " bytes";
    }

    const std::string last = std::to_string(size - 1);
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> ranges = {
        {"0-0", 0, 0},                               // first byte
        {"1000-1999", 1000, 1999},                   // middle
        {last + "-" + last, size - 1, size - 1},     // last byte
        {"1048576-", 1048576, size - 1},             // open-ended
        {"-100", size - 100, size - 1},              // suffix
    };
    for (const auto& [range, first, end] : ranges) {
        const HttpAnswer part = Curl(dir, file, {"-H", "Range: bytes=" + range});
        EXPECT_EQ(part.status, 206) << range;
        EXPECT_TRUE(part.HasHeader("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
                                   std::to_string(size)))
            << range << "\n" << part.headers;
        EXPECT_TRUE(part.body == video.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first + 1))) << range;
    }
    // Another unit than bytes is ignored: the whole file.
    const HttpAnswer otherUnit = Curl(dir, file, {"-H", "Range: items=0-1"});
    EXPECT_EQ(otherUnit.status, 200);
    EXPECT_TRUE(otherUnit.body == video);

    const HttpAnswer twoRanges = Curl(dir, file, {"-H", "Range: bytes=20-29,0-9"});
    EXPECT_EQ(twoRanges.status, 206);
    EXPECT_NE(twoRanges.headers.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
    EXPECT_NE(twoRanges.body.find("Content-Range: bytes 0-9/" + std::to_string(size) + "\r\n\r\n" + video.substr(0, 10)), std::string::npos);
    EXPECT_NE(twoRanges.body.find("Content-Range: bytes 20-29/" + std::to_string(size) + "\r\n\r\n" + video.substr(20, 10)), std::string::npos);

    const HttpAnswer head = Curl(dir, file, {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.HasHeader("Content-Length: " + std::to_string(size))) << head.headers;
    // curl -I writes the headers where the body would go; the file's bytes must not come.
    EXPECT_EQ(head.body.find(video.substr(0, 64)), std::string::npos);

    const HttpAnswer track = Curl(dir, url + "subtitles/" + std::to_string(NumberOf(subtitled, "video.srt")) + ".vtt", {});
    EXPECT_EQ(track.status, 200);
    EXPECT_EQ(track.body, "WEBVTT\n\n00:00:01.500 --> 00:00:03.000\nHello\n");
    const HttpAnswer playlist = Curl(dir, url + "playlist.m3u", {});
    EXPECT_EQ(playlist.body, "#EXTM3U\n#EXTINF:-1,video.mp4\n" + named + "\n");
    const HttpAnswer status = Curl(dir, url + "status.json", {});
    EXPECT_NE(status.body.find("\"name\":\"video.mp4\",\"size\":" + std::to_string(size)), std::string::npos) << status.body;

    for (const std::string& range : {std::to_string(size) + "-", std::string("5-2"), std::string("x")}) {
        const HttpAnswer refused = Curl(dir, file, {"-H", "Range: bytes=" + range});
        EXPECT_EQ(refused.status, 416) << range;
    }
    EXPECT_TRUE(Curl(dir, file, {"-H", "Range: bytes=" + std::to_string(size) + "-"})
                    .HasHeader("Content-Range: bytes */" + std::to_string(size)));
    EXPECT_EQ(Curl(dir, url + "files/99", {}).status, 404);
    EXPECT_EQ(Curl(dir, file + "/other.mp4", {}).status, 404);
    EXPECT_EQ(Curl(dir, url + "nothing", {}).status, 404);
    EXPECT_EQ(Curl(dir, file, {"-X", "DELETE"}).status, 405);
    EXPECT_TRUE(Curl(dir, file, {"-d", "x"}).HasHeader("Allow: GET, HEAD"));
    // A page elsewhere whose name was rebound to this machine is refused.
    EXPECT_EQ(Curl(dir, file, {"-H", "Host: rebound.example:" + std::to_string(Port())}).status, 403);

    Server().Signal(SIGINT);
    EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
}

// What `status.json` says of a file: the text of one of its fields.
std::string FileField(const std::string& status, const std::string& name, const std::string& field) {
    const std::size_t at = status.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "(no file)";
    const std::size_t value = status.find("\"" + field + "\":", at) + field.size() + 3;
    return status.substr(value, status.find_first_of(",}", value) - value);
}

bool Wanted(const std::string& status, const std::string& name) { return FileField(status, name, "wanted") == "true"; }

TEST_F(ServeCommand, FetchesOnlyTheFilesClientsAskForUnlessAll) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "default");
        TempDir round;
        // Hybrid: every file starts on a piece of its own, so the two share no piece.
        const MadeTorrent made = MakeTorrent(MultiFile(all ? "all" : "asked", {{"a.mp4", 512 * 1024}, {"b.mkv", 4 << 20}}), round.Path());
        seeder.Seed(made);
        // The file a player is taken to ask for first has its head fetched before any request:
        // here, the one asked for.
        const std::string url = Serve(made, all ? std::vector<std::string>{"--all", "--file", "a.mp4"} : std::vector<std::string>{"--file", "a.mp4"});
        ASSERT_FALSE(url.empty()) << Server().Error();
        const std::filesystem::path other = std::filesystem::path(dir / "down") / (all ? "all" : "asked") / "b.mkv";

        EXPECT_EQ(Wanted(Curl(dir, url + "status.json", {}).body, "a.mp4"), all);
        const HttpAnswer asked = Curl(dir, url + "files/" + std::to_string(NumberOf(made, "a.mp4")), {});
        EXPECT_TRUE(asked.body == ContentOf(made, "a.mp4"));
        EXPECT_TRUE(Wanted(Curl(dir, url + "status.json", {}).body, "a.mp4"));
        if (all) {
            EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(other) && ReadFileBytes(other) == ReadFileBytes(made.contentRoot / made.files[1]); }, 30s));
        } else {
            EXPECT_FALSE(Wanted(Curl(dir, url + "status.json", {}).body, "b.mkv"));
            // The torrent finished what was asked for; the other file got no byte.
            EXPECT_TRUE(WaitFor([&] { return FileField(Curl(dir, url + "status.json", {}).body, "a.mp4", "downloaded") == "524288"; }, 30s));
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(FileField(Curl(dir, url + "status.json", {}).body, "b.mkv", "downloaded"), "0");
        }
        Server().Signal(SIGINT);
        EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
    }
}

// A player's first request found nothing fetched yet and waited for the engine to find, ask and
// get the first pieces. Before any request, the file a player most likely asks for (the largest,
// or the one --file names) gets its head, and for a container whose index sits at the end its
// tail, in the file itself; every other file still waits for a request.
TEST_F(ServeCommand, FetchesTheHeadAndTailOfThePlayersFileBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> arguments;
        std::string early;
        std::string untouched;
    };
    for (const Case& test : {Case{{}, "film.mkv", "extra.mkv"}, Case{{"--file", "extra.mkv"}, "extra.mkv", "film.mkv"}}) {
        SCOPED_TRACE(test.early);
        TempDir round;
        const std::string name = "early-" + test.early;
        const MadeTorrent made = MakeTorrent(MultiFile(name, {{"film.mkv", 32 << 20}, {"extra.mkv", 16 << 20}}), round.Path());
        seeder.Seed(made);
        const std::string url = Serve(made, test.arguments);
        ASSERT_FALSE(url.empty()) << Server().Error();
        const std::string content = ContentOf(made, test.early);
        const std::filesystem::path path = std::filesystem::path(dir / "down") / name / test.early;
        const std::size_t piece = static_cast<std::size_t>(made.info->piece_length());
        const auto onDisk = [&] {
            std::error_code ignored;
            if (!std::filesystem::exists(path, ignored)) return false;
            const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
            if (bytes.size() != content.size()) return false;
            const std::string held(bytes.begin(), bytes.end());
            return held.compare(0, piece, content, 0, piece) == 0 &&
                   held.compare(held.size() - piece, piece, content, content.size() - piece, piece) == 0;
        };
        EXPECT_TRUE(WaitFor(onDisk, 30s));
        std::this_thread::sleep_for(1s);
        const std::string status = Curl(dir, url + "status.json", {}).body;
        EXPECT_FALSE(Wanted(status, test.early));
        EXPECT_EQ(FileField(status, test.untouched, "downloaded"), "0");
        // A first request then finds the torrent working: moving pieces out of the engine's part
        // file stopped it.
        const HttpAnswer first = Curl(dir, url + "files/" + std::to_string(NumberOf(made, test.early)), {"-r", "0-65535"});
        EXPECT_EQ(first.status, 206);
        EXPECT_TRUE(first.body == content.substr(0, 65536));
        Server().Signal(SIGINT);
        EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
    }
}

// Until a file is asked for the torrent wants nothing, and an engine that then drops its seeds
// asks them again only after its reconnect time: a player opened a little later waited a minute.
TEST_F(ServeCommand, AnswersAFirstRequestThatComesLongAfterTheStart) {
    // A seeder that does not call back soon, as one behind a home router cannot.
    lt::settings_pack patient;
    patient.set_int(lt::settings_pack::min_reconnect_time, 60);
    seeder.Native().apply_settings(std::move(patient));
    const MadeTorrent made = MakeTorrent(SingleFile("later.mkv", 2 << 20), dir.Path());
    seeder.Seed(made);
    const std::string url = Serve(made);
    ASSERT_FALSE(url.empty()) << Server().Error();
    std::this_thread::sleep_for(3s);
    const HttpAnswer late = Curl(dir, url + "files/0", {"--max-time", "20"});
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(late.body == ContentOf(made, "later.mkv")) << late.body.size() << " bytes";
    Server().Signal(SIGINT);
    EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
}

TEST_F(ServeCommand, AnswersGivenHostNamesAndSendsCorsOnlyWhenAsked) {
    const MadeTorrent made = MakeTorrent(SingleFile("clip.webm", 40000), dir.Path());
    seeder.Seed(made);
    const std::string url = Serve(made, {"--host-name", "media.lan", "--cors", "https://app.example"});
    ASSERT_FALSE(url.empty()) << Server().Error();
    const std::string port = std::to_string(Port());
    const HttpAnswer named = Curl(dir, url + "files/0", {"-H", "Host: media.lan:" + port});
    EXPECT_EQ(named.status, 200);
    EXPECT_TRUE(named.HasHeader("Access-Control-Allow-Origin: https://app.example")) << named.headers;
    EXPECT_EQ(Curl(dir, url + "files/0", {"-H", "Host: localhost:" + port}).status, 200);
    EXPECT_EQ(Curl(dir, url + "files/0", {"-H", "Host: other.lan:" + port}).status, 403);
    const HttpAnswer preflight = Curl(dir, url + "files/0", {"-X", "OPTIONS", "-H", "Origin: https://app.example",
                                                             "-H", "Access-Control-Request-Headers: range"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(preflight.HasHeader("Access-Control-Allow-Headers: Range")) << preflight.headers;
    Server().Signal(SIGINT);
    EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
}

// Reads a little of a response and hangs up; returns how many bytes came before it did.
std::size_t ReadAndDrop(int port, const std::string& path, std::size_t enough) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return 0;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t received = 0;
    char buffer[16384];
    while (received < enough) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
    }
    close(fd);
    return received;
}

TEST_F(ServeCommand, ReleasesTheStreamOfAClientThatDropsAndGoesOnServingOthers) {
    const MadeTorrent made = MakeTorrent(SingleFile("long.mkv", 4 << 20, TorrentVersion::V1Only), dir.Path());
    seeder.Seed(made);
    // About 16 s for the whole file: the dropped request is still waiting for pieces.
    seeder.SetUploadRateLimit(made, 256 * 1024);
    const std::string url = Serve(made);
    ASSERT_FALSE(url.empty()) << Server().Error();
    const std::string content = ContentOf(made, "long.mkv");
    const std::string path = "/files/" + std::to_string(made.fileIndices[0]);

    EXPECT_GE(ReadAndDrop(Port(), path, 64 * 1024), std::size_t{64 * 1024});
    const std::string ended = Server().AwaitErrorLine("GET " + path + " 200, ", 5s);
    EXPECT_NE(ended.find("ended early: client gone"), std::string::npos) << Server().Error();

    // Several clients at once, over bytes the download has already brought.
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return Curl(dir, url.substr(0, url.size() - 1) + path, {"-r", std::to_string(i * 8192) + "-" + std::to_string(i * 8192 + 16383)});
        }));
    for (int i = 0; i < 4; ++i) {
        const HttpAnswer answer = answers[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(answer.status, 206) << i;
        EXPECT_TRUE(answer.body == content.substr(static_cast<std::size_t>(i) * 8192, 16384)) << i;
    }

    Server().Signal(SIGINT);
    EXPECT_EQ(Server().Wait(20s), 130) << Server().Error();
}

TEST_F(ServeCommand, RefusesAPortInUseWithOneLine) {
    const MadeTorrent made = MakeTorrent(SingleFile("x.bin", 20000), dir.Path());
    seeder.Seed(made);
    const CommandResult result = RunKessling({"serve", seeder.MagnetLink(made), "--local", "--port",
                                              std::to_string(seeder.Port()), "--save-path", dir / "down"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.error.find("cannot listen on 127.0.0.1:" + std::to_string(seeder.Port()) + ": Address already in use"),
              std::string::npos)
        << result.error;
}

}  // namespace
}  // namespace Kessling::Testing
