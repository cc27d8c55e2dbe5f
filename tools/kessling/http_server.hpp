#pragma once
// `kessling serve`'s HTTP/1.1 server. Connections live on a small event loop (Boost.Asio, heads
// parsed by Boost.Beast), and answers are written there too, asynchronously: a connection costs a
// socket and a few KiB, never a thread, so clients that stall (half a request, or no reading)
// hold up nobody. What blocks runs on a small pool of threads beside the loop: deciding an answer
// (HandleHttpRequest over a snapshot of the torrent), opening a TorrentStream and each Read of it,
// which waits for pieces. The pool hands every filled chunk back to the connection, which writes
// it and asks for the next. A client that goes is seen by its connection's read or write failing;
// its pending Read ends at once and its stream is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kessling/kessling.hpp"

namespace Kessling::Tool {

// The engine's normal priority, which a request raises its file to.
inline constexpr std::int32_t RequestedFilePriority = 4;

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
    // Each range a GET asks for, as its answer is decided, before its stream opens: the file's
    // engine index and the range's first byte (may be empty).
    std::function<void(std::int32_t, std::int64_t)> requested;
    // Serving beyond loopback, for these peers alone: addresses ("192.0.2.7", "2001:db8::1") or
    // networks ("192.0.2.0/24"). When not empty, connections from any other address are closed
    // unanswered, Bind takes one address (not a wildcard), and a request's Host must name that
    // address or one of hostNames ("localhost" is refused). Empty: every peer is answered.
    std::vector<std::string> allowedPeers;
};

// Process-wide settings for a process that serves many connections: the descriptor limit raised
// to its hard maximum, and blocks of 1 MiB or more (streams' buffers, chiefly) given back to the
// system when freed rather than kept by the allocator. Call once, before the server starts.
void PrepareServingProcess();

class HttpTorrentServer {
public:
    // Throws ToolError for an allowedPeers entry that is not an address or a network.
    HttpTorrentServer(ITorrentSession& session, TorrentId id, HttpServerSettings settings);
    ~HttpTorrentServer();
    HttpTorrentServer(const HttpTorrentServer&) = delete;
    HttpTorrentServer& operator=(const HttpTorrentServer&) = delete;

    // Binds and listens (connections wait until Run); port 0 picks a free one. Returns the port.
    // Throws ToolError naming the reason, for example a port in use, or a wildcard address while
    // allowedPeers is set.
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
