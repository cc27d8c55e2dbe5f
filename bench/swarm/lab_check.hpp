#pragma once
// The lab's programs run inside the harness's network namespaces. They refuse to start where any
// interface but loopback carries an address outside 198.18.0.0/15, the benchmarking range the lab
// uses and that is routed nowhere.

#include <string>

#include <libtorrent/settings_pack.hpp>

namespace Kessling::Bench {

void RequireLabOnly();

// An engine for the lab: listening on the given interface, no DHT/LSD/UPnP/NAT-PMP, TCP only,
// with the alerts the programs wait for; libtorrent's defaults otherwise.
lt::settings_pack LabEngineSettings(const std::string& listen);

}  // namespace Kessling::Bench
