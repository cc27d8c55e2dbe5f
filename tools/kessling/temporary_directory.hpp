#pragma once
// A directory of the command's own, made with a unique name and removed with all it holds when
// the object goes, on every way out but a kill.

#include <filesystem>
#include <string>

namespace Kessling::Tool {

class TemporaryDirectory {
public:
    // Makes parent/prefixXXXXXX; throws ToolError when it cannot.
    TemporaryDirectory(const std::filesystem::path& parent, const std::string& prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace Kessling::Tool
