#include "http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interruption.hpp"
#include "stream_copy.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"
#include "torrent_files.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

namespace {

// Each connection holds a worker while it lives, streams included.
constexpr std::size_t WorkerThreads = 32;

// httplib does not say why a bind failed; a bind of our own does.
std::string BindFailureReason(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0)
        return gai_strerror(error);
    std::string reason = "unknown reason";
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        reason = std::strerror(errno);
    } else {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) reason = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    return reason;
}

class StreamCount {
public:
    explicit StreamCount(std::atomic<int>& count) : count_(count) { ++count_; }
    ~StreamCount() { --count_; }
    StreamCount(const StreamCount&) = delete;
    StreamCount& operator=(const StreamCount&) = delete;

private:
    std::atomic<int>& count_;
};

}  // namespace

HttpTorrentServer::HttpTorrentServer(ITorrentSession& session, TorrentId id, std::chrono::seconds patience,
                                     std::function<void(const std::string&)> log)
    : session_(session), id_(std::move(id)), patience_(patience), log_(std::move(log)),
      server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
    server_->set_write_timeout(std::chrono::seconds(30));

    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        // The handler answers Range itself; httplib would otherwise cut the answer again.
        const_cast<httplib::Request&>(request).ranges.clear();
        HttpRequest ours{request.method, request.path, {}};
        for (const auto& [name, value] : request.headers) ours.headers.emplace_back(name, value);

        HttpResponse answer;
        try {
            answer = HandleHttpRequest(ours, Snapshot());
        } catch (const std::exception& failure) {
            answer = HttpResponse{503, {{"Content-Type", "text/plain; charset=utf-8"}}, {DescribeFailure(failure) + "\n"}};
        }
        const std::string requestLine =
            Printable(request.method) + " " + Printable(request.path) + " " + std::to_string(answer.status);
        response.status = answer.status;
        std::string contentType = "application/octet-stream";
        for (const auto& [name, value] : answer.headers) {
            if (name == "Content-Type") contentType = value;
            else response.set_header(name, value);
        }
        if (!answer.HasFileData()) {
            for (const BodyPart& part : answer.body)
                if (const auto* text = std::get_if<std::string>(&part)) response.body += *text;
            response.set_header("Content-Type", contentType);
            Log(requestLine);
            return;
        }
        const std::int64_t length = answer.ContentLength();
        if (request.method == "HEAD") Log(requestLine);
        auto body = std::make_shared<std::vector<BodyPart>>(std::move(answer.body));
        response.set_content_provider(static_cast<std::size_t>(length), contentType,
                                      [this, body, requestLine](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          const BodyEnd end = WriteBody(*body, &sink);
                                          Log(requestLine + ", " + std::to_string(end.sent) + " bytes sent" +
                                              (end.failure.empty() ? "" : ", ended early: " + end.failure));
                                          return end.failure.empty();
                                      });
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);
}

HttpTorrentServer::~HttpTorrentServer() { Stop(); }

int HttpTorrentServer::Bind(const std::string& address, int port) {
    const int bound = port == 0 ? server_->bind_to_any_port(address) : (server_->bind_to_port(address, port) ? port : -1);
    if (bound < 0)
        throw ToolError("cannot listen on " + address + ":" + std::to_string(port) + ": " + BindFailureReason(address, port));
    return bound;
}

bool HttpTorrentServer::Run() { return server_->listen_after_bind() || stopping_.load(); }

void HttpTorrentServer::Stop() {
    stopping_ = true;
    server_->stop();
}

ServedTorrent HttpTorrentServer::Snapshot() const {
    const TorrentInfo info = session_.GetTorrentInfo(id_);
    ServedTorrent torrent{info.Name(), info.Status().Progress(), {}};
    for (const NumberedFile& file : NumberFiles(info)) torrent.files.push_back({file.number, file.path, file.size});
    return torrent;
}

void HttpTorrentServer::Log(const std::string& line) const {
    if (log_) log_(line);
}

HttpTorrentServer::BodyEnd HttpTorrentServer::WriteBody(const std::vector<BodyPart>& body, void* sinkPointer) {
    auto& sink = *static_cast<httplib::DataSink*>(sinkPointer);
    BodyEnd end;
    const auto send = [&](const void* bytes, std::size_t size) {
        if (!sink.write(static_cast<const char*>(bytes), size)) return false;
        end.sent += static_cast<std::int64_t>(size);
        return true;
    };
    const auto clientWaits = [&] { return !stopping_.load() && !InterruptionRequested() && sink.is_writable(); };
    // is_writable asks the socket only (select), so the watch may ask it while this thread writes.
    const auto why = [&] {
        return stopping_.load() || InterruptionRequested() ? "server stopping" : "client gone";
    };
    try {
        for (const BodyPart& part : body) {
            if (const auto* text = std::get_if<std::string>(&part)) {
                if (!send(text->data(), text->size())) end.failure = why();
                if (!end.failure.empty()) return end;
                continue;
            }
            const FileSlice& slice = std::get<FileSlice>(part);
            if (slice.length == 0) continue;
            const StreamCount counted(activeStreams_);
            // The slice names the file by the command's number; the stream wants the engine's index.
            const std::int32_t engineIndex =
                NumberFiles(session_.GetTorrentInfo(id_)).at(static_cast<std::size_t>(slice.fileIndex)).engineIndex;
            const std::unique_ptr<TorrentStream> stream = OpenStream(session_, id_, engineIndex, patience_, clientWaits);
            CopyEnd copied;
            {
                // A client that goes while its request waits for pieces frees the stream at once.
                const StreamWatch watch(*stream, [&] { return !clientWaits(); });
                copied = CopyStreamRange(*stream, slice.offset, slice.length, [&](std::span<const std::uint8_t> bytes) {
                    return send(bytes.data(), bytes.size());
                });
            }
            // Released before the line is logged: a client that went away holds no stream.
            stream->Dispose();
            if (copied == CopyEnd::SinkRefused) end.failure = why();
            if (copied == CopyEnd::NoData)
                end.failure = clientWaits() ? "no data for " + std::to_string(patience_.count()) + " s" : why();
            if (!end.failure.empty()) return end;
        }
    } catch (const std::exception& failure) {
        // The connection is closed; the client sees a short body.
        end.failure = DescribeFailure(failure);
    }
    return end;
}

}  // namespace Kessling::Tool
