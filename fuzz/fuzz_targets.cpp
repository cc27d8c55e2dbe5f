/*
 * Maps target names to the functions that run them, and splits and joins inputs made of several
 * texts. The table is a constant array, so pointers into it stay valid for the whole program.
 */
#include <algorithm>
#include <array>

#include "fuzz_checks.hpp"

namespace Kessling::Fuzzing {

namespace {

constexpr std::array targets{
    FuzzTarget{"torrent_id", &TorrentIdText},
    FuzzTarget{"requests", &RequestConstructors},
    FuzzTarget{"add_bytes", &AddTorrentBytes},
    FuzzTarget{"add_magnet", &AddTorrentMagnet},
    FuzzTarget{"http_request", &ServeHttpRequest},
    FuzzTarget{"http_handler", &DecideHttpAnswer},
    FuzzTarget{"http_range", &ParseRange},
    FuzzTarget{"ssdp_answer", &ParseSsdpDatagram},
    FuzzTarget{"upnp_description", &ParseDeviceDescription},
    FuzzTarget{"soap_answer", &ParseSoapAnswer},
};

}  // namespace

std::span<const FuzzTarget> FuzzTargets() { return targets; }

const FuzzTarget* FindFuzzTarget(std::string_view name) {
    // The string_view operand makes == compare the text, not the pointers.
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const FuzzTarget& target) { return target.name == name; });
    return found == targets.end() ? nullptr : &*found;
}

std::vector<std::string> SplitFields(Input input, std::size_t maxFields) {
    std::vector<std::string> fields;
    auto start = input.begin();
    // Stops one short of maxFields so that the last field keeps its NULs: a NUL b NUL c with
    // maxFields 2 gives a, then b NUL c.
    while (fields.size() + 1 < maxFields) {
        const auto end = std::find(start, input.end(), std::uint8_t{0});
        if (end == input.end()) break;
        fields.emplace_back(start, end);
        start = end + 1;
    }
    fields.emplace_back(start, input.end());
    // Missing fields become empty texts, so callers can index up to maxFields - 1.
    fields.resize(maxFields);
    return fields;
}

Bytes JoinFields(const std::vector<std::string>& fields) {
    Bytes joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined.push_back(0);
        joined.insert(joined.end(), fields[i].begin(), fields[i].end());
    }
    return joined;
}

}  // namespace Kessling::Fuzzing
