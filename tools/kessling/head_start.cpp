#include "head_start.hpp"

#include <array>

#include "tool_error.hpp"
#include "torrent_source.hpp"

namespace Kessling::Tool {

HeadStart::HeadStart(ITorrentSession& session, const TorrentId& id, std::int32_t engineFileIndex, std::int64_t fileSize,
                     std::chrono::seconds patience)
    : engineFileIndex_(engineFileIndex),
      fileSize_(fileSize),
      thread_([this, &session, id, engineFileIndex, patience] { Claim(session, id, engineFileIndex, patience); }) {}

HeadStart::~HeadStart() {
    stopping_.request_stop();
    {
        std::lock_guard guard(mutex_);
        if (stream_) stream_->Dispose();
    }
    thread_.join();
}

bool HeadStart::Elsewhere(std::int64_t offset, std::int64_t fileSize) {
    return offset >= EdgeBytes && offset < fileSize - EdgeBytes;
}

void HeadStart::Requested(std::int32_t engineFileIndex, std::int64_t offset) {
    if (engineFileIndex != engineFileIndex_ || !Elsewhere(offset, fileSize_)) return;
    std::lock_guard guard(mutex_);
    released_ = true;
    if (stream_) stream_->Dispose();
}

void HeadStart::Claim(ITorrentSession& session, TorrentId id, std::int32_t engineFileIndex, std::chrono::seconds patience) {
    try {
        std::unique_ptr<TorrentStream> stream = OpenStream(session, id, engineFileIndex, patience, stopping_.get_token());
        TorrentStream* reader = nullptr;
        {
            std::lock_guard guard(mutex_);
            if (stopping_.stop_requested() || released_) return;
            stream_ = std::move(stream);
            reader = stream_.get();
        }
        // The first byte makes the stream learn from the file's head where its index lies (an MP4
        // written for streaming needs no tail) and turns the opening claim into a read-ahead from
        // the head, as a player reading from there would get.
        std::array<std::uint8_t, 1> first{};
        reader->Read(first, 0, 1);
    } catch (const std::exception&) {
        // A head start is a gain only: a failure shows again, and is reported, on the request that
        // meets it.
    }
}

}  // namespace Kessling::Tool
