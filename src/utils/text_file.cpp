#include "utils/text_file.hpp"

#include <fcntl.h>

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
    if (out && !utf8::is_valid(*out)) return fail(INVALID_UTF8_MESSAGE);
    return out;
}

}  // namespace kestrion::utils
