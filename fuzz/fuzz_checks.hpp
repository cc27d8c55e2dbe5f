#pragma once
// The entry points' own checks, and the names of the entry points behind the target table.

#include <string>

#include "fuzz_inputs.hpp"

namespace Kessling::Fuzzing {

inline void Require(bool holds, const std::string& what) {
    if (!holds) throw FuzzFinding(what);
}

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

void TorrentIdText(Input input);
void RequestConstructors(Input input);
void AddTorrentBytes(Input input);
void AddTorrentMagnet(Input input);
void ServeHttpRequest(Input input);
void DecideHttpAnswer(Input input);
void ParseRange(Input input);
void ParseSsdpDatagram(Input input);
void ParseDeviceDescription(Input input);
void ParseSoapAnswer(Input input);

}  // namespace Kessling::Fuzzing
