// The session's queries over many torrents against the engine's own bulk status call, measured
// alternately in one process, and the resident memory each torrent adds.
//
//   bench_queries --torrents N --runs R --save DIR
//
// The torrents are tiny single-piece torrents with metadata, added straight to the engine (the
// figure is about the queries, not the adds), started and not auto-managed, with no peers.

#include <cstdio>
#include <functional>
#include <thread>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_support.hpp"
#include "library_support.hpp"
#include "queries/info_hash.hpp"
#include "session/session_state.hpp"

using namespace Kessling;
using namespace Kessling::Bench;

namespace {

// Writes the bencoded metadata by hand, with nothing on disk behind it. The file length equals the
// piece length, so there is exactly one piece and one 20-byte hash. The dictionary keys stand in
// sorted order, as bencoding requires.
std::shared_ptr<lt::torrent_info> TinyTorrent(std::int64_t index) {
    std::string name = std::to_string(index);
    name.insert(name.begin(), 't');
    std::string pieces(20, '\0');
    // The index goes into the hash field, lowest byte first, so 258 gives the bytes 2 and 1
    // followed by zeros. Together with the name this gives each torrent its own info hash; equal
    // ones would be treated as duplicates and the count in main would never be reached.
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<char>(index >> (8 * i));
    std::string bytes = "d4:infod6:lengthi16384e4:name";
    // Bencoded strings carry their length in front, so index 12 gives the name t12, written as
    // "3:t12".
    bytes.append(std::to_string(name.size())).push_back(':');
    bytes.append(name);
    bytes.append("12:piece lengthi16384e6:pieces20:").append(pieces).append("ee");
    return std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                                              lt::from_span);
}

// The engine's one synchronous call for the status of many torrents, with the flags the
// library's snapshots need.
std::vector<lt::torrent_status> BulkStatus(lt::session& native) {
    return native.get_torrent_status([](const lt::torrent_status&) { return true; }, lt::status_flags_t::all());
}

// Returns once a single snapshot satisfies the predicate for each torrent in it. An empty list
// passes at once, so main first waits until the torrents have been added. There is no time limit.
template <class Predicate>
void WaitUntilAll(lt::session& native, Predicate predicate) {
    for (;;) {
        const auto statuses = BulkStatus(native);
        bool all = true;
        for (const auto& status : statuses) all = all && predicate(status);
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Milliseconds become microseconds and are divided by the torrent count: a call of 5 ms over 1000
// torrents gives 5. A result the call discards is also destroyed within the measured time.
double MicrosecondsPerTorrent(const std::function<void()>& call, std::int64_t torrents) {
    const auto start = Clock::now();
    call();
    return MsSince(start) * 1000 / static_cast<double>(torrents);
}

}  // namespace

int main(int argc, char** argv) {
    RequireLoopbackOnly();
    const Options options(argc, argv);
    const std::int64_t count = options.Number("torrents");
    const std::int64_t runs = options.Number("runs");

    auto session = CreateLoopbackSession();
    lt::session& native = detail::SessionAccess::Native(*session);
    // Taken after the session exists, so its own memory is not charged to the torrents.
    const std::int64_t before = ResidentBytes();
    std::vector<TorrentId> ids;
    for (std::int64_t i = 0; i < count; ++i) {
        lt::add_torrent_params params;
        params.ti = TinyTorrent(i);
        params.save_path = options.Text("save");
        // Both flags are set by default in add_torrent_params. Left on, they would start the
        // torrents paused and let libtorrent's queueing pause and resume them during the runs.
        params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        // The id has to be read before params is moved from on the next line.
        ids.push_back(detail::InfoHashToTorrentId(params.ti->info_hashes()));
        native.async_add_torrent(std::move(params));
    }
    // The asynchronous add returns before the torrent is in the session, so the count is polled.
    // The wait after it lets the checking states pass, so that neither the memory figure nor the
    // timings include that work.
    while (static_cast<std::int64_t>(native.get_torrents().size()) < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WaitUntilAll(native, [](const lt::torrent_status& s) {
        return s.state != lt::torrent_status::checking_files && s.state != lt::torrent_status::checking_resume_data;
    });
    const std::int64_t added = ResidentBytes();

    struct Operation {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Operation> operations = {
        {"GetTorrentStatuses", [&] { session->GetTorrentStatuses(); }},
        {"GetTorrents", [&] { session->GetTorrents(); }},
        {"GetDiagnostics", [&] { session->GetDiagnostics(); }},
        {"PauseTorrents", [&] { session->PauseTorrents(ids); }},
    };
    for (const Operation& operation : operations) {
        std::vector<double> library, bulk;
        // An operation the library does not support prints a line with the reason in place of its
        // timings, and the loop goes on with the next one.
        try {
            for (std::int64_t run = 0; run < runs; ++run) {
                bulk.push_back(MicrosecondsPerTorrent([&] { BulkStatus(native); }, count));
                library.push_back(MicrosecondsPerTorrent(operation.call, count));
                // Pausing changes the state that the next run starts from. The torrents are
                // therefore resumed, with a wait on either side, so that each run pauses running
                // torrents; this happens outside the timed calls.
                if (std::string(operation.name) == "PauseTorrents") {
                    WaitUntilAll(native, [](const lt::torrent_status& s) { return bool(s.flags & lt::torrent_flags::paused); });
                    session->ResumeTorrents(ids);
                    WaitUntilAll(native, [](const lt::torrent_status& s) { return !(s.flags & lt::torrent_flags::paused); });
                }
            }
        } catch (const NotSupportedException& missing) {
            JsonLine().Add("operation", operation.name).Add("torrents", count).Add("missing", missing.what()).Print();
            continue;
        }
        JsonLine()
            .Add("operation", operation.name)
            .Add("torrents", count)
            .Add("library_us_per_torrent", library)
            .Add("bulk_us_per_torrent", bulk)
            .Print();
    }
    // The growth in resident memory is spread over the torrents: 50000000 bytes more for 1000
    // torrents is reported as 50000. It was sampled before the queries ran, so their allocations
    // do not count.
    JsonLine().Add("torrents", count).Add("bytes_per_torrent", static_cast<double>(added - before) / count).Print();
    session->Dispose();
    return 0;
}
