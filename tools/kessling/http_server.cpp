#include "http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interruption.hpp"
#include "stream_copy.hpp"
#include "tool_error.hpp"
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

HttpTorrentServer::HttpTorrentServer(ITorrentSession& session, TorrentId id, std::chrono::seconds patience)
    : session_(session), id_(std::move(id)), patience_(patience), server_(std::make_unique<httplib::Server>()) {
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
            return;
        }
        auto body = std::make_shared<std::vector<BodyPart>>(std::move(answer.body));
        response.set_content_provider(static_cast<std::size_t>(answer.ContentLength()), contentType,
                                      [this, body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          return WriteBody(*body, &sink);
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
    for (const TorrentFileEntry& entry : info.TorrentFileEntries()) {
        if (IsPaddingFile(info, entry)) continue;
        torrent.files.push_back({entry.FileIndex(), PathInTorrent(info, entry), static_cast<std::int64_t>(entry.Size())});
    }
    return torrent;
}

bool HttpTorrentServer::WriteBody(const std::vector<BodyPart>& body, void* sinkPointer) {
    auto& sink = *static_cast<httplib::DataSink*>(sinkPointer);
    const auto clientWaits = [&] { return !stopping_.load() && !InterruptionRequested() && sink.is_writable(); };
    try {
        for (const BodyPart& part : body) {
            if (const auto* text = std::get_if<std::string>(&part)) {
                if (!sink.write(text->data(), text->size())) return false;
                continue;
            }
            const FileSlice& slice = std::get<FileSlice>(part);
            if (slice.length == 0) continue;
            const StreamCount counted(activeStreams_);
            const std::unique_ptr<TorrentStream> stream = OpenStream(session_, id_, slice.fileIndex, patience_, clientWaits);
            const CopyEnd end = CopyStreamRange(
                *stream, slice.offset, slice.length,
                [&](std::span<const std::uint8_t> bytes) {
                    return sink.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                },
                [&](std::chrono::steady_clock::duration waited) { return clientWaits() && waited < patience_; });
            stream->Dispose();
            if (end != CopyEnd::Complete) return false;
        }
        return true;
    } catch (const std::exception&) {
        // The connection is closed; the client sees a short body.
        return false;
    }
}

}  // namespace Kessling::Tool
