// `kessling serve`'s HTTP server under hostile and heavy load, in one process: a session seeds a
// complete file and the tool's server serves it on 127.0.0.1. First, many connections send half
// a request and stall while probes time well-formed range GETs; then many clients read the whole
// file in random ranges over kept-alive connections, every byte compared. Resident memory is
// sampled throughout.
//
//   bench_http_load [--mib 64] [--stalled 500] [--probes 50] [--clients 64] [--dir DIR]
//                   [--allocator-defaults 1]   (leave the allocator as it is, to compare)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "bench_support.hpp"
#include "http_server.hpp"
#include "library_support.hpp"
#include "torrent_files.hpp"

namespace fs = std::filesystem;
using namespace Kessling;
using namespace Kessling::Bench;

namespace {

// Piece length of the generated torrent; the default 64 MiB file is cut into 256 pieces.
constexpr std::int32_t PieceSize = 256 * 1024;

// Kilobytes of one line of /proc/self/status ("RssAnon:", "VmRSS:").
std::int64_t StatusKib(const std::string& key) {
    // The file is opened afresh on each call, so each call sees current numbers. stoll skips the
    // blanks after the key and stops before the unit, so a line with "5120 kB" yields 5120; a key
    // that is not found yields -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return -1;
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Nagle's algorithm is switched off so that a small request leaves at once and the probe times
    // do not include waiting for an acknowledgement.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return; without it SIGPIPE would end the whole
        // clients' process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One answer on a connection, read as a client does: the head, then Content-Length bytes.
struct Answer {
    int status = 0;
    bool keepAlive = true;
    std::string body;
};

// Owns at most one socket, opened on the first Get and reused until an exchange fails or the
// server announces that it will close. Copying is disabled because two copies would close the same
// descriptor.
class Client {
public:
    explicit Client(int port) : port_(port) {}
    ~Client() { Drop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A range GET on the kept connection (a new one when the server closed it); nullopt when the
    // exchange failed.
    std::optional<Answer> Get(std::int64_t first, std::int64_t last) {
        if (fd_ < 0 && (fd_ = Connect(port_)) < 0) return std::nullopt;
        const std::string request = "GET /files/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(first) +
                                    "-" + std::to_string(last) + "\r\n\r\n";
        std::optional<Answer> answer = SendAll(fd_, request) ? Receive() : std::nullopt;
        // After a failed exchange, unread bytes of the old answer could be taken for the start of
        // the next one, so the socket is given up. An answer that announces a close is still
        // returned in full, and the next Get connects again.
        if (!answer || !answer->keepAlive) Drop();
        return answer;
    }

private:
    std::optional<Answer> Receive() {
        std::string head;
        std::size_t end;
        // Data arrives in arbitrary chunks, so the search is repeated over all that has come so
        // far. The last chunk may already hold the first bytes of the body.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(head)) return std::nullopt;
        }
        Answer answer;
        // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 206" gives 206.
        answer.status = std::atoi(head.c_str() + 9);
        // Header names may come in any case, so the search runs on a lowercased copy. The body is
        // taken from the untouched original.
        std::string lower = head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        answer.keepAlive = lower.find("connection: close") == std::string::npos;
        const std::size_t length = lower.find("content-length: ");
        if (length == std::string::npos) return std::nullopt;
        // 16 is the length of "content-length: ", and stoll stops at the line end after the
        // digits.
        const auto size = static_cast<std::size_t>(std::stoll(lower.substr(length + 16)));
        // What followed the blank line in the head buffer is the start of the body, and the loop
        // below receives only the remainder.
        answer.body = head.substr(end + 4);
        answer.body.reserve(size);
        while (answer.body.size() < size)
            if (!Fill(answer.body)) return std::nullopt;
        answer.body.resize(size);
        return answer;
    }
    bool Fill(std::string& into) {
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        // Zero means that the server closed its side, which before the end of an answer is as much
        // a failure as an error.
        if (n <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    void Drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int port_;
    int fd_ = -1;
};

// The fixed seed gives the same content on each run, and pseudo-random words make bytes served
// from a wrong offset show up as mismatches. A tail shorter than eight bytes would stay zero, but
// sizes here are whole MiB.
std::vector<char> MakeContent(std::size_t size) {
    std::vector<char> bytes(size);
    std::mt19937_64 random(20261224);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Sorts its own copy, so the caller's values keep the order in which they were measured. With 50
// values the fraction 0.5 picks index 25, and 0.99 gives 49.5, cut to index 49, the largest. The
// cap keeps a fraction of 1 inside the array.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// Peak resident and anonymous memory while it lives, sampled every 50 ms.
class MemorySampler {
public:
    MemorySampler()
        : thread_([this] {
              while (!stop_.load()) {
                  // Only this thread writes the peaks, so a separate load and store cannot lose an
                  // update; the atomics are for the reader. A StatusKib result of -1 never
                  // replaces the initial zero.
                  peakRss_ = std::max(peakRss_.load(), StatusKib("VmRSS:"));
                  peakAnon_ = std::max(peakAnon_.load(), StatusKib("RssAnon:"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~MemorySampler() { Stop(); }
    // May be called repeatedly: main stops the sampler before it reads the peaks, and the
    // destructor then finds nothing left to join.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::int64_t PeakRssKib() const { return peakRss_.load(); }
    std::int64_t PeakAnonKib() const { return peakAnon_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> peakRss_{0};
    std::atomic<std::int64_t> peakAnon_{0};
    // Must stay the last member. Members are initialised in declaration order and the thread
    // starts at once, so the flag and the peaks have to exist before it.
    std::thread thread_;
};

// A line over a pipe between the server process and the clients' process.
void WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
}

// Reads byte by byte so that nothing beyond the newline is taken from the pipe and lost to the
// next call. If the other end closes, it returns what has come so far, possibly an empty string.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The clients' process: half requests and probes, then the whole-file readers. Tells the server
// process when the stalled connections are open (and waits for its word), then prints its figures.
void RunClients(const Options& options, const std::vector<char>& content, int toServer, int fromServer) {
    const std::size_t size = content.size();
    const auto stalledCount = static_cast<int>(options.Number("stalled", 500));
    const auto probeCount = static_cast<int>(options.Number("probes", 50));
    const auto clientCount = static_cast<int>(options.Number("clients", 64));
    // The server's first line is its port. Reading it blocks until the server is bound, which
    // keeps the clients from connecting too early.
    const int port = std::stoi(ReadLine(fromServer));

    // Phase 1: half a request on each connection, then nothing, while probes come and go.
    std::vector<int> stalled;
    for (int i = 0; i < stalledCount; ++i) {
        const int fd = Connect(port);
        // Stops at the first refused connection, for instance when descriptors run out. The number
        // reported to the server is therefore what was really opened, not what was asked for.
        if (fd < 0) break;
        // The text breaks off inside the Range header and the closing blank line never comes, so
        // the server has to keep waiting for the rest.
        SendAll(fd, "GET /files/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: by");
        stalled.push_back(fd);
    }
    const auto openedAt = Clock::now();
    // The server process needs this count to know how many connections to wait for. Its reply
    // comes only after it has measured memory with them held open, so the probes do not disturb
    // that sample.
    WriteLine(toServer, std::to_string(stalled.size()));
    ReadLine(fromServer);
    std::vector<double> probeMs;
    int probeFailures = 0;
    std::mt19937_64 random(7);
    for (int i = 0; i < probeCount; ++i) {
        // Keeps the 64 KiB range inside the file, which must be larger than that. For 67108864
        // bytes the highest start is 67043327, and the range then ends at 67108862.
        const auto first = static_cast<std::int64_t>(random() % (size - 65536));
        const auto started = Clock::now();
        // A new client for each probe means that the measured time includes connecting as well as
        // the request and its answer. The comparison of the bytes comes after the clock has been
        // read.
        Client probe(port);
        const std::optional<Answer> answer = probe.Get(first, first + 65535);
        probeMs.push_back(MsSince(started));
        if (!answer || answer->status != 206 || answer->body.size() != 65536 ||
            !std::equal(answer->body.begin(), answer->body.end(), content.begin() + first))
            ++probeFailures;
    }
    const double probesEndedMs = MsSince(openedAt);
    int stalledStillOpen = 0;
    for (const int fd : stalled) {
        pollfd ready{fd, POLLIN, 0};
        // With a zero timeout, poll returns 0 only when nothing is waiting. An answer or a close
        // by the server makes the socket readable, so such a connection is not counted as still
        // open.
        if (poll(&ready, 1, 0) == 0) ++stalledStillOpen;
    }
    for (const int fd : stalled) close(fd);

    // Phase 2: every client reads the whole file in random ranges, in a random order.
    WriteLine(toServer, "readers");
    std::atomic<std::int64_t> wrongBytes{0};
    std::atomic<std::int64_t> bytesRead{0};
    std::atomic<int> failedRequests{0};
    std::atomic<int> requests{0};
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < clientCount; ++c) {
        // c is captured by value because the loop changes it while the threads run; the other
        // captures outlive the threads, which are joined below.
        clients.emplace_back([&, c] {
            // A seed per client gives each its own ranges and order, the same again on the next
            // run.
            std::mt19937_64 own(static_cast<std::uint64_t>(c) + 1);
            std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
            for (std::int64_t at = 0; at < static_cast<std::int64_t>(size);) {
                // Lengths run from 16 KiB to just under 4 MiB + 16 KiB, and the last one is cut at
                // the end of the file. The ranges follow each other without gap or overlap, so
                // without failures bytes_read is clients times file size: 64 clients and 64 MiB
                // give 4294967296.
                const std::int64_t length =
                    std::min<std::int64_t>(static_cast<std::int64_t>(16384 + own() % (4 << 20)), static_cast<std::int64_t>(size) - at);
                ranges.emplace_back(at, length);
                at += length;
            }
            std::shuffle(ranges.begin(), ranges.end(), own);
            Client client(port);
            for (const auto& [first, length] : ranges) {
                ++requests;
                // The end of an HTTP byte range is inclusive, hence the minus one.
                const std::optional<Answer> answer = client.Get(first, first + length - 1);
                if (!answer || answer->status != 206 || static_cast<std::int64_t>(answer->body.size()) != length) {
                    ++failedRequests;
                    continue;
                }
                // Mismatches are summed locally and added once per answer, so the threads do not
                // contend for the shared atomic on each byte.
                std::int64_t wrong = 0;
                for (std::int64_t i = 0; i < length; ++i)
                    wrong += answer->body[static_cast<std::size_t>(i)] != content[static_cast<std::size_t>(first + i)];
                wrongBytes += wrong;
                bytesRead += length;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const double readMs = MsSince(started);

    JsonLine()
        .Add("stalled", static_cast<int>(stalled.size()))
        .Add("stalled_still_open_after_probes", stalledStillOpen)
        .Add("probes", probeCount)
        .Add("probe_failures", probeFailures)
        .Add("probe_ms", probeMs)
        .Add("probe_p50_ms", Percentile(probeMs, 0.5))
        .Add("probe_p99_ms", Percentile(probeMs, 0.99))
        .Add("probe_max_ms", *std::max_element(probeMs.begin(), probeMs.end()))
        .Add("probes_ended_ms", probesEndedMs)
        .Add("clients", clientCount)
        .Add("requests", requests.load())
        .Add("failed_requests", failedRequests.load())
        .Add("bytes_read", bytesRead.load())
        .Add("wrong_bytes", wrongBytes.load())
        .Add("read_ms", readMs)
        .Print();
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    const auto size = static_cast<std::size_t>(options.Number("mib", 64)) << 20;
    const fs::path dir = options.Text("dir", (fs::temp_directory_path() / "kessling-http-load").string());
    // The directory is deleted here with its contents and again at the end, so --dir must name one
    // that holds nothing worth keeping.
    fs::remove_all(dir);
    fs::create_directories(dir / "content");
    std::vector<char> content = MakeContent(size);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before MakeTorrent reads it.
    std::ofstream(dir / "content" / "load.bin", std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    const std::vector<std::uint8_t> torrent = Tool::MakeTorrent(dir / "content" / "load.bin", PieceSize, Tool::TorrentVersion::V1);
    std::ofstream(dir / "load.torrent", std::ios::binary)
        .write(reinterpret_cast<const char*>(torrent.data()), static_cast<std::streamsize>(torrent.size()));

    // The clients live in a process of their own, forked before any thread exists, so that the
    // server process's memory is the server's alone.
    int toClients[2], toServer[2];
    if (pipe(toClients) != 0 || pipe(toServer) != 0) return 1;
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t clients = fork();
    if (clients == 0) {
        // Each process closes the pipe ends it does not use. Otherwise it would itself hold the
        // write end of the pipe it reads from, and ReadLine would wait forever if the other
        // process died.
        close(toClients[1]);
        close(toServer[0]);
        RunClients(options, content, toServer[1], toClients[0]);
        std::fflush(stdout);
        // Leaves without running exit handlers or static destructors inherited from the parent. It
        // does not flush stdio either, hence the flush before it.
        _exit(0);
    }
    close(toClients[0]);
    close(toServer[1]);
    // The server reads the file from disk; only the clients compare against these bytes.
    std::vector<char>().swap(content);

    // Runs after the fork, so it acts on the server process alone, and before the session is
    // created.
    if (options.Number("allocator-defaults", 0) == 0) Tool::PrepareServingProcess();
    const std::unique_ptr<ITorrentSession> session = CreateLoopbackSession();
    const AddedTorrent added = AddComplete(*session, (dir / "load.torrent").string(), (dir / "content").string());
    Tool::HttpServerSettings settings;
    settings.patience = std::chrono::seconds(30);
    std::atomic<int> endedEarly{0};
    settings.log = [&](const std::string& line) {
        // The count depends on this wording in the server's log; a changed message would leave
        // ended_early at zero.
        if (line.find("ended early") != std::string::npos) ++endedEarly;
    };
    Tool::HttpTorrentServer server(*session, added.id, settings);
    // Port 0 lets the system choose a free port, and the returned number is what the clients are
    // told.
    const int port = server.Bind("127.0.0.1", 0);
    std::thread serving([&] { server.Run(); });
    // The baseline is taken while the clients still wait for the port, so it holds the running
    // server and the session but no client connection.
    const std::int64_t anonServing = StatusKib("RssAnon:");
    const std::int64_t rssServing = StatusKib("VmRSS:");
    WriteLine(toClients[1], std::to_string(port));

    const int stalled = std::stoi(ReadLine(toServer[0]));
    // A client's connect can succeed before the server has accepted the connection, so the server
    // is given up to five seconds to catch up. The count read afterwards may be lower than the
    // number opened.
    const auto openedAt = Clock::now();
    while (server.OpenConnections() < stalled && MsSince(openedAt) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int heldByServer = server.OpenConnections();
    const std::int64_t anonStalled = StatusKib("RssAnon:");
    WriteLine(toClients[1], "go");
    // Waits for the clients' word that the probes are over; the text itself is ignored. Sampling
    // starts after it, so the peaks belong to the whole-file readers and not to the stalled
    // connections.
    ReadLine(toServer[0]);
    MemorySampler memory;
    int status = 0;
    waitpid(clients, &status, 0);
    memory.Stop();

    // The clients have exited by now. Stop comes before the join so that Run can return, and the
    // session goes only after the server that refers to it has finished; the files are removed
    // last.
    server.Stop();
    serving.join();
    session->Dispose();
    fs::remove_all(dir);

    // This is the second line of output, after the one the clients' process printed. An exit value
    // of -1 means that the child did not end normally, for example through a signal.
    JsonLine()
        .Add("file_mib", static_cast<std::int64_t>(size >> 20))
        .Add("allocator_defaults", static_cast<int>(options.Number("allocator-defaults", 0)))
        .Add("stalled_held_by_server", heldByServer)
        .Add("server_anon_kib", anonServing)
        .Add("server_rss_kib", rssServing)
        .Add("server_anon_with_stalled_kib", anonStalled)
        .Add("server_peak_rss_kib", memory.PeakRssKib())
        .Add("server_peak_anon_kib", memory.PeakAnonKib())
        .Add("ended_early", endedEarly.load())
        .Add("clients_exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1)
        .Print();
    return 0;
}
