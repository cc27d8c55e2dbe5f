#pragma once
// The session: owns one BitTorrent engine and its alert pump. Obtain one through Create. Events
// are raised as soon as the engine reports what they stand for; TorrentStateUpdated comes once
// per period of the pump (one second unless changed), the first one period after Create returns.

#include <memory>

#include "kessling/platform/export.hpp"
#include "kessling/session/i_torrent_session.hpp"
#include "kessling/session/logger.hpp"
#include "kessling/session/optional.hpp"

namespace Kessling {

namespace detail {
struct SessionAccess;
}

class KESSLING_API TorrentSession final : public ITorrentSession {
public:
    // With a configuration the engine starts with those settings in force from its first moment.
    // A configuration that fails to apply throws TorrentException. A null logger means NullLogger.
    static std::unique_ptr<ITorrentSession> Create(const TorrentSessionConfig& config, std::shared_ptr<ILogger> logger);
    static std::unique_ptr<ITorrentSession> Create(const TorrentSessionConfig& config);
    static std::unique_ptr<ITorrentSession> Create(std::shared_ptr<ILogger> logger);
    static std::unique_ptr<ITorrentSession> Create();

    TorrentSession(const TorrentSession&) = delete;
    TorrentSession& operator=(const TorrentSession&) = delete;
    // Last-chance release: runs the same guarded release as Dispose.
    ~TorrentSession() override;

    SessionEvent<TorrentOperationEventArgs>& TorrentOperationChanged() noexcept override;
    SessionEvent<TorrentErrorEventArgs>& TorrentError() noexcept override;
    SessionEvent<TorrentStateUpdateEventArgs>& TorrentStateUpdated() noexcept override;
    SessionEvent<TorrentMetadataEventArgs>& TorrentMetadataReceived() noexcept override;

    bool AddTorrent(const AddTorrentFromByteArrayRequest& request) override;
    bool AddTorrent(const AddTorrentFromTorrentFileRequest& request) override;
    bool AddTorrent(const AddTorrentFromMagnetLinkRequest& request) override;

    bool PauseTorrent(const TorrentId& torrentId) override;
    bool PauseTorrents(const std::vector<TorrentId>& torrentIds) override;
    bool ResumeTorrent(const TorrentId& torrentId) override;
    bool ResumeTorrents(const std::vector<TorrentId>& torrentIds) override;
    bool RemoveTorrent(const TorrentId& torrentId, bool deleteFiles) override;
    bool RemoveTorrents(const std::vector<TorrentId>& torrentIds, bool deleteFiles) override;

    std::unique_ptr<TorrentStream> StreamFile(const TorrentId& torrentId, std::int32_t fileIndex,
                                              std::chrono::nanoseconds timeout) override;

    TorrentInfo WaitForMetadata(const TorrentId& torrentId, std::chrono::nanoseconds timeout,
                                std::stop_token stopToken = {}) override;
    std::unique_ptr<TorrentStream> OpenStream(const TorrentId& torrentId, std::int32_t fileIndex,
                                              std::chrono::nanoseconds readTimeout, std::chrono::nanoseconds waitTimeout,
                                              std::stop_token stopToken = {}) override;

    bool SetTorrentDownloadRateLimit(const TorrentId& torrentId, std::int32_t downloadRateLimit) override;
    bool SetTorrentUploadRateLimit(const TorrentId& torrentId, std::int32_t uploadRateLimit) override;
    bool SetTorrentMaxConnections(const TorrentId& torrentId, std::int32_t maxConnections) override;
    bool SetFilePriority(const TorrentId& torrentId, std::int32_t fileIndex, std::int32_t priority) override;
    bool ForceReannounce(const TorrentId& torrentId) override;

    std::vector<PeerInfo> GetPeers(const TorrentId& torrentId) override;
    void ChangeEventTimerInterval(std::chrono::nanoseconds interval) override;
    TorrentStatus GetTorrentStatus(const TorrentId& torrentId) override;
    std::vector<TorrentStatus> GetTorrentStatuses() override;
    std::vector<TorrentInfo> GetTorrents() override;
    TorrentInfo GetTorrentInfo(const TorrentId& torrentId) override;
    void ApplySettings(const TorrentSessionConfig& config) override;
    std::vector<std::string> GetDiagnostics() override;
    void Dispose() override;

    // The session's state, defined inside the library; shared with the pump's ticks so that a
    // tick outliving a release from its own handler never touches freed memory.
    struct KESSLING_LOCAL State;

private:
    friend struct detail::SessionAccess;
    TorrentSession();
    void Initialize(const Optional<TorrentSessionConfig>& config, const Optional<std::shared_ptr<ILogger>>& logger);

    std::shared_ptr<State> state_;
};

}  // namespace Kessling
