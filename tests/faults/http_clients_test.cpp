// `kessling serve`'s server facing clients that send garbage, stall, drop in the middle of a
// body or wait for pieces that do not come, while well-behaved clients go on being served; and
// its answers to other machines, which only the peers it was given get.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "tool_error.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One blocking TCP socket to a server on this machine, owned from constructor to destructor. Tests
// write raw bytes to it, so a request can be malformed or cut off anywhere, and every receive
// polls first, so a silent server costs a bounded wait. Destroying it is how a test makes a client
// go away, and it cannot be copied because two owners would close the same descriptor.
class Connection {
public:
    // From a loopback address of the caller's choice (the whole of 127/8 is this machine's).
    explicit Connection(int port, in_addr_t from = INADDR_LOOPBACK) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        // The source port stays 0, so the system picks a free one. Only the address matters: it is
        // the peer address that the server sees.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind skips the connect. Either failure shows only through Connected(), as the
        // constructor throws nothing.
        connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connected() const { return connected_; }
    // Open, and nothing has come from the server: neither an answer nor its close.
    bool Waiting() const {
        // The zero time-out makes this a look, not a wait. Data and a close by the server both
        // make the socket readable, so either one turns the result false.
        pollfd ready{fd_, POLLIN, 0};
        return connected_ && poll(&ready, 1, 0) == 0;
    }
    // The server may have closed already while a request is being sent. MSG_NOSIGNAL turns that
    // into an error return, where SIGPIPE would end the whole test process. The result is dropped
    // because the tests judge by what comes back.
    void Send(const std::string& bytes) { (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // An answer's head, or what came before `patience` passed in silence.
    std::string ReceiveHead(std::chrono::milliseconds patience) {
        std::string received;
        char byte;
        // Reading byte by byte stops exactly behind the blank line and leaves any body in the
        // socket. The patience starts anew with each byte, so it limits silence, not the total
        // time.
        while (!received.ends_with("\r\n\r\n")) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(patience.count())) <= 0 || recv(fd_, &byte, 1, 0) != 1) break;
            received += byte;
        }
        return received;
    }
    // Everything until the server closes, `limit` bytes have come, or `patience` passes in silence.
    std::string Receive(std::size_t limit, std::chrono::milliseconds patience) {
        std::string received;
        char chunk[65536];
        while (received.size() < limit) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(patience.count())) <= 0) break;
            // The size asked for shrinks near the end, so the result never exceeds limit: with
            // 65000 of 65536 bytes received, at most 536 more are taken.
            const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, limit - received.size()), 0);
            // 0 is the server's orderly close and a negative result an error such as a reset. Both
            // end the loop and keep what came before.
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A range GET on a connection of its own, answered 206 with exactly the bytes of source.
bool ReadsRange(int port, const std::string& path, const std::vector<std::uint8_t>& source, std::size_t first, std::size_t last) {
    Connection client(port);
    // With "Connection: close" the server's close ends Receive. On a connection kept open, each
    // call would sit out its 10 s of silence.
    client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" + std::to_string(first) +
                "-" + std::to_string(last) + "\r\n\r\n");
    // The limit has room for a head and the whole file, so an answer longer than the range shows
    // up as a wrong length instead of being cut to fit.
    const std::string answer = client.Receive(source.size() + 4096, 10s);
    const std::size_t body = answer.find("\r\n\r\n") + 4;
    // The order of the tests matters: std::equal gets no end for source, so the body's length has
    // to be checked first, and last must lie inside source. For bytes 0-65535 the body must be
    // 65536 long. The cast is needed where char is signed: byte 0xff would compare as -1 against
    // 255.
    return answer.rfind("HTTP/1.1 206", 0) == 0 && answer.size() - body == last - first + 1 &&
           std::equal(answer.begin() + static_cast<std::ptrdiff_t>(body), answer.end(), source.begin() + static_cast<std::ptrdiff_t>(first),
                      [](char sent, std::uint8_t held) { return static_cast<std::uint8_t>(sent) == held; });
}

