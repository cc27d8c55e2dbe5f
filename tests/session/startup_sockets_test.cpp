// Runs for real only under support/with-second-interface.sh, where the namespace holds a second
// interface, so that "every interface" would include an address beyond loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

using namespace Kessling;
using namespace std::chrono_literals;

namespace {

// The local addresses of every socket in the namespace, as /proc/net lists them (hex, host order).
std::set<std::string> LocalAddresses() {
    std::set<std::string> result;
    for (const char* table : {"/proc/net/tcp", "/proc/net/udp", "/proc/net/tcp6", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            result.insert(local.substr(0, local.find(':')));
        }
    }
    return result;
}

// Scans the namespace's sockets without pause while `body` runs and for a while after it.
std::set<std::string> AddressesSeenDuring(const std::function<void()>& body) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> seen;
    std::thread scanner([&] {
        while (!stop) {
            const auto now = LocalAddresses();
            std::lock_guard guard(mutex);
            seen.insert(now.begin(), now.end());
        }
    });
    body();
    std::this_thread::sleep_for(1500ms);
    stop = true;
    scanner.join();
    return seen;
}

const std::string Loopback4 = "0100007F";

class StartupSockets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KESSLING_SECOND_INTERFACE")) GTEST_SKIP() << "needs the namespace of with-second-interface.sh";
    }
};

}  // namespace

TEST_F(StartupSockets, ALoopbackConfiguredSessionNeverBindsBeyondLoopback) {
    std::unique_ptr<ITorrentSession> session;
    const auto seen = AddressesSeenDuring([&] { session = TorrentSession::Create(Testing::LoopbackConfig()); });
    EXPECT_TRUE(seen.count(Loopback4)) << "the scan saw no socket of the session at all";
    for (const auto& address : seen) EXPECT_EQ(address, Loopback4) << "a socket was bound to " << address;
}

// The scan is able to see the wildcard listener of an engine that starts with its defaults.
TEST_F(StartupSockets, TheScanSeesADefaultSessionListenOnEveryInterface) {
    std::unique_ptr<ITorrentSession> session;
    const auto seen = AddressesSeenDuring([&] { session = TorrentSession::Create(); });
    bool beyondLoopback = false;
    for (const auto& address : seen) beyondLoopback |= address != Loopback4;
    EXPECT_TRUE(beyondLoopback);
}
