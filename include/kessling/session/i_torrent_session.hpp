#pragma once
// The public contract of a session: one BitTorrent engine, its torrents, its events.
// Operations run on the caller's thread; events are raised on the alert pump's thread, outside
// every lock, so handlers may call any operation but the two waits (WaitForMetadata, OpenStream),
// which need the pump to wake them and refuse that thread. Queries make synchronous trips to the
// engine's thread. After Dispose every operation but Dispose throws ObjectDisposedException.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <stop_token>
#include <vector>

#include "kessling/management/add_torrent_requests.hpp"
#include "kessling/platform/event.hpp"
#include "kessling/platform/export.hpp"
#include "kessling/queries/peer_info.hpp"
#include "kessling/queries/torrent_id.hpp"
#include "kessling/queries/torrent_info.hpp"
#include "kessling/queries/torrent_status.hpp"
#include "kessling/session/session_config.hpp"
#include "kessling/session/session_events.hpp"
#include "kessling/streaming/torrent_stream.hpp"

namespace Kessling {

class KESSLING_API ITorrentSession {
public:
    template <class Args>
    using SessionEvent = Event<ITorrentSession, Args>;

    virtual ~ITorrentSession() = default;

    virtual SessionEvent<TorrentOperationEventArgs>& TorrentOperationChanged() noexcept = 0;
    virtual SessionEvent<TorrentErrorEventArgs>& TorrentError() noexcept = 0;
    virtual SessionEvent<TorrentStateUpdateEventArgs>& TorrentStateUpdated() noexcept = 0;
    virtual SessionEvent<TorrentMetadataEventArgs>& TorrentMetadataReceived() noexcept = 0;

    // Queue an add; true when queued, false when the session already holds the torrent.
    // The outcome arrives later as TorrentOperationChanged (Added) or TorrentError. A link or
    // .torrent the engine cannot read throws TorrentException. A .torrent file is read before the
    // session's lock is taken, so a slow disk delays only this caller.
    virtual bool AddTorrent(const AddTorrentFromByteArrayRequest& request) = 0;
    virtual bool AddTorrent(const AddTorrentFromTorrentFileRequest& request) = 0;
    virtual bool AddTorrent(const AddTorrentFromMagnetLinkRequest& request) = 0;

    // True when at least one torrent matched and the engine took the request for each; the change
    // itself arrives later as TorrentOperationChanged. A 40-digit id matches a torrent's v1 hash and
    // a 64-digit id its v2 hash, so a hybrid torrent answers to both. Ids are all parsed before
    // any torrent is touched: one malformed id fails the whole call.
    virtual bool PauseTorrent(const TorrentId& torrentId) = 0;
    virtual bool PauseTorrents(const std::vector<TorrentId>& torrentIds) = 0;
    virtual bool ResumeTorrent(const TorrentId& torrentId) = 0;
    virtual bool ResumeTorrents(const std::vector<TorrentId>& torrentIds) = 0;
    virtual bool RemoveTorrent(const TorrentId& torrentId, bool deleteFiles) = 0;
    virtual bool RemoveTorrents(const std::vector<TorrentId>& torrentIds, bool deleteFiles) = 0;

    // Opens one file of a torrent as a stream whose reads wait at most `timeout`; switches the
    // torrent to sequential download and asks for the file's first pieces. An auto-managed torrent
    // leaves the session's queue (and is started), so the queue's limits cannot pause it under
    // its reader; OpenStream does so once the torrent is there. Throws
    // ArgumentException "Invalid TorrentId" for a torrent the session does not hold,
    // InvalidOperationException before the metadata has arrived, FileNotFoundException for a bad
    // index, ArgumentException (parameter "fileIndex") for a pad file (TorrentFileEntry::IsPadding),
    // and InvalidOperationException "Failed to create TorrentStream instance" (the cause
    // nested) when the file is not on disk yet: its first pieces are asked for all the same, so a
    // retry soon succeeds. Takes no session lock.
    virtual std::unique_ptr<TorrentStream> StreamFile(const TorrentId& torrentId, std::int32_t fileIndex,
                                                      std::chrono::nanoseconds timeout) = 0;

    // Waits, within `timeout`, until the session holds the torrent (an add is queued, so it may
    // not be there yet) and its metadata has arrived, and returns its description. Wakes on the
    // engine's alerts, not on a poll. A wait that runs out throws TorrentException naming it:
    // "Timed out waiting for the torrent to be added" or "Timed out waiting for the torrent's
    // metadata"; a stop requested through `stopToken` throws OperationCanceledException at once; a
    // release of the session meanwhile throws ObjectDisposedException. Called from an event
    // handler (the pump's thread, which would have to wake it) it throws InvalidOperationException
    // at once.
    virtual TorrentInfo WaitForMetadata(const TorrentId& torrentId, std::chrono::nanoseconds timeout,
                                        std::stop_token stopToken = {}) = 0;

    // From an id to a readable stream in one call: waits, within `waitTimeout`, for the torrent,
    // its metadata and the engine's creation of the file, then returns what StreamFile returns
    // (reads wait at most `readTimeout`). The file's wait retries when a piece of the torrent
    // finishes. Beyond WaitForMetadata's failures (the stop and the pump's thread included):
    // TorrentException "Timed out waiting for the file to be created", TorrentException "Torrent
    // failed while waiting for the file: {0}" (also at once for a torrent that failed before the
    // call), ArgumentException "Invalid TorrentId" when the torrent is removed meanwhile, and
    // StreamFile's own failures other than the file not being on disk yet.
    virtual std::unique_ptr<TorrentStream> OpenStream(const TorrentId& torrentId, std::int32_t fileIndex,
                                                      std::chrono::nanoseconds readTimeout,
                                                      std::chrono::nanoseconds waitTimeout,
                                                      std::stop_token stopToken = {}) = 0;

    // Per-torrent controls: false when the session holds no such torrent.
    virtual bool SetTorrentDownloadRateLimit(const TorrentId& torrentId, std::int32_t downloadRateLimit) = 0;
    virtual bool SetTorrentUploadRateLimit(const TorrentId& torrentId, std::int32_t uploadRateLimit) = 0;
    virtual bool SetTorrentMaxConnections(const TorrentId& torrentId, std::int32_t maxConnections) = 0;
    virtual bool SetFilePriority(const TorrentId& torrentId, std::int32_t fileIndex, std::int32_t priority) = 0;
    virtual bool ForceReannounce(const TorrentId& torrentId) = 0;

    // Throws InvalidOperationException when the session holds no such torrent.
    virtual std::vector<PeerInfo> GetPeers(const TorrentId& torrentId) = 0;

    // Changes the period of the status updates (TorrentStateUpdated) at once: the next comes one
    // new period from now. Other events do not wait for the period.
    virtual void ChangeEventTimerInterval(std::chrono::nanoseconds interval) = 0;

    virtual TorrentStatus GetTorrentStatus(const TorrentId& torrentId) = 0;
    virtual std::vector<TorrentStatus> GetTorrentStatuses() = 0;
    virtual std::vector<TorrentInfo> GetTorrents() = 0;
    virtual TorrentInfo GetTorrentInfo(const TorrentId& torrentId) = 0;

    // Sends only the values the configuration holds; the engine applies them asynchronously.
    virtual void ApplySettings(const TorrentSessionConfig& config) = 0;

    // One human-readable line per torrent; fractions use the global locale's decimal separator.
    virtual std::vector<std::string> GetDiagnostics() = 0;

    // Stops the pump and shuts the engine down (which may take seconds). Idempotent.
    virtual void Dispose() = 0;
};

}  // namespace Kessling
