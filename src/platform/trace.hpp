#pragma once
// The diagnostic trace: one line on standard error, for failures nobody else can be told of.

#include <string>

namespace Kessling::detail {

void TraceLine(const std::string& line) noexcept;

}  // namespace Kessling::detail
