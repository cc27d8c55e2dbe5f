/*
 * Checks the arguments of the three add requests when they are built, and works out the id of the
 * torrent each one describes. A constructor throws at its first failed check, so a finished
 * request holds a non-blank source and an absolute, normalised save path for AddTorrent to use.
 * The checks do not parse the torrent itself: malformed content shows up in Id or in AddTorrent.
 * Id parses the stored source anew on each call and needs no session.
 */
#include "kessling/management/add_torrent_requests.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "kessling/platform/exceptions.hpp"
#include "platform/text.hpp"
#include "queries/info_hash.hpp"

namespace Kessling {

namespace {

namespace fs = std::filesystem;

// An empty text counts as blank, because all_of is true for an empty range. Comparing against
// fixed characters keeps the result independent of the locale.
bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
}

// A missing path gives false and not an exception. Symbolic links are followed, and whatever
// exists without being a directory passes.
bool IsFile(const std::string& path) {
    std::error_code ignored;
    const fs::file_status status = fs::status(path, ignored);
    return fs::exists(status) && !fs::is_directory(status);
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. Case counts: "MAGNET:" does not match "magnet:".
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction is unsigned: for a text of 3 characters
    // and a suffix of 8 it would wrap round to a huge position.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr const char* BlankSavePath = "Save path cannot be null or empty.";

// The one rule of every request: the save path, resolved against the current directory, is a
// directory, or does not exist yet inside one (the engine creates it). Returns the resolved path,
// so that a later change of the current directory does not move the download.
std::string ResolvedSavePath(const std::string& savePath) {
    // Tested before resolving, as spaces alone would otherwise be taken for a folder name.
    if (IsBlank(savePath)) throw ArgumentException(BlankSavePath, "savePath");
    std::error_code error;
    // With /home/u as current directory, "dl/../films/" becomes "/home/u/films/".
    fs::path resolved = fs::absolute(savePath, error).lexically_normal();
    if (error) throw ArgumentException("Save path cannot be resolved: " + error.message(), "savePath");
    // Drops a trailing separator, so "/home/u/films/" becomes "/home/u/films". Otherwise
    // parent_path below would give the new folder itself and refuse it as missing. A root has no
    // file name either and stays as it is.
    if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
    const fs::file_status status = fs::status(resolved, error);
    if (fs::is_directory(status)) return resolved.string();
    if (fs::exists(status)) {
        throw ArgumentException(fs::is_regular_file(status) ? "Save path is a file, not a directory."
                                                            : "Save path is not a directory.",
                                "savePath");
    }
    // Only the last element may be missing: with an existing /data, "/data/new" passes and
    // "/data/new/sub" is refused.
    if (!fs::is_directory(resolved.parent_path(), error))
        throw ArgumentException("Save path directory does not exist.", "savePath");
    return resolved.string();
}

// The callable builds the torrent_info inside the try block, so its read and parse errors leave as
// TorrentException with the step in front.
template <class Read>
TorrentId IdOfDescription(const char* step, Read read) {
    try {
        return detail::InfoHashToTorrentId(read().info_hashes());
    } catch (const std::exception& failure) {
        throw TorrentException(step + detail::IncomingText(failure.what()));
    }
}

}  // namespace

// The order decides which error a caller sees: a blank link first, then a bad save path, then a
// wrong prefix. Nothing past the prefix is checked here.
AddTorrentFromMagnetLinkRequest::AddTorrentFromMagnetLinkRequest(std::string magnetLink, std::string savePath) {
    if (IsBlank(magnetLink)) throw ArgumentException("Magnet link cannot be null or empty.", "magnetLink");
    std::string resolved = ResolvedSavePath(savePath);
    if (!StartsWith(magnetLink, "magnet:")) throw ArgumentException("Invalid magnet link format.", "magnetLink");
    magnetLink_ = std::move(magnetLink);
    savePath_ = std::move(resolved);
}

AddTorrentFromTorrentFileRequest::AddTorrentFromTorrentFileRequest(std::string torrentFilePath, std::string savePath) {
    if (IsBlank(torrentFilePath)) throw ArgumentException("Torrent file path cannot be null or empty.", "torrentFilePath");
    // ResolvedSavePath repeats this test; making it here reports a blank save path ahead of a
    // missing torrent file.
    if (IsBlank(savePath)) throw ArgumentException(BlankSavePath, "savePath");
    if (!IsFile(torrentFilePath)) throw FileNotFoundException("Torrent file does not exist.", torrentFilePath);
    std::string resolved = ResolvedSavePath(savePath);
    // Checked last, so a missing "a.txt" is reported as not found and only an existing one as not
    // a torrent file.
    if (!EndsWith(torrentFilePath, ".torrent")) throw ArgumentException("File is not a torrent file.", "torrentFilePath");
    // Stored as given: a relative path is resolved when the file is read.
    torrentFilePath_ = std::move(torrentFilePath);
    savePath_ = std::move(resolved);
}

AddTorrentFromByteArrayRequest::AddTorrentFromByteArrayRequest(std::vector<std::uint8_t> torrentData,
                                                               std::string savePath) {
    // Only emptiness is tested; whether the bytes form a torrent is found out when they are
    // parsed.
    if (torrentData.empty()) throw ArgumentException("Torrent data cannot be null or empty.", "torrentData");
    savePath_ = ResolvedSavePath(savePath);
    torrentData_ = std::move(torrentData);
}

TorrentId AddTorrentFromMagnetLinkRequest::Id() const {
    lt::error_code error;
    const lt::add_torrent_params params = lt::parse_magnet_uri(detail::OutgoingText(magnetLink_), error);
    if (error) throw TorrentException("Failed to parse magnet link: " + detail::IncomingText(error.message()));
    return detail::InfoHashToTorrentId(params.info_hashes);
}

// Reads the file at each call, so the id follows its present content, and a file deleted since
// construction gives TorrentException.
TorrentId AddTorrentFromTorrentFileRequest::Id() const {
    return IdOfDescription("Failed to read torrent file: ",
                           [&] { return lt::torrent_info(detail::OutgoingText(torrentFilePath_)); });
}

TorrentId AddTorrentFromByteArrayRequest::Id() const {
    return IdOfDescription("Failed to read torrent data: ", [&] {
        return lt::torrent_info(lt::span<const char>(reinterpret_cast<const char*>(torrentData_.data()),
                                                     static_cast<std::ptrdiff_t>(torrentData_.size())),
                                lt::from_span);
    });
}

}  // namespace Kessling
