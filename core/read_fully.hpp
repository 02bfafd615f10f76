// Reading open files: a descriptor that closes itself, and one read of `count` bytes from
// `offset` that goes on after interruptions and short reads. Header only: the directory
// store's native module uses it too, which links nothing else of the library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvo {

// Owns an open file's descriptor (or a failed open's -1), and closes it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct ReadOutcome {
    std::uint64_t bytes = 0;  // fewer than asked only where the file ends (or got shorter)
    int error = 0;            // the errno of a failed read, 0 when none failed
};

inline ReadOutcome read_fully(int fd, void* out, std::uint64_t count, std::uint64_t offset) {
    ReadOutcome r;
    auto* base = static_cast<char*>(out);
    while (r.bytes < count) {
        const ssize_t n = ::pread(fd, base + r.bytes, count - r.bytes, static_cast<off_t>(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.bytes += static_cast<std::uint64_t>(n);
    }
    return r;
}

}  // namespace kelvo
