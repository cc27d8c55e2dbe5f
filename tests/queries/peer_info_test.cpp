/*
 * Checks how an engine peer record becomes a PeerInfo, then how a session lists the peers of a
 * torrent. The conversion tests start from Record, set a few fields and compare what
 * CreatePeerInfo derives from them. The session test throttles a seeder, polls GetPeers until data
 * flows and inspects the last list it got, then goes on to unknown and malformed ids and to a
 * torrent without peers.
 */
#include <gtest/gtest.h>

#include <libtorrent/peer_info.hpp>

#include "kessling/kessling.hpp"
#include "queries/snapshots.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

using namespace Kessling;
using namespace Kessling::Testing;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {

lt::peer_info Record(const std::string& address, unsigned short port) {
    // The braces clear the fields that a test does not set, so a plain record has no flags, no
    // source and zero counters.
    lt::peer_info peer{};
    peer.ip = lt::tcp::endpoint(ip::make_address(address), port);
    peer.connection_type = lt::peer_info::standard_bittorrent;
    return peer;
}

}  // namespace

TEST(PeerInfoConversion, CopiesTheFiguresAndCondensesTheFlags) {
    lt::peer_info peer = Record("10.1.2.3", 65000);
    // The length 13 keeps the inner NUL in the string; the converted name must end there, leaving
    // Client.
    peer.client = std::string("Client\0hidden", 13);
    peer.flags = lt::peer_info::utp_socket | lt::peer_info::seed | lt::peer_info::outgoing_connection;
    peer.up_speed = 11;
    peer.down_speed = 22;
    peer.total_upload = 5'000'000'000;
    peer.total_download = 6'000'000'000;
    peer.progress = 0.25f;
    peer.num_pieces = 33;
    peer.rtt = 44;
    peer.num_hashfails = 2;
    const PeerInfo info = detail::CreatePeerInfo(peer);
    EXPECT_EQ(info.IpAddress(), "10.1.2.3");
    EXPECT_EQ(info.Port(), 65000);
    EXPECT_EQ(info.Client(), "Client");
    EXPECT_TRUE(info.IsUtpSocket());
    EXPECT_TRUE(info.IsSeed());
    EXPECT_TRUE(info.IsOutgoing());
    EXPECT_FALSE(info.IsEncrypted());
    EXPECT_EQ(info.UpSpeed(), 11);
    EXPECT_EQ(info.DownSpeed(), 22);
    EXPECT_EQ(info.TotalUpload(), 5'000'000'000);
    EXPECT_EQ(info.TotalDownload(), 6'000'000'000);
    EXPECT_FLOAT_EQ(info.Progress(), 0.25f);
    EXPECT_EQ(info.NumPieces(), 33);
    EXPECT_EQ(info.Rtt(), 44);
    EXPECT_EQ(info.NumHashfails(), 2);
    EXPECT_EQ(info.ConnectionType(), "BT");
    EXPECT_EQ(info.Source(), "");

    const PeerInfo plain = detail::CreatePeerInfo(Record("::1", 1));
    EXPECT_FALSE(plain.IsUtpSocket() || plain.IsSeed() || plain.IsOutgoing() || plain.IsEncrypted());
}

TEST(PeerInfoConversion, NamesSourcesConnectionKindsEncryptionAndAddresses) {
    struct SourceCase {
        lt::peer_source_flags_t source;
        std::string text;
    };
    // Names come out in the fixed order Tracker, DHT, PEX, LSD, Incoming, whatever order the bits
    // are combined in, and resume_data adds no word.
    for (const SourceCase& c : std::vector<SourceCase>{
             {{}, ""},
             {lt::peer_info::resume_data, ""},
             {lt::peer_info::tracker | lt::peer_info::incoming, "Tracker Incoming"},
             {lt::peer_info::tracker | lt::peer_info::dht, "Tracker DHT"},
             {lt::peer_info::incoming | lt::peer_info::lsd | lt::peer_info::pex | lt::peer_info::dht |
                  lt::peer_info::tracker | lt::peer_info::resume_data,
              "Tracker DHT PEX LSD Incoming"},
             {lt::peer_info::pex, "PEX"},
         }) {
        lt::peer_info peer = Record("127.0.0.1", 80);
        peer.source = c.source;
        // The second cast goes on to int because a uint8_t would be printed as a character.
        EXPECT_EQ(detail::CreatePeerInfo(peer).Source(), c.text) << static_cast<int>(static_cast<std::uint8_t>(c.source));
    }
    struct TypeCase {
        lt::connection_type_t type;
        std::string text;
    };
    // The kind must match exactly: web_seed and http_seed together are Unknown, not the first that
    // fits.
    for (const TypeCase& c : std::vector<TypeCase>{
             {lt::peer_info::standard_bittorrent, "BT"},
             {lt::peer_info::web_seed, "WebSeed"},
             {lt::peer_info::http_seed, "HttpSeed"},
             {{}, "Unknown"},
             {lt::peer_info::web_seed | lt::peer_info::http_seed, "Unknown"},
         }) {
        lt::peer_info peer = Record("127.0.0.1", 80);
        peer.connection_type = c.type;
        EXPECT_EQ(detail::CreatePeerInfo(peer).ConnectionType(), c.text);
    }
    for (const lt::peer_flags_t flag : {lt::peer_info::rc4_encrypted, lt::peer_info::plaintext_encrypted}) {
        lt::peer_info peer = Record("127.0.0.1", 80);
        peer.flags = flag;
        EXPECT_TRUE(detail::CreatePeerInfo(peer).IsEncrypted());
    }
    // The address has two zero runs of equal length; the first is shortened to a double colon, and
    // the port stays out of the text.
    const PeerInfo v6 = detail::CreatePeerInfo(Record("2001:db8::1:0:0:1", 6881));
    EXPECT_EQ(v6.IpAddress(), "2001:db8::1:0:0:1");
    EXPECT_EQ(v6.Port(), 6881);
}

TEST(GetPeers, ListsTheSeederWhileDownloadingAndFailsForUnknownTorrents) {
    TempDir dir;
    // 4 MiB at the 512 KiB per second set below takes about 8 seconds, which leaves time to catch
    // the connection.
    const MadeTorrent torrent = MakeTorrent(SingleFile("peers.bin", 4 << 20), dir.Path());
    Seeder seeder;
    seeder.Seed(torrent);
    // Slow enough that the connection is still there when it is listed.
    seeder.SetUploadRateLimit(torrent, 512 * 1024);
    auto leecher = MakeLeecher();
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), dir / "down")));
    std::vector<PeerInfo> peers;
    ASSERT_TRUE(WaitFor(
        [&] {
            // The session may not know the new torrent yet; that failure means try again, while
            // other exceptions are not caught here. The list is captured by reference, so the last
            // poll is the one inspected below.
            try {
                peers = leecher->GetPeers(torrent.id);
            } catch (const InvalidOperationException&) {
                return false;
            }
            return !peers.empty() && peers[0].IsSeed() && peers[0].TotalDownload() > 0;
        },
        10s));
    ASSERT_EQ(peers.size(), 1u);
    const PeerInfo& peer = peers[0];
    EXPECT_EQ(peer.IpAddress(), "127.0.0.1");
    // The leecher made the connection, so the remote port is the one the seeder listens on.
    EXPECT_EQ(peer.Port(), seeder.Port());
    EXPECT_TRUE(peer.IsOutgoing());
    EXPECT_FALSE(peer.IsUtpSocket());
    EXPECT_EQ(peer.ConnectionType(), "BT");
    EXPECT_FLOAT_EQ(peer.Progress(), 1.0f);
    EXPECT_FALSE(peer.Client().empty());

    const TorrentId unknown(std::string(40, 'D'));
    try {
        leecher->GetPeers(unknown);
        ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Torrent with the specified info hash was not found.");
    }
    // 38 zeros and G0 make up the 40 characters that the TorrentId constructor asks for, so it is
    // GetPeers that refuses the G.
    EXPECT_THROW(leecher->GetPeers(TorrentId(std::string(38, '0') + "G0")), std::invalid_argument);
    EXPECT_TRUE(SessionLockIsFree(*leecher));

    // A torrent nobody serves has no peers.
    const MadeTorrent lonely = MakeTorrent(SingleFile("lonely.bin", 1000), dir.Path());
    ASSERT_TRUE(leecher->AddTorrent(AddTorrentFromByteArrayRequest(lonely.torrentData, dir.Path().string())));
    // Waits for the listing, since GetPeers throws for a torrent the session does not have.
    ASSERT_TRUE(WaitFor([&] { return leecher->GetTorrentStatuses().size() == 2; }, 5s));
    EXPECT_TRUE(leecher->GetPeers(lonely.id).empty());
}
