// `kessling serve`'s server facing clients that send garbage, stall, or drop in the middle of a
// body, while well-behaved clients go on being served.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Connection {
public:
    explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connected() const { return connected_; }
    // Open, and nothing has come from the server: neither an answer nor its close.
    bool Waiting() const {
        pollfd ready{fd_, POLLIN, 0};
        return connected_ && poll(&ready, 1, 0) == 0;
    }
    void Send(const std::string& bytes) { (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the server closes, `limit` bytes have come, or `patience` passes in silence.
    std::string Receive(std::size_t limit, std::chrono::milliseconds patience) {
        std::string received;
        char chunk[65536];
        while (received.size() < limit) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(patience.count())) <= 0) break;
            const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, limit - received.size()), 0);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    int fd_;
    bool connected_ = false;
};

class HttpClients : public ::testing::Test {
protected:
    void SetUp() override {
        seeder.Seed(torrent);
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
        ASSERT_TRUE(WaitUntilComplete(*leecher, torrent.id, 20s));
        port = server.Bind("127.0.0.1", 0);
        serving = std::thread([this] { server.Run(); });
    }
    void TearDown() override {
        server.Stop();
        if (serving.joinable()) serving.join();
    }

    // A plain GET of the whole file, answered in full and byte for byte.
    void ExpectServedCorrectly() {
        Connection client(port);
        ASSERT_TRUE(client.Connected());
        client.Send("GET /files/" + std::to_string(torrent.fileIndices[0]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = client.Receive(source.size() + 4096, 10s);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
        const std::size_t body = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(answer.size() - body, source.size());
        EXPECT_TRUE(std::equal(source.begin(), source.end(), answer.begin() + static_cast<std::ptrdiff_t>(body),
                               [](std::uint8_t held, char sent) { return static_cast<std::uint8_t>(sent) == held; }));
    }

    TempDir dir;
    MadeTorrent torrent = MakeTorrent(SingleFile("movie.mp4", 2 * 1024 * 1024), dir.Path());
    std::vector<std::uint8_t> source = ReadFileBytes(torrent.contentRoot / torrent.files[0]);
    Seeder seeder;
    std::unique_ptr<ITorrentSession> leecher = MakeLeecher();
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
        stalled.back()->Send(i % 2 ? "GET /fil" : "GET /files/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: by");
    }
    const std::string file = "/files/" + std::to_string(torrent.fileIndices[0]);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int r = 0; r < 16; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(static_cast<unsigned>(r));
            for (int i = 0; i < 8; ++i) {
                const std::size_t first = random() % source.size();
                const std::size_t last = std::min(source.size() - 1, first + random() % (256 * 1024));
                Connection client(port);
                client.Send("GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" +
                            std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n");
                const std::string answer = client.Receive(source.size() + 4096, 10s);
                const std::size_t body = answer.find("\r\n\r\n") + 4;
                const bool right = answer.rfind("HTTP/1.1 206", 0) == 0 && answer.size() - body == last - first + 1 &&
                                   std::equal(answer.begin() + static_cast<std::ptrdiff_t>(body), answer.end(),
                                              source.begin() + static_cast<std::ptrdiff_t>(first),
                                              [](char sent, std::uint8_t held) { return static_cast<std::uint8_t>(sent) == held; });
                if (!right) ++wrong;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    ExpectServedCorrectly();
    EXPECT_EQ(wrong.load(), 0);
    // Every reader was answered while the stalled connections still waited: nobody waited for them to go.
    for (auto& connection : stalled) EXPECT_TRUE(connection->Waiting());
    EXPECT_GE(server.OpenConnections(), 100);
}

TEST_F(HttpClients, AClientDroppingMidBodyFreesItsStreamAndOthersAreServed) {
    {
        Connection dropping(port);
        ASSERT_TRUE(dropping.Connected());
        dropping.Send("GET /files/" + std::to_string(torrent.fileIndices[0]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GT(dropping.Receive(64 * 1024, 5s).size(), 1000u);
    }
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }, 5s)) << "the dropped client's stream was kept";
    ExpectServedCorrectly();
}

}  // namespace
}  // namespace Kessling::Testing
