/*
 * Lists, selects and creates torrent content, and describes .torrent files and magnet links
 * without a running session. File lists from an open torrent and from a .torrent file are built by
 * the same helper, so both leave out pad files and number the rest alike. Selection depends on
 * that numbering: a file's number is its position in the list. Failures from libtorrent's error
 * codes and selectors that fit nothing become ToolError.
 */
#include "torrent_files.hpp"

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>

#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

void DescribeHashes(const lt::info_hash_t& hashes, TorrentDescription& description) {
    // A hybrid torrent has both hashes and fills both fields.
    if (hashes.has_v1()) description.infoHashV1 = lt::aux::to_hex(hashes.v1);
    if (hashes.has_v2()) description.infoHashV2 = lt::aux::to_hex(hashes.v2);
}

std::string EndpointText(const lt::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

// The file's path inside the torrent, from its entry (which carries the save path in front).
std::string PathInTorrent(const TorrentInfo& info, const TorrentFileEntry& entry) {
    const std::string& full = entry.Path();
    const std::string& savePath = info.SavePath();
    // With the save path "/dl", "/dl/Show/a.mkv" gives "Show/a.mkv". An entry that does not start
    // with the save path falls back to its bare name.
    if (!savePath.empty() && full.size() > savePath.size() && full.compare(0, savePath.size(), savePath) == 0) {
        std::size_t start = savePath.size();
        while (start < full.size() && full[start] == '/') ++start;
        return full.substr(start);
    }
    return entry.Name();
}

// The engine names its pad files ".pad/N"; the library's entries carry no pad flag.
bool IsPadPath(const std::string& path) { return path.starts_with(".pad/") || path.find("/.pad/") != std::string::npos; }

// The number is the list's size before the push, hence the file's position, while engineIndex
// keeps the torrent's own index. They part after a pad file: with a, a pad and b, file b has
// number 1 and engineIndex 2.
void AppendContentFile(NumberedFiles& files, std::int32_t engineIndex, std::string path, std::int64_t size) {
    files.push_back({static_cast<std::int32_t>(files.size()), engineIndex, std::move(path), size});
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Matches(const NumberedFile& file, const std::string& selector) {
    const std::string name = file.Name();
    // Plain comparison comes first because fnmatch reads brackets as a character class: "Film
    // [1].mkv" as a pattern does not match its own name.
    if (file.path == selector || name == selector) return true;
    return fnmatch(selector.c_str(), file.path.c_str(), 0) == 0 || fnmatch(selector.c_str(), name.c_str(), 0) == 0;
}

std::string WhatTheTorrentHas(const NumberedFiles& files) {
    const std::string count = files.size() == 1 ? "1 file" : std::to_string(files.size()) + " files";
    return "the torrent has " + count + ", numbered from 0; `kessling info` lists them";
}

}  // namespace

std::string NumberedFile::Name() const {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

NumberedFiles NumberFiles(const TorrentInfo& info) {
    NumberedFiles files;
    for (const TorrentFileEntry& entry : info.TorrentFileEntries()) {
        std::string path = PathInTorrent(info, entry);
        if (IsPadPath(path)) continue;
        AppendContentFile(files, entry.FileIndex(), std::move(path), static_cast<std::int64_t>(entry.Size()));
    }
    return files;
}

// Returns copies in the torrent's order and throws rather than return an empty list, which
// ChooseFile relies on when it takes the front.
NumberedFiles SelectFiles(const NumberedFiles& files, const std::string& selector) {
    if (AllDigits(selector)) {
        // Digits are a number even where a file happens to be named so: numbers are what `info` shows.
        long long number = -1;
        // Nine digits cannot overflow; a longer selector leaves number at -1 and is refused below.
        if (selector.size() <= 9) std::from_chars(selector.data(), selector.data() + selector.size(), number);
        if (number < 0 || static_cast<std::size_t>(number) >= files.size())
            throw ToolError("no file " + selector + " (" + WhatTheTorrentHas(files) + ")");
        return {files[static_cast<std::size_t>(number)]};
    }
    NumberedFiles selected;
    for (const NumberedFile& file : files)
        if (Matches(file, selector)) selected.push_back(file);
    if (selected.empty()) throw ToolError("no file matches '" + selector + "' (" + WhatTheTorrentHas(files) + ")");
    return selected;
}

// The result refers into files, which must outlive it; do not pass a temporary list.
const NumberedFile& ChooseFile(const NumberedFiles& files, const std::optional<std::string>& selector) {
    if (files.empty()) throw ToolError("the torrent has no files");
    // SelectFiles hands back copies, so the number leads back to the caller's own element. When
    // several files match, the first is taken.
    if (selector) return files[static_cast<std::size_t>(SelectFiles(files, *selector).front().number)];
    // Of equally large files the first one wins.
    return *std::max_element(files.begin(), files.end(),
                             [](const NumberedFile& a, const NumberedFile& b) { return a.size < b.size; });
}

// Builds the file list, hashes the content from disk, then encodes the result; generate needs the
// piece hashes, so that order must stay. A pieceSize of 0 leaves the choice to libtorrent.
std::vector<std::uint8_t> MakeTorrent(const std::filesystem::path& content, std::int32_t pieceSize,
                                      TorrentVersion version) {
    lt::file_storage files;
    lt::add_files(files, content.string());
    if (files.num_files() == 0) throw ToolError("nothing to make a torrent of at " + content.string());
    // With neither flag libtorrent makes a hybrid torrent, usable as v1 and v2.
    const lt::create_flags_t flags = version == TorrentVersion::V1   ? lt::create_torrent::v1_only
                                     : version == TorrentVersion::V2 ? lt::create_torrent::v2_only
                                                                     : lt::create_flags_t{};
    lt::create_torrent torrent(files, pieceSize, flags);
    torrent.set_creator("kessling");
    lt::error_code error;
    // The stored paths begin with the content's own name, so hashing must start from its parent:
    // for "/data/Show" the files are "Show/..." under "/data".
    lt::set_piece_hashes(torrent, content.parent_path().string(), error);
    if (error) throw ToolError("cannot hash " + content.string() + ": " + error.message());
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), torrent.generate());
    return {encoded.begin(), encoded.end()};
}

