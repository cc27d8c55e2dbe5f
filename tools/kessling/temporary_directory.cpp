/*
 * Makes a uniquely named directory and removes its whole tree on destruction.
 */
#include "temporary_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

TemporaryDirectory::TemporaryDirectory(const std::filesystem::path& parent, const std::string& prefix) {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw ToolError("cannot make a directory in " + Printable(parent.string()) + ": " + std::strerror(errno));
    // Absolute, so a later change of working directory cannot redirect the removal.
    path_ = std::filesystem::absolute(pattern).lexically_normal();
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace Kessling::Tool
