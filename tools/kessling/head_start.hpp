#pragma once
// What a player asks for first, fetched before it asks: serve's torrent starts with every file
// unwanted, and a player's first request then waited for the engine to find, ask and get the
// file's first pieces (a third of a second and more). A stream opened on the file as soon as the
// metadata is in claims its head, and for containers that keep their index at the end its tail;
// it reads nothing beyond its first byte and holds that claim until serving ends.
//
// An unwanted file first goes to the engine's lowest priority: the engine keeps the pieces of a
// file at priority 0 in a part file of its own, and moving them into the file when a request
// raises it fails with "End of file" on pieces still on their way, which stops the torrent. The
// rest of the file then comes behind everything requests ask for.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "kessling/kessling.hpp"

namespace Kessling::Tool {

class HeadStart {
public:
    // Opens the stream on a thread of its own: the file appears only with its first write.
    // `unwanted`: the file is at priority 0.
    HeadStart(ITorrentSession& session, const TorrentId& id, std::int32_t engineFileIndex, bool unwanted,
              std::chrono::seconds patience);
    // Releases the claim; call before the session goes.
    ~HeadStart();
    HeadStart(const HeadStart&) = delete;
    HeadStart& operator=(const HeadStart&) = delete;

private:
    void Claim(ITorrentSession& session, TorrentId id, std::int32_t engineFileIndex, std::chrono::seconds patience);

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    // Set once open, so that the destructor can wake a Read that waits for the first piece.
    std::unique_ptr<TorrentStream> stream_;
    std::thread thread_;
};

}  // namespace Kessling::Tool
