#pragma once
// A file on disk opened read-only and read at explicit offsets (pread), so the engine can keep
// writing it while the stream reads. Owns the descriptor.

#include <cstdint>
#include <span>
#include <string>

namespace Kessling::detail {

class PositionalFile {
public:
    // Throws IOException naming the path when the file cannot be opened.
    static PositionalFile Open(const std::string& path);

    PositionalFile() = default;
    PositionalFile(PositionalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PositionalFile& operator=(PositionalFile&& other) noexcept;
    PositionalFile(const PositionalFile&) = delete;
    PositionalFile& operator=(const PositionalFile&) = delete;
    ~PositionalFile() { Close(); }

    // Fills destination from offset on; fewer bytes only where the file on disk ends.
    // Throws IOException on a read error.
    std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> destination) const;
    void Close() noexcept;

private:
    explicit PositionalFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace Kessling::detail
