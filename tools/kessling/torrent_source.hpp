#pragma once
// Bringing a command's SOURCE into a session through the library: the save path, the add, the
// wait for the metadata, and a stream that waits for the file to exist.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kessling/kessling.hpp"
#include "temporary_directory.hpp"
#include "torrent_files.hpp"

namespace Kessling::Tool {

// A command's SOURCE made into what the library adds: a magnet link as it is (its scheme in lower
// case, as the library wants it), a bare info hash of 40 or 64 hexadecimal digits as a magnet
// link, the path of a .torrent file as it is, and a .torrent at an http(s) URL downloaded into a
// temporary file that lives as long as this object. Anything else is a ToolError saying what the
// source is instead (no such file, a directory, a file that is no torrent).
class ResolvedSource {
public:
    explicit ResolvedSource(const std::string& source);
    ResolvedSource(const ResolvedSource&) = delete;
    ResolvedSource& operator=(const ResolvedSource&) = delete;

    // A magnet link or the path of a readable .torrent file.
    const std::string& Value() const noexcept { return value_; }

private:
    std::string value_;
    std::optional<TemporaryDirectory> downloaded_;
};

// Remembers the session's most recent TorrentError while it lives, and gives the library's waits
// a token that stops at that error or at Ctrl-C.
class TorrentErrorWatch {
public:
    explicit TorrentErrorWatch(ITorrentSession& session);
    ~TorrentErrorWatch();
    TorrentErrorWatch(const TorrentErrorWatch&) = delete;
    TorrentErrorWatch& operator=(const TorrentErrorWatch&) = delete;

    // Throws ToolError with the error's text when one was reported.
    void ThrowIfFailed() const;
    std::stop_token StopToken() const noexcept { return stop_.get_token(); }
    // What ended a wait that its token stopped: Interrupted or the torrent's error.
    [[noreturn]] void ThrowWhyStopped() const;

private:
    ITorrentSession& session_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> onInterruption_;
    EventSubscription subscription_;
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

// Makes the path absolute and creates its last directory when it is missing (not a whole tree); throws ToolError when it
// cannot be used for a download.
std::string PrepareSavePath(const std::string& savePath);

// Adds a magnet link or a .torrent file to a session that holds no other torrent and returns the
// torrent's id (the add is queued: the waits below wait for the engine to take it). Failures become ToolError with the library's reason.
// filePriorities (by engine index) apply to a .torrent file from the start; a magnet link's files
// are known only with the metadata. `serving` (serve's add, which raises the played file once the
// files are known): pieces in file order from the start, and a magnet link's torrent fetches
// nothing until the first file priority above 0 (AddTorrentFromMagnetLinkRequest).
TorrentId AddSource(ITorrentSession& session, const std::string& source, const std::string& savePath,
                    const std::optional<std::vector<std::int32_t>>& filePriorities = std::nullopt, bool serving = false);

// True for a magnet link (the library takes "magnet:" in lower case only).
bool IsMagnetLink(const std::string& source);



// Waits until the torrent's file list is known; Ctrl-C and the torrent's error end the wait.
TorrentInfo AwaitMetadata(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                          std::chrono::seconds patience);

// Adds a magnet link with no file selected, so that nothing but the metadata is fetched, and
// waits for it. The torrent stays in the session.
TorrentInfo FetchMetadataOnly(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& link,
                              const std::string& savePath, std::chrono::seconds patience);

struct FetchingOnly {
    TorrentId id;
    TorrentInfo info;
    NumberedFile file;
};

// Adds the source so that the engine fetches only the file the selector chooses (ChooseFile) and
// the pieces it shares with its neighbours, and waits for the metadata.
FetchingOnly AddFetchingOnly(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& source,
                             const std::string& savePath, std::chrono::seconds patience,
                             const std::optional<std::string>& selector);

// The library's OpenStream: waits up to `patience` for the engine to create the file, and each
// Read of the stream up to `patience` for its pieces. A stop of the token ends the wait with
// ToolError at once (Interrupted after Ctrl-C is the caller's to tell), as do the patience
// running out and the torrent's failure.
std::unique_ptr<TorrentStream> OpenStream(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex,
                                          std::chrono::seconds patience, std::stop_token stop);

}  // namespace Kessling::Tool
