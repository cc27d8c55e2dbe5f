// The library's stream, measured the way a media player uses it.
//
//   bench_stream download --magnet M --save DIR [--trace FILE]
//       adds the magnet link, opens the file with StreamFile as soon as the metadata is there
//       (retrying while the file does not exist yet), reads it to the end; times from the add
//       call, and how long StreamFile took to succeed; the trace samples reader position and
//       download progress every 50 ms
//   bench_stream seek --magnet M --save DIR --targets OFFSET,...
//       after the first byte, seeks to each offset whose piece the engine does not hold yet and
//       times the first Read there
//   bench_stream read-complete --torrent F --data DIR --runs N
//       a fully downloaded file read through the stream and by a plain pread loop, alternating
//   bench_stream memory --torrent F --data DIR --streams N
//       resident memory added by each open stream, before and after reading through it
//   bench_stream readers --magnet M --save DIR --count N --bytes B
//       N streams on the file, starting at 0, 1/N, 2/N of it, each reading B bytes on its own
//       thread; each reader's MiB/s from its start and its longest single Read
//   bench_stream files --magnet M --save DIR --files INDEX,...
//       one stream on each of the given files of the torrent, each read whole on its own thread at
//       once; each reader's MiB/s from its start, all of them together (bytes over the time to the
//       last one's end), and the longest single Read of each
//   bench_stream reopen --magnet M --save DIR --at FRACTION [--fresh]
//       a stream reads 8 MiB from the start and is released, then a new one opens and times its
//       first Read at FRACTION of the file; --fresh leaves out the first stream

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "library_support.hpp"

using namespace Kessling;
using namespace Kessling::Bench;

