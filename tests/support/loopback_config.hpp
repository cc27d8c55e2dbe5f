#pragma once
// The settings of every session this tree starts for local use: 127.0.0.1 on an ephemeral port,
// DHT, LSD, UPnP and NAT-PMP off. Shared by the tests, the benchmarks and the fuzzers.

#include "kessling/session/session_config.hpp"

namespace Kessling::Testing {

inline TorrentSessionConfig LoopbackConfig() {
    TorrentSessionConfig config;
    config.ListenInterfaces = Optional<std::string>::Some("127.0.0.1:0");
    config.DhtSettings.EnableDht = Optional<bool>::Some(false);
    config.EnableLsd = Optional<bool>::Some(false);
    config.EnableUpnp = Optional<bool>::Some(false);
    config.EnableNatPmp = Optional<bool>::Some(false);
    return config;
}

}  // namespace Kessling::Testing
