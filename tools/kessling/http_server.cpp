#include "http_server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "http_handler.hpp"
#include "interruption.hpp"
#include "subtitles.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_files.hpp"

namespace Kessling::Tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Heads are parsed and answers written on the loop, which never blocks: two threads are plenty.
constexpr int LoopThreads = 2;
// Open connections of every kind; one more is closed as soon as it is accepted.
constexpr int MaxConnections = 4096;
// Requests being answered at once; more are answered 503.
constexpr int MaxAnswers = 256;
// Streams open at once (each holds the stream's buffer); further requests wait for one.
constexpr int MaxOpenStreams = 32;
// Threads for the blocking steps. Each open stream has at most one step queued or running, so
// beyond those the spare threads always take the quick steps (deciding an answer) at once, however
// many reads wait for pieces.
constexpr int BlockingThreads = MaxOpenStreams + 8;
// A Read returns what lies written at once and waits only while nothing does: a chunk goes out as
// soon as its first bytes are there.
constexpr std::size_t ChunkSize = 256 * 1024;
constexpr std::uint32_t MaxHeadBytes = 16 * 1024;
// Bytes a client may send while its answer goes out (the next request, pipelined) before the
// server stops reading them; it still sees the client go when a write fails.
constexpr std::size_t WatchBytes = 4096;
// A request head must be complete this long after the connection opened or the previous answer
// ended; an idle kept-alive connection is closed then too.
constexpr auto HeadDeadline = 10s;
// A client that takes nothing for this long while an answer goes out is dropped.
constexpr auto WriteStall = 30s;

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

// An IPv4 peer reached through an IPv6 socket is the IPv4 address.
asio::ip::address Plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// One entry of allowedPeers: an address with the number of its leading bits that must match.
struct PeerNetwork {
    asio::ip::address address;
    int prefix = 0;

    bool Contains(const asio::ip::address& peer) const {
        if (peer.is_v4() != address.is_v4()) return false;
        const auto bytes = [](const asio::ip::address& a) {
            std::array<unsigned char, 16> all{};
            if (a.is_v4()) {
                const auto v4 = a.to_v4().to_bytes();
                std::copy(v4.begin(), v4.end(), all.begin());
            } else {
                all = a.to_v6().to_bytes();
            }
            return all;
        };
        const auto mine = bytes(address), theirs = bytes(peer);
        for (int bit = 0; bit < prefix; ++bit) {
            const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
            if ((mine[static_cast<std::size_t>(bit / 8)] & mask) != (theirs[static_cast<std::size_t>(bit / 8)] & mask)) return false;
        }
        return true;
    }
};

PeerNetwork ParsePeerNetwork(const std::string& text) {
    const std::size_t slash = text.find('/');
    beast::error_code error;
    PeerNetwork network{Plain(asio::ip::make_address(text.substr(0, slash), error)), 0};
    const int bits = !error && network.address.is_v4() ? 32 : 128;
    network.prefix = bits;
    if (!error && slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        const bool numeric = !digits.empty() && digits.size() <= 3 &&
                             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        network.prefix = numeric ? std::stoi(digits) : bits + 1;
    }
    if (error || network.prefix > bits)
        throw ToolError("not an address or a network: " + Printable(text) + " (give one such as 192.0.2.7 or 192.0.2.0/24)");
    return network;
}

// Threads for what blocks, taking tasks in the order they came. Finish runs what is queued, then
// ends the threads.
class BlockingWork {
public:
    explicit BlockingWork(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
    }
    ~BlockingWork() { Finish(); }
    BlockingWork(const BlockingWork&) = delete;
    BlockingWork& operator=(const BlockingWork&) = delete;

