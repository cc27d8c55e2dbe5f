// A stream read right behind the download must never hand out a byte that is not yet in the
// file: the engine reports a piece as passed (bitfield and alert) before its last blocks are
// written, most visibly for a short last piece.

#include <gtest/gtest.h>

#include <thread>

#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;

// As soon as the engine has made the file; every try before that fails.
std::unique_ptr<TorrentStream> OpenAtOnce(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        try {
            return session.StreamFile(id, fileIndex, 10s);
        } catch (const InvalidOperationException&) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return nullptr;
}

// The bytes a stream over the torrent's movie handed out, read as soon as the file exists.
std::vector<std::uint8_t> ReadWhileItDownloads(ITorrentSession& session, const MadeTorrent& torrent) {
    auto stream = OpenAtOnce(session, torrent.id, IndexOf(torrent, "movie.bin"));
    std::vector<std::uint8_t> read;
    if (!stream) return read;
    std::vector<std::uint8_t> chunk(16 * 1024);
    while (const std::int32_t got = stream->Read(chunk, 0, static_cast<std::int32_t>(chunk.size())))
        read.insert(read.end(), chunk.begin(), chunk.begin() + got);
    return read;
}

TEST(ReadBehindDownload, EveryRoundHandsOutTheFilesBytesAndNoZeros) {
    // Rounds run a batch at a time, so the engines' start-up waits overlap.
    constexpr int Batches = 4, PerBatch = 8;
    TempDir dir;
    Seeder seeder;
    auto leecher = MakeLeecher();
    int wrongRounds = 0;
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
        std::vector<std::vector<std::uint8_t>> read(PerBatch);
        std::vector<std::thread> readers;
        for (int i = 0; i < PerBatch; ++i) {
            leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrents[i]), dir / "down"));
            readers.emplace_back([&, i] { read[i] = ReadWhileItDownloads(*leecher, torrents[i]); });
        }
        for (std::thread& reader : readers) reader.join();
        for (int i = 0; i < PerBatch; ++i) {
            const std::vector<std::uint8_t> source = ReadFileBytes(torrents[i].contentRoot / torrents[i].files[1]);
            ASSERT_EQ(read[i].size(), source.size()) << torrents[i].files[1] << ": the stream ended early";
            std::size_t wrong = 0, zeros = 0;
            for (std::size_t b = 0; b < source.size(); ++b)
                if (read[i][b] != source[b]) {
                    ++wrong;
                    zeros += read[i][b] == 0;
                }
            if (wrong > 0) {
                ++wrongRounds;
                ADD_FAILURE() << torrents[i].files[1] << ": " << wrong << " wrong bytes, " << zeros << " of them zero";
            }
            leecher->RemoveTorrent(torrents[i].id, true);
        }
    }
    EXPECT_EQ(wrongRounds, 0) << "of " << Batches * PerBatch << " rounds";
}

}  // namespace
}  // namespace Kessling::Testing
