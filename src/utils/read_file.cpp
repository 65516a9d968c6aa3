/*
 * Loads a whole file into a string: the descriptor is opened, checked with fstat, then read in 64
 * KiB blocks until a short one marks the end.
 */
#include "utils/read_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/fd.hpp"

namespace kestrion::utils {

Result<std::string> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    // A directory opens read-only without error, so it is turned away here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
    std::string out;
    // The size is a hint for the allocation; the loop decides how much is read.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read_full(fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::unexpected(system_error(errno));
        out.append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    return out;
}

}  // namespace kestrion::utils
