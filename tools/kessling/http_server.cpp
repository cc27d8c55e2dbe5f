#include "http_server.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>

#include "http_handler.hpp"
#include "interruption.hpp"
#include "stream_copy.hpp"
#include "subtitles.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_files.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Heads are parsed on the loop, which never blocks: two threads are plenty.
constexpr int LoopThreads = 2;
// Open connections of every kind; one more is closed as soon as it is accepted.
constexpr int MaxConnections = 4096;
// Requests being answered at once, each on a thread of its own; more are answered 503.
constexpr int MaxRequestThreads = 256;
// Streams open at once (each holds the stream's buffer); further requests wait for one.
constexpr std::ptrdiff_t MaxOpenStreams = 32;
constexpr std::uint32_t MaxHeadBytes = 16 * 1024;
// A request head must be complete this long after the connection opened or the previous answer
// ended; an idle kept-alive connection is closed then too.
constexpr auto HeadDeadline = 10s;
// A client that takes nothing for this long while an answer goes out is dropped.
constexpr auto WriteStall = 30s;
// How often blocked steps look whether the server is stopping.
constexpr auto StopCheck = 100ms;

std::string StateName(TorrentState state) {
    switch (state) {
        case TorrentState::CheckingFiles: return "Checking files";
        case TorrentState::DownloadingMetadata: return "Fetching metadata";
        case TorrentState::Downloading: return "Downloading";
        case TorrentState::Finished: return "Finished";
        case TorrentState::Seeding: return "Seeding";
        case TorrentState::CheckingResumeData: return "Checking resume data";
        case TorrentState::Unknown: break;
    }
    return "Unknown";
}

// A client that closed its end (or whose connection failed) while its answer waits for pieces.
bool PeerGone(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return false;
    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char byte;
    const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool IsWildcard(const asio::ip::address& address) { return address.is_unspecified(); }

}  // namespace

class HttpTorrentServer::Engine {
public:
    Engine(ITorrentSession& session, TorrentId id, HttpServerSettings settings)
        : session_(session), id_(std::move(id)), settings_(std::move(settings)), acceptor_(loop_) {
        policy_.hostNames = settings_.hostNames;
        policy_.corsOrigin = settings_.corsOrigin;
    }

    int Bind(const std::string& address, int port);
    bool Run();
    void Stop() {
        stopping_ = true;
        loop_.stop();
    }

    bool Stopping() const noexcept { return stopping_.load() || InterruptionRequested(); }

    struct Snapshot {
        ServedTorrent torrent;
        // The command's numbers with the engine's indices, which the library's calls take.
        NumberedFiles files;
    };
    Snapshot TakeSnapshot();
    const ServerPolicy& Policy() const noexcept { return policy_; }
    void Log(const std::string& line) const {
        if (settings_.log) settings_.log(line);
    }
    void FileRequested(const NumberedFile& file);

    // Runs work on a thread of its own; false when too many run already.
    bool StartRequestThread(std::function<void()> work);

    std::atomic<int> connections{0};
    std::atomic<int> activeStreams{0};
    std::counting_semaphore<MaxOpenStreams> streamSlots{MaxOpenStreams};
    ITorrentSession& session_;
    const TorrentId id_;
    const HttpServerSettings settings_;

private:
    void Accept();

    ServerPolicy policy_;
    asio::io_context loop_;
    tcp::acceptor acceptor_;
    std::optional<asio::steady_timer> acceptPause_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable requestsEnded_;
    int requestThreads_ = 0;
    std::set<std::int32_t> raisedFiles_;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpTorrentServer::Engine& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), deadline_(socket_.get_executor()),
          buffer_(MaxHeadBytes + 4096) {
        ++server_.connections;
    }
    ~Connection() { --server_.connections; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void ReadHead();

private:
    struct Outcome {
        bool keepAlive = false;
    };

    void OnHead(const beast::error_code& error);
    // On the request's own thread: decide, write the head and the body.
    Outcome Answer(const HttpRequest& request, bool keepAlive);
    std::string Head(const HttpResponse& response, std::int64_t length, bool keepAlive) const;
    bool Send(const char* data, std::size_t size);
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }
    // Hands a file slice to sink through a stream of its own; "" when every byte went, else why not.
    std::string CopySlice(const NumberedFile& file, const FileSlice& slice,
                          const std::function<bool(std::span<const std::uint8_t>)>& sink);
    // Sends the text parts and file slices of a body; "" when every byte went out.
    std::string SendBody(const std::vector<BodyPart>& body, const NumberedFiles& files, std::int64_t& sent);
    bool ClientWaits() { return !server_.Stopping() && !PeerGone(socket_.native_handle()); }
    // Answers on the loop, where no request thread is needed: a refusal before the handler.
    void Refuse(http::status status, const char* text);
    void LingeringClose();

    HttpTorrentServer::Engine& server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    bool awaitingHead_ = false;
    std::string refusal_;
};

