// A stream read right behind the download must never hand out a byte that is not yet in the
// file: the engine reports a piece as passed (bitfield and alert) before its last blocks are
// written, most visibly for a short last piece.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <libtorrent/torrent_status.hpp>

#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// As soon as the engine has made the file; every try before that fails. Null when the engine
// failed the torrent first (its error in `failure`) or the file never came.
std::unique_ptr<TorrentStream> OpenAtOnce(ITorrentSession& session, const MadeTorrent& torrent, std::int32_t fileIndex,
                                          std::string& failure) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        try {
            return session.StreamFile(torrent.id, fileIndex, 10s);
        } catch (const InvalidOperationException&) {
            const lt::torrent_status status =
                detail::SessionAccess::Native(session).find_torrent(torrent.info->info_hashes().get_best()).status({});
            if (status.errc) {
                failure = status.errc.message();
                return nullptr;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    return nullptr;
}

struct Round {
    std::vector<std::uint8_t> read;
    // The engine's own failure of the torrent, which ends the stream's reads.
    std::string engineFailure;
};

// The bytes a stream over the torrent's movie handed out, read as soon as the file exists.
Round ReadWhileItDownloads(ITorrentSession& session, const MadeTorrent& torrent) {
    Round round;
    auto stream = OpenAtOnce(session, torrent, IndexOf(torrent, "movie.bin"), round.engineFailure);
    if (!stream) return round;
    std::vector<std::uint8_t> chunk(16 * 1024);
    try {
        while (const std::int32_t got = stream->Read(chunk, 0, static_cast<std::int32_t>(chunk.size())))
            round.read.insert(round.read.end(), chunk.begin(), chunk.begin() + got);
    } catch (const TorrentException& e) {
        round.engineFailure = e.what();
    }
    return round;
}

TEST(ReadBehindDownload, EveryRoundHandsOutTheFilesBytesAndNoZeros) {
    // Rounds run a batch at a time, so the engines' start-up waits overlap.
    constexpr int Batches = 4, PerBatch = 8;
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    int wrongRounds = 0, failedByTheEngine = 0;
    for (int batch = 0; batch < Batches; ++batch) {
        std::vector<MadeTorrent> torrents;
        for (int i = 0; i < PerBatch; ++i) {
            // Each file ends in a short piece; the one streamed starts on a piece of its own.
            TorrentSpec layout = MultiFile("round" + std::to_string(batch * PerBatch + i),
                                           {{"head.bin", 200'000}, {"movie.bin", 1'500'013}, {"tail.bin", 30'001}});
            layout.pieceSize = 16 * 1024;
            torrents.push_back(MakeTorrent(layout, dir.Path()));
            seeder.Seed(torrents.back());
        }
        std::vector<Round> rounds(PerBatch);
        std::vector<std::thread> readers;
        for (int i = 0; i < PerBatch; ++i) {
            leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrents[i]), dir / "down"));
            readers.emplace_back([&, i] { rounds[i] = ReadWhileItDownloads(*leecher, torrents[i]); });
        }
        for (std::thread& reader : readers) reader.join();
        for (int i = 0; i < PerBatch; ++i) {
            const std::vector<std::uint8_t> source = ReadFileBytes(torrents[i].contentRoot / torrents[i].files[1]);
            const std::vector<std::uint8_t>& read = rounds[i].read;
            // The engine sometimes fails a hybrid torrent of its own accord ("v1 and v2 hashes do
            // not describe the same data"); the stream then says so, and that round shows nothing.
            if (!rounds[i].engineFailure.empty()) {
                ++failedByTheEngine;
                std::printf("%s: %s\n", torrents[i].files[1].c_str(), rounds[i].engineFailure.c_str());
                leecher->RemoveTorrent(torrents[i].id, true);
                continue;
            }
            ASSERT_EQ(read.size(), source.size()) << torrents[i].files[1] << ": the stream ended early";
            std::size_t wrong = 0, zeros = 0;
            for (std::size_t b = 0; b < source.size(); ++b)
                if (read[b] != source[b]) {
                    ++wrong;
                    zeros += read[b] == 0;
                }
            if (wrong > 0) {
                ++wrongRounds;
                ADD_FAILURE() << torrents[i].files[1] << ": " << wrong << " wrong bytes, " << zeros << " of them zero";
            }
            leecher->RemoveTorrent(torrents[i].id, true);
        }
    }
    EXPECT_EQ(wrongRounds, 0) << "of " << Batches * PerBatch << " rounds";
    EXPECT_LE(failedByTheEngine, Batches * PerBatch / 4) << "too few rounds to show anything";
}

TEST(ReadBehindDownload, FourV2StreamsAtOnceKeepTheirPeerUnderTheEnginesQueueLimits) {
    // More streams than the engine's queue lets download at once (three by default): the queue
    // used to pause the surplus torrent under its reader, dropping its only peer without an error.
    constexpr int Streams = 4;
    constexpr std::size_t Size = 12 * 1024 * 1024 + 7232;
    TempDir dir;
    Seeder seeder;
    // The engine's own settings beside loopback: its queue, tick and reconnect time.
    auto leecher = TorrentSession::Create(LoopbackConfig());
    std::vector<MadeTorrent> torrents;
    for (int i = 0; i < Streams; ++i) {
        TorrentSpec layout = SingleFile("v2-" + std::to_string(i) + ".bin", Size, TorrentVersion::V2Only);
        layout.pieceSize = 16 * 1024;
        torrents.push_back(MakeTorrent(layout, dir.Path()));
        seeder.Seed(torrents.back());
    }
    std::vector<std::size_t> read(Streams);
    std::vector<std::string> failures(Streams);
    std::vector<std::thread> readers;
    for (int i = 0; i < Streams; ++i) {
        leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrents[i]), dir / "down"));
        readers.emplace_back([&, i] {
            try {
                auto stream = leecher->OpenStream(torrents[i].id, 0, 10s, 20s);
                std::vector<std::uint8_t> chunk(64 * 1024);
                while (const std::int32_t got = stream->Read(chunk, 0, static_cast<std::int32_t>(chunk.size()))) read[i] += got;
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (int i = 0; i < Streams; ++i) EXPECT_EQ(read[i], Size) << "stream " << i << " " << failures[i];
}

}  // namespace
}  // namespace Kessling::Testing