    void Post(std::function<void()> task) {
        {
            std::lock_guard guard(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    void Finish() {
        {
            std::lock_guard guard(mutex_);
            finishing_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    void Serve() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return finishing_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task();
            } catch (...) {
                // Tasks report their own failures; one that slipped out must not end the thread.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::vector<std::thread> threads_;
};

// The server's stream slots, granted in the order they were asked for.
class StreamSlots {
public:
    explicit StreamSlots(int count) : free_(count) {}

    // Calls granted (at once, or from the Release that frees a slot) and returns a ticket for
    // Withdraw.
    std::uint64_t Acquire(std::function<void()> granted) {
        std::unique_lock lock(mutex_);
        if (free_ == 0) {
            waiting_.emplace_back(++lastTicket_, std::move(granted));
            return lastTicket_;
        }
        --free_;
        lock.unlock();
        granted();
        return 0;
    }
    // True when the ticket was still waiting: it will not be granted now.
    bool Withdraw(std::uint64_t ticket) {
        std::lock_guard guard(mutex_);
        const auto found =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& waiter) { return waiter.first == ticket; });
        if (found == waiting_.end()) return false;
        waiting_.erase(found);
        return true;
    }
    void Release() {
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
            ++free_;
            return;
        }
        std::function<void()> granted = std::move(waiting_.front().second);
        waiting_.pop_front();
        lock.unlock();
        granted();
    }
    // Drops the waiters (and what their calls hold) once nothing is served any more.
    void Clear() {
        std::lock_guard guard(mutex_);
        waiting_.clear();
    }

private:
    std::mutex mutex_;
    int free_;
    std::uint64_t lastTicket_ = 0;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting_;
};

// The stream of one answer, shared by its connection and the blocking steps: the steps open,
// read and close it one at a time; the connection or the server's stop cancels it from outside,
// which ends a Read that waits for pieces at once.
class AnswerStream {
public:
    explicit AnswerStream(std::atomic<int>& openCount) : openCount_(openCount) {}
    AnswerStream(const AnswerStream&) = delete;
    AnswerStream& operator=(const AnswerStream&) = delete;

    void Adopt(std::unique_ptr<TorrentStream> stream) {
        std::lock_guard guard(mutex_);
        stream_ = std::move(stream);
        ++openCount_;
        if (cancelled_) stream_->Dispose();
    }
    void Cancel() {
        std::lock_guard guard(mutex_);
        cancelled_ = true;
        cancelOpening_.request_stop();
        if (stream_) stream_->Dispose();
    }
    // Ends the wait of an OpenStream.
    std::stop_token Cancellation() const { return cancelOpening_.get_token(); }
    // Only from the step that holds the stream, after Adopt.
    TorrentStream& Stream() {
        std::lock_guard guard(mutex_);
        return *stream_;
    }
    // Destroys the stream; only when no step uses it.
    void Close() {
        std::unique_ptr<TorrentStream> closing;
        {
            std::lock_guard guard(mutex_);
            closing = std::move(stream_);
        }
        if (!closing) return;
        closing->Dispose();
        closing.reset();
        --openCount_;
    }

private:
    std::atomic<int>& openCount_;
    mutable std::mutex mutex_;
    std::unique_ptr<TorrentStream> stream_;
    bool cancelled_ = false;
    std::stop_source cancelOpening_;
};

// A chunk read from a stream on a blocking thread: got bytes at the buffer's start (0 when
// nothing came before the read time-out or the stream was cancelled), or why the read failed.
struct ChunkRead {
    std::vector<std::uint8_t> buffer;
    std::int32_t got = 0;
    std::string failure;
};

ChunkRead ReadChunkAt(AnswerStream& stream, std::int64_t offset, std::vector<std::uint8_t> buffer) {
    ChunkRead read{std::move(buffer)};
    try {
        TorrentStream& reading = stream.Stream();
        if (reading.Position() != offset) reading.Seek(offset, SeekOrigin::Begin);
        read.got = reading.Read(read.buffer, 0, static_cast<std::int32_t>(read.buffer.size()));
    } catch (const ObjectDisposedException&) {
        // Cancelled: the answer already knows why.
    } catch (const std::exception& error) {
        read.failure = DescribeFailure(error);
    }
    return read;
}

}  // namespace

class HttpTorrentServer::Engine {
public:
    Engine(ITorrentSession& session, TorrentId id, HttpServerSettings settings)
        : session_(session), id_(std::move(id)), settings_(std::move(settings)), acceptor_(loop_) {
        for (const std::string& peer : settings_.allowedPeers) allowedPeers_.push_back(ParsePeerNetwork(peer));
        policy_.hostNames = settings_.hostNames;
        policy_.corsOrigin = settings_.corsOrigin;
        policy_.localhostAllowed = allowedPeers_.empty();
    }

    int Bind(const std::string& address, int port);
    bool Run();
    void Stop();

    bool Stopping() const noexcept { return stopping_.load() || InterruptionRequested(); }