// Parses the encoded bytes again, so the link's hashes come from the very torrent that was
// written.
std::string MagnetLinkFor(const std::vector<std::uint8_t>& torrent) {
    lt::error_code error;
    const lt::torrent_info info(lt::span<const char>(reinterpret_cast<const char*>(torrent.data()),
                                                     static_cast<std::ptrdiff_t>(torrent.size())),
                                error, lt::from_span);
    if (error) throw ToolError("cannot read the torrent just made: " + error.message());
    return lt::make_magnet_uri(info);
}

TorrentDescription DescribeTorrentFile(const std::string& path) {
    lt::error_code error;
    const lt::torrent_info info(path, error);
    if (error) throw ToolError(Printable(path) + ": not a .torrent file (" + error.message() + ")");

    TorrentDescription description;
    description.name = info.name();
    description.hasMetadata = true;
    const lt::file_storage& storage = info.files();
    for (const lt::file_index_t index : storage.file_range()) {
        // Skipped before both the numbering and the sum, so totalSize covers content alone, while
        // engineFileCount below still includes pad files.
        if (storage.pad_file_at(index)) continue;
        AppendContentFile(description.files, static_cast<std::int32_t>(index), storage.file_path(index),
                          storage.file_size(index));
        description.totalSize += storage.file_size(index);
    }
    description.engineFileCount = storage.num_files();
    description.pieceLength = info.piece_length();
    description.pieceCount = info.num_pieces();
    DescribeHashes(info.info_hashes(), description);
    for (const lt::announce_entry& tracker : info.trackers())
        description.trackers.push_back({tracker.tier, tracker.url});
    for (const lt::web_seed_entry& seed : info.web_seeds()) description.webSeeds.push_back(seed.url);
    return description;
}

// A magnet link brings no file list or piece layout, so those fields and hasMetadata keep their
// defaults.
TorrentDescription DescribeMagnetLink(const std::string& link) {
    lt::error_code error;
    const lt::add_torrent_params params = lt::parse_magnet_uri(link, error);
    if (error) throw ToolError("not a usable magnet link: " + error.message());

    TorrentDescription description;
    description.name = params.name;
    DescribeHashes(params.info_hashes, description);
    for (std::size_t i = 0; i < params.trackers.size(); ++i) {
        // The tier list may be shorter than the tracker list; trackers beyond its end count as
        // tier 0.
        const int tier = i < params.tracker_tiers.size() ? params.tracker_tiers[i] : 0;
        description.trackers.push_back({tier, params.trackers[i]});
    }
    for (const lt::tcp::endpoint& peer : params.peers) description.peers.push_back(EndpointText(peer));
    description.webSeeds = params.url_seeds;
    return description;
}

}  // namespace Kessling::Tool
