#pragma once
// Bringing a command's SOURCE into a session through the library: the save path, the add, the
// wait for the metadata, the choice of file, and a stream that waits for the file to exist.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
TorrentId AddSource(ITorrentSession& session, const TorrentErrorWatch& errors, const std::string& source,
                    const std::string& savePath, std::chrono::seconds patience);

// Waits until the torrent's file list is known.
TorrentInfo AwaitMetadata(ITorrentSession& session, const TorrentErrorWatch& errors, const TorrentId& id,
                          std::chrono::seconds patience);

// The requested file, or the largest one (the first of equals). Throws ToolError for a bad index.
std::int32_t ChooseFile(const TorrentInfo& info, std::optional<std::int32_t> requested);

// A file's path inside the torrent, from its entry (which carries the save path in front).
std::string PathInTorrent(const TorrentInfo& info, const TorrentFileEntry& entry);

// The engine's padding files (".pad/N" in hybrid torrents) hold no content of the torrent.
bool IsPaddingFile(const TorrentInfo& info, const TorrentFileEntry& entry);

// StreamFile, retried while the engine has not yet created the file on disk; each Read of the
// stream waits up to `patience` for its pieces. keepTrying is asked between tries (and may throw);
// false, or the patience running out, ends with ToolError.
std::unique_ptr<TorrentStream> OpenStream(ITorrentSession& session, const TorrentId& id, std::int32_t fileIndex,
                                          std::chrono::seconds patience, const std::function<bool()>& keepTrying);

}  // namespace Kessling::Tool
