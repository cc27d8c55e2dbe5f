#pragma once
// Session-wide engine settings. Every value is optional: only the values a caller sets reach the
// engine, every other setting keeps its current (for a new session: the engine's default) value.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kessling/platform/export.hpp"
#include "kessling/session/optional.hpp"

namespace Kessling {

// Values equal the engine's proxy types, value for value; they pass unchanged and unchecked.
enum class ServerProxyType : std::int32_t {
    None = 0,
    Socks4 = 1,
    Socks5 = 2,
    Socks5Password = 3,
    Http = 4,
    HttpPassword = 5,
    I2pProxy = 6,
};

class KESSLING_API ProxyConfig final {
public:
    Optional<std::string> Host;
    Optional<std::int32_t> Port;
    Optional<std::string> Username;
    Optional<std::string> Password;
    // With None no proxy setting is written at all, whatever the other values hold.
    ServerProxyType ProxyType = ServerProxyType::None;
};

class KESSLING_API BandwidthConfig final {
public:
    Optional<std::int32_t> DownloadRateLimit;
    Optional<std::int32_t> UploadRateLimit;
    Optional<std::int32_t> MaxConnections;
    Optional<std::int32_t> UnchokeSlotsLimit;
};

class KESSLING_API DhtConfig final {
public:
    Optional<bool> EnableDht;
    Optional<std::int32_t> MaxPeers;
};

class KESSLING_API QueueingConfig final {
public:
    Optional<std::int32_t> ActiveSeeds;
    Optional<std::int32_t> ActiveDownloads;
    Optional<std::int32_t> ActiveLimit;
};

class KESSLING_API SeedingLimitsConfig final {
public:
    Optional<std::int32_t> ShareRatioLimit;
    Optional<std::int32_t> SeedTimeLimit;
    Optional<std::int32_t> SeedTimeRatioLimit;
};

// One engine setting by its libtorrent name ("enable_outgoing_utp", "min_reconnect_time", ...)
// with a value of its kind: text, integer or boolean.
class KESSLING_API EngineSetting final {
public:
    std::string Name;
    std::variant<std::string, std::int32_t, bool> Value;
};

// How the engine reads and writes the torrents' files. MemoryMapped (the engine's default)
// maps the files, so the pages it touches count in the process's resident size although they
// are the page cache's to drop; Posix reads and writes with pread/pwrite and keeps the resident
// size to the engine's own memory.
enum class DiskIoKind : std::int32_t {
    MemoryMapped = 0,
    Posix = 1,
};

class KESSLING_API TorrentSessionConfig final {
public:
    // A starting point for callers that stream while they download; each entry of its
    // EngineSettings is there for a measured reason (docs/benchmarks.md). Change it as you like.
    static TorrentSessionConfig ForStreaming();

    Optional<std::string> ListenInterfaces;
    Optional<std::string> OutgoingInterfaces;
    ProxyConfig ProxySettings;
    BandwidthConfig BandwidthSettings;
    DhtConfig DhtSettings;
    Optional<bool> EnableUpnp;
    Optional<bool> EnableNatPmp;
    Optional<bool> EnableLsd;
    Optional<std::string> PeerFingerprint;
    QueueingConfig QueueingSettings;
    SeedingLimitsConfig SeedingLimits;
    // Applied after the values above, in order, through the engine's own lookup by name. An
    // unknown name or a value of the wrong kind throws ArgumentException naming the setting,
    // before anything is applied. The library's own alert categories stay on whatever
    // "alert_mask" says.
    std::vector<EngineSetting> EngineSettings;
    // Read only by Create: the engine's disk I/O cannot change while it runs.
    DiskIoKind DiskIo = DiskIoKind::MemoryMapped;
};

}  // namespace Kessling
