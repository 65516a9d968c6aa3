#pragma once
// Reading a whole small file, as bytes or as UTF-8 text.

#include <string>

#include "utils/error.hpp"

namespace kestrion::utils {

inline constexpr const char* INVALID_UTF8_MESSAGE = "stream did not contain valid UTF-8";

// The file's bytes. Errors carry the system's text.
Result<std::string> read_file(const std::string& path);

// The file's bytes when they are valid UTF-8. Errors carry the system's text
// ("No such file or directory (os error 2)") or INVALID_UTF8_MESSAGE.
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace kestrion::utils
