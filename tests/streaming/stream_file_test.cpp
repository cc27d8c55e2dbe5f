// Streaming files of torrents that download from a loopback seeder while the test reads them.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libtorrent/hasher.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kessling/platform/exceptions.hpp"
#include "session/session_state.hpp"
#include "streaming/torrent_stream_impl.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

lt::sha256_hash Sha256(const std::vector<std::uint8_t>& bytes) {
    // The hasher takes its length as an int, so this suits the small files of these tests and not
    // data of 2 GiB or more.
    lt::hasher256 hasher;
    hasher.update(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    return hasher.final();
}

// The failure nested inside e, rethrown so that the caller can catch it by kind.
[[noreturn]] void ThrowInner(const std::exception& e) {
    // This returns normally when e carries no nested exception. The throw after it keeps the
    // noreturn promise and makes a missing cause fail the test.
    std::rethrow_if_nested(e);
    throw std::logic_error("no inner exception");
}

// A seeder and a downloading session in one temporary directory. Members are destroyed in reverse
// order, so the leecher goes first and dir outlives both sessions that use files below it.
struct StreamSwarm {
    StreamSwarm() : leecher(MakeLeecher()) {}

    MadeTorrent Seed(const TorrentSpec& layout, int uploadLimit = 0) {
        MadeTorrent torrent = MakeTorrent(layout, dir.Path());
        seeder.Seed(torrent);
        // The limit is set before the leecher learns of the torrent, so no piece slips through at
        // full speed. Zero leaves the upload unlimited.
        if (uploadLimit > 0) seeder.SetUploadRateLimit(torrent, uploadLimit);
        // A magnet link carries no file list, so the leecher must first fetch the metadata from
        // the seeder. Right after this call StreamFile can still refuse, which is why tests go
        // through Open.
        leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(seeder.MagnetLink(torrent), SavePath()));
        return torrent;
    }

    // Retries while the metadata or the file's first bytes are on their way.
    std::unique_ptr<TorrentStream> Open(const MadeTorrent& torrent, int fileIndex, std::chrono::milliseconds readTimeout) {
        // StreamFile throws InvalidOperationException both without metadata and while the file is
        // not on disk yet, so that kind means "try again" for up to 20 seconds. Other kinds, such
        // as the one for a wrong file index, pass straight to the test. On giving up the result is
        // null, so callers assert on it before use.
        std::unique_ptr<TorrentStream> stream;
        WaitFor(
            [&] {
                try {
                    stream = leecher->StreamFile(torrent.id, fileIndex, readTimeout);
                } catch (const InvalidOperationException&) {
                }
                return stream != nullptr;
            },
            20s);
        if (!stream) ADD_FAILURE() << "no stream over " << torrent.files.front();
        return stream;
    }

    lt::torrent_handle LeecherHandle(const MadeTorrent& torrent) {
        // The engine answers an unknown hash with an invalid handle instead of an error. Tests
        // that have just added a torrent poll is_valid() before they rely on this.
        return detail::SessionAccess::Native(*leecher).find_torrent(torrent.info->info_hashes().get_best());
    }

    std::string SavePath() {
        // The download directory is kept apart from the seeded content in dir itself; otherwise
        // the leecher would find the finished files in place. Creating it again on later calls
        // does no harm.
        std::filesystem::create_directories(dir / "down");
        return dir / "down";
    }

    TempDir dir;
    Seeder seeder;
    std::unique_ptr<ITorrentSession> leecher;
};

// Read returns 0 at the end of the file but also after a time-out, so a stalled download gives a
// short result, not an error. Callers must compare the size or the content.
std::vector<std::uint8_t> ReadToEnd(TorrentStream& stream) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (const std::int32_t got = stream.Read(chunk, 0, static_cast<std::int32_t>(chunk.size())))
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
    return all;
}