    struct Decision {
        // "GET /path 200", what the log line starts with.
        std::string line;
        HttpResponse response;
        // The command's numbers with the engine's indices, which the library's calls take.
        NumberedFiles files;
    };
    // Blocks (a few trips to the engine): on the blocking threads only.
    Decision Decide(const HttpRequest& request);
    void Log(const std::string& line) const {
        if (settings_.log) settings_.log(line);
    }

    // Streams the server's stop must cancel, from creation until closed.
    void Track(const std::shared_ptr<AnswerStream>& stream);
    void Untrack(const std::shared_ptr<AnswerStream>& stream);

    std::atomic<int> connections{0};
    std::atomic<int> answers{0};
    std::atomic<int> activeStreams{0};
    StreamSlots streamSlots{MaxOpenStreams};
    BlockingWork blocking{BlockingThreads};
    ITorrentSession& session_;
    const TorrentId id_;
    const HttpServerSettings settings_;

private:
    struct ServedSnapshot {
        ServedTorrent torrent;
        NumberedFiles files;
    };
    ServedSnapshot TakeSnapshot();
    void FileRequested(const NumberedFile& file);
    void Accept();
    bool PeerAllowed(const tcp::socket& socket) const;

    ServerPolicy policy_;
    std::vector<PeerNetwork> allowedPeers_;
    std::mutex mutex_;
    std::set<std::int32_t> raisedFiles_;
    std::set<std::shared_ptr<AnswerStream>> streams_;
    std::atomic<bool> stopping_{false};
    // Last, so that the connections its handlers still hold go before what they use.
    asio::io_context loop_;
    tcp::acceptor acceptor_;
    std::optional<asio::steady_timer> acceptPause_;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpTorrentServer::Engine& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), strand_(socket_.get_executor()), deadline_(strand_),
          buffer_(MaxHeadBytes + WatchBytes) {
        ++server_.connections;
    }
    ~Connection() { --server_.connections; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void ReadHead();

private:
    // One request's answer, from its head until its last byte went out (or it ended early).
    struct Answer {
        std::string line;
        HttpResponse response;
        NumberedFiles files;
        bool keepAlive = false;
        bool headOnly = false;
        // What is still to go out, in order: the head, then the body's parts. While a SubRip file
        // is read to be converted, its one slice, whose bytes gather in subRip.
        std::vector<BodyPart> parts;
        std::size_t next = 0;
        bool converting = false;
        std::string subRip;
        std::size_t headBytes = 0;
        std::int64_t written = 0;
        // Why it ended early; empty while all goes well.
        std::string failure;

        // The file slice going out: read up to readAt, written up to sliceWritten.
        std::optional<FileSlice> slice;
        std::int64_t readAt = 0;
        std::int64_t sliceWritten = 0;
        std::shared_ptr<AnswerStream> stream;
        std::int32_t streamFile = -1;
        bool streamOpen = false;
        std::uint64_t slotTicket = 0;
        // What the answer waits for; it ends only when none is pending.
        bool slotPending = false;
        bool stepPending = false;
        bool writePending = false;
        // A chunk read and not yet written; the one being written; a buffer for the next read.
        std::optional<std::vector<std::uint8_t>> ready;
        std::vector<std::uint8_t> writing;
        std::vector<std::uint8_t> spare;
        std::string text;
    };

    void OnHead(const beast::error_code& error);
    // Answers on the loop, without the handler: a refusal of what cannot be a request.
    void Refuse(http::status status, const char* text);
    void LingeringClose();
    // Runs expired once the deadline passes, unless re-armed or cancelled first.
    void Arm(std::chrono::steady_clock::duration after, void (Connection::*expired)());
    void CloseSocket();

    void Respond(HttpTorrentServer::Engine::Decision decision);
    std::vector<BodyPart> Outgoing();
    // Takes the answer's next step, or ends it once every step is done or it failed.
    void Advance();
    void PumpSlice();
    void StartSlice(const FileSlice& slice);
    void OnSlot();
    void OnOpened(const std::string& failure, ChunkRead first);
    // A buffer for the slice's next chunk, recycled from the last one written.
    std::vector<std::uint8_t> NextChunkBuffer();
    void ReadChunk();
    void OnChunk(ChunkRead read);
    void Write(asio::const_buffer bytes);
    void OnWritten(const beast::error_code& error, std::size_t bytes);
    void ReleaseStream();
    void Fail(std::string reason);
    void ClientGone();
    void WriteStalled() { ClientGone(); }
    void SlotWaitExpired();
    void HeadExpired() { CloseSocket(); }
    void EndAnswer();
    // While an answer goes out, a read waits on the socket: it fails when the client goes.
    void WatchClient();
    void AfterAnswer();
    std::string GoneReason() const { return server_.Stopping() ? "server stopping" : "client gone"; }

    HttpTorrentServer::Engine& server_;
    tcp::socket socket_;
    const tcp::socket::executor_type strand_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::string refusal_;
    // Apart, so that a connection waiting for its head stays small.
    std::unique_ptr<Answer> answer_;
    bool watching_ = false;
    bool keepAfterAnswer_ = false;
};

void Connection::Arm(std::chrono::steady_clock::duration after, void (Connection::*expired)()) {
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this(), expired](const beast::error_code& error) {
        // A wait that ended just as it was re-armed must not count.
        if (error || self->deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
        ((*self).*expired)();
    });
}

