/*
 * Reads one file whole, refuses it unless it is valid UTF-8, strips its whitespace, normalises the
 * rest and writes that to standard output. Nothing is printed there until the whole text is ready,
 * so a file that can't be read leaves the output empty. Messages go to standard error and don't
 * mix with the text.
 */
#include "bin/decode_mode.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "scanner/normalize.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/utf8.hpp"

namespace kestrion::malvorn {

namespace {

Result<std::string> read_text(const std::string& path) {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(system_error(errno));
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = utils::read_full(fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(system_error(errno));
        bytes.append(buf, static_cast<std::size_t>(n));
        // A short count means the end of the file. A file of exactly 65536 bytes takes a second
        // pass that reads 0.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    if (!utils::utf8::is_valid(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

int run_decode_mode(const std::string& path) {
    Result<std::string> text = read_text(path);
    if (!text) {
        fmt::print(stderr, "Warning: cannot read '{}': {}\n", path, text.error());
        return 1;
    }
    namespace normalize = scanner::normalize;
    std::string out = normalize::normalize_php_content(normalize::strip_php_whitespace(*text));
    if (int err = utils::write_all(STDOUT_FILENO, out)) {
        fmt::print(stderr, "Failed to write decoded output: {}\n", system_error(err));
        return 1;
    }
    return 0;
}

}  // namespace kestrion::malvorn
