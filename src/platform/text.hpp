#pragma once
// The library's text and the engine's 8-bit strings are both UTF-8.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace Kessling::detail {

// Library text to the engine: every byte passes, an inner NUL included.
inline std::string OutgoingText(const std::string& text) { return text; }

// Engine text to the library: the bytes up to the first NUL.
inline std::string IncomingText(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }
// The same for a string the caller gives up (the engine's own copy, a message): cut, not copied.
inline std::string IncomingText(std::string&& text) {
    text.resize(std::min(text.size(), text.find('\0')));
    return std::move(text);
}
inline std::string IncomingText(const char* text) { return IncomingText(std::string_view(text)); }

}  // namespace Kessling::detail
