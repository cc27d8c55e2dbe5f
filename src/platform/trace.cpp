#include "platform/trace.hpp"

#include <cstdio>

namespace Kessling::detail {

void TraceLine(const std::string& line) noexcept {
    // One write per line so lines from several threads do not interleave.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace Kessling::detail