void Connection::CloseSocket() {
    beast::error_code ignored;
    socket_.close(ignored);
}

void Connection::ReadHead() {
    if (server_.Stopping()) return;
    parser_.emplace();
    parser_->header_limit(MaxHeadBytes);
    Arm(HeadDeadline, &Connection::HeadExpired);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& error, std::size_t) { self->OnHead(error); });
}

void Connection::OnHead(const beast::error_code& error) {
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
    if (++server_.answers > MaxAnswers) {
        --server_.answers;
        return Refuse(http::status::service_unavailable, "Service Unavailable: too many requests at once\n");
    }
    answer_ = std::make_unique<Answer>();
    // A body is never read: the connection ends with the answer, so nothing of it can be taken
    // for the next request.
    const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    answer_->keepAlive = message.version() == 11 && parser_->keep_alive() && !body;
    answer_->headOnly = request.method == "HEAD";
    answer_->stepPending = true;
    WatchClient();
    server_.blocking.Post([self = shared_from_this(), request = std::move(request)] {
        HttpTorrentServer::Engine::Decision decision = self->server_.Decide(request);
        asio::post(self->strand_, [self, decision = std::move(decision)]() mutable { self->Respond(std::move(decision)); });
    });
}

void Connection::Refuse(http::status status, const char* text) {
    refusal_ = "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(std::strlen(text)) +
               "\r\nConnection: close\r\n" + (status == http::status::service_unavailable ? "Retry-After: 1\r\n" : "") + "\r\n" +
               text;
    Arm(WriteStall, &Connection::CloseSocket);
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
    deadline_.async_wait([self = shared_from_this()](const beast::error_code&) { self->CloseSocket(); });
}

void Connection::WatchClient() {
    if (buffer_.size() + WatchBytes > buffer_.max_size()) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(WatchBytes), [self = shared_from_this()](const beast::error_code& error, std::size_t got) {
        self->watching_ = false;
        self->buffer_.commit(got);
        if (!self->answer_) return self->AfterAnswer();
        if (error) return self->ClientGone();
        self->WatchClient();
    });
}

void Connection::Respond(HttpTorrentServer::Engine::Decision decision) {
    Answer& answer = *answer_;
    answer.stepPending = false;
    answer.line = std::move(decision.line);
    answer.response = std::move(decision.response);
    answer.files = std::move(decision.files);
    if (answer.response.transform == BodyTransform::SubRipToWebVtt) {
        answer.converting = true;
        answer.parts = {answer.response.body.front()};
    } else {
        answer.parts = Outgoing();
    }
    Advance();
}

std::vector<BodyPart> Connection::Outgoing() {
    Answer& answer = *answer_;
    const HttpResponse& response = answer.response;
    const auto status = static_cast<http::status>(response.status);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.status != 204) head += "Content-Length: " + std::to_string(response.ContentLength()) + "\r\n";
    if (!answer.keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    answer.headBytes = head.size();
    std::vector<BodyPart> parts{std::move(head)};
    if (!answer.headOnly) parts.insert(parts.end(), response.body.begin(), response.body.end());
    return parts;
}

