#pragma once
// `kessling serve`'s HTTP/1.1 server: cpp-httplib carries the connections, HandleHttpRequest
// decides each answer, and every file slice is streamed through its own TorrentStream, released
// as soon as its request ends or its client goes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http_handler.hpp"
#include "kessling/kessling.hpp"

namespace httplib {
class Server;
}

namespace Kessling::Tool {

class HttpTorrentServer {
public:
    // patience: how long a request waits without data before it gives up. log receives one line
    // per request as it ends (may be empty).
    HttpTorrentServer(ITorrentSession& session, TorrentId id, std::chrono::seconds patience,
                      std::function<void(const std::string&)> log);
    ~HttpTorrentServer();
    HttpTorrentServer(const HttpTorrentServer&) = delete;
    HttpTorrentServer& operator=(const HttpTorrentServer&) = delete;

    // Binds and listens (connections wait until Run); port 0 picks a free one. Returns the port.
    // Throws ToolError naming the reason, for example a port in use.
    int Bind(const std::string& address, int port);
    // Serves until Stop; returns false when serving failed.
    bool Run();
    // Ends Run; the requests in progress end at once and release their streams.
    void Stop();

    int ActiveStreams() const noexcept { return activeStreams_.load(); }

private:
    struct BodyEnd {
        std::int64_t sent = 0;
        // Empty when the whole body went out.
        std::string failure;
    };

    ServedTorrent Snapshot() const;
    BodyEnd WriteBody(const std::vector<BodyPart>& body, void* sink);
    void Log(const std::string& line) const;

    ITorrentSession& session_;
    const TorrentId id_;
    const std::chrono::seconds patience_;
    const std::function<void(const std::string&)> log_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> activeStreams_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace Kessling::Tool
