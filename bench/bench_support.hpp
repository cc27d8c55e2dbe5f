#pragma once
// What every benchmark program shares: the clock, the loopback-only engine settings, a refusal to
// run outside a loopback-only namespace, resident memory, and one JSON object per output line
// for the driver to read.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>

namespace Kessling::Bench {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start);

// TCP only: every engine in the benchmarks uses the same transport, and uTP over loopback is slow
// and erratic.
lt::settings_pack TcpOnlySettings();

// Listening on `listen`, no DHT/LSD/UPnP/NAT-PMP, TCP only, with the alerts the programs that
// drive libtorrent alone wait for; libtorrent's defaults otherwise.
lt::settings_pack LocalEngineSettings(const std::string& listen);
// LocalEngineSettings on 127.0.0.1, an ephemeral port.
lt::settings_pack LoopbackEngineSettings();

// Exits with a message when the process sees any network interface but loopback.
void RequireLoopbackOnly();

// The process's resident set, from /proc/self/statm.
std::int64_t ResidentBytes();

// An optional command word first, then options of the form --name value, and bare --flag (value "1").
class Options {
public:
    Options(int argc, char** argv);
    std::string Text(const std::string& name) const;
    std::string Text(const std::string& name, const std::string& fallback) const;
    std::int64_t Number(const std::string& name) const;
    std::int64_t Number(const std::string& name, std::int64_t fallback) const;
    const std::string& Command() const { return command_; }

private:
    std::string command_;
    std::map<std::string, std::string> values_;
};

// A comma-separated list of integers.
std::vector<std::int64_t> ParseNumbers(const std::string& text);

// Builds one line of JSON: {"key": value, ...}, printed and flushed by Print.
class JsonLine {
public:
    JsonLine& Add(const std::string& key, double value);
    JsonLine& Add(const std::string& key, std::int64_t value);
    JsonLine& Add(const std::string& key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
    JsonLine& Add(const std::string& key, const std::string& value);
    JsonLine& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
    JsonLine& Add(const std::string& key, const std::vector<double>& values);
    void Print() const;

private:
    std::string body_;
    void Key(const std::string& key);
};

}  // namespace Kessling::Bench