void Connection::Advance() {
    Answer& answer = *answer_;
    if (!answer.failure.empty()) {
        if (!answer.slotPending && !answer.stepPending && !answer.writePending) EndAnswer();
        return;
    }
    if (answer.slice) return PumpSlice();
    if (answer.slotPending || answer.stepPending || answer.writePending) return;
    while (answer.next < answer.parts.size()) {
        BodyPart& part = answer.parts[answer.next++];
        if (auto* text = std::get_if<std::string>(&part)) {
            answer.text = std::move(*text);
            return Write(asio::buffer(answer.text));
        }
        if (const FileSlice& slice = std::get<FileSlice>(part); slice.length > 0) return StartSlice(slice);
    }
    if (answer.converting) {
        answer.converting = false;
        answer.response.body = {SubRipToWebVtt(answer.subRip)};
        answer.subRip.clear();
        answer.parts = Outgoing();
        answer.next = 0;
        return Advance();
    }
    EndAnswer();
}

void Connection::StartSlice(const FileSlice& slice) {
    Answer& answer = *answer_;
    answer.slice = slice;
    answer.readAt = slice.offset;
    answer.sliceWritten = 0;
    // The ranges of one answer are read through one stream.
    if (answer.stream && answer.streamFile == slice.fileIndex) return PumpSlice();
    ReleaseStream();
    answer.streamFile = slice.fileIndex;
    answer.slotPending = true;
    Arm(server_.settings_.patience, &Connection::SlotWaitExpired);
    answer.slotTicket = server_.streamSlots.Acquire(
        [self = shared_from_this()] { asio::post(self->strand_, [self] { self->OnSlot(); }); });
}

void Connection::SlotWaitExpired() {
    Answer& answer = *answer_;
    if (!answer.slotPending || !server_.streamSlots.Withdraw(answer.slotTicket)) return;
    answer.slotPending = false;
    Fail("no stream free for " + std::to_string(server_.settings_.patience.count()) + " s");
}

void Connection::OnSlot() {
    Answer& answer = *answer_;
    answer.slotPending = false;
    deadline_.cancel();
    answer.stream = std::make_shared<AnswerStream>(server_.activeStreams);
    server_.Track(answer.stream);
    if (!answer.failure.empty()) return Advance();
    const auto found = std::find_if(answer.files.begin(), answer.files.end(),
                                    [&](const NumberedFile& file) { return file.number == answer.streamFile; });
    if (found == answer.files.end()) return Fail("no file " + std::to_string(answer.streamFile));
    answer.stepPending = true;
    // The first chunk is read in the same step: one trip less to the blocking threads.
    server_.blocking.Post([self = shared_from_this(), stream = answer.stream, engineIndex = found->engineIndex,
                           offset = answer.readAt, buffer = NextChunkBuffer()]() mutable {
        std::string failure;
        ChunkRead first;
        try {
            HttpTorrentServer::Engine& server = self->server_;
            stream->Adopt(server.session_.OpenStream(server.id_, engineIndex, server.settings_.patience,
                                                     server.settings_.patience, stream->Cancellation()));
            first = ReadChunkAt(*stream, offset, std::move(buffer));
        } catch (const std::exception& error) {
            failure = DescribeFailure(error);
        }
        asio::post(self->strand_, [self, failure = std::move(failure), first = std::move(first)]() mutable {
            self->OnOpened(failure, std::move(first));
        });
    });
}

void Connection::OnOpened(const std::string& failure, ChunkRead first) {
    Answer& answer = *answer_;
    answer.stepPending = false;
    if (!failure.empty()) return Fail(failure);
    answer.streamOpen = true;
    OnChunk(std::move(first));
}

void Connection::PumpSlice() {
    Answer& answer = *answer_;
    const FileSlice& slice = *answer.slice;
    if (answer.slotPending || !answer.streamOpen) return;
    if (answer.ready && !answer.writePending) {
        std::vector<std::uint8_t> chunk = std::move(*answer.ready);
        answer.ready.reset();
        if (answer.converting) {
            answer.subRip.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            answer.sliceWritten += static_cast<std::int64_t>(chunk.size());
            answer.spare = std::move(chunk);
        } else {
            answer.writing = std::move(chunk);
            Write(asio::buffer(answer.writing));
        }
    }
    // One chunk is read while the one before it goes out.
    if (!answer.stepPending && !answer.ready && answer.readAt < slice.offset + slice.length) ReadChunk();
    if (!answer.stepPending && !answer.writePending && !answer.ready && answer.sliceWritten == slice.length) {
        answer.slice.reset();
        Advance();
    }
}