void Connection::ReadHead() {
    if (server_.Stopping()) return;
    parser_.emplace();
    parser_->header_limit(MaxHeadBytes);
    awaitingHead_ = true;
    deadline_.expires_after(HeadDeadline);
    deadline_.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (error || !self->awaitingHead_) return;
        beast::error_code ignored;
        self->socket_.close(ignored);
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& error, std::size_t) { self->OnHead(error); });
}

void Connection::OnHead(const beast::error_code& error) {
    awaitingHead_ = false;
    deadline_.cancel();
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return Refuse(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
    if (error == http::error::end_of_stream || error == asio::error::operation_aborted || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::bad_descriptor)
        return;
    if (error) return Refuse(http::status::bad_request, "Bad Request\n");

    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    if (!target.starts_with('/')) return Refuse(http::status::bad_request, "Bad Request\n");
    request.path = std::string(target.substr(0, target.find_first_of("?#")));
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // A body is never read: the connection ends with the answer, so nothing of it can be taken
    // for the next request.
    const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    const bool keepAlive = message.version() == 11 && parser_->keep_alive() && !body;

    const bool started = server_.StartRequestThread([self = shared_from_this(), request = std::move(request), keepAlive]() mutable {
        const Outcome outcome = self->Answer(request, keepAlive);
        Connection& connection = *self;
        asio::post(connection.socket_.get_executor(), [self = std::move(self), outcome] {
            if (outcome.keepAlive) self->ReadHead();
            else self->LingeringClose();
        });
    });
    if (!started) Refuse(http::status::service_unavailable, "Service Unavailable: too many requests at once\n");
}

void Connection::Refuse(http::status status, const char* text) {
    refusal_ = "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(std::strlen(text)) +
               "\r\nConnection: close\r\n" + (status == http::status::service_unavailable ? "Retry-After: 1\r\n" : "") + "\r\n" +
               text;
    deadline_.expires_after(WriteStall);
    deadline_.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (error) return;
        beast::error_code ignored;
        self->socket_.close(ignored);
    });
    asio::async_write(socket_, asio::buffer(refusal_), [self = shared_from_this()](const beast::error_code&, std::size_t) {
        self->deadline_.cancel();
        self->LingeringClose();
    });
}

// Closing with request bytes unread would reset the connection and could destroy the answer
// before the client read it: the sending side ends first, the socket a moment later.
void Connection::LingeringClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.expires_after(1s);
    deadline_.async_wait([self = shared_from_this()](const beast::error_code&) {
        beast::error_code ignoredToo;
        self->socket_.close(ignoredToo);
    });
}

std::string Connection::Head(const HttpResponse& response, std::int64_t length, bool keepAlive) const {
    const auto status = static_cast<http::status>(response.status);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.status != 204) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    return head + "\r\n";
}

bool Connection::Send(const char* data, std::size_t size) {
    const int fd = socket_.native_handle();
    auto lastProgress = Clock::now();
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            lastProgress = Clock::now();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (server_.Stopping() || Clock::now() - lastProgress > WriteStall) return false;
        pollfd ready{fd, POLLOUT, 0};
        poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(StopCheck).count()));
    }
    return true;
}

class CountedStream {
public:
    explicit CountedStream(std::atomic<int>& count) : count_(count) { ++count_; }
    ~CountedStream() { --count_; }
    CountedStream(const CountedStream&) = delete;
    CountedStream& operator=(const CountedStream&) = delete;

private:
    std::atomic<int>& count_;
};

// One of the server's stream slots, waited for while the client is there.
class StreamSlot {
public:
    StreamSlot(HttpTorrentServer::Engine& server, const std::function<bool()>& clientWaits) : server_(server) {
        const auto end = Clock::now() + server.settings_.patience;
        while (!server.streamSlots.try_acquire_for(StopCheck)) {
            if (!clientWaits()) throw ToolError("client gone");
            if (Clock::now() >= end) throw ToolError("no stream free for " + std::to_string(server.settings_.patience.count()) + " s");
        }
    }
    ~StreamSlot() { server_.streamSlots.release(); }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    HttpTorrentServer::Engine& server_;
};

const NumberedFile& FileNumbered(const NumberedFiles& files, std::int32_t number) {
    return files.at(static_cast<std::size_t>(number));
}

