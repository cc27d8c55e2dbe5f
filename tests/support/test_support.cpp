#include "support/test_support.hpp"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session/session_state.hpp"

namespace Kessling::Testing {

namespace {

// Sessions must never reach beyond this machine: refuse to run outside the namespace that the
// test command makes (loopback, plus the veth pair of the start-up socket check).
class LoopbackOnlyEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        const std::set<std::string> allowed = {"lo", "kess0", "kess1"};
        // if_nameindex asks the kernel about this namespace (sysfs may show the host's).
        struct if_nameindex* interfaces = if_nameindex();
        for (auto* entry = interfaces; entry && entry->if_index != 0; ++entry) {
            const std::string name = entry->if_name;
            if (allowed.count(name)) continue;
            std::fprintf(stderr,
                         "error: network interface '%s' is present. Run the tests through 'make test', which runs "
                         "them in a loopback-only network namespace.\n",
                         name.c_str());
            std::exit(1);
        }
        if_freenameindex(interfaces);
    }
};

const auto* const loopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyEnvironment);

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("kessling-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void RecordingLogger::Log(LogLevel level, const std::string& message) {
    std::lock_guard guard(mutex_);
    lines_.emplace_back(level, message);
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

bool SessionLockIsFree(ITorrentSession& session) {
    std::shared_mutex& lock = *detail::SessionAccess::StateOf(session).lock;
    // The pump holds the lock in read mode for a moment whenever the engine has alerts, so a
    // single try can meet it; a lock a failed call left held stays held for the whole second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    do {
        if (lock.try_lock()) {
            lock.unlock();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace Kessling::Testing
