#pragma once
// The library's text and the engine's 8-bit strings are both UTF-8.

#include <string>
#include <string_view>

namespace Kessling::detail {

// Library text to the engine: every byte passes, an inner NUL included.
inline std::string OutgoingText(const std::string& text) { return text; }

// Engine text to the library: the bytes up to the first NUL.
inline std::string IncomingText(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace Kessling::detail