std::string Connection::CopySlice(const NumberedFile& file, const FileSlice& slice,
                                  const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    const auto clientWaits = [this] { return ClientWaits(); };
    const StreamSlot slot(server_, clientWaits);
    const CountedStream counted(server_.activeStreams);
    const std::unique_ptr<TorrentStream> stream =
        OpenStream(server_.session_, server_.id_, file.engineIndex, server_.settings_.patience, clientWaits);
    CopyEnd copied;
    {
        // A client that goes while its request waits for pieces frees the stream at once.
        const StreamWatch watch(*stream, [&] { return !clientWaits(); });
        copied = CopyStreamRange(*stream, slice.offset, slice.length, sink);
    }
    // Released before the line is logged: a client that went away holds no stream.
    stream->Dispose();
    if (copied == CopyEnd::Complete) return "";
    if (copied == CopyEnd::NoData && clientWaits()) return "no data for " + std::to_string(server_.settings_.patience.count()) + " s";
    return server_.Stopping() ? "server stopping" : "client gone";
}

std::string Connection::SendBody(const std::vector<BodyPart>& body, const NumberedFiles& files, std::int64_t& sent) {
    for (const BodyPart& part : body) {
        if (const auto* text = std::get_if<std::string>(&part)) {
            if (!Send(*text)) return server_.Stopping() ? "server stopping" : "client gone";
            sent += static_cast<std::int64_t>(text->size());
            continue;
        }
        const FileSlice& slice = std::get<FileSlice>(part);
        if (slice.length == 0) continue;
        const std::string failure = CopySlice(FileNumbered(files, slice.fileIndex), slice, [&](std::span<const std::uint8_t> bytes) {
            if (!Send(reinterpret_cast<const char*>(bytes.data()), bytes.size())) return false;
            sent += static_cast<std::int64_t>(bytes.size());
            return true;
        });
        if (!failure.empty()) return failure;
    }
    return "";
}

Connection::Outcome Connection::Answer(const HttpRequest& request, bool keepAlive) {
    HttpResponse answer;
    NumberedFiles files;
    try {
        HttpTorrentServer::Engine::Snapshot snapshot = server_.TakeSnapshot();
        answer = HandleHttpRequest(request, snapshot.torrent, server_.Policy());
        files = std::move(snapshot.files);
    } catch (const std::exception& failure) {
        answer = HttpResponse{503, {{"Content-Type", "text/plain; charset=utf-8"}}, {DescribeFailure(failure) + "\n"}};
    }
    const std::string line = Printable(request.method) + " " + Printable(request.path) + " " + std::to_string(answer.status);
    const bool head = request.method == "HEAD";
    try {
        if (!head)
            for (const BodyPart& part : answer.body)
                if (const auto* slice = std::get_if<FileSlice>(&part); slice && slice->length > 0)
                    server_.FileRequested(FileNumbered(files, slice->fileIndex));
        if (answer.transform == BodyTransform::SubRipToWebVtt) {
            const FileSlice slice = std::get<FileSlice>(answer.body.front());
            std::string subRip;
            const std::string failure = CopySlice(FileNumbered(files, slice.fileIndex), slice, [&](std::span<const std::uint8_t> bytes) {
                subRip.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return true;
            });
            if (!failure.empty()) {
                server_.Log(line + ", ended early: " + failure);
                return {false};
            }
            answer.body = {SubRipToWebVtt(subRip)};
        }
        if (!Send(Head(answer, answer.ContentLength(), keepAlive))) {
            server_.Log(line + ", ended early: client gone");
            return {false};
        }
        if (head || !answer.HasFileData()) {
            if (!head)
                for (const BodyPart& part : answer.body)
                    if (const auto* text = std::get_if<std::string>(&part); text && !Send(*text)) return {false};
            server_.Log(line);
            return {keepAlive};
        }
        std::int64_t sent = 0;
        const std::string failure = SendBody(answer.body, files, sent);
        server_.Log(line + ", " + std::to_string(sent) + " bytes sent" + (failure.empty() ? "" : ", ended early: " + failure));
        return {keepAlive && failure.empty()};
    } catch (const std::exception& failure) {
        // The connection is closed; the client sees a short body.
        server_.Log(line + ", ended early: " + DescribeFailure(failure));
        return {false};
    }
}

}  // namespace

int HttpTorrentServer::Engine::Bind(const std::string& address, int port) {
    const std::string where = address + ":" + std::to_string(port);
    beast::error_code error;
    tcp::resolver resolver(loop_);
    const auto found = resolver.resolve(address, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) throw ToolError("cannot listen on " + where + ": " + (error ? error.message() : "no such address"));
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        throw ToolError("cannot listen on " + where + ": " + error.message());
    }
    policy_.hostNames.push_back(address);
    policy_.hostNames.push_back(endpoint.address().to_string());
    policy_.anyAddressLiteral = IsWildcard(endpoint.address());
    return acceptor_.local_endpoint().port();
}

