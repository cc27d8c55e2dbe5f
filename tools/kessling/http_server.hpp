#pragma once
// `kessling serve`'s HTTP/1.1 server. Connections live on a small event loop (Boost.Asio, heads
// parsed by Boost.Beast): one waiting for its request head costs a socket and a few KiB, never a
// thread, so clients that send half a request and stall hold up nobody. A complete request gets
// a thread of its own while it is answered; HandleHttpRequest decides each answer, and every file
// slice is streamed through its own TorrentStream, released as soon as its request ends or its
// client goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kessling/kessling.hpp"

namespace Kessling::Tool {

struct HttpServerSettings {
    // How long a request waits without data before it gives up.
    std::chrono::seconds patience{120};
    // Names a request's Host may carry besides "localhost" and the bound address.
    std::vector<std::string> hostNames;
    // Sent as Access-Control-Allow-Origin when not empty.
    std::string corsOrigin;
    // The torrent's files start unwanted and each is raised to the normal priority when a request
    // first reads it; false when every file is fetched anyway.
    bool raiseRequestedFiles = false;
    // One line per request as it ends (may be empty).
    std::function<void(const std::string&)> log;
};

// Process-wide settings for a process that serves many connections: the descriptor limit raised
// to its hard maximum, and blocks of 1 MiB or more (streams' buffers, chiefly) given back to the
// system when freed rather than kept by the allocator. Call once, before the server starts.
void PrepareServingProcess();

class HttpTorrentServer {
public:
    HttpTorrentServer(ITorrentSession& session, TorrentId id, HttpServerSettings settings);
    ~HttpTorrentServer();
    HttpTorrentServer(const HttpTorrentServer&) = delete;
    HttpTorrentServer& operator=(const HttpTorrentServer&) = delete;

    // Binds and listens (connections wait until Run); port 0 picks a free one. Returns the port.
    // Throws ToolError naming the reason, for example a port in use.
    int Bind(const std::string& address, int port);
    // Serves until Stop; returns false when serving failed. Returns once every request has ended.
    bool Run();
    // Ends Run; the requests in progress end at once and release their streams. Callable from any
    // thread, before Run too.
    void Stop();

    int ActiveStreams() const noexcept;
    int OpenConnections() const noexcept;

    class Engine;

private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace Kessling::Tool
