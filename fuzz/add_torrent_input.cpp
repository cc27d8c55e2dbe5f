// Outside .torrent bytes and magnet links into AddTorrent on a loopback session.

#include "fuzz_checks.hpp"
#include "fuzz_workspace.hpp"
#include "kessling/management/add_torrent_requests.hpp"
#include "kessling/platform/exceptions.hpp"

namespace Kessling::Fuzzing {

void AddTorrentBytes(Input input) {
    if (input.empty()) return;  // refused by the request; the request target covers that
    const AddTorrentFromByteArrayRequest request(Bytes(input.begin(), input.end()), SavePath());
    try {
        Session().AddTorrent(request);
    } catch (const TorrentException& error) {
        Require(StartsWith(error.what(), "Failed to add torrent from byte array: "), std::string("unexpected text: ") + error.what());
    }
    TrimSession();
}

void AddTorrentMagnet(Input input) {
    const std::string link(input.begin(), input.end());
    if (!StartsWith(link, "magnet:")) return;  // refused by the request; the request target covers that
    const AddTorrentFromMagnetLinkRequest request(link, SavePath());
    try {
        Session().AddTorrent(request);
    } catch (const TorrentException& error) {
        Require(StartsWith(error.what(), "Failed to parse magnet link: ") ||
                    StartsWith(error.what(), "Failed to add torrent from magnet link: "),
                std::string("unexpected text: ") + error.what());
    }
    TrimSession();
}

}  // namespace Kessling::Fuzzing
