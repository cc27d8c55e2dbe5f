// Inputs that once broke the library (kept under findings/<target>/) and the valid inputs the
// engine makes, replayed through the entry points the fuzzer drives.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_inputs.hpp"

namespace Kessling::Fuzzing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty input rather
// than an error.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    for (const FuzzTarget& target : FuzzTargets()) names.emplace_back(target.name);
    return names;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {
protected:
    // The unchecked dereference relies on the parameters being names that TargetNames took from
    // FuzzTargets.
    const FuzzTarget& Target() const { return *FindFuzzTarget(GetParam()); }
};

TEST_P(FuzzReplay, KeptFindingsNoLongerBreakTheContract) {
    const fs::path folder = fs::path(KESSLING_FUZZ_FINDINGS_DIR) / GetParam();
    // Iterating over a missing folder would throw, so a target without findings is skipped first.
    if (!fs::exists(folder)) GTEST_SKIP() << "no finding kept for " << GetParam();
    for (const auto& entry : fs::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_NO_THROW(Target().run(ReadFile(entry.path())));
    }
}

TEST_P(FuzzReplay, EngineMadeInputsPassTheirEntryPoint) {
    const auto seeds = SeedInputs();
    ASSERT_TRUE(seeds.count(GetParam())) << "no seed for " << GetParam();
    for (const Bytes& input : seeds.at(GetParam())) {
        // At most the first 80 bytes label a failure; the min keeps the range inside shorter
        // inputs.
        SCOPED_TRACE(std::string(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 80)));
        EXPECT_NO_THROW(Target().run(input));
    }
}

// Target names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

// Findings are looked up by target name, so a folder that matches none, say after a target is
// renamed, would never be replayed.
TEST(FuzzReplayFolders, EveryFindingsFolderNamesATarget) {
    for (const auto& entry : fs::directory_iterator(KESSLING_FUZZ_FINDINGS_DIR)) {
        if (!entry.is_directory()) continue;
        EXPECT_NE(FindFuzzTarget(entry.path().filename().string()), nullptr) << entry.path();
    }
}

}  // namespace
}  // namespace Kessling::Fuzzing
