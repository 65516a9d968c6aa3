#pragma once
// Reading a whole small file, as bytes or as UTF-8 text.

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "utils/error.hpp"

namespace kestrion::utils {

inline constexpr const char* INVALID_UTF8_MESSAGE = "stream did not contain valid UTF-8";

// The file's bytes. Errors carry the system's text.
Result<std::string> read_file(const std::string& path);

// The file's bytes when they are valid UTF-8. Errors carry the system's text
// ("No such file or directory (os error 2)") or INVALID_UTF8_MESSAGE.
Result<std::string> read_utf8_file(const std::string& path);

// The bytes of a regular file of at most `cap` bytes: a FIFO, a device or a
// directory is refused without blocking on it or reading from it, and so is a
// larger file (also one that grows while it is read).
Result<std::string> read_regular_file(const std::string& path, uint64_t cap);

// "directory", "FIFO", "character device", … for messages about a file type.
const char* file_type_name(mode_t mode);

// Text without a UTF-8 byte-order mark at its start.
std::string_view strip_bom(std::string_view text);

}  // namespace kestrion::utils
