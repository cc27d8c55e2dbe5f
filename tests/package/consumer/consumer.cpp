// A program of its own, built against an installed Kessling: the version it compiled against, a
// failure thrown inside the library and caught here by its kind, and a session started and released.

#include <cstdio>

#include <kessling/kessling.hpp>

int main() {
    using namespace Kessling;
    std::printf("Kessling %s\n", KESSLING_VERSION_STRING);
    try {
        const TorrentId id("not an info hash");
        std::printf("accepted %s\n", id.ToString().c_str());
        return 1;
    } catch (const ArgumentException& e) {
        std::printf("refused: %s\n", e.what());
    }
    TorrentSessionConfig config;
    config.ListenInterfaces = "127.0.0.1:0";
    config.DhtSettings.EnableDht = false;
    config.EnableLsd = false;
    config.EnableUpnp = false;
    config.EnableNatPmp = false;
    const auto session = TorrentSession::Create(config);
    std::printf("torrents: %zu\n", session->GetTorrents().size());
    session->Dispose();
    return 0;
}