class HttpClients : public ::testing::Test {
protected:
    void SetUp() override {
        seeder.Seed(torrent);
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
        ASSERT_TRUE(WaitUntilComplete(*leecher, torrent.id, 20s));
        // Port 0 lets the system choose, and Bind returns the choice. It runs before the thread
        // starts, so port is set before any test uses it.
        port = server.Bind("127.0.0.1", 0);
        serving = std::thread([this] { server.Run(); });
    }
    void TearDown() override {
        // Run returns only after Stop, so the join has to come second. GoogleTest calls TearDown
        // even when an ASSERT ended SetUp early, and then there is no thread to join.
        server.Stop();
        if (serving.joinable()) serving.join();
    }

    // A plain GET of the whole file, answered in full and byte for byte.
    void ExpectServedCorrectly() {
        Connection client(port);
        ASSERT_TRUE(client.Connected());
        client.Send("GET /files/" + std::to_string(torrent.fileIndices[0]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = client.Receive(source.size() + 4096, 10s);
        // An ASSERT here leaves only this helper; the calling test goes on, marked as failed.
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
        const std::size_t body = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(answer.size() - body, source.size());
        EXPECT_TRUE(std::equal(source.begin(), source.end(), answer.begin() + static_cast<std::ptrdiff_t>(body),
                               [](std::uint8_t held, char sent) { return static_cast<std::uint8_t>(sent) == held; }));
    }

    // The order of these members is their order of construction: the torrent is made in dir,
    // source is read from the torrent's content, and the server takes the session and the
    // torrent's id. Destruction runs backwards, so the server goes before the session it refers
    // to.
    TempDir dir;
    MadeTorrent torrent = MakeTorrent(SingleFile("movie.mp4", 2 * 1024 * 1024), dir.Path());
    std::vector<std::uint8_t> source = ReadFileBytes(torrent.contentRoot / torrent.files[0]);
    Seeder seeder;
    std::unique_ptr<ITorrentSession> leecher = MakeLeecher();
    // The lambda is called on the spot, since a member initialiser needs the changed settings as a
    // single expression.
    Tool::HttpTorrentServer server{*leecher, torrent.id, [] {
                                        Tool::HttpServerSettings settings;
                                        settings.patience = std::chrono::seconds(5);
                                        return settings;
                                    }()};
    int port = 0;
    std::thread serving;
};

TEST_F(HttpClients, GarbageIsRefusedWithAClientErrorOrAClosedConnection) {
    const std::string file = "/files/" + std::to_string(torrent.fileIndices[0]);
    // The first entry passes its length, 11, because it holds zero bytes: built from the bare
    // literal it would end after 4 bytes. In the path with a zero byte the literal is split, since
    // "\00" would be read as one octal escape and swallow the digit.
    const std::vector<std::string> garbage = {
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(200, '\xff'),  // a TLS hello
        "GET\r\n\r\n",
        "GET " + file + " HTTP/9.9\r\n\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET " + file + " HTTP/1.1\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n",
        "GET " + file + " HTTP/1.1\r\nRange: bytes=99999999999999999999999-\r\n\r\n",
        "GET " + file + " HTTP/1.1\r\nRange: bytes=-0\r\n\r\n",
        "GET " + file + " HTTP/1.1\r\nRange: bytes=0-1," + std::string(5000, ',') + "\r\n\r\n",
        std::string("GET /files/\0" "0 HTTP/1.1\r\n\r\n", 27),
        "POST " + file + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const std::string& request : garbage) {
        Connection client(port);
        ASSERT_TRUE(client.Connected());
        client.Send(request);
        const std::string answer = client.Receive(1 << 20, 300ms);
        if (!answer.empty()) {
            // The prefix accepts any 4xx status. request refers into the vector's contiguous
            // storage, so the pointer difference is the index of the case.
            EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << "case " << (&request - garbage.data()) << " got " << answer.substr(0, 12);
        }
    }
    ExpectServedCorrectly();
}

TEST_F(HttpClients, StalledClientsHoldUpNoOneAndManyReadersGetEveryByte) {
    // More than a worker-per-connection server would have had threads for.
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 100; ++i) {
        stalled.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(stalled.back()->Connected());
        // Half of the clients stop inside the request line and half inside a header. None sends
        // the blank line that ends a request head, so the server has no complete request to
        // answer.
        stalled.back()->Send(i % 2 ? "GET /fil" : "GET /files/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: by");
    }
    const std::string file = "/files/" + std::to_string(torrent.fileIndices[0]);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int r = 0; r < 16; ++r) {
        // r is copied because the loop changes it while the threads run. The other captures are
        // references, which hold because all readers are joined before the test ends.
        readers.emplace_back([&, r] {
            // Each reader has its own generator, so nothing is shared between threads, and the
            // fixed seeds give the same ranges on every run.
            std::mt19937 random(static_cast<unsigned>(r));
            for (int i = 0; i < 8; ++i) {
                const std::size_t first = random() % source.size();
                // The clamp keeps the range inside the file of 2097152 bytes: first 2097000 with a
                // draw of 1000 gives last 2097151, a range of 152 bytes.
                const std::size_t last = std::min(source.size() - 1, first + random() % (256 * 1024));
                if (!ReadsRange(port, file, source, first, last)) ++wrong;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    ExpectServedCorrectly();
    EXPECT_EQ(wrong.load(), 0);
    // Every reader was answered while the stalled connections still waited: nobody waited for them to go.
    for (auto& connection : stalled) EXPECT_TRUE(connection->Waiting());
    // A lower bound, since connections besides the 100 stalled ones may still be counted.
    EXPECT_GE(server.OpenConnections(), 100);
}

TEST_F(HttpClients, AClientDroppingMidBodyFreesItsStreamAndOthersAreServed) {
    {
        // The inner block ends the connection: at most 64 KiB of the 2 MiB file has been taken
        // when the destructor closes the socket.
        Connection dropping(port);
        ASSERT_TRUE(dropping.Connected());
        dropping.Send("GET /files/" + std::to_string(torrent.fileIndices[0]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GT(dropping.Receive(64 * 1024, 5s).size(), 1000u);
    }
    // Polled, because the server learns of the close on its own threads, some time after it
    // happened.
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }, 5s)) << "the dropped client's stream was kept";
    ExpectServedCorrectly();
}

TEST_F(HttpClients, ServingBeyondLoopbackAnswersOnlyTheAllowedPeersAndOnlyToItsAddress) {
    constexpr in_addr_t First = INADDR_LOOPBACK, Second = INADDR_LOOPBACK + 1, Third = INADDR_LOOPBACK + 2,
                        Fifth = INADDR_LOOPBACK + 4;
    struct Case {
        std::vector<std::string> allowed;
        in_addr_t from;
        std::string host;
        // The start of the answer; empty when the connection is closed unanswered.
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.2"}, Second, "127.0.0.1", "HTTP/1.1 200"},
        {{"127.0.0.2"}, First, "127.0.0.1", ""},
        {{"127.0.0.0/30"}, Third, "127.0.0.1:80", "HTTP/1.1 200"},
        {{"127.0.0.0/30"}, Fifth, "127.0.0.1", ""},
        {{"::1", "::ffff:127.0.0.2"}, Second, "127.0.0.1", "HTTP/1.1 200"},
        // The peer's own "localhost" is not this server, nor is any other name.
        {{"127.0.0.2"}, Second, "localhost", "HTTP/1.1 403"},
        {{"127.0.0.2"}, Second, "127.0.0.2", "HTTP/1.1 403"},
    };
    for (const Case& test : cases) {
        Tool::HttpServerSettings settings;
        settings.allowedPeers = test.allowed;
        Tool::HttpTorrentServer restricted(*leecher, torrent.id, settings);
        const int restrictedPort = restricted.Bind("127.0.0.1", 0);
        std::thread running([&] { restricted.Run(); });
        Connection client(restrictedPort, test.from);
        ASSERT_TRUE(client.Connected());
        client.Send("GET /status.json HTTP/1.1\r\nHost: " + test.host + "\r\nConnection: close\r\n\r\n");
        const std::string answer = client.Receive(1 << 20, 5s);
        // "HTTP/1.1 200" is 12 characters long, so the cut leaves just the version and the status.
        // A connection closed unanswered gives an empty string, which equals the empty
        // expectation.
        EXPECT_EQ(answer.substr(0, 12), test.answer) << test.allowed.front() << " from " << (test.from - First) << " " << test.host;
        restricted.Stop();
        running.join();
    }
    // The constructor itself has to throw, before any Bind. /33 and /129 are one past the longest
    // prefixes, 32 bits for IPv4 and 128 for IPv6.
    for (const std::string& wrong : {"", "localhost", "127.0.0.1/33", "127.0.0.1/", "10.0.0.0/x", "::1/129", "1.2.3.4.5"}) {
        Tool::HttpServerSettings settings;
        settings.allowedPeers = {wrong};
        EXPECT_THROW(Tool::HttpTorrentServer(*leecher, torrent.id, settings), Tool::ToolError) << wrong;
    }
    Tool::HttpServerSettings settings;
    settings.allowedPeers = {"127.0.0.2"};
    // This list is valid, as the cases above show, so construction passes and it is Bind that
    // refuses the wildcard address.
    Tool::HttpTorrentServer wildcard(*leecher, torrent.id, settings);
    EXPECT_THROW(wildcard.Bind("0.0.0.0", 0), Tool::ToolError);
}

// A torrent whose first file is half on disk and whose second file is not there at all, with no
// peer for the rest: reads in the missing half wait for pieces, and opening the second file waits
// for the engine to create it, each until the server's patience, far longer than any test waits.
class HttpMissingPieces : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path saved = dir.Path() / "partial" / movie;
        std::filesystem::create_directories(saved.parent_path());
        std::filesystem::copy_file(torrent.contentRoot / movie, saved);
        {
            // Opening with both in and out keeps the file's content; out alone would empty it and
            // lose the first half too.
            std::fstream file(saved, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(MissingFrom));
            // The file keeps its full size, but the zeroed pieces fail their hash check, so the
            // engine counts them as missing.
            const std::string zeros(source.size() - MissingFrom, '\0');
            file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), (dir.Path() / "partial").string())));
        ASSERT_TRUE(WaitFor(
            [&] {
                // GetTorrentStatus may throw while the torrent is not ready. Caught here, that
                // only means another try until the 20 s are over.
                try {
                    const TorrentStatus status = leecher->GetTorrentStatus(torrent.id);
                    // Downloading means the check of the files on disk is over. The half on disk
                    // is 2 of the torrent's 5 MiB, a progress of about 0.4, which passes 0.3.
                    return status.State() == TorrentState::Downloading && status.Progress() > 0.3;
                } catch (const std::exception&) {
                    return false;
                }
            },
            20s));
        port = server.Bind("127.0.0.1", 0);
        serving = std::thread([this] { server.Run(); });
    }
    void TearDown() override {
        server.Stop();
        if (serving.joinable()) serving.join();
    }

    // Clients whose answers wait for the missing half; returns once each has its stream.
    std::vector<std::unique_ptr<Connection>> WaitingClients(int count) {
        std::vector<std::unique_ptr<Connection>> waiting;
        for (int i = 0; i < count; ++i) {
            waiting.push_back(std::make_unique<Connection>(port));
            // The starts lie 1024 bytes apart from MissingFrom on, so even the first byte of each
            // answer is missing.
            waiting.back()->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                                 std::to_string(MissingFrom + static_cast<std::size_t>(i) * 1024) + "-\r\n\r\n");
        }
        // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == count; }, 10s)) << server.ActiveStreams() << " streams open";
        return waiting;
    }

    static constexpr std::size_t MissingFrom = 2 * 1024 * 1024;
    TempDir dir;
    MadeTorrent torrent =
        MakeTorrent(MultiFile("partial", {{"movie.mp4", 4 * 1024 * 1024}, {"extra.mkv", 1024 * 1024}}), dir.Path());
    // The names in files carry a directory, hence the search by ending. The result is used without
    // a test for the end, which holds as long as the torrent above contains movie.mp4.
    std::string movie = *std::find_if(torrent.files.begin(), torrent.files.end(),
                                      [](const std::string& file) { return file.ends_with("movie.mp4"); });
    std::vector<std::uint8_t> source = ReadFileBytes(torrent.contentRoot / movie);
    std::string path = "/files/" + std::to_string(NumberOf(torrent, "movie.mp4"));
    std::string absentPath = "/files/" + std::to_string(NumberOf(torrent, "extra.mkv"));
    std::unique_ptr<ITorrentSession> leecher = MakeLeecher();
    Tool::HttpTorrentServer server{*leecher, torrent.id, [] {
                                        Tool::HttpServerSettings settings;
                                        settings.patience = std::chrono::seconds(60);
                                        return settings;
                                    }()};
    int port = 0;
    std::thread serving;
};