TEST(StreamFileSwarm, ReadsWholeFilesWhileTheyDownload) {
    struct Case {
        const char* what;
        TorrentSpec layout;
        int file;  // position in MadeTorrent::files
        int uploadLimit;
    };
    TorrentSpec movie = SingleFile("movie.bin", 1536 * 1024);
    // V1Only matters here, because v2 and hybrid torrents align files to piece boundaries. With 32
    // KiB pieces, 100,000 bytes of a.bin fill three pieces and 1,696 bytes of the fourth, where
    // b.bin begins.
    TorrentSpec album = MultiFile("album", {{"a.bin", 100'000}, {"b.bin", 600'000}}, TorrentVersion::V1Only);
    album.pieceSize = 32 * 1024;  // b.bin starts inside piece 3
    const Case cases[] = {
        {"hybrid single file", movie, 0, 768 * 1024},
        {"v1 file starting inside a piece", album, 1, 512 * 1024},
        {"tiny file, short last piece", TinyFile(), 0, 0},
    };
    StreamSwarm swarm;
    for (const Case& c : cases) {
        const MadeTorrent torrent = swarm.Seed(c.layout, c.uploadLimit);
        // Case::file is a position in the test's own list; fileIndices turns it into the index the
        // torrent uses, which is what StreamFile expects.
        auto stream = swarm.Open(torrent, torrent.fileIndices[static_cast<std::size_t>(c.file)], 10s);
        ASSERT_TRUE(stream) << c.what;
        const auto source = ReadFileBytes(torrent.contentRoot / torrent.files[static_cast<std::size_t>(c.file)]);
        EXPECT_EQ(stream->Length(), static_cast<std::int64_t>(source.size())) << c.what;

        int waits = 0;
        // Subscribed after Open, so the count covers only waits during the reads below.
        stream->BufferingStarted().Subscribe([&](TorrentStream&, const EventArgs&) { ++waits; });
        if (c.uploadLimit > 0) {
            // Shows that the download is still running when reading starts. Without this the case
            // could pass on a finished file and prove nothing about streaming. At 768 KiB per
            // second the movie needs about two seconds.
            EXPECT_LT(swarm.leecher->GetTorrentStatus(torrent.id).Progress(), 1.0) << c.what;
        }
        const auto all = ReadToEnd(*stream);
        // The size is compared on its own because a time-out shows up as missing bytes, which a
        // digest mismatch alone would not tell.
        EXPECT_EQ(all.size(), source.size()) << c.what;
        EXPECT_EQ(Sha256(all), Sha256(source)) << c.what;
        EXPECT_EQ(stream->Position(), stream->Length()) << c.what;
        if (c.uploadLimit > 0) {
            EXPECT_GE(waits, 1) << c.what << ": the stream never had to wait for a piece";
        }
    }
}

TEST(StreamFileSwarm, TwoStreamsOnOneFileOrOnTwoFilesEachGetEveryByteWithoutATimeOut) {
    struct Reader {
        const char* file;
        double from;  // fraction of the file where the reader starts; it reads to the end
    };
    struct Case {
        const char* what;
        TorrentSpec layout;
        Reader first, second;
    };
    TorrentSpec movie = SingleFile("movie.bin", 3 * 1024 * 1024);
    // The 77 extra bytes make b.bin end inside a piece, so the second reader also has to finish on
    // a partial one.
    TorrentSpec album = MultiFile("album", {{"a.bin", 1536 * 1024}, {"b.bin", 1536 * 1024 + 77}});
    const Case cases[] = {
        {"one file, from the start and from the middle", movie, {"movie.bin", 0.0}, {"movie.bin", 0.5}},
        {"two files of one torrent", album, {"a.bin", 0.0}, {"b.bin", 0.0}},
    };
    constexpr auto ReadTimeout = 5s;
    StreamSwarm swarm;
    for (const Case& c : cases) {
        // At 2 MiB per second the 3 MiB arrive in about 1.5 seconds, well inside the 5 second read
        // time-out. A read that times out has therefore been starved by the other stream and not
        // by the rate limit.
        const MadeTorrent torrent = swarm.Seed(c.layout, 2 * 1024 * 1024);
        std::vector<std::thread> threads;
        // Each thread writes only its own element and the test reads them after the joins, so no
        // lock is needed. Failures are passed back as text because an ASSERT inside the thread
        // would leave only the lambda.
        std::vector<std::string> failures(2);
        const Reader readers[] = {c.first, c.second};
        std::vector<std::unique_ptr<TorrentStream>> streams;
        for (const Reader& r : readers) {
            // Both streams are opened before any thread starts. The threads can then hold
            // references into the vector, and a failed ASSERT returns while there is no running
            // thread left to join.
            streams.push_back(swarm.Open(torrent, IndexOf(torrent, r.file), ReadTimeout));
            ASSERT_TRUE(streams.back()) << c.what;
        }
        for (std::size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                TorrentStream& stream = *streams[i];
                const std::string text = ContentOf(torrent, readers[i].file);
                const std::vector<std::uint8_t> source(text.begin(), text.end());
                // For the second reader of the movie, 0.5 * 3,145,728 starts it at byte 1,572,864.
                const auto from = static_cast<std::int64_t>(readers[i].from * static_cast<double>(stream.Length()));
                stream.Seek(from, SeekOrigin::Begin);
                std::vector<std::uint8_t> chunk(64 * 1024);
                for (std::int64_t at = from; at < stream.Length();) {
                    const std::int32_t got = stream.Read(chunk, 0, static_cast<std::int32_t>(chunk.size()));
                    // The loop condition has already ruled out the end of the file, so 0 can only
                    // mean a time-out here.
                    if (got == 0) {
                        failures[i] = std::string(readers[i].file) + ": a read timed out at " + std::to_string(at);
                        return;
                    }
                    // The bytes are compared at their absolute offset, so data from the wrong
                    // place or from the other file is caught in the read that returned it.
                    if (!std::equal(chunk.begin(), chunk.begin() + got, source.begin() + at)) {
                        failures[i] = std::string(readers[i].file) + ": wrong bytes at " + std::to_string(at);
                        return;
                    }
                    at += got;
                }
            });
        for (std::thread& t : threads) t.join();
        for (const std::string& failure : failures) EXPECT_EQ(failure, "") << c.what;
    }
}

