/*
 * Walks the interface list from getifaddrs and ends the process with status 1 at the first address
 * outside the permitted ranges, or when the list can't be read; returning means the check passed.
 */
#include "lab_check.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kessling::Bench {

void RequireLabOnly() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::perror("getifaddrs");
        std::exit(1);
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || std::strcmp(entry->ifa_name, "lo") == 0) continue;
        bool inLab = false;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            inLab = (address & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* bytes = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
            inLab = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;  // link-local only
        } else {
            // Other families, such as link-layer entries, carry no IP address to judge.
            continue;
        }
        if (!inLab) {
            std::fprintf(stderr, "error: interface '%s' has an address outside the lab's 198.18.0.0/15; "
                                 "run this program through bench/swarm/lab.py (make bench-swarm).\n", entry->ifa_name);
            std::exit(1);
        }
    }
    freeifaddrs(list);
}

}  // namespace Kessling::Bench
