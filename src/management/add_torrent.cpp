// The three ways of adding a torrent: by magnet link, from a .torrent file, from .torrent bytes.

#include <memory>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"
#include "queries/info_hash.hpp"
#include "queries/stable_id.hpp"
#include "session/session_state.hpp"

namespace Kessling {

namespace {

using LogLevel = ILogger::LogLevel;
using State = TorrentSession::State;

// Logged at Info level, since a duplicate is an ordinary outcome that the caller learns from a
// false result and not from an exception.
constexpr const char* AlreadyPresent = "Torrent already exists, skipping addition";

// Logs and throws one and the same text: the step prefix, which brings its own ": ", followed by
// the converted engine message. As it never returns, code after a catch block that ends with this
// call runs only when the try block succeeded.
[[noreturn]] void ThrowAddFailure(const State& state, const char* step, const std::exception& failure) {
    const std::string message = step + detail::IncomingText(failure.what());
    state.Log(LogLevel::Error, message);
    throw TorrentException(message);
}

// Common start of the file and byte-array adds. Both build the description in the argument list,
// so a parse error is thrown before this body runs and lands in the caller's catch block.
lt::add_torrent_params DescribedTorrent(std::shared_ptr<lt::torrent_info> description, std::string savePath,
                                        bool seedMode) {
    lt::add_torrent_params params;
    params.ti = std::move(description);
    params.save_path = std::move(savePath);
    // In seed mode the engine takes the data on disk as complete and skips the full check at the
    // start.
    if (seedMode) params.flags |= lt::torrent_flags::seed_mode;
    detail::MarkLibraryAdd(params);
    return params;
}

// Waits until no removal with files that the engine has not yet carried out meets the place the
// add writes to. The caller checks again under the write lock, as a removal may come between.
void WaitClearOfDeletions(const State& state, const char* failureStep, const detail::TorrentPlace& place) {
    // False means that a deletion reached its time limit during this wait. When the session is
    // closing, WaitUntilClear throws ObjectDisposedException instead, which passes through here
    // unlogged.
    if (state.pendingDeletions.WaitUntilClear(place)) return;
    const std::string message =
        std::string(failureStep) + "the files of a removed torrent at " + place.Describe() + " are still being deleted";
    state.Log(LogLevel::Error, message);
    throw TorrentException(message);
}

// The duplicate test and the hand-over form one step under the write lock.
bool AddUnlessPresent(const State& state, const char* failureStep, const lt::add_torrent_params& params) {
    // Computed once, because the parameters do not change between the rounds of the loop below.
    const detail::TorrentPlace place = detail::PlaceOf(params);
    // Each round waits without the write lock and tests again with it. If removal A is confirmed
    // but removal B of the same folder is remembered before the lock is taken, Meets is true and
    // the next round waits for B.
    for (;;) {
        WaitClearOfDeletions(state, failureStep, place);
        // Removals remember their deletions under this same lock, so none can appear between the
        // test below and the hand-over to the engine.
        const auto guard = state.WriteLock();
        // Leaving the round destroys the guard, so the next wait does not block the removals and
        // adds that need the lock.
        if (state.pendingDeletions.Meets(place)) continue;
        lt::session& native = state.Native();
        bool present = false;
        try {
            // A parsed description carries its own hashes; params.info_hashes counts only for a
            // magnet link. PlaceOf makes the same choice.
            present = detail::FindTorrent(native, params.ti ? params.ti->info_hashes() : params.info_hashes).is_valid();
            // Only queues the add and returns at once. True from this function therefore means
            // "handed over"; a later failure of the engine arrives as an alert.
            if (!present) native.async_add_torrent(params);
        } catch (const std::exception& failure) {
            ThrowAddFailure(state, failureStep, failure);
        }
        if (present) state.Log(LogLevel::Info, AlreadyPresent);
        return !present;
    }
}

}  // namespace

bool TorrentSession::AddTorrent(const AddTorrentFromMagnetLinkRequest& request) {
    const State& state = *state_;
    state.Log(LogLevel::Info, "Adding torrent from magnet link");
    lt::add_torrent_params params;
    {
        // The inner scope gives the read lock back before AddUnlessPresent waits for deletions and
        // asks for the write lock.
        const auto guard = state.ReadLock();
        const std::string link = detail::OutgoingText(request.MagnetLink());
        std::string savePath = detail::OutgoingText(request.SavePath());
        lt::error_code error;
        // Replaces params as a whole, so save path, marks and flags have to be set after it. This
        // overload reports a bad link through the error code and does not throw.
        params = lt::parse_magnet_uri(link, error);
        if (error) throw TorrentException("Failed to parse magnet link: " + detail::IncomingText(error.message()));
        params.save_path = std::move(savePath);
        detail::MarkLibraryAdd(params, request.HoldUntilFilePriority);
        if (request.SequentialDownload) params.flags |= lt::torrent_flags::sequential_download;
        // A duplicate found here returns without waiting for any pending deletion.
        if (detail::FindTorrent(state.Native(), params.info_hashes).is_valid()) {
            state.Log(LogLevel::Info, AlreadyPresent);
            return false;
        }
    }
    // The test above is only a quick answer: another add of the same link may come between it
    // and the write lock.
    return AddUnlessPresent(state, "Failed to add torrent from magnet link: ", params);
}

bool TorrentSession::AddTorrent(const AddTorrentFromTorrentFileRequest& request) {
    static constexpr const char* FailureStep = "Failed to add torrent from file: ";
    const State& state = *state_;
    state.Log(LogLevel::Info, "Adding torrent from torrent file");
    lt::add_torrent_params params;
    // Read and parsed before the lock is taken, so a slow disk holds up no other caller.
    try {
        // The torrent_info constructor reads and parses the file and throws on failure, which the
        // catch block turns into a logged TorrentException.
        params = DescribedTorrent(std::make_shared<lt::torrent_info>(detail::OutgoingText(request.TorrentFilePath())),
                                  detail::OutgoingText(request.SavePath()), request.SeedMode);
        // A null or empty list leaves the priorities to the engine. Otherwise entry i belongs to
        // file i of the torrent.
        if (request.FilePriorities && !request.FilePriorities->empty()) {
            const std::vector<std::int32_t>& priorities = *request.FilePriorities;
            params.file_priorities.resize(priorities.size());
            for (std::size_t i = 0; i < priorities.size(); ++i)
                params.file_priorities[i] = lt::download_priority_t(static_cast<std::uint8_t>(priorities[i]));
        }
        // PlaceOf reads these renames too, so the add waits for deletions at the new names and not
        // at those in the description.
        if (request.RenamedFiles && !request.RenamedFiles->empty()) {
            for (const auto& [index, path] : *request.RenamedFiles)
                params.renamed_files[lt::file_index_t(index)] = detail::OutgoingText(path);
        }
        // Bit i stands for piece i: {true, false, true} marks pieces 0 and 2 as already held and
        // piece 1 as missing.
        if (request.HavePieces && !request.HavePieces->empty()) {
            const std::vector<bool>& have = *request.HavePieces;
            params.have_pieces.resize(static_cast<int>(have.size()));
            for (std::size_t i = 0; i < have.size(); ++i) {
                const lt::piece_index_t piece(static_cast<int>(i));
                if (have[i])
                    params.have_pieces.set_bit(piece);
                else
                    params.have_pieces.clear_bit(piece);
            }
        }
        // Zero or a negative number keeps the default that params was created with.
        if (request.MaxConnections > 0) params.max_connections = request.MaxConnections;
        if (request.SequentialDownload) params.flags |= lt::torrent_flags::sequential_download;
    } catch (const std::exception& failure) {
        ThrowAddFailure(state, FailureStep, failure);
    }
    // Kept outside the try block: AddUnlessPresent logs its own failures, and catching them above
    // would log them twice, repeat the prefix and turn ObjectDisposedException into
    // TorrentException.
    return AddUnlessPresent(state, FailureStep, params);
}

bool TorrentSession::AddTorrent(const AddTorrentFromByteArrayRequest& request) {
    static constexpr const char* FailureStep = "Failed to add torrent from byte array: ";
    const State& state = *state_;
    state.Log(LogLevel::Info, "Adding torrent from byte array");
    lt::add_torrent_params params;
    try {
        const std::vector<std::uint8_t>& data = request.TorrentData();
        // A view of the request's own buffer, not a copy; the request outlives the parse below.
        const lt::span<const char> bytes(reinterpret_cast<const char*>(data.data()),
                                         static_cast<std::ptrdiff_t>(data.size()));
        // The from_span tag selects the constructor that parses bytes in memory instead of opening
        // a file.
        params = DescribedTorrent(std::make_shared<lt::torrent_info>(bytes, lt::from_span),
                                  detail::OutgoingText(request.SavePath()), request.SeedMode);
    } catch (const std::exception& failure) {
        ThrowAddFailure(state, FailureStep, failure);
    }
    return AddUnlessPresent(state, FailureStep, params);
}

}  // namespace Kessling
