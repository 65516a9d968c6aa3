#pragma once
// An owned file descriptor, closed when it goes out of scope, and the two
// loops that every module needs around read and write.

#include <cstddef>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace kestrion::utils {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying on interruption. Returns 0 or an errno value;
// a write that accepts nothing counts as ENOSPC.
int write_all(int fd, std::string_view bytes);

// Reads up to `n` bytes, retrying on interruption and short reads; stops early
// only at end of file. Returns the count, or -1 with errno set.
ssize_t read_full(int fd, void* buf, size_t n);

}  // namespace kestrion::utils
