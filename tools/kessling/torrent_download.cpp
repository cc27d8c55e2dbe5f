/*
 * Fetches a URL's body into memory under a size cap and a deadline. The URL is split into the base
 * the client connects to and the path it asks for. While the transfer runs, two callbacks can stop
 * it and leave their reason in a shared string, which is looked at before the client's own error
 * and the status.
 */
#include "torrent_download.hpp"

#include <httplib.h>

#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

bool IsHttpUrl(const std::string& source) {
    return StartsWithIgnoringCase(source, "http://") || StartsWithIgnoringCase(source, "https://");
}

std::vector<std::uint8_t> DownloadTorrent(const std::string& url, const DownloadLimits& limits) {
    // scheme://authority, then the path with its query.
    const std::size_t authorityStart = url.find("://") + 3;
    const std::size_t pathStart = url.find_first_of("/?#", authorityStart);
    const std::string base = url.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (const std::size_t fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
    if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
    const std::string shown = Printable(url);

    httplib::Client client(base);
    if (!client.is_valid()) throw ToolError(shown + ": not a URL the command can fetch");
    client.set_follow_location(true);
    // The client takes whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limits.timeout - seconds);
    client.set_connection_timeout(seconds.count(), micros.count());
    client.set_read_timeout(seconds.count(), micros.count());

    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    std::vector<std::uint8_t> body;
    std::string stopped;
    const httplib::Result result = client.Get(
        path, httplib::Headers{},
        [&](const httplib::Response& response) {
            // Carrying on lets the status be reported after the Get; returning false would end it
            // as a cancelled request.
            if (response.status != 200) return true;
            const std::string length = response.get_header_value("Content-Length");
            // Up to 18 digits fit a long long, so stoll cannot throw; a longer number counts as
            // over the cap. An absent or malformed length is left to the count of received bytes.
            if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
                (length.size() > 18 || std::stoll(length) > limits.maxBytes)) {
                stopped = "larger than " + FormatBytes(limits.maxBytes);
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            // Tested before the insert, so body stays within maxBytes.
            if (static_cast<std::int64_t>(body.size() + size) > limits.maxBytes) {
                stopped = "larger than " + FormatBytes(limits.maxBytes);
                return false;
            }
            // The read time-out applies to each wait for data, so a server sending slowly could
            // stay within it for ever; this bounds the sum.
            if (std::chrono::steady_clock::now() > deadline) {
                stopped = "no complete answer within " + FormatSeconds(limits.timeout);
                return false;
            }
            body.insert(body.end(), data, data + size);
            return true;
        });
    if (!stopped.empty()) throw ToolError(shown + ": " + stopped);
    if (!result) {
        // A read that fails once the deadline has passed is reported as the time running out, not
        // as a bare read error.
        const bool late = result.error() == httplib::Error::Read && std::chrono::steady_clock::now() >= deadline;
        std::string reason = httplib::to_string(result.error());
        if (result.error() == httplib::Error::Connection) reason = "cannot connect";
        if (late) reason = "no complete answer within " + FormatSeconds(limits.timeout);
        throw ToolError(shown + ": " + reason);
    }
    if (result->status != 200) throw ToolError(shown + ": the server answered " + std::to_string(result->status));
    return body;
}

}  // namespace Kessling::Tool