void HttpTorrentServer::Engine::Accept() {
    acceptor_.async_accept(asio::make_strand(loop_), [this](const beast::error_code& error, tcp::socket socket) {
        if (Stopping() || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: try again in a moment rather than spin.
            acceptPause_.emplace(loop_, 100ms);
            acceptPause_->async_wait([this](const beast::error_code&) { Accept(); });
            return;
        }
        if (connections.load() >= MaxConnections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(*this, std::move(socket))->ReadHead();
        }
        Accept();
    });
}

bool HttpTorrentServer::Engine::Run() {
    if (!acceptor_.is_open()) return false;
    Accept();
    bool failed = false;
    std::mutex failure;
    const auto loop = [&] {
        try {
            loop_.run();
        } catch (const std::exception& error) {
            Log(std::string("server loop failed: ") + error.what());
            std::lock_guard guard(failure);
            failed = true;
            Stop();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < LoopThreads; ++i) threads.emplace_back(loop);
    loop();
    for (std::thread& thread : threads) thread.join();
    // Requests see the stop within StopCheck (or as soon as their stream watch looks).
    std::unique_lock lock(mutex_);
    requestsEnded_.wait(lock, [this] { return requestThreads_ == 0; });
    return !failed;
}

bool HttpTorrentServer::Engine::StartRequestThread(std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        if (requestThreads_ >= MaxRequestThreads) return false;
        ++requestThreads_;
    }
    std::thread([this, work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
        }
        // What the work holds (its connection among them) goes before Run may return.
        work = nullptr;
        std::lock_guard guard(mutex_);
        if (--requestThreads_ == 0) requestsEnded_.notify_all();
    }).detach();
    return true;
}

HttpTorrentServer::Engine::Snapshot HttpTorrentServer::Engine::TakeSnapshot() {
    const TorrentInfo info = session_.GetTorrentInfo(id_);
    const TorrentStatus& status = info.Status();
    Snapshot snapshot{{info.Name(), StateName(status.State()), 0.0, status.DownloadRate(), status.UploadRate(),
                       status.NumPeers(), {}},
                      NumberFiles(info)};
    // The engine's progress counts the wanted files only, which here are the ones asked for so
    // far: the page shows how much of the whole torrent is there instead.
    std::int64_t held = 0, total = 0;
    std::lock_guard guard(mutex_);
    for (const NumberedFile& file : snapshot.files) {
        const bool wanted = !settings_.raiseRequestedFiles || raisedFiles_.contains(file.number);
        const std::int64_t downloaded = info.TorrentFileEntries().at(static_cast<std::size_t>(file.engineIndex)).Downloaded();
        snapshot.torrent.files.push_back({file.number, file.path, file.size, downloaded, wanted});
        held += downloaded;
        total += file.size;
    }
    snapshot.torrent.progress = total > 0 ? static_cast<double>(held) / static_cast<double>(total) : status.Progress();
    return snapshot;
}

void HttpTorrentServer::Engine::FileRequested(const NumberedFile& file) {
    if (!settings_.raiseRequestedFiles) return;
    {
        std::lock_guard guard(mutex_);
        if (!raisedFiles_.insert(file.number).second) return;
    }
    // The engine's normal priority: the whole file is fetched from now on, beyond what the
    // stream's read-ahead asks for first.
    session_.SetFilePriority(id_, file.engineIndex, 4);
}

void PrepareServingProcess() {
    // A connection costs a descriptor; the soft limit is often far below the hard one.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Every stream holds a buffer of several MiB; with the allocator's moving threshold, freed
    // ones stayed in per-thread arenas and the resident size grew with the number of threads
    // that ever served a request.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

HttpTorrentServer::HttpTorrentServer(ITorrentSession& session, TorrentId id, HttpServerSettings settings)
    : engine_(std::make_unique<Engine>(session, std::move(id), std::move(settings))) {}

HttpTorrentServer::~HttpTorrentServer() { Stop(); }

int HttpTorrentServer::Bind(const std::string& address, int port) { return engine_->Bind(address, port); }

bool HttpTorrentServer::Run() { return engine_->Run(); }

void HttpTorrentServer::Stop() { engine_->Stop(); }

int HttpTorrentServer::ActiveStreams() const noexcept { return engine_->activeStreams.load(); }

int HttpTorrentServer::OpenConnections() const noexcept { return engine_->connections.load(); }

}  // namespace Kessling::Tool
