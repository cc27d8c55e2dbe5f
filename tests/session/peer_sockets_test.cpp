// The session's TCP peer connections send at once (Nagle's algorithm off), whichever side opened
// them; a plain engine's, the control, do not.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>

#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// One end of a TCP connection, with ports in host byte order; sendsAtOnce is true when TCP_NODELAY
// is set.
struct ConnectedSocket {
    int localPort = 0, remotePort = 0;
    bool sendsAtOnce = false;
};

// This process's connected IPv4 TCP sockets.
std::vector<ConnectedSocket> ConnectedSockets() {
    std::vector<ConnectedSocket> sockets;
    // On Linux this directory holds one symbolic link for each open descriptor, named by its
    // number. The seeder and the session share this process, so a connection between them is
    // listed twice, once from each end.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // Other threads may close a descriptor during the walk. The non-throwing overload then
        // returns an empty path, which lacks the "socket:" prefix and is skipped.
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) != 0) continue;
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, remote{};
        socklen_t localSize = sizeof local, remoteSize = sizeof remote;
        int type = 0, flag = 0;
        socklen_t typeSize = sizeof type, flagSize = sizeof flag;
        // Leaves out datagram sockets, such as those that carry uTP.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET) continue;
        // Fails for a listening socket, which has no peer, so only connected ones get past this
        // line.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) continue;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flagSize) != 0) continue;
        sockets.push_back({ntohs(local.sin_port), ntohs(remote.sin_port), flag != 0});
    }
    return sockets;
}

TEST(PeerSockets, TheSessionsTcpConnectionsSendAtOnceWhicheverSideOpenedThem) {
    for (const bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "the session connects" : "the seeder connects");
        TempDir dir;
        const MadeTorrent torrent = MakeTorrent(SingleFile("clip.bin", 1'000'000), dir.Path());
        Seeder seeder;
        seeder.Seed(torrent);
        // Slow, so that the connection stands (two seeds part) when it is looked at.
        seeder.SetUploadRateLimit(torrent, 16 * 1024);
        auto leecher = MakeLeecher();
        // Needed twice: as the address the seeder dials and to recognise the session's end of the
        // connection.
        const int listening = detail::SessionAccess::Native(*leecher).listen_port();
        // A magnet link made from the torrent's info alone names no peer, so in the second pass
        // the connection has to come from the seeder's connect_peer call below.
        const std::string link = outgoing ? seeder.MagnetLink(torrent) : lt::make_magnet_uri(*torrent.info);
        ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(link, dir / "down")));
        if (!outgoing)
            seeder.Native()
                .find_torrent(torrent.info->info_hashes().get_best())
                .connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listening)});
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<PeerInfo> peers = leecher->GetPeers(torrent.id);
                return peers.size() == 1 && peers.front().IsSeed();
            },
            20s));

        // The listening end of the connection: the seeder's when the session connected, else the session's.
        const int listeningEnd = outgoing ? seeder.Port() : listening;
        const std::vector<ConnectedSocket> sockets = ConnectedSockets();
        // The accepting end keeps the listening port as its local port. If the listener is on 6000
        // and the other side dialled from 50000, this finds local 6000, remote 50000, and the next
        // search finds the same connection as local 50000, remote 6000.
        const auto accepted = std::ranges::find_if(sockets, [&](const ConnectedSocket& s) { return s.localPort == listeningEnd; });
        ASSERT_NE(accepted, sockets.end());
        const auto opened = std::ranges::find_if(sockets, [&](const ConnectedSocket& s) {
            return s.localPort == accepted->remotePort && s.remotePort == listeningEnd;
        });
        ASSERT_NE(opened, sockets.end());
        // The session holds the dialling end when it connected and the accepting end otherwise;
        // the seeder holds the other one.
        const ConnectedSocket& session = outgoing ? *opened : *accepted;
        const ConnectedSocket& plain = outgoing ? *accepted : *opened;
        EXPECT_TRUE(session.sendsAtOnce);
        // The control: if the plain engine's end had the option set too, the check above would say
        // nothing about the session.
        EXPECT_FALSE(plain.sendsAtOnce);
    }
}

}  // namespace
}  // namespace Kessling::Testing