TEST(StreamFileSwarm, ReleaseGivesBackTheCallersFilePriorityZeroAndTouchesNoOtherFile) {
    StreamSwarm swarm;
    TorrentSpec album = MultiFile("album", {{"a.bin", 1024 * 1024}, {"b.bin", 1024 * 1024}});
    // At 64 KiB per second the 2 MiB take about half a minute, which leaves pieces of both files
    // missing for the checks below.
    const MadeTorrent torrent = swarm.Seed(album, 64 * 1024);
    const std::int32_t a = IndexOf(torrent, "a.bin"), b = IndexOf(torrent, "b.bin");
    auto stream = swarm.Open(torrent, b, 300ms);
    ASSERT_TRUE(stream);
    // Both files are set to "do not download" after the stream is open. That is the state the
    // stream has to give back, and it differs from the default, so a release that merely restored
    // the default would fail.
    swarm.leecher->SetFilePriority(torrent.id, a, 0);
    swarm.leecher->SetFilePriority(torrent.id, b, 0);
    const lt::torrent_handle handle = swarm.LeecherHandle(torrent);
    // The engine takes a file priority in after a trip through its disk thread.
    ASSERT_TRUE(WaitFor([&] {
        const auto priorities = handle.get_file_priorities();
        return priorities.at(static_cast<std::size_t>(a)) == lt::dont_download && priorities.at(static_cast<std::size_t>(b)) == lt::dont_download;
    }, 5s));
    const lt::file_storage& files = torrent.info->files();
    // The pieces holding the first and the last byte of b.bin. They locate the reader's piece and
    // tell the two files apart in the failure message.
    const int bFirst = static_cast<int>(files.map_file(lt::file_index_t(b), 0, 1).piece);
    const int bLast = static_cast<int>(files.map_file(lt::file_index_t(b), files.file_size(lt::file_index_t(b)) - 1, 1).piece);
    // Read where b's pieces have not come yet: the claim raises them.
    stream->Seek(stream->Length() * 3 / 4, SeekOrigin::Begin);
    std::vector<std::uint8_t> chunk(10);
    // The result does not matter: the read may time out after 300 ms. It is there to make the
    // stream claim the pieces at its new position.
    stream->Read(chunk, 0, 10);
    const auto raised = handle.get_piece_priorities();
    const int at = bFirst + static_cast<int>(stream->Position() / torrent.info->piece_length());
    // The piece may have arrived during the read, and then its priority says nothing about the
    // claim.
    if (!handle.have_piece(lt::piece_index_t(at))) {
        EXPECT_EQ(raised[static_cast<std::size_t>(at)], lt::top_priority);
    }
    stream->Dispose();
    // The piece list is filled in only when query_pieces is asked for.
    const lt::typed_bitfield<lt::piece_index_t> held = handle.status(lt::torrent_handle::query_pieces).pieces;
    const auto after = handle.get_piece_priorities();
    for (int p = 0; p < torrent.info->num_pieces(); ++p) {
        if (held.get_bit(lt::piece_index_t(p))) continue;  // a held piece needs nothing back
        // Covers the pieces of both files: those of b.bin must drop from the claim back to 0, and
        // those of a.bin must never have left it.
        EXPECT_EQ(after[static_cast<std::size_t>(p)], lt::dont_download)
            << "piece " << p << (p >= bFirst && p <= bLast ? " of b.bin" : " of a.bin");
    }
}

