// Streams the largest file of a torrent to standard output while it downloads.
// Usage: example MAGNET-LINK SAVE-DIRECTORY [WAIT-SECONDS]
#include <kessling/kessling.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

using namespace Kessling;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const long waitSeconds = argc == 4 ? std::atol(argv[3]) : 60;
    if ((argc != 3 && argc != 4) || waitSeconds <= 0) {
        std::fprintf(stderr, "usage: example MAGNET-LINK SAVE-DIRECTORY [WAIT-SECONDS]\n");
        return 2;
    }
    try {
        // The engine's defaults: DHT, local service discovery, UPnP and NAT-PMP on.
        const auto session = TorrentSession::Create();
        session->TorrentError().Subscribe([](ITorrentSession&, const TorrentErrorEventArgs& error) {
            std::fprintf(stderr, "example: torrent error: %s\n", error.Error().c_str());
        });

        // The request checks the link and the save directory; the add is queued and returns at once.
        const AddTorrentFromMagnetLinkRequest request(argv[1], argv[2]);
        session->AddTorrent(request);

        // Peers send the file list; give up when none has within the wait.
        const std::chrono::seconds wait(waitSeconds);
        const TorrentInfo info = session->WaitForMetadata(request.Id(), wait);
        const std::vector<TorrentFileEntry> files = info.TorrentFileEntries();
        std::int32_t largest = 0;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].Size() > files[static_cast<std::size_t>(largest)].Size()) largest = static_cast<std::int32_t>(i);

        // Each Read waits up to 30 s for its pieces and returns 0 at the end or when none came.
        const auto stream = session->OpenStream(request.Id(), largest, 30s, wait);
        std::vector<std::uint8_t> buffer(1 << 20);
        while (const std::int32_t got = stream->Read(buffer, 0, static_cast<std::int32_t>(buffer.size())))
            std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), stdout);
        if (stream->Position() < stream->Length()) {
            std::fprintf(stderr, "example: no data for 30 s at byte %lld of %lld\n",
                         static_cast<long long>(stream->Position()), static_cast<long long>(stream->Length()));
            return 1;
        }
        return 0;
    } catch (const std::exception& failure) {
        // The library's failures (ArgumentException, TorrentException, ...) are standard exceptions.
        std::fprintf(stderr, "example: %s\n", failure.what());
        return 1;
    }
}
