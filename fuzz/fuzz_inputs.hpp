#pragma once
// Entry points that feed outside input into one path of the library each. Every entry point
// accepts the outcomes the library's contract allows (a result, or one of the documented
// exception kinds) and lets anything else escape: an escaping exception is a finding. The same
// entry points serve the libFuzzer targets and the suite's replay of kept inputs.

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Kessling::Fuzzing {

using Input = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// The library broke its contract on an input: a wrong result, not a documented failure.
class FuzzFinding final : public std::logic_error {
public:
    explicit FuzzFinding(const std::string& what) : std::logic_error(what) {}
};

struct FuzzTarget {
    const char* name;
    void (*run)(Input input);
};

// Every target, in a fixed order; FindFuzzTarget returns null for an unknown name.
std::span<const FuzzTarget> FuzzTargets();
const FuzzTarget* FindFuzzTarget(std::string_view name);

// Valid inputs made by the engine itself (torrents it created, their magnet links and ids),
// per target name: the seed corpora, and the suite's check that valid input passes.
std::map<std::string, std::vector<Bytes>> SeedInputs();

// Inputs that carry several texts keep them apart with NUL bytes.
std::vector<std::string> SplitFields(Input input, std::size_t maxFields);
Bytes JoinFields(const std::vector<std::string>& fields);

}  // namespace Kessling::Fuzzing