TEST(StreamFileSwarm, TheStreamsPrioritiesOutliveTheCallersFilePriorityChange) {
    StreamSwarm swarm;
    const MadeTorrent torrent = swarm.Seed(SingleFile("movie.bin", 2 * 1024 * 1024), 64 * 1024);
    auto stream = swarm.Open(torrent, 0, 300ms);
    ASSERT_TRUE(stream);
    const lt::torrent_handle handle = swarm.LeecherHandle(torrent);
    stream->Seek(stream->Length() * 3 / 4, SeekOrigin::Begin);
    std::vector<std::uint8_t> chunk(10);
    stream->Read(chunk, 0, 10);
    const int at = static_cast<int>(stream->Position() / torrent.info->piece_length());
    // The rest of the test needs a missing piece under the reader. At 64 KiB per second the file
    // takes about 32 seconds, so the piece at three quarters should not be there yet.
    ASSERT_FALSE(handle.have_piece(lt::piece_index_t(at))) << "the seeder is too fast for this test";
    // Fixes the starting point: without a raised priority here, finding one after the change would
    // not show that it was put back.
    EXPECT_EQ(handle.piece_priority(lt::piece_index_t(at)), lt::top_priority);
    // The engine sets every piece to its file's priority once the change took effect.
    swarm.leecher->SetFilePriority(torrent.id, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return handle.get_file_priorities().at(0) == lt::low_priority; }, 5s));
    // No read is made between the change and this check, so the priority has to return without the
    // reader calling in. It is polled because the engine's own reset comes first.
    EXPECT_TRUE(WaitFor([&] { return handle.piece_priority(lt::piece_index_t(at)) == lt::top_priority; }, 5s))
        << "the reader's piece stayed at " << static_cast<int>(static_cast<std::uint8_t>(handle.piece_priority(lt::piece_index_t(at))));
}

TEST(StreamFileSwarm, SeeksToTheMiddleAndToTheLastByte) {
    StreamSwarm swarm;
    const MadeTorrent torrent = swarm.Seed(SingleFile("movie.bin", 1024 * 1024), 512 * 1024);
    const auto source = ReadFileBytes(torrent.contentRoot / torrent.files.front());
    auto stream = swarm.Open(torrent, 0, 10s);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> chunk(4096);

    // The extra 7 bytes put the start at 524,295, off any piece boundary, so the read must begin
    // inside a piece.
    const std::int64_t middle = stream->Length() / 2 + 7;
    EXPECT_EQ(stream->Seek(middle, SeekOrigin::Begin), middle);
    ASSERT_EQ(stream->Read(chunk, 0, 4096), 4096);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), source.begin() + middle));

    EXPECT_EQ(stream->Seek(-1, SeekOrigin::End), stream->Length() - 1);
    // One byte is left, so a request for 4096 returns 1, and the next read returns 0 for the end
    // of the file.
    ASSERT_EQ(stream->Read(chunk, 0, 4096), 1);
    EXPECT_EQ(chunk[0], source.back());
    EXPECT_EQ(stream->Read(chunk, 0, 4096), 0);
}