TEST_F(HttpMissingPieces, ReadsWaitingForPiecesHoldUpNoOneAndEndWhenTheirClientsGo) {
    // One stream short of the server's 32: every other step must still find a thread.
    std::vector<std::unique_ptr<Connection>> waiting = WaitingClients(31);
    // The last range ends at byte 2097151, the last one before the missing half, so it must be
    // answered without waiting for what follows.
    for (std::size_t first : {std::size_t{0}, std::size_t{300000}, MissingFrom - 65536})
        EXPECT_TRUE(ReadsRange(port, path, source, first, first + 65535)) << first;

    waiting.clear();
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }, 10s))
        << server.ActiveStreams() << " streams kept after their clients went";
    // Their slots are back: more readers at once than the server has streams.
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int r = 0; r < 40; ++r)
        readers.emplace_back([&, r] {
            // The last reader, r = 39, asks for bytes 1560000 to 1660000, so every range stays
            // within the half on disk.
            const std::size_t first = static_cast<std::size_t>(r) * 40000;
            if (!ReadsRange(port, path, source, first, first + 100000)) ++wrong;
        });
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpMissingPieces, ClientsWaitingForAFileNotOnDiskGiveBackTheirStreamsWhenTheyGo) {
    // As many as the server has streams.
    std::vector<std::unique_ptr<Connection>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<Connection>(port));
        waiting.back()->Send("GET " + absentPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // The head goes out before the answer takes its stream.
    for (const auto& client : waiting) ASSERT_EQ(client->ReceiveHead(5s).rfind("HTTP/1.1 200", 0), 0u);
    // std::launch::async is needed: a deferred call would start only at get(), and wait_for would
    // report deferred instead of timeout.
    std::future<bool> reader = std::async(std::launch::async, [&] { return ReadsRange(port, path, source, 0, 65535); });
    EXPECT_EQ(reader.wait_for(1s), std::future_status::timeout) << "the reader did not wait for a stream";
    // Closing the clients is the only thing that frees streams here. The reader gives up after 10
    // s of silence, so a stream has to come back well before the server's 60 s patience.
    waiting.clear();
    EXPECT_TRUE(reader.get());
}

TEST_F(HttpMissingPieces, StopEndsTheReadsThatWaitForPieces) {
    // The clients are held to the end of the test, so their reads can end only through Stop, not
    // through a dropped connection.
    const std::vector<std::unique_ptr<Connection>> waiting = WaitingClients(8);
    const auto stopped = Clock::now();
    server.Stop();
    // Joined here so that the time measured includes Run's return. TearDown then calls Stop once
    // more and finds no thread to join.
    serving.join();
    // Not the reads' own 60 s time-out.
    EXPECT_LT(Clock::now() - stopped, 20s);
    EXPECT_EQ(server.ActiveStreams(), 0);
}

}  // namespace
}  // namespace Kessling::Testing
