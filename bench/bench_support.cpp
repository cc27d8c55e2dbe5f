/*
 * Holds the helpers that the benchmark programs build on: engine settings, the network check,
 * option parsing, memory reading and JSON output. The settings functions are layered, each
 * starting from the pack of the one below and adding to it, so a change to the TCP-only pack
 * reaches the other two. A program first calls the network check, then parses its options, and at
 * the end chains Add calls on a JsonLine, which grow one string until Print writes it out.
 */
#include "bench_support.hpp"

#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <libtorrent/alert.hpp>

namespace Kessling::Bench {

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

lt::settings_pack TcpOnlySettings() {
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    return pack;
}

lt::settings_pack LocalEngineSettings(const std::string& listen) {
    lt::settings_pack pack = TcpOnlySettings();
    pack.set_str(lt::settings_pack::listen_interfaces, listen);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // This value replaces libtorrent's default mask rather than adding to it, so a category left
    // out here is not delivered.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::status | lt::alert_category::error | lt::alert_category::piece_progress);
    return pack;
}

lt::settings_pack LoopbackEngineSettings() { return LocalEngineSettings("127.0.0.1:0"); }

void RequireLoopbackOnly() {
    struct if_nameindex* interfaces = if_nameindex();
    // The array ends with an entry whose index is zero, so the index is tested before the name is
    // read.
    for (auto* entry = interfaces; entry && entry->if_index != 0; ++entry) {
        if (std::string(entry->if_name) == "lo") continue;
        std::fprintf(stderr, "error: network interface '%s' is present; run the benchmarks through 'make bench', "
                             "which runs them in a loopback-only network namespace.\n", entry->if_name);
        std::exit(1);
    }
    if_freenameindex(interfaces);
}

std::int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    // The kernel counts pages here, and the resident count is the second field: 1000 pages of 4096
    // bytes give 4096000.
    return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

Options::Options(int argc, char** argv) {
    int i = 1;
    // A first word without leading dashes is the command; only then does the index move past it,
    // so options may also start at once.
    if (argc > 1 && std::string(argv[1]).rfind("--", 0) != 0) command_ = argv[i++];
    for (; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument " + name);
        name = name.substr(2);
        // A following word is taken as the value unless it starts with two dashes. Thus "--a --b
        // 3" stores "1" for a and "3" for b, and "-5" still counts as a value. A repeated option
        // keeps its last value.
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
            values_[name] = argv[++i];
        else
            values_[name] = std::string(1, '1');
    }
}

std::string Options::Text(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) throw std::invalid_argument("missing option --" + name);
    return found->second;
}

std::string Options::Text(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

std::int64_t Options::Number(const std::string& name) const { return std::stoll(Text(name)); }

std::int64_t Options::Number(const std::string& name, std::int64_t fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : std::stoll(found->second);
}

std::vector<std::int64_t> ParseNumbers(const std::string& text) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(',', start);
        // Without a further comma, end is npos and the count stays huge, which substr cuts to the
        // rest of the text. "1,20,300" is cut at starts 0, 2 and 5; a trailing comma adds no
        // element, while an empty item between commas makes stoll throw.
        numbers.push_back(std::stoll(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return numbers;
}

void JsonLine::Key(const std::string& key) {
    // An empty body means that no key has been added yet, so the first key opens the brace and
    // later ones bring the separator. Print supplies the closing brace without storing it.
    body_ += body_.empty() ? "{" : ", ";
    body_ += "\"" + key + "\": ";
}

JsonLine& JsonLine::Add(const std::string& key, double value) {
    Key(key);
    char text[64];
    // Six significant digits are kept, so 1234567.0 comes out as 1.23457e+06, which is still a
    // JSON number.
    std::snprintf(text, sizeof text, "%.6g", value);
    body_ += text;
    return *this;
}

JsonLine& JsonLine::Add(const std::string& key, std::int64_t value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Add(const std::string& key, const std::string& value) {
    Key(key);
    body_ += "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') body_ += '\\';
        body_ += c;
    }
    body_ += "\"";
    return *this;
}

JsonLine& JsonLine::Add(const std::string& key, const std::vector<double>& values) {
    Key(key);
    body_ += "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%.6g", i ? ", " : "", values[i]);
        body_ += text;
    }
    body_ += "]";
    return *this;
}

void JsonLine::Print() const {
    std::printf("%s}\n", body_.empty() ? "{" : body_.c_str());
    std::fflush(stdout);
}

}  // namespace Kessling::Bench
