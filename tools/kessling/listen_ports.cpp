/*
 * Finds out whether the requested listen ports can be had by briefly taking each one.
 * RequireListenPorts walks the comma-separated list, ParseEntry turns an entry into a socket
 * address, and a socket is bound, set listening and closed again before the next entry. Entries
 * that do not parse are skipped without an error.
 */
#include "listen_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

// True when the entry is address:port with a numeric address; fills the socket address.
bool ParseEntry(std::string entry, sockaddr_storage& address, socklen_t& length) {
    // A trailing 's' asks for TLS on that port; the port is the same.
    if (!entry.empty() && entry.back() == 's') entry.pop_back();
    // The last colon, since IPv6 hosts contain colons too: "[::]:6881" splits into "[::]" and
    // "6881".
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = entry.substr(0, colon);
    const std::string portText = entry.substr(colon + 1);
    int port = -1;
    const auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so the end pointer must be checked as well, or
    // "68x" would pass as 68.
    if (parsed.ec != std::errc() || parsed.ptr != portText.data() + portText.size() || port <= 0 || port > 65535)
        return false;
    std::memset(&address, 0, sizeof address);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v6;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof v4;
    // A device name such as "eth0" fails here, which makes the caller skip the entry.
    return inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1;
}

}  // namespace

void RequireListenPorts(const std::string& listenInterfaces) {
    std::size_t start = 0;
    while (start <= listenInterfaces.size()) {
        // Without a further comma, end becomes the list's size and start then passes it, which
        // ends the loop.
        const std::size_t end = std::min(listenInterfaces.find(',', start), listenInterfaces.size());
        const std::string entry = listenInterfaces.substr(start, end - start);
        start = end + 1;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!ParseEntry(entry, address, length)) continue;
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // As the engine binds: a port left in TIME_WAIT by an earlier run is no obstacle.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Otherwise [::] could claim the IPv4 side of the port too and fail over a socket that
        // only IPv4 holds.
        if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(fd, 1) == 0;
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(fd);
        if (!bound)
            throw ToolError("--listen " + Printable(entry) + ": cannot listen there: " + std::strerror(error) +
                            (error == EADDRINUSE ? " (another program holds the port)" : ""));
    }
}

}  // namespace Kessling::Tool
