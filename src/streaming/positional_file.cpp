/*
 * Opens a file by path and fills buffers from it, turning errno into IOException. A descriptor of
 * -1 means no file: Close and a move leave it behind, so no descriptor is closed twice.
 */
#include "streaming/positional_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kessling/platform/exceptions.hpp"

namespace Kessling::detail {

PositionalFile PositionalFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IOException("Could not open " + path + ": " + std::strerror(errno));
    return PositionalFile(fd);
}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
    // Without this test a self-move would close the file it means to keep.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::size_t PositionalFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> destination) const {
    std::size_t done = 0;
    // A short read goes on where it stopped: after 60 of 100 bytes, the next pread asks for 40 at
    // offset + 60.
    while (done < destination.size()) {
        const ssize_t got = ::pread(fd_, destination.data() + done, destination.size() - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IOException(std::string("Could not read the streamed file: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void PositionalFile::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace Kessling::detail
