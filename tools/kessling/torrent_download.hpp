#pragma once
// Fetching a .torrent named by an http:// or https:// URL, with a size cap and a time-out, so that
// a wrong or hostile URL costs neither unbounded memory nor an endless wait.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Kessling::Tool {

struct DownloadLimits {
    // The engine refuses larger .torrent files anyway.
    std::int64_t maxBytes = 10 * 1024 * 1024;
    // For the whole transfer, connection included.
    std::chrono::milliseconds timeout{30000};
};

bool IsHttpUrl(const std::string& source);

// The body of a 200 answer (redirects followed). Throws ToolError naming the URL and the reason:
// the HTTP status, a body over the cap, the time running out, a connection that failed.
std::vector<std::uint8_t> DownloadTorrent(const std::string& url, const DownloadLimits& limits = {});

}  // namespace Kessling::Tool
