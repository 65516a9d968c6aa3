/*
 * Reads files whole into memory, with one reader for any path, one that also demands valid UTF-8,
 * and one that accepts nothing but regular files up to a size cap. They open a descriptor and
 * append blocks until one comes back short, which is taken as the end of the file.
 */
#include "utils/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/fd.hpp"
#include "utils/utf8.hpp"

namespace kestrion::utils {

Result<std::string> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(system_error(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = read_full(fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(system_error(errno));
        out.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    return out;
}

Result<std::string> read_utf8_file(const std::string& path) {
    auto out = read_file(path);
    // A failed read skips the check and keeps its own system error.
    if (out && !utf8::is_valid(*out)) return fail(INVALID_UTF8_MESSAGE);
    return out;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t cap) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    // The type comes from the open descriptor, so it describes the very file that would be read.
    if (!S_ISREG(st.st_mode)) return failf("not a regular file ({})", file_type_name(st.st_mode));
    // The "+" marks a count reached while reading: with a cap of 100, a file that had 80 bytes at
    // fstat and yields 130 is reported as "130+ bytes".
    auto too_large = [&](uint64_t size) {
        return failf("the file is larger than the limit of {} bytes ({}{} bytes)", cap, size,
                     size > static_cast<uint64_t>(st.st_size) ? "+" : "");
    };
    if (static_cast<uint64_t>(st.st_size) > cap) return too_large(static_cast<uint64_t>(st.st_size));
    std::string out;
    // Reserved after the cap check, so the allocation asked for stays within the cap.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read_full(fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(system_error(errno));
        out.append(buf, static_cast<size_t>(n));
        // Checked per block, so a growing file overshoots the cap by at most one buffer before it
        // is refused.
        if (out.size() > cap) return too_large(out.size());
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    return out;
}

const char* file_type_name(mode_t m) {
    if (S_ISREG(m)) return "regular file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISFIFO(m)) return "FIFO";
    if (S_ISCHR(m)) return "character device";
    if (S_ISBLK(m)) return "block device";
    if (S_ISSOCK(m)) return "socket";
    if (S_ISLNK(m)) return "symbolic link";
    return "unknown type";
}

std::string_view strip_bom(std::string_view text) {
    // One mark is removed, not a run of them; the result still points into the caller's bytes.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

}  // namespace kestrion::utils
