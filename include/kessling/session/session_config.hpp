#pragma once
// Session-wide engine settings. Every value is optional: only the values a caller sets reach the
// engine, every other setting keeps its current (for a new session: the engine's default) value.

#include <cstdint>
#include <string>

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

class KESSLING_API TorrentSessionConfig final {
public:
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
};

}  // namespace Kessling
