// The libFuzzer program. KESSLING_FUZZ_TARGET names the entry point it drives; with
// --write-seeds DIR it writes every target's seed corpus to DIR/<target>/ instead.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz_inputs.hpp"

namespace {

// Set once by LLVMFuzzerInitialize, which libFuzzer calls before the first input. A missing or
// unknown name ends the process there, so the input callback can use it without a null test.
const Kessling::Fuzzing::FuzzTarget* target = nullptr;

int WriteSeeds(const std::filesystem::path& directory) {
    for (const auto& [name, inputs] : Kessling::Fuzzing::SeedInputs()) {
        std::filesystem::create_directories(directory / name);
        // The files are numbered by position in the list, so another run overwrites seed-0, seed-1
        // and so on.
        for (std::size_t i = 0; i < inputs.size(); ++i)
            std::ofstream(directory / name / ("seed-" + std::to_string(i)), std::ios::binary)
                .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
        std::printf("%s\n", name.c_str());
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (*argc == 3 && std::strcmp((*argv)[1], "--write-seeds") == 0) std::exit(WriteSeeds((*argv)[2]));
    const char* name = std::getenv("KESSLING_FUZZ_TARGET");
    target = name ? Kessling::Fuzzing::FindFuzzTarget(name) : nullptr;
    if (!target) {
        std::fprintf(stderr, "set KESSLING_FUZZ_TARGET to one of:");
        for (const auto& known : Kessling::Fuzzing::FuzzTargets()) std::fprintf(stderr, " %s", known.name);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nothing is caught here: an exception that leaves the target ends the process, and libFuzzer
    // then reports the input as a crash. Returning 0 lets the input join the corpus.
    target->run(Kessling::Fuzzing::Input(data, size));
    return 0;
}
