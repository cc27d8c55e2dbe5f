#pragma once
// A small web server on 127.0.0.1 for the command's tests: an HTTP tracker that hands out one
// peer (so a .torrent without peers still finds the seeder), and .torrent files to download,
// including ones too big or too slow to be taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/swarm.hpp"

namespace httplib {
class Server;
}

namespace Kessling::Testing {

class TorrentWeb {
public:
    TorrentWeb();
    ~TorrentWeb();
    TorrentWeb(const TorrentWeb&) = delete;
    TorrentWeb& operator=(const TorrentWeb&) = delete;

    // The tracker's URL; every announce is answered with 127.0.0.1:peerPort.
    std::string AnnounceUrl(int peerPort) const;
    // Serves the bytes at the path (which starts with '/') and returns the URL.
    std::string Publish(const std::string& path, std::vector<std::uint8_t> bytes);
    // A URL whose answer sends its headers and then nothing for the given time.
    std::string Stalling(const std::string& path, std::chrono::seconds silence);
    int Port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

// The torrent's .torrent with one tracker added, written as dir/"<stem>-tracked.torrent".
std::filesystem::path WithTracker(const MadeTorrent& torrent, const std::string& announceUrl,
                                  const std::filesystem::path& dir);

}  // namespace Kessling::Testing