namespace {

constexpr std::int32_t ChunkBytes = 256 * 1024;
constexpr std::int32_t SeekReadBytes = 64 * 1024;
constexpr auto ReadTimeout = std::chrono::seconds(30);

// StreamFile as soon as it can succeed: before the metadata and before the engine has created
// the file it fails, and a player would simply try again.
std::unique_ptr<TorrentStream> OpenWhenReady(ITorrentSession& session, const AddedTorrent& torrent, std::int32_t file = 0) {
    while (!torrent.handle.torrent_file()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    for (;;) {
        try {
            return session.StreamFile(torrent.id, file, ReadTimeout);
        } catch (const InvalidOperationException&) {
            if (MsSince(start) > 30000) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

std::int32_t ReadSome(TorrentStream& stream, std::vector<std::uint8_t>& buffer, std::int32_t count) {
    const std::int32_t got = stream.Read(buffer, 0, count);
    if (got == 0 && stream.Position() < stream.Length()) throw std::runtime_error("read timed out");
    return got;
}

// One reader's figures: how much it read, in how long, and its longest single Read.
struct ReaderFigures {
    std::int64_t bytes = 0;
    double ms = 0, longestReadMs = 0;
};

// Reads from the stream's position until `bytes` are read or the file ends.
ReaderFigures ReadTimed(TorrentStream& stream, std::int64_t bytes) {
    std::vector<std::uint8_t> buffer(ChunkBytes);
    ReaderFigures figures;
    const auto start = Clock::now();
    while (figures.bytes < bytes && stream.Position() < stream.Length()) {
        const auto readStart = Clock::now();
        figures.bytes += ReadSome(stream, buffer, ChunkBytes);
        figures.longestReadMs = std::max(figures.longestReadMs, MsSince(readStart));
    }
    figures.ms = MsSince(start);
    return figures;
}

double MiBps(const ReaderFigures& figures) { return static_cast<double>(figures.bytes) / (1 << 20) / (figures.ms / 1000); }

struct Sample {
    double ms;
    std::int64_t position;
    std::int64_t downloaded;
};

int Download(const Options& options) {
    auto session = CreateLoopbackSession();
    const auto start = Clock::now();
    const AddedTorrent torrent = AddMagnet(*session, options.Text("magnet"), options.Text("save"));
    while (!torrent.handle.torrent_file()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double metadataMs = MsSince(start);
    const auto openStart = Clock::now();
    auto stream = OpenWhenReady(*session, torrent);
    const double openMs = MsSince(openStart);

    std::atomic<bool> reading{true};
    std::vector<Sample> trace;
    std::thread sampler;
    if (!options.Text("trace", "").empty())
        sampler = std::thread([&] {
            while (reading) {
                trace.push_back({MsSince(start), stream->Position(), torrent.handle.status({}).total_wanted_done});
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

    std::vector<std::uint8_t> buffer(ChunkBytes);
    double firstByteMs = -1, firstByteAfterOpenMs = -1;
    while (ReadSome(*stream, buffer, ChunkBytes) > 0)
        if (firstByteMs < 0) {
            firstByteMs = MsSince(start);
            firstByteAfterOpenMs = MsSince(openStart);
        }
    const double completeMs = MsSince(start);
    reading = false;
    if (sampler.joinable()) {
        sampler.join();
        trace.push_back({completeMs, stream->Position(), torrent.handle.status({}).total_wanted_done});
        std::ofstream out(options.Text("trace"));
        out << "ms,position,downloaded,length\n";
        for (const Sample& sample : trace)
            out << sample.ms << ',' << sample.position << ',' << sample.downloaded << ',' << stream->Length() << '\n';
    }
    JsonLine()
        .Add("engine", "kessling")
        .Add("metadata_ms", metadataMs)
        .Add("first_byte_ms", firstByteMs)
        .Add("first_byte_after_metadata_ms", firstByteAfterOpenMs)
        .Add("stream_file_ms", openMs)
        .Add("complete_ms", completeMs)
        .Print();
    stream->Dispose();
    session->Dispose();
    return 0;
}

int Seek(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddMagnet(*session, options.Text("magnet"), options.Text("save"));
    auto stream = OpenWhenReady(*session, torrent);
    std::vector<std::uint8_t> buffer(SeekReadBytes);
    ReadSome(*stream, buffer, SeekReadBytes);
    const int pieceLength = torrent.handle.torrent_file()->piece_length();

    std::vector<double> seeks;
    int skipped = 0;
    for (const std::int64_t offset : ParseNumbers(options.Text("targets"))) {
        if (torrent.handle.have_piece(lt::piece_index_t(static_cast<int>(offset / pieceLength)))) {
            ++skipped;
            continue;
        }
        const auto seekStart = Clock::now();
        stream->Seek(offset, SeekOrigin::Begin);
        ReadSome(*stream, buffer, SeekReadBytes);
        seeks.push_back(MsSince(seekStart));
    }
    JsonLine().Add("engine", "kessling").Add("seek_ms", seeks).Add("skipped", skipped).Print();
    stream->Dispose();
    session->Dispose();
    return 0;
}

// A plain pread loop over the file in the reader's chunk size; with a staging buffer, the same
// loop refilling an 8 MiB buffer and copying the chunks out of it, which is the stream's data path
// without the engine: the difference between the two is the cost of the extra copy alone.
double PreadMiBps(const std::string& path, std::size_t stagingBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> chunk(ChunkBytes), staging(stagingBytes);
    std::uint64_t sum = 0;
    std::int64_t total = 0;
    const auto start = Clock::now();
    if (stagingBytes == 0) {
        for (ssize_t got; (got = ::pread(fd, chunk.data(), chunk.size(), total)) > 0; total += got) sum += chunk[0];
    } else {
        for (ssize_t got; (got = ::pread(fd, staging.data(), staging.size(), total)) > 0; total += got)
            for (ssize_t at = 0; at < got; at += ChunkBytes) {
                std::memcpy(chunk.data(), staging.data() + at, std::min<std::size_t>(ChunkBytes, got - at));
                sum += chunk[0];
            }
    }
    const double ms = MsSince(start);
    ::close(fd);
    if (sum == 1) std::fprintf(stderr, " ");  // keeps the loop's reads observable
    return static_cast<double>(total) / (1 << 20) / (ms / 1000);
}

double StreamMiBps(ITorrentSession& session, const AddedTorrent& torrent) {
    auto stream = session.StreamFile(torrent.id, 0, ReadTimeout);
    std::vector<std::uint8_t> buffer(ChunkBytes);
    std::uint64_t sum = 0;
    std::int64_t total = 0;
    const auto start = Clock::now();
    for (std::int32_t got; (got = ReadSome(*stream, buffer, ChunkBytes)) > 0; total += got) sum += buffer[0];
    const double ms = MsSince(start);
    if (sum == 1) std::fprintf(stderr, " ");
    return static_cast<double>(total) / (1 << 20) / (ms / 1000);
}

int ReadComplete(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddComplete(*session, options.Text("torrent"), options.Text("data"));
    const std::string path = options.Text("data") + "/" + torrent.handle.torrent_file()->files().file_path(lt::file_index_t(0));
    constexpr std::size_t StagingBytes = 8 << 20;
    PreadMiBps(path, 0);  // the file into the page cache, so all read from memory
    std::vector<double> stream, pread, staged;
    for (std::int64_t run = 0; run < options.Number("runs"); ++run) {
        pread.push_back(PreadMiBps(path, 0));
        stream.push_back(StreamMiBps(*session, torrent));
        staged.push_back(PreadMiBps(path, StagingBytes));
    }
    JsonLine()
        .Add("pieces", torrent.handle.torrent_file()->num_pieces())
        .Add("stream_mibps", stream)
        .Add("pread_mibps", pread)
        .Add("staged_pread_mibps", staged)
        .Print();
    session->Dispose();
    return 0;
}

int Memory(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddComplete(*session, options.Text("torrent"), options.Text("data"));
    const auto count = options.Number("streams");
    std::vector<std::unique_ptr<TorrentStream>> streams;
    const std::int64_t before = ResidentBytes();
    for (std::int64_t i = 0; i < count; ++i) streams.push_back(session->StreamFile(torrent.id, 0, ReadTimeout));
    const std::int64_t opened = ResidentBytes();
    std::vector<std::uint8_t> buffer(ChunkBytes);
    for (auto& stream : streams)
        for (std::int64_t total = 0; total < (32 << 20); total += ReadSome(*stream, buffer, ChunkBytes)) {
        }
    const std::int64_t afterReading = ResidentBytes();
    JsonLine()
        .Add("streams", count)
        .Add("open_bytes_per_stream", static_cast<double>(opened - before) / count)
        .Add("read_bytes_per_stream", static_cast<double>(afterReading - before) / count)
        .Print();
    for (auto& stream : streams) stream->Dispose();
    session->Dispose();
    return 0;
}

int Readers(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddMagnet(*session, options.Text("magnet"), options.Text("save"));
    const auto count = static_cast<int>(options.Number("count"));
    const std::int64_t bytes = options.Number("bytes");
    std::vector<std::unique_ptr<TorrentStream>> streams;
    for (int i = 0; i < count; ++i) streams.push_back(OpenWhenReady(*session, torrent));
    std::vector<ReaderFigures> figures(static_cast<std::size_t>(count));
    std::vector<std::thread> readers;
    for (int i = 0; i < count; ++i)
        readers.emplace_back([&, i] {
            TorrentStream& stream = *streams[static_cast<std::size_t>(i)];
            stream.Seek(stream.Length() / count * i, SeekOrigin::Begin);
            figures[static_cast<std::size_t>(i)] = ReadTimed(stream, bytes);
        });
    for (std::thread& reader : readers) reader.join();
    std::vector<double> mibps, longest;
    for (const ReaderFigures& reader : figures) mibps.push_back(MiBps(reader)), longest.push_back(reader.longestReadMs);
    JsonLine().Add("engine", "kessling").Add("count", count).Add("mibps", mibps).Add("longest_read_ms", longest).Print();
    for (auto& stream : streams) stream->Dispose();
    session->Dispose();
    return 0;
}

int Files(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddMagnet(*session, options.Text("magnet"), options.Text("save"));
    std::vector<std::unique_ptr<TorrentStream>> streams;
    for (const std::int64_t file : ParseNumbers(options.Text("files")))
        streams.push_back(OpenWhenReady(*session, torrent, static_cast<std::int32_t>(file)));
    std::vector<ReaderFigures> figures(streams.size());
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < streams.size(); ++i)
        readers.emplace_back([&, i] { figures[i] = ReadTimed(*streams[i], streams[i]->Length()); });
    for (std::thread& reader : readers) reader.join();
    const double allMs = MsSince(start);
    std::vector<double> mibps, longest;
    std::int64_t total = 0;
    for (const ReaderFigures& reader : figures)
        mibps.push_back(MiBps(reader)), longest.push_back(reader.longestReadMs), total += reader.bytes;
    JsonLine()
        .Add("engine", "kessling")
        .Add("mibps", mibps)
        .Add("together_mibps", static_cast<double>(total) / (1 << 20) / (allMs / 1000))
        .Add("longest_read_ms", longest)
        .Print();
    for (auto& stream : streams) stream->Dispose();
    session->Dispose();
    return 0;
}

int Reopen(const Options& options) {
    auto session = CreateLoopbackSession();
    const AddedTorrent torrent = AddMagnet(*session, options.Text("magnet"), options.Text("save"));
    std::vector<std::uint8_t> buffer(ChunkBytes);
    if (options.Number("fresh", 0) == 0) {
        auto first = OpenWhenReady(*session, torrent);
        for (std::int64_t total = 0; total < (8 << 20);) total += ReadSome(*first, buffer, ChunkBytes);
        first->Dispose();
    }
    const auto start = Clock::now();
    auto stream = OpenWhenReady(*session, torrent);
    stream->Seek(static_cast<std::int64_t>(std::stod(options.Text("at")) * static_cast<double>(stream->Length())), SeekOrigin::Begin);
    ReadSome(*stream, buffer, SeekReadBytes);
    JsonLine().Add("engine", "kessling").Add("first_byte_ms", MsSince(start)).Print();
    stream->Dispose();
    session->Dispose();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    if (options.Command() == "download") return Download(options);
    if (options.Command() == "seek") return Seek(options);
    if (options.Command() == "read-complete") return ReadComplete(options);
    if (options.Command() == "memory") return Memory(options);
    if (options.Command() == "readers") return Readers(options);
    if (options.Command() == "reopen") return Reopen(options);
    if (options.Command() == "files") return Files(options);
    std::fprintf(stderr, "usage: bench_stream download|seek|read-complete|memory|readers|files|reopen ...\n");
    return 2;
}
