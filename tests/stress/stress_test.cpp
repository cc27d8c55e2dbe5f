// The stress run (make stress, not part of the suite): 16 threads call the session's operations
// at random against 50 torrents while the pump ticks every 50 ms, for STRESS_SECONDS (default
// 120). Besides single calls they do what players do: several streams on one file and on
// several files of one torrent, a stream released and reopened at once, a removal with files
// and a re-add at the same path at once. It passes when the run ends in time, every outcome is a
// result or a failure the contract names, and every byte a stream hands out is the source's byte
// at that place; a wrong byte is reported with its piece as the engine and the stream see it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_status.hpp>

#include <gtest/gtest.h>

#include "session/session_state.hpp"
#include "support/swarm.hpp"
#include "support/test_support.hpp"

namespace Kessling::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Worker i takes seed + i, so runs whose seeds differ by less than this count start some workers
// from the same number: worker 1 of seed 1000 starts like worker 0 of seed 1001.
constexpr int ThreadCount = 16;
constexpr int TorrentCount = 50;

// A value that does not begin with a number makes atoi return 0; the workers then make no call and
// the final check on verified bytes fails.
std::chrono::seconds RunLength() {
    const char* text = std::getenv("STRESS_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 120);
}

// The workers' random choices start from STRESS_SEED (default 1000), worker i from seed + i.
unsigned FirstSeed() {
    // A seed repeats where each generator starts, not the whole run: a failed open returns before
    // its reads draw numbers, so the later choices depend on timing.
    const char* text = std::getenv("STRESS_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 1000u;
}

// Both lists share their indices: content[t][f] holds the bytes of torrents[t].files[f]. The
// workers read it without a lock, so it must not change once they start.
struct Corpus {
    std::vector<MadeTorrent> torrents;
    // Per torrent, per listed content file, its bytes.
    std::vector<std::vector<std::vector<std::uint8_t>>> content;
};

// The version goes by i % 3 and the layout by i % 5, and as 3 and 5 share no factor, both layouts
// occur in all three versions: torrent 4 is the first with two files and is V2Only, 9 is V1Only,
// 14 is Hybrid.
Corpus MakeCorpus(const std::filesystem::path& dir) {
    Corpus corpus;
    const TorrentVersion versions[] = {TorrentVersion::V1Only, TorrentVersion::V2Only, TorrentVersion::Hybrid};
    for (int i = 0; i < TorrentCount; ++i) {
        const std::string name = "stress-" + std::to_string(i);
        const TorrentVersion version = versions[i % 3];
        // The single files differ in size, from 100000 bytes for torrent 0 to 100000 + 7919 * 48 =
        // 480112 for torrent 48, so their last pieces are not all of one length.
        TorrentSpec layout = i % 5 == 4 ? MultiFile(name, {{"a.bin", 40000}, {"sub/b.bin", 70000}}, version)
                                      : SingleFile(name + ".bin", 100000 + 7919 * static_cast<std::size_t>(i), version);
        // Has to be set before MakeTorrent takes the layout. At 16384 bytes a piece, even the
        // smallest single file of 100000 bytes spans seven pieces.
        layout.pieceSize = 16 * 1024;
        corpus.torrents.push_back(MakeTorrent(layout, dir));
        // The reference stays valid through the inner loop because the outer vector grows only on
        // the next pass.
        auto& files = corpus.content.emplace_back();
        for (const std::string& file : corpus.torrents.back().files)
            files.push_back(ReadFileBytes(corpus.torrents.back().contentRoot / file));
    }
    return corpus;
}

// What every call ended in, by kind; anything the contract does not name is kept for the report.
class Tally {
public:
    void Count(const std::string& what) {
        std::lock_guard guard(mutex_);
        ++counts_[what];
    }
    // The count goes on for each finding, under a key of its own, while the texts stop at 20, so a
    // fault that repeats thousands of times does not flood the test's failure message.
    void Unexpected(const std::string& what) {
        std::lock_guard guard(mutex_);
        ++counts_["UNEXPECTED " + what];
        if (unexpected_.size() < 20) unexpected_.push_back(what);
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex;
    // Counts does the same.
    std::vector<std::string> UnexpectedSeen() const {
        std::lock_guard guard(mutex_);
        return unexpected_;
    }
    std::map<std::string, long> Counts() const {
        std::lock_guard guard(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, long> counts_;
    std::vector<std::string> unexpected_;
};

// One object serves all worker threads. What they change together is either atomic or inside the
// Tally with its own lock; the random generator and the open streams belong to a single Worker
// call and are passed down by reference, so they need no lock.
class StressRun {
public:
    StressRun(ITorrentSession& session, const Corpus& corpus, const std::filesystem::path& savePath,
              const Seeder& seeder)
        : session_(session), corpus_(corpus), savePath_(savePath.string()), seeder_(seeder) {}

    // Each pass draws a torrent and a number from 0 to 99, and the ranges below are the weights:
    // 2% removal with re-add, 3% release and reopen, 4% several streams, 9% the kept stream, 20% a
    // brief stream, and the remaining 62% a single call.
    void Worker(unsigned seed, Clock::time_point end) {
        std::mt19937 random(seed);
        std::unique_ptr<TorrentStream> kept;  // a stream that lives across other operations
        // These have a meaning only while kept holds a stream; KeptStream sets them when it opens
        // one.
        std::size_t keptTorrent = 0, keptFile = 0;
        // The time is checked between operations only, so a call under way at the end still runs
        // to its own end.
        while (Clock::now() < end) {
            const std::size_t t = random() % corpus_.torrents.size();
            const TorrentId& id = corpus_.torrents[t].id;
            const int choice = static_cast<int>(random() % 100);
            // Counts draws, not session calls: one SeveralStreams is one operation though it can
            // make three opens and twelve reads.
            ++operations_;
            if (choice >= 98) {
                // Both calls share one Guard, so when RemoveTorrent throws, for instance because
                // the torrent is not there, Add is skipped and the pair is tallied as one outcome.
                Guard("RemoveTorrent with files, then AddTorrent at once", [&] {
                    session_.RemoveTorrent(id, true);
                    Add(t, random());
                });
                continue;
            }
            if (choice >= 95) {
                ReleaseAndReopen(t, random);
                continue;
            }
            if (choice >= 91) {
                SeveralStreams(t, random);
                continue;
            }
            if (choice >= 82) {
                KeptStream(kept, keptTorrent, keptFile, t, random);
                continue;
            }
            if (choice >= 62) {
                StreamBriefly(t, random);
                continue;
            }
            // The limits in this chain and in OperationName must change together, or outcomes are
            // tallied under the wrong name.
            Guard(OperationName(choice), [&] {
                // ResumeTorrents may get the same id twice, as its second one is drawn freely.
                // RemoveTorrents takes the neighbour instead, so its two ids differ, and torrent
                // 49 wraps round to 0.
                if (choice < 12) Add(t, random());
                else if (choice < 18) session_.PauseTorrent(id);
                else if (choice < 24) session_.ResumeTorrents({id, corpus_.torrents[random() % corpus_.torrents.size()].id});
                else if (choice < 28) session_.RemoveTorrent(id, random() % 2 == 0);
                else if (choice < 30) session_.RemoveTorrents({id, corpus_.torrents[(t + 1) % corpus_.torrents.size()].id}, false);
                else if (choice < 38) session_.GetTorrentStatus(id);
                else if (choice < 42) session_.GetTorrentStatuses();
                else if (choice < 46) session_.GetTorrents();
                else if (choice < 50) session_.GetTorrentInfo(id);
                else if (choice < 53) session_.GetPeers(id);
                else if (choice < 55) session_.GetDiagnostics();
                else if (choice < 60) Control(id, random());
                else ApplySettings(random());
            });
        }
        // The worker lets go of its last stream before it returns, and the test disposes the
        // session only after joining all workers.
        if (kept) kept->Dispose();
    }

    long Operations() const { return operations_; }
    long BytesVerified() const { return bytesVerified_; }
    long WrongBytes() const { return wrongBytes_; }
    const Tally& Outcomes() const { return tally_; }
    Tally& Outcomes() { return tally_; }

private:
    static const char* OperationName(int choice) {
        // The first limit above the choice wins, so the entries must stay in ascending order: 28
        // is not below 12, 18, 24 or 28 but is below 30, which gives RemoveTorrents.
        static constexpr std::array<std::pair<int, const char*>, 13> names{{{12, "AddTorrent"},
                                                                           {18, "PauseTorrent"},
                                                                           {24, "ResumeTorrents"},
                                                                           {28, "RemoveTorrent"},
                                                                           {30, "RemoveTorrents"},
                                                                           {38, "GetTorrentStatus"},
                                                                           {42, "GetTorrentStatuses"},
                                                                           {46, "GetTorrents"},
                                                                           {50, "GetTorrentInfo"},
                                                                           {53, "GetPeers"},
                                                                           {55, "GetDiagnostics"},
                                                                           {60, "control"},
                                                                           {62, "ApplySettings"}}};
        for (const auto& [limit, name] : names)
            if (choice < limit) return name;
        // Reached for choices from 62 up, which Worker handles before it asks for a name.
        return "?";
    }

    // Results and the failures the contract names are counted; anything else is a finding.
    template <class Body>
    void Guard(const char* operation, Body body) {
        // Handlers are tried from top to bottom, so the catch of std::exception must stay last or
        // it would take the failures that the ones above sort out. No exception derived from
        // std::exception leaves Guard, so one failed call does not end the worker's loop.
        const std::string name(operation);
        try {
            body();
            // Means only that the body returned. A read that found wrong bytes reports them itself
            // and returns normally, so it is counted here as well.
            tally_.Count(name + ": done");
        } catch (const ObjectDisposedException& e) {
            // A finding because nothing here should cause it: the session is disposed after the
            // workers have joined, and no worker uses a stream again after disposing it.
            tally_.Unexpected(name + ": ObjectDisposedException " + e.what());
        } catch (const InvalidOperationException& e) {
            // The message is part of the key, so each different reason gets its own row in the
            // printed report.
            tally_.Count(name + ": InvalidOperationException " + e.what());
        } catch (const FileNotFoundException& e) {
            tally_.Count(name + ": FileNotFoundException");
        } catch (const ArgumentException& e) {
            tally_.Count(name + ": ArgumentException " + e.what());
        } catch (const lt::system_error& e) {
            // The engine's failure on the handle of a torrent removed meanwhile, passed on unchanged.
            tally_.Count(name + ": engine error " + e.code().message());
        } catch (const TorrentException& e) {
            // A torrent the engine stopped with an error ends its streams' Reads with that error
            // (it also raised TorrentError); any other TorrentException here is a finding.
            if (std::string_view(e.what()).starts_with("Error in the streamed torrent: "))
                tally_.Count(name + ": " + e.what());
            else
                tally_.Unexpected(name + ": " + e.what());
        } catch (const std::exception& e) {
            tally_.Unexpected(name + ": " + e.what());
        }
    }

    void Add(std::size_t t, unsigned how) {
        const MadeTorrent& torrent = corpus_.torrents[t];
        // The magnet case returns at once; the two .torrent cases break out to the connect step
        // below.
        switch (how % 3) {
            case 0: session_.AddTorrent(AddTorrentFromMagnetLinkRequest(seeder_.MagnetLink(torrent), savePath_)); return;
            case 1: session_.AddTorrent(AddTorrentFromByteArrayRequest(torrent.torrentData, savePath_)); break;
            default: session_.AddTorrent(AddTorrentFromTorrentFileRequest(torrent.torrentFile.string(), savePath_)); break;
        }
        // A .torrent names no peer: point the leecher at the seeder, unless the torrent went meanwhile.
        try {
            // Caught here rather than in Guard, so that a torrent removed between the two calls
            // still leaves the AddTorrent outcome as done. Other exceptions go on to Guard.
            seeder_.ConnectLeecher(session_, torrent, 0ms);
        } catch (const lt::system_error&) {
        }
    }

    void Control(const TorrentId& id, unsigned how) {
        // The same number picks the call and its value. This leaves case 0 all three limits (0,
        // 65536 and 131072), but in case 2, where how % 5 is 2, how % 20 can only be 2, 7, 12 or
        // 17, giving 7, 12, 17 or 22 connections.
        switch (how % 5) {
            case 0: session_.SetTorrentDownloadRateLimit(id, static_cast<int>(how % 3) * 64 * 1024); break;
            case 1: session_.SetTorrentUploadRateLimit(id, 0); break;
            case 2: session_.SetTorrentMaxConnections(id, 5 + static_cast<int>(how % 20)); break;
            // The added 1 keeps the priority within 1 to 7, so it is never 0.
            case 3: session_.SetFilePriority(id, 0, 1 + static_cast<int>(how % 7)); break;
            default: session_.ForceReannounce(id); break;
        }
    }

    void ApplySettings(unsigned how) {
        TorrentSessionConfig config;
        // Ranges from 100 to 199, so settings applied by different workers usually differ.
        config.BandwidthSettings.MaxConnections = Optional<std::int32_t>::Some(100 + static_cast<int>(how % 100));
        config.BandwidthSettings.DownloadRateLimit = Optional<std::int32_t>::Some(0);
        session_.ApplySettings(config);
    }

    // The parameter file is a position in the torrent's files list; fileIndices turns it into the
    // index the session takes. Failures pass to the caller, which is why the workers open through
    // GuardedOpen.
    std::unique_ptr<TorrentStream> Open(std::size_t t, std::size_t file) {
        const MadeTorrent& torrent = corpus_.torrents[t];
        return session_.StreamFile(torrent.id, torrent.fileIndices[file], 100ms);
    }

    // Where a wrong byte lies, and what the engine and the stream say of its piece.
    std::string WrongByteReport(const TorrentStream& stream, std::size_t t, std::size_t file, std::int64_t at) const {
        const MadeTorrent& torrent = corpus_.torrents[t];
        const lt::file_storage& files = torrent.info->files();
        // From the place in the file to the place in the whole torrent, and from there to the
        // piece: offset 40000 with pieces of 16384 bytes lies in piece 2, which covers 32768 to
        // 49151.
        const std::int64_t offset = files.file_offset(lt::file_index_t(torrent.fileIndices[file])) + at;
        const int piece = static_cast<int>(offset / files.piece_length());
        std::string report = "torrent " + std::to_string(t) + " (" + torrent.id.ToString() + "), file " +
                             std::to_string(file) + ", byte " + std::to_string(at) + ", piece " + std::to_string(piece);
        // The engine and the stream are asked in separate try blocks, so a torrent removed
        // meanwhile costs the report one half and not both.
        try {
            const lt::torrent_handle handle =
                detail::SessionAccess::Native(session_).find_torrent(torrent.info->info_hashes().get_best());
            const lt::piece_index_t index(piece);
            // Without query_pieces the engine leaves the pieces bitfield out of the status.
            const lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
            std::vector<lt::partial_piece_info> queue;
            handle.get_download_queue(queue);
            const bool queued = std::any_of(queue.begin(), queue.end(),
                                            [&](const lt::partial_piece_info& p) { return p.piece_index == index; });
            // The bitfield can be empty, so its size is checked before the bit is read. The values
            // come from separate calls while the download goes on, so the status bit and
            // have_piece can differ just because a piece finished in between.
            report += "; engine: status bit " + std::to_string(status.pieces.size() > piece && status.pieces.get_bit(index)) +
                      ", have_piece " + std::to_string(handle.have_piece(index)) + ", in download queue " +
                      std::to_string(queued) + ", priority " +
                      std::to_string(static_cast<int>(static_cast<std::uint8_t>(handle.piece_priority(index)))) +
                      ", state " + std::to_string(static_cast<int>(status.state));
        } catch (const std::exception& e) {
            report += std::string("; engine: ") + e.what();
        }
        try {
            const StreamBufferState buffer = stream.GetBufferState();
            report += "; stream: position " + std::to_string(buffer.Position()) + ", contiguous bytes " +
                      std::to_string(buffer.ContiguousBytes()) + ", waiting " + std::to_string(buffer.IsWaiting()) +
                      " for piece " + std::to_string(buffer.WaitingPiece());
        } catch (const std::exception& e) {
            report += std::string("; stream: ") + e.what();
        }
        return report;
    }

    // Reads at a random place and checks every byte handed out against the source.
    void ReadAndVerify(TorrentStream& stream, std::size_t t, std::size_t file, std::mt19937& random) {
        const auto& source = corpus_.content[t][file];
        // An empty file has no byte to seek to, and the modulo below would divide by zero.
        if (source.empty()) return;
        const std::int64_t at = static_cast<std::int64_t>(random() % source.size());
        stream.Seek(at, SeekOrigin::Begin);
        // From 1 to 65536 bytes, often more than the file has left, so reads across the end are
        // tried too. The vector starts zeroed, which gives the count of zeros in the report its
        // use: many of them may be places the stream never wrote.
        std::vector<std::uint8_t> buffer(1 + random() % (64 * 1024));
        const std::int32_t got = stream.Read(buffer, 0, static_cast<std::int32_t>(buffer.size()));
        // Must come before the comparison, since std::mismatch takes no end for the source and
        // would run past it. In a file of 100000 bytes a read at 99000 may return at most 1000. A
        // result of 0 passes and verifies nothing.
        if (got < 0 || at + got > static_cast<std::int64_t>(source.size())) {
            tally_.Unexpected("stream read " + std::to_string(got) + " bytes at " + std::to_string(at) + " of a file of " +
                              std::to_string(source.size()));
            return;
        }
        const auto mismatch = std::mismatch(buffer.begin(), buffer.begin() + got, source.begin() + at);
        if (mismatch.first != buffer.begin() + got) {
            // A position in the file, not in the buffer: a read at 5000 that first differs at
            // index 120 gives 5120.
            const std::int64_t wrongAt = at + (mismatch.first - buffer.begin());
            // The lambda's own counter i moves through the source in step with the buffer, so
            // bytes after the first wrong one that are right again are not counted.
            const auto wrong = std::count_if(mismatch.first, buffer.begin() + got, [&, i = wrongAt](std::uint8_t b) mutable {
                return b != source[static_cast<std::size_t>(i++)];
            });
            const auto zeros = std::count(mismatch.first, buffer.begin() + got, 0);
            tally_.Unexpected("stream handed out a wrong byte: " + WrongByteReport(stream, t, file, wrongAt) + "; read of " +
                              std::to_string(got) + " bytes at " + std::to_string(at) + ", " + std::to_string(wrong) +
                              " wrong and " + std::to_string(zeros) + " zero bytes from there");
            // A read with a wrong byte adds nothing to bytesVerified_, not even its correct
            // beginning.
            wrongBytes_ += wrong;
            return;
        }
        bytesVerified_ += got;
    }

    std::unique_ptr<TorrentStream> GuardedOpen(std::size_t t, std::size_t file) {
        std::unique_ptr<TorrentStream> stream;
        // When the open throws, Guard tallies it and stream stays null, so every caller has to
        // test the result before using it.
        Guard("StreamFile", [&] { stream = Open(t, file); });
        return stream;
    }

    void StreamBriefly(std::size_t t, std::mt19937& random) {
        const std::size_t file = random() % corpus_.torrents[t].files.size();
        auto stream = GuardedOpen(t, file);
        if (!stream) return;
        // A failed read is tallied and the next one still runs, so a stream is also used after a
        // Read or Seek has thrown.
        for (unsigned reads = 1 + random() % 3; reads > 0; --reads)
            Guard("Seek and Read", [&] { ReadAndVerify(*stream, t, file, random); });
        Guard("Dispose", [&] { stream->Dispose(); });
    }

    // Two or three streams of one torrent at once, on one file or on several, read in turns.
    void SeveralStreams(std::size_t t, std::mt19937& random) {
        const std::size_t fileCount = corpus_.torrents[t].files.size();
        std::vector<std::pair<std::size_t, std::unique_ptr<TorrentStream>>> streams;
        // A torrent with one file leaves no choice, and no random number is drawn for it.
        const bool sameFile = fileCount == 1 || random() % 2 == 0;
        const std::size_t first = random() % fileCount;
        for (unsigned n = 2 + random() % 2; n > 0; --n) {
            // As n counts down, neighbouring streams get different files. With two files, first 0
            // and three streams, the files are 1, 0 and 1, so two streams still share one.
            const std::size_t file = sameFile ? first : (first + n) % fileCount;
            // Opens that failed are left out; if all fail, the loops below have nothing to do.
            if (auto stream = GuardedOpen(t, file)) streams.emplace_back(file, std::move(stream));
        }
        // Each turn goes through all streams before any reads again, and since every read seeks to
        // a random place, the streams keep asking for different parts of the torrent.
        for (unsigned turn = 0; turn < 4; ++turn)
            for (auto& [file, stream] : streams)
                Guard("Seek and Read (several streams)", [&, f = file, &s = *stream] { ReadAndVerify(s, t, f, random); });
        for (auto& [file, stream] : streams) Guard("Dispose", [&, &s = *stream] { s.Dispose(); });
    }

    // A stream released and the same file opened again at once, as a player does on a seek.
    void ReleaseAndReopen(std::size_t t, std::mt19937& random) {
        const std::size_t file = random() % corpus_.torrents[t].files.size();
        auto stream = GuardedOpen(t, file);
        if (!stream) return;
        Guard("Seek and Read", [&] { ReadAndVerify(*stream, t, file, random); });
        Guard("Dispose", [&] { stream->Dispose(); });
        // The old stream is already disposed, but its object is destroyed only by this assignment,
        // after the new open has returned.
        stream = GuardedOpen(t, file);
        if (!stream) return;
        Guard("Seek and Read (reopened)", [&] { ReadAndVerify(*stream, t, file, random); });
        Guard("Dispose", [&] { stream->Dispose(); });
    }

    // A stream kept across other operations, so removals and pauses meet it open.
    void KeptStream(std::unique_ptr<TorrentStream>& kept, std::size_t& keptTorrent, std::size_t& keptFile, std::size_t t,
                    std::mt19937& random) {
        // A held stream is given up in one of four visits and read in the others, so it usually
        // lives through many other operations of its worker.
        if (kept && random() % 4 == 0) {
            Guard("Dispose", [&] { kept->Dispose(); });
            // Without the reset the next visit would read from a disposed stream.
            kept.reset();
            return;
        }
        if (!kept) {
            keptFile = random() % corpus_.torrents[t].files.size();
            kept = GuardedOpen(t, keptFile);
            keptTorrent = t;
            if (!kept) return;
        }
        // Uses the torrent the stream was opened on, not the t of this pass, which would compare
        // its bytes with another file.
        Guard("Seek and Read (kept stream)", [&] { ReadAndVerify(*kept, keptTorrent, keptFile, random); });
    }

    // The session, the corpus and the seeder are only referenced and must outlive this object; the
    // test declares all three before it.
    ITorrentSession& session_;
    const Corpus& corpus_;
    const std::string savePath_;
    const Seeder& seeder_;
    std::atomic<long> operations_{0};
    std::atomic<long> bytesVerified_{0};
    std::atomic<long> wrongBytes_{0};
    Tally tally_;
};

TEST(Stress, SixteenThreadsAgainstFiftyTorrentsEndInTimeWithinTheContract) {
    const auto length = RunLength();
    // Declared first and so destroyed last, after the session and the seeder that work with files
    // below it.
    TempDir dir;
    const Corpus corpus = MakeCorpus(dir.Path());
    Seeder seeder;
    for (const MadeTorrent& torrent : corpus.torrents) seeder.Seed(torrent);
    // Half the torrents come slowly, so streams wait for pieces and removals meet open streams.
    for (std::size_t i = 0; i < corpus.torrents.size(); i += 2) seeder.SetUploadRateLimit(corpus.torrents[i], 64 * 1024);

    auto session = MakeLeecher();
    session->ChangeEventTimerInterval(50ms);
    // The downloads get a directory of their own below the one given to MakeCorpus.
    std::filesystem::create_directories(dir.Path() / "down");
    StressRun run(*session, corpus, dir.Path() / "down", seeder);
    // Atomic because handlers may raise it on another thread while the test is running.
    std::atomic<long> events{0};
    // Handlers call back into the session, as applications do, while the workers run.
    session->TorrentStateUpdated().Subscribe([&](ITorrentSession& sender, const TorrentStateUpdateEventArgs& e) {
        ++events;
        // front() on an empty list would be undefined.
        if (!e.UpdatedTorrents().empty()) {
            try {
                // The torrent can be removed by a worker between the event and this call; those
                // two failures are expected and are kept from leaving the handler.
                sender.GetTorrentStatus(e.UpdatedTorrents().front().Id());
            } catch (const InvalidOperationException&) {
            } catch (const lt::system_error&) {
            }
        }
    });
    session->TorrentOperationChanged().Subscribe([&](ITorrentSession&, const TorrentOperationEventArgs&) { ++events; });
    session->TorrentError().Subscribe([&](ITorrentSession&, const TorrentErrorEventArgs&) { ++events; });
    session->TorrentMetadataReceived().Subscribe([&](ITorrentSession&, const TorrentMetadataEventArgs&) { ++events; });

    // A run that does not end in time is a deadlock: say so and stop, rather than hang the command.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        // Allows 120 s beyond the run's length, for operations still under way at the end and for
        // the session's Dispose: 240 s in all by default.
        const auto limit = Clock::now() + length + 120s;
        while (!finished && Clock::now() < limit) std::this_thread::sleep_for(100ms);
        // The loop ends for either of two reasons, so the flag is read again to tell them apart.
        if (!finished) {
            std::fprintf(stderr, "stress run did not end in time: deadlock\n");
            // Threads that are stuck cannot be joined, so an ordinary test failure would hang as
            // well; abort ends the whole process.
            std::abort();
        }
    });

    const unsigned seed = FirstSeed();
    const auto start = Clock::now();
    const auto end = start + length;
    std::vector<std::thread> workers;
    // i is captured by value because the loop changes it while the threads start; run, seed and
    // end outlive the threads and are captured by reference.
    for (int i = 0; i < ThreadCount; ++i) workers.emplace_back([&, i] { run.Worker(seed + static_cast<unsigned>(i), end); });
    for (auto& worker : workers) worker.join();
    // Measured after the join, so the rate counts the time that the last operations took past the
    // end.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto disposeStart = Clock::now();
    session->Dispose();
    const double disposeSeconds = std::chrono::duration<double>(Clock::now() - disposeStart).count();
    // Set only after Dispose has returned, so the watchdog also catches a deadlock in the release.
    finished = true;
    watchdog.join();

    std::printf("stress: seed %u, %d threads, %d torrents, %.1f s, %ld operations, %.0f operations/s, %ld events, "
                "%ld stream bytes verified, %ld wrong bytes, release took %.2f s\n",
                seed, ThreadCount, TorrentCount, seconds, run.Operations(), run.Operations() / seconds, events.load(),
                run.BytesVerified(), run.WrongBytes(), disposeSeconds);
    for (const auto& [outcome, count] : run.Outcomes().Counts()) std::printf("  %8ld  %s\n", count, outcome.c_str());
    // Comparing the list itself, rather than its size, makes a failure print the texts of the
    // findings.
    EXPECT_EQ(run.Outcomes().UnexpectedSeen(), std::vector<std::string>{});
    EXPECT_EQ(run.WrongBytes(), 0);
    // Without this, a run in which no stream ever delivered a byte would pass.
    EXPECT_GT(run.BytesVerified(), 0);
}

}  // namespace
}  // namespace Kessling::Testing