std::vector<std::uint8_t> Connection::NextChunkBuffer() {
    Answer& answer = *answer_;
    const FileSlice& slice = *answer.slice;
    std::vector<std::uint8_t> buffer = std::move(answer.spare);
    buffer.resize(static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize, slice.offset + slice.length - answer.readAt)));
    return buffer;
}

void Connection::ReadChunk() {
    Answer& answer = *answer_;
    answer.stepPending = true;
    server_.blocking.Post([self = shared_from_this(), stream = answer.stream, offset = answer.readAt, buffer = NextChunkBuffer()]() mutable {
        ChunkRead read = ReadChunkAt(*stream, offset, std::move(buffer));
        asio::post(self->strand_, [self, read = std::move(read)]() mutable { self->OnChunk(std::move(read)); });
    });
}

void Connection::OnChunk(ChunkRead read) {
    Answer& answer = *answer_;
    answer.stepPending = false;
    if (!answer.failure.empty()) return Advance();
    if (!read.failure.empty()) return Fail(read.failure);
    // Nothing before the stream's read time-out (or the stream was cancelled by the stop).
    if (read.got == 0)
        return Fail(server_.Stopping() ? "server stopping" : "no data for " + std::to_string(server_.settings_.patience.count()) + " s");
    read.buffer.resize(static_cast<std::size_t>(read.got));
    answer.readAt += read.got;
    answer.ready = std::move(read.buffer);
    Advance();
}

void Connection::Write(asio::const_buffer bytes) {
    answer_->writePending = true;
    Arm(WriteStall, &Connection::WriteStalled);
    asio::async_write(socket_, bytes, [self = shared_from_this()](const beast::error_code& error, std::size_t sent) {
        self->OnWritten(error, sent);
    });
}

void Connection::OnWritten(const beast::error_code& error, std::size_t bytes) {
    Answer& answer = *answer_;
    answer.writePending = false;
    deadline_.cancel();
    answer.written += static_cast<std::int64_t>(bytes);
    if (error) return ClientGone();
    if (answer.slice) {
        answer.sliceWritten += static_cast<std::int64_t>(bytes);
        answer.spare = std::move(answer.writing);
    }
    Advance();
}

// The stream goes back on a blocking thread (its release may ask the engine), and its slot with it.
void Connection::ReleaseStream() {
    Answer& answer = *answer_;
    if (!answer.stream) return;
    server_.blocking.Post([server = &server_, stream = std::move(answer.stream)] {
        stream->Close();
        server->Untrack(stream);
        server->streamSlots.Release();
    });
    answer.stream.reset();
    answer.streamOpen = false;
    answer.streamFile = -1;
}

// The first reason is the one logged; every call still advances, since the step that reports a
// second failure (a write ending with the closed socket) is no longer pending.
void Connection::Fail(std::string reason) {
    Answer& answer = *answer_;
    if (answer.failure.empty()) {
        answer.failure = std::move(reason);
        // Off the loop: a release may wait for the engine.
        if (answer.stream) server_.blocking.Post([stream = answer.stream] { stream->Cancel(); });
        if (answer.slotPending && server_.streamSlots.Withdraw(answer.slotTicket)) answer.slotPending = false;
    }
    Advance();
}

void Connection::ClientGone() {
    CloseSocket();
    if (answer_) Fail(GoneReason());
}

void Connection::EndAnswer() {
    Answer& answer = *answer_;
    deadline_.cancel();
    ReleaseStream();
    std::string line = answer.line;
    if (answer.response.HasFileData() && !answer.headOnly)
        line += ", " + std::to_string(std::max<std::int64_t>(0, answer.written - static_cast<std::int64_t>(answer.headBytes))) +
                " bytes sent";
    if (!answer.failure.empty()) line += ", ended early: " + answer.failure;
    server_.Log(line);
    keepAfterAnswer_ = answer.keepAlive && answer.failure.empty();
    answer_.reset();
    --server_.answers;
    // The watching read must end before the next head is read.
    if (watching_) {
        beast::error_code ignored;
        socket_.cancel(ignored);
        return;
    }
    AfterAnswer();
}

