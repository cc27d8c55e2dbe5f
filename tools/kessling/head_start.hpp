#pragma once
// What a player asks for first, fetched before it asks: serve's torrent starts with every file
// unwanted, and a player's first request then waited for the engine to find, ask and get the
// file's first pieces (a third of a second and more). A stream opened on the file as soon as the
// metadata is in claims its head, and for containers that keep their index at the end its tail;
// it reads nothing beyond its first byte and holds that claim until serving ends.
//
// The file must not be at priority 0 then: the engine keeps the pieces of such a file in a part
// file of its own, and moving them into the file when a request raises it failed with "End of
// file" on pieces still on their way, which stopped the torrent. Nor at any priority but the one
// a request raises it to: a change of a file's priority makes the engine set every piece of the
// torrent to its file's priority, and the pieces the stream had raised (an index-at-end file's
// tail among them) then came behind the rest (ffprobe waited 4.5 s for an MP4's index instead of
// 0.6 s). So serve gives it RequestedFilePriority from the start (a magnet link's with its file
// list), and the whole file is fetched from then on.
//
// A request from the middle of the file (a player that has read the head and the index and seeks)
// ends the claim: it stands for a reader at the head, due at the media's pace, and would take
// every other piece from the seeker's own (mpv's start at 30 s of a WebM waited 1.3 s instead of
// 0.7 s for its first MiB).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kessling/kessling.hpp"

namespace Kessling::Tool {

class HeadStart {
public:
    // Opens the stream on a thread of its own: the file appears only with its first write.
    HeadStart(ITorrentSession& session, const TorrentId& id, std::int32_t engineFileIndex, std::int64_t fileSize,
              std::chrono::seconds patience);
    // Releases the claim; call before the session goes.
    ~HeadStart();
    // A request for a file of the torrent from `offset` arrived; from any thread.
    void Requested(std::int32_t engineFileIndex, std::int64_t offset);
    HeadStart(const HeadStart&) = delete;
    HeadStart& operator=(const HeadStart&) = delete;

    // Where a player that starts, at the head or at an index at the end, does not ask: what it
    // asks for from there on is its own.
    static bool Elsewhere(std::int64_t offset, std::int64_t fileSize);
    // A player's first reads lie within this much of the file's start or end: the header, an
    // index at the end (a Matroska file's Cues, an MP4's moov), the first frames behind them.
    static constexpr std::int64_t EdgeBytes = 2 << 20;

private:
    void Claim(ITorrentSession& session, TorrentId id, std::int32_t engineFileIndex, std::chrono::seconds patience);

    // Ends the wait for the file to appear.
    std::stop_source stopping_;
    std::mutex mutex_;
    // Set once open, so that the destructor can wake a Read that waits for the first piece.
    std::unique_ptr<TorrentStream> stream_;
    const std::int32_t engineFileIndex_;
    const std::int64_t fileSize_;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace Kessling::Tool