TEST(StreamFileSwarm, OverAPausedSeederTimesOutWithTheBufferingEvents) {
    StreamSwarm swarm;
    const MadeTorrent torrent = swarm.Seed(SingleFile("movie.bin", 1024 * 1024), 64 * 1024);
    auto stream = swarm.Open(torrent, 0, 1s);
    ASSERT_TRUE(stream);
    // Pausing after Open guarantees a working stream whose remaining pieces will not come. At 64
    // KiB per second the full 1 MiB would need 16 seconds.
    swarm.seeder.Native().find_torrent(torrent.info->info_hashes().get_best()).pause();
    // Pieces may come in any order: read at the last one that has not come.
    const lt::typed_bitfield<lt::piece_index_t> held = swarm.LeecherHandle(torrent).status(lt::torrent_handle::query_pieces).pieces;
    std::int64_t missing = -1;
    // An empty bitfield means that no piece is held, and it has no bits to ask for, so it is
    // tested first. Each hit overwrites the one before, which leaves the last missing piece.
    for (const lt::piece_index_t p : torrent.info->piece_range())
        if (held.empty() || !held.get_bit(p)) missing = static_cast<int>(p);
    ASSERT_GE(missing, 0) << "the whole file came before the seeder was paused";

    std::vector<std::string> events;
    stream->BufferingStarted().Subscribe([&](TorrentStream&, const EventArgs&) { events.push_back("BufferingStarted"); });
    stream->BufferingCompleted().Subscribe([&](TorrentStream&, const EventArgs&) { events.push_back("BufferingCompleted"); });
    stream->ReadTimeout().Subscribe([&](TorrentStream&, const EventArgs&) { events.push_back("ReadTimeout"); });
    // The only file starts at byte 0 of the torrent, so the piece's offset is also the file
    // position. The upper bound keeps ten bytes to read even if the last piece is shorter than
    // that.
    const std::int64_t at = std::min(stream->Length() - 10, missing * torrent.info->piece_length());
    stream->Seek(at, SeekOrigin::Begin);
    std::vector<std::uint8_t> chunk(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->Read(chunk, 0, 10), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The end of the wait is reported before the time-out, so a listener that shows a buffering
    // state can clear it even when the read fails.
    EXPECT_THAT(events, ElementsAre("BufferingStarted", "BufferingCompleted", "ReadTimeout"));
    EXPECT_GE(took, 1s);
    // The margin above the 1 second time-out allows for a slow machine while still catching a read
    // that waits for several time-outs.
    EXPECT_LT(took, 5s);
    // A read that timed out must not move the position, so the caller can simply try again from
    // the same place.
    EXPECT_EQ(stream->Position(), at);
}

TEST(StreamFileSwarm, BeforeTheFileExistsFailsButAsksForItsFirstPieces) {
    StreamSwarm swarm;
    const MadeTorrent torrent = MakeTorrent(TinyFile(), swarm.dir.Path());
    swarm.seeder.Seed(torrent);
    // Added from the torrent's bytes, the leecher has its metadata at once but is joined to the
    // seeder only by ConnectLeecher further down. Until then the file does not appear on disk.
    swarm.leecher->AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, swarm.SavePath()));
    ASSERT_TRUE(WaitFor([&] { return swarm.LeecherHandle(torrent).is_valid(); }, 5s));

    try {
        swarm.leecher->StreamFile(torrent.id, 0, 1s);
        FAIL() << "streamed a file that is not there";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Failed to create TorrentStream instance");
        try {
            // The outer message is the same for every failed creation; the actual cause is the
            // nested exception. A cause of another kind escapes this handler and fails the test.
            ThrowInner(e);
        } catch (const FileNotFoundException& inner) {
            EXPECT_EQ(std::string(inner.what()), "File not found: " + swarm.SavePath() + "/tiny.bin");
        }
    }
    const lt::torrent_handle handle = swarm.LeecherHandle(torrent);
    // The failed call has left its requests with the engine. This is what lets a caller retry, as
    // Open does, and find the file's start on its way.
    EXPECT_TRUE(handle.flags() & lt::torrent_flags::sequential_download);
    // At the front of the download, the reader's piece and the next; sequential download brings
    // the rest in order.
    EXPECT_THAT(handle.get_piece_priorities(), ElementsAre(lt::top_priority, lt::top_priority, lt::default_priority));

    // From here the same torrent can download, and the retry must succeed with the full content
    // after the earlier failure.
    ASSERT_TRUE(swarm.seeder.ConnectLeecher(*swarm.leecher, torrent));
    auto stream = swarm.Open(torrent, 0, 10s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadToEnd(*stream), ReadFileBytes(torrent.contentRoot / torrent.files.front()));
    stream->Dispose();
    EXPECT_TRUE(handle.flags() & lt::torrent_flags::sequential_download);  // release restores nothing
}