void Connection::AfterAnswer() {
    if (keepAfterAnswer_ && socket_.is_open()) ReadHead();
    else LingeringClose();
}

}  // namespace

int HttpTorrentServer::Engine::Bind(const std::string& address, int port) {
    const std::string where = address + ":" + std::to_string(port);
    beast::error_code error;
    tcp::resolver resolver(loop_);
    const auto found = resolver.resolve(address, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) throw ToolError("cannot listen on " + where + ": " + (error ? error.message() : "no such address"));
    const tcp::endpoint endpoint = found.begin()->endpoint();
    if (!allowedPeers_.empty() && endpoint.address().is_unspecified())
        throw ToolError("cannot listen on " + where + ": serving other machines takes the one address that reaches them");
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
    policy_.anyAddressLiteral = endpoint.address().is_unspecified();
    return acceptor_.local_endpoint().port();
}

bool HttpTorrentServer::Engine::PeerAllowed(const tcp::socket& socket) const {
    if (allowedPeers_.empty()) return true;
    beast::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return false;
    const asio::ip::address address = Plain(peer.address());
    return std::any_of(allowedPeers_.begin(), allowedPeers_.end(), [&](const PeerNetwork& network) { return network.Contains(address); });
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
        if (connections.load() >= MaxConnections || !PeerAllowed(socket)) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(*this, std::move(socket))->ReadHead();
        }
        Accept();
    });
}

void HttpTorrentServer::Engine::Stop() {
    stopping_ = true;
    {
        // Reads waiting for pieces end at once.
        std::lock_guard guard(mutex_);
        for (const auto& stream : streams_) stream->Cancel();
    }
    loop_.stop();
}

void HttpTorrentServer::Engine::Track(const std::shared_ptr<AnswerStream>& stream) {
    std::lock_guard guard(mutex_);
    streams_.insert(stream);
    if (stopping_.load()) stream->Cancel();
}

void HttpTorrentServer::Engine::Untrack(const std::shared_ptr<AnswerStream>& stream) {
    std::lock_guard guard(mutex_);
    streams_.erase(stream);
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
    // The blocking steps end quickly now that every stream is cancelled; the answers the stopped
    // loop will not finish still hold streams, which go before Run returns (and the session with it).
    blocking.Finish();
    std::set<std::shared_ptr<AnswerStream>> left;
    {
        std::lock_guard guard(mutex_);
        left.swap(streams_);
    }
    for (const auto& stream : left) stream->Close();
    streamSlots.Clear();
    return !failed;
}

HttpTorrentServer::Engine::Decision HttpTorrentServer::Engine::Decide(const HttpRequest& request) {
    Decision decision;
    try {
        ServedSnapshot snapshot = TakeSnapshot();
        decision.response = HandleHttpRequest(request, snapshot.torrent, policy_);
        decision.files = std::move(snapshot.files);
    } catch (const std::exception& failure) {
        decision.response = HttpResponse{503, {{"Content-Type", "text/plain; charset=utf-8"}}, {DescribeFailure(failure) + "\n"}};
    }
    decision.line = Printable(request.method) + " " + Printable(request.path) + " " + std::to_string(decision.response.status);
    if (request.method == "HEAD") return decision;
    try {
        for (const BodyPart& part : decision.response.body)
            if (const auto* slice = std::get_if<FileSlice>(&part); slice && slice->length > 0)
                for (const NumberedFile& file : decision.files)
                    if (file.number == slice->fileIndex) {
                        if (settings_.requested) settings_.requested(file.engineIndex, slice->offset);
                        FileRequested(file);
                    }
    } catch (const std::exception& failure) {
        // The answer goes out all the same; the file is raised by the next request.
        Log(decision.line + ": cannot fetch the file: " + DescribeFailure(failure));
    }
    return decision;
}

HttpTorrentServer::Engine::ServedSnapshot HttpTorrentServer::Engine::TakeSnapshot() {
    const TorrentInfo info = session_.GetTorrentInfo(id_);
    const TorrentStatus& status = info.Status();
    ServedSnapshot snapshot{{info.Name(), StateName(status.State()), 0.0, status.DownloadRate(), status.UploadRate(),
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
    session_.SetFilePriority(id_, file.engineIndex, RequestedFilePriority);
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
