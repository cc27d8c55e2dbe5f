// Outside bytes into `kessling serve`: raw bytes sent to its real HTTP server on loopback (request
// line, headers, Range and all, parsed as a client's would be), and Range headers into the
// parser the server uses. The served torrent's content is known, so every byte that comes back
// is checked.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "fuzz_checks.hpp"
#include "fuzz_workspace.hpp"
#include "http_range.hpp"
#include "http_server.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::Fuzzing {

namespace {

using Clock = std::chrono::steady_clock;

// The v1 multi-file sample: files of 1, 16384 and 16385 bytes, told apart by their sizes.
const SampleTorrent& Served() { return SampleTorrents().back(); }

class RunningServer {
public:
    RunningServer()
        : server_(Session(), detail::InfoHashToTorrentId(Served().hashes), [] {
              Tool::HttpServerSettings settings;
              settings.patience = std::chrono::seconds(1);
              return settings;
          }()),
          port_(server_.Bind("127.0.0.1", 0)),
          thread_([this] { server_.Run(); }) {}
    ~RunningServer() {
        server_.Stop();
        thread_.join();
    }
    int Port() const { return port_; }

private:
    Tool::HttpTorrentServer server_;
    int port_;
    std::thread thread_;
};

int ServerPort() {
    static RunningServer server;
    return server.Port();
}

// Where an answer's first message ends, when its headers and Content-Length say so; npos while
// it is still coming. A HEAD answer ends with its headers.
std::size_t AnswerEnd(const std::string& answer, bool head);

// Sends the bytes and collects the first answer. A server that sends nothing soon is waiting for
// the rest of a request, which is its right; one that starts an answer must finish it.
std::string Exchange(Input request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    Require(fd >= 0, "no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(ServerPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string answer;
    const bool head = request.size() >= 5 && std::memcmp(request.data(), "HEAD ", 5) == 0;
    if (connected) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may close on a request it refuses
            sent += static_cast<std::size_t>(n);
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        char chunk[65536];
        while (AnswerEnd(answer, head) == std::string::npos) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, answer.empty() ? 50 : 1000) == 0) {
                if (answer.empty()) break;
                if (Clock::now() > giveUp) {
                    close(fd);
                    throw FuzzFinding("an answer was started and not finished within 10 s");
                }
                continue;
            }
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    Require(connected, "the server stopped accepting connections");
    return answer;
}

std::optional<std::string> Header(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return std::string(line.substr(name.size() + 1 + (line.size() > name.size() + 1 && line[name.size() + 1] == ' ')));
    }
    return std::nullopt;
}

std::size_t AnswerEnd(const std::string& answer, bool head) {
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::string::npos;
    const std::optional<std::string> length = Header(std::string_view(answer.data(), headEnd), "Content-Length");
    const std::size_t end = headEnd + 4 + (head || !length ? 0 : static_cast<std::size_t>(std::atoll(length->c_str())));
    return answer.size() >= end ? end : std::string::npos;
}

const Bytes* FileOfSize(std::int64_t size) {
    for (const Bytes& content : Served().fileContents)
        if (static_cast<std::int64_t>(content.size()) == size) return &content;
    return nullptr;
}

void Compare(std::string_view body, const Bytes& content, std::int64_t first) {
    Require(first >= 0 && first + static_cast<std::int64_t>(body.size()) <= static_cast<std::int64_t>(content.size()) &&
                std::equal(body.begin(), body.end(), content.begin() + first,
                           [](char sent, std::uint8_t held) { return static_cast<std::uint8_t>(sent) == held; }),
            "the server sent bytes that are not the file's");
}

// The first answer must be well formed, and when it is a GET of file bytes, they must be right.
void CheckAnswer(Input request, const std::string& answer) {
    if (answer.empty()) return;  // a request not yet complete, or refused by closing
    Require(answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12, "not an HTTP answer: " + answer.substr(0, 40));
    const int status = std::atoi(answer.substr(9, 3).c_str());
    Require(status >= 200 && status < 600, "odd status " + answer.substr(9, 3));
    const std::size_t headEnd = answer.find("\r\n\r\n");
    Require(headEnd != std::string::npos, "an answer cut inside its headers");
    const std::string_view head(answer.data(), headEnd);
    const std::optional<std::string> length = Header(head, "Content-Length");
    const bool isGet = request.size() > 4 && std::memcmp(request.data(), "GET ", 4) == 0;
    // The server's own documents (the page, its script, the status, subtitles) are not file bytes.
    const std::string_view line(reinterpret_cast<const char*>(request.data()), std::min<std::size_t>(request.size(), 64));
    const bool ofFile = line.substr(0, line.find(' ', 4)).find("GET /files/") == 0;
    if (!isGet || !ofFile || !length) return;
    const std::int64_t bodyLength = std::atoll(length->c_str());
    Require(answer.size() - headEnd - 4 >= static_cast<std::size_t>(bodyLength), "a GET answer with a short body");
    const std::string_view body(answer.data() + headEnd + 4, static_cast<std::size_t>(bodyLength));
    const std::optional<std::string> type = Header(head, "Content-Type");
    if (status == 206) {
        const std::optional<std::string> range = Header(head, "Content-Range");
        if (!range) return;  // several ranges: a multipart body
        long long first = 0, last = 0, size = 0;
        Require(std::sscanf(range->c_str(), "bytes %lld-%lld/%lld", &first, &last, &size) == 3 && last - first + 1 == bodyLength,
                "Content-Range does not match the body: " + *range);
        const Bytes* content = FileOfSize(size);
        Require(content != nullptr, "Content-Range names a size no file has: " + *range);
        Compare(body, *content, first);
    } else if (status == 200 && type && type->rfind("text/", 0) != 0) {
        const Bytes* content = FileOfSize(bodyLength);
        Require(content != nullptr, "a whole-file answer of a size no file has");
        Compare(body, *content, 0);
    }
}

}  // namespace

void ServeHttpRequest(Input input) {
    CheckAnswer(input, Exchange(input));
}

// The first 8 bytes give the content length; the rest is the header's value.
void ParseRange(Input input) {
    std::int64_t length = 0;
    if (input.size() >= 8) std::memcpy(&length, input.data(), 8);
    length = length < 0 ? -(length + 1) : length;
    const std::string_view header(reinterpret_cast<const char*>(input.data()) + std::min<std::size_t>(input.size(), 8),
                                  input.size() - std::min<std::size_t>(input.size(), 8));
    const Tool::RangeRequest parsed = Tool::ParseRangeHeader(header, length);
    if (parsed.outcome != Tool::RangeOutcome::Partial) {
        Require(parsed.ranges.empty(), "ranges given with a refusal");
        return;
    }
    Require(!parsed.ranges.empty() && parsed.ranges.size() <= Tool::MaxRangesPerRequest, "range count out of bounds");
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
        const Tool::ByteRange& range = parsed.ranges[i];
        Require(range.first >= 0 && range.length > 0 && range.Last() < length, "a range outside the content");
        if (i > 0) Require(parsed.ranges[i - 1].Last() + 1 < range.first, "ranges left unsorted or unmerged");
    }
}

}  // namespace Kessling::Fuzzing
