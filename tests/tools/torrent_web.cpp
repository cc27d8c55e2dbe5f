/*
 * Runs an HTTP server on a loopback port in its own thread, so tests can announce to a tracker and
 * download .torrent files without a network. The constructor binds the port and starts the thread;
 * the destructor stops the server and joins it. Publish and Stalling add routes and return URLs
 * built from the bound port. WithTracker is separate: it writes a .torrent that names such a
 * tracker.
 */
#include "torrent_web.hpp"

#include <httplib.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <fstream>
#include <iterator>

namespace Kessling::Testing {

TorrentWeb::TorrentWeb() : server_(std::make_unique<httplib::Server>()) {
    // The engine takes a tracker on loopback only at the path /announce; the peer to hand out
    // rides in the query, beside what the engine adds.
    server_->Get("/announce", [](const httplib::Request& request, httplib::Response& response) {
        const int port = std::stoi(request.get_param_value("peer"));
        // The compact peer form is four address bytes and a big-endian port, six in all: port 6881
        // is 0x1ae1 and becomes 0x1a, 0xe1. The brace list keeps the zero bytes that a C string
        // would cut at.
        const std::string peer{'\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
        response.set_content("d8:intervali60e5:peers6:" + peer + "e", "text/plain");
    });
    // Binding before the thread starts means port_ is known once the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TorrentWeb::~TorrentWeb() {
    // The stop must come first: it ends the listen loop that the join waits for.
    server_->stop();
    thread_.join();
}

std::string TorrentWeb::AnnounceUrl(int peerPort) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce?peer=" + std::to_string(peerPort);
}

std::string TorrentWeb::Publish(const std::string& path, std::vector<std::uint8_t> bytes) {
    server_->Get(path, [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(bytes.begin(), bytes.end()), "application/x-bittorrent");
    });
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TorrentWeb::Stalling(const std::string& path, std::chrono::seconds silence) {
    server_->Get(path, [silence](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/x-bittorrent", [silence](std::size_t, httplib::DataSink& sink) {
            const auto end = std::chrono::steady_clock::now() + silence;
            // Short sleeps let the handler notice a client that has hung up, instead of holding
            // its thread for the whole silence.
            while (std::chrono::steady_clock::now() < end && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sink.done();
            return true;
        });
    });
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::filesystem::path WithTracker(const MadeTorrent& torrent, const std::string& announceUrl,
                                  const std::filesystem::path& dir) {
    lt::create_torrent tracked(*torrent.info);
    // The tracker lies outside the info dictionary, so the torrent keeps its info-hash and still
    // matches the seeder.
    tracked.add_tracker(announceUrl);
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), tracked.generate());
    const std::filesystem::path path = dir / (torrent.torrentFile.stem().string() + "-tracked.torrent");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    return path;
}

}  // namespace Kessling::Testing
