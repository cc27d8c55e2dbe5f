#pragma once
// Bringing a command's SOURCE into a session through the library: the save path, the add, the
// wait for the metadata, and a stream that waits for the file to exist.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kessling/kessling.hpp"

namespace Kessling::Tool {

// Remembers the session's most recent TorrentError while it lives.
class TorrentErrorWatch {
public:
    explicit TorrentErrorWatch(ITorrentSession& session);
    ~TorrentErrorWatch();
    TorrentErrorWatch(const TorrentErrorWatch&) = delete;
    TorrentErrorWatch& operator=(const TorrentErrorWatch&) = delete;

    // Throws ToolError with the error's text when one was reported.
    void ThrowIfFailed() const;

private:
    ITorrentSession& session_;
    EventSubscription subscription_;
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

// Creates the directory when it is missing and makes the path absolute; throws ToolError when it
// cannot be used for a download.
std::string PrepareSavePath(const std::string& savePath);

// Adds a magnet link or a .torrent file to a session that holds no other torrent and returns the
// torrent's id once the engine holds it. Failures become ToolError with the library's reason.
// filePriorities (by engine index) apply to a .torrent file from the start; a magnet link's files
// are known only with the metadata.
TorrentId AddSource(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& source,
                    const std::string& savePath, std::chrono::seconds patience,
                    const std::optional<std::vector<std::int32_t>>& filePriorities = std::nullopt);

// True for a magnet link (the library takes "magnet:" in lower case only).
bool IsMagnetLink(const std::string& source);

// The priorities that fetch one file (an engine index) of a torrent with this many files.
std::vector<std::int32_t> PrioritiesFetchingOnly(std::int32_t engineFileCount, std::int32_t engineIndex);

// Waits until the torrent's file list is known.
TorrentInfo AwaitMetadata(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                          std::chrono::seconds patience);

// Sets every file of the torrent but one (an engine index) to priority 0, so that only the pieces
// of that file are fetched (and those it shares with its neighbours).
void FetchOnly(ITorrentSession& session, const TorrentInfo& info, std::int32_t engineIndex);

// StreamFile, retried while the engine has not yet created the file on disk; each Read of the
// stream waits up to `patience` for its pieces. keepTrying is asked between tries (and may throw);
// false, or the patience running out, ends with ToolError.
std::unique_ptr<TorrentStream> OpenStream(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex,
                                          std::chrono::seconds patience, const std::function<bool()>& keepTrying);

}  // namespace Kessling::Tool
