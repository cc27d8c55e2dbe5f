#pragma once
// Translation of a TorrentSessionConfig into the engine's settings.

#include <exception>

#include <libtorrent/settings_pack.hpp>

#include "session/session_state.hpp"

namespace Kessling::detail {

// The engine's defaults with the alert mask widened so the events' alerts, and the finished
// pieces that waiting streams wake on, are posted at all.
lt::settings_pack InitialSettings();

// ArgumentException naming the first pass-through setting that the engine does not know or
// whose value is of another kind. Called before anything is written or applied.
void CheckEngineSettings(const TorrentSessionConfig& config);

// Writes the configuration's values that hold something into the pack, in a fixed order, then
// the pass-through settings.
void WriteSettings(const TorrentSessionConfig& config, lt::settings_pack& pack);

// Logs "Error when applying settings: {0}" at Error and returns the TorrentException to throw.
TorrentException SettingsFailure(const TorrentSession::State& state, const std::exception& error);

}  // namespace Kessling::detail