TEST(StreamFileSwarm, RefusesWhatItCannotStreamWithTheKindAndMessage) {
    StreamSwarm swarm;
    const MadeTorrent torrent = swarm.Seed(TinyFile());
    // Once a stream has opened, the metadata is known to be there, so the index failures below are
    // about the index and nothing else.
    ASSERT_TRUE(swarm.Open(torrent, 0, 1s));

    // The last argument is used only for its type, which is why the calls pass an exception with
    // an empty text. Kind and message are both checked; an exception of another kind leaves the
    // lambda and fails the test.
    const auto expectFailure = [&](auto&& call, const std::string& message, auto kind) {
        using Kind = decltype(kind);
        try {
            call();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const Kind& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    // Forty times 'A' is a well-formed hash that no added torrent has, so this reaches the lookup
    // instead of failing on the format.
    expectFailure([&] { swarm.leecher->StreamFile(TorrentId(std::string(40, 'A')), 0, 1s); }, "Invalid TorrentId",
                  ArgumentException(""));
    expectFailure([&] { swarm.leecher->StreamFile(torrent.id, 1, 1s); }, "Found no file with index 1",
                  FileNotFoundException(""));
    expectFailure([&] { swarm.leecher->StreamFile(torrent.id, -1, 1s); }, "Found no file with index -1",
                  FileNotFoundException(""));

    // Nobody seeds this torrent, so its handle becomes valid but the metadata never arrives.
    const MadeTorrent unseeded = MakeTorrent(SingleFile("nobody.bin", 20'000), swarm.dir.Path());
    swarm.leecher->AddTorrent(AddTorrentFromMagnetLinkRequest(lt::make_magnet_uri(*unseeded.info), swarm.SavePath()));
    ASSERT_TRUE(WaitFor([&] { return swarm.LeecherHandle(unseeded).is_valid(); }, 5s));
    expectFailure([&] { swarm.leecher->StreamFile(unseeded.id, 0, 1s); }, "Torrent metadata not available yet",
                  InvalidOperationException(""));

    // Digits that do not read as hexadecimal are refused as the caller's argument, naming the id.
    const std::string notHexadecimal(40, 'z');
    expectFailure([&] { swarm.leecher->StreamFile(TorrentId(notHexadecimal), 0, 1s); },
                  "Invalid info hash format: " + notHexadecimal, ArgumentException(""));

    // The factory: a missing handle is not wrapped; everything after it is.
    try {
        detail::TorrentStreamFactory::Create(nullptr, lt::file_index_t(0), 1s);
        ADD_FAILURE() << "created without a handle";
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "torrentHandle");
    }
    const auto create = [&](const MadeTorrent& t, int index) {
        // The factory takes ownership of the handle, so each call gets a fresh copy.
        detail::TorrentStreamFactory::Create(std::make_unique<lt::torrent_handle>(swarm.LeecherHandle(t)),
                                             lt::file_index_t(index), 1s);
    };
    // Checks the outer exception and returns the nested one. Holding it as an exception_ptr keeps
    // it alive after the handler ends, so each caller can rethrow it and catch it by its own kind.
    const auto wrapped = [](auto&& call) -> std::exception_ptr {
        try {
            call();
        } catch (const InvalidOperationException& e) {
            EXPECT_STREQ(e.what(), "Failed to create TorrentStream instance");
            try {
                ThrowInner(e);
            } catch (...) {
                return std::current_exception();
            }
        }
        ADD_FAILURE() << "not wrapped";
        return nullptr;
    };
    try {
        std::rethrow_exception(wrapped([&] { create(unseeded, 0); }));
    } catch (const InvalidOperationException& inner) {
        EXPECT_STREQ(inner.what(), "Invalid torrent: No torrent info available");
    }
    try {
        // The same index 1 that StreamFile reports as a file not found is an argument out of range
        // when the factory is called directly.
        std::rethrow_exception(wrapped([&] { create(torrent, 1); }));
    } catch (const ArgumentOutOfRangeException& inner) {
        EXPECT_EQ(inner.ParamName(), "fileIndex");
        EXPECT_STREQ(inner.what(), "File index is out of range");
    }

    // Comes last because everything above needs the session. The id and index are valid, so the
    // exception can come only from the disposed state.
    swarm.leecher->Dispose();
    EXPECT_THROW(swarm.leecher->StreamFile(torrent.id, 0, 1s), ObjectDisposedException);
}

}  // namespace
}  // namespace Kessling::Testing
