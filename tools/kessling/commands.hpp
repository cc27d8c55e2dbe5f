#pragma once
// The five subcommands. Each returns the process's exit code or throws ToolError (Interrupted
// after Ctrl-C); each releases its streams and sessions on every path.

#include <string>

#include "command_line.hpp"
#include "torrent_files.hpp"

namespace Kessling::Tool {

int RunDemo(const DemoOptions& options);
int RunStream(const StreamOptions& options);
int RunServe(const ServeOptions& options);
int RunCast(const CastOptions& options);
int RunInfo(const InfoOptions& options);

// The text `kessling info` prints: one "key: value" line per fact, files and trackers indented.
std::string FormatDescription(const TorrentDescription& description);

}  // namespace Kessling::Tool
