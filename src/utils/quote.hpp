#pragma once
// The quoted form in which paths appear inside messages: double quotes around
// the bytes, with quotes, backslashes and control characters escaped and
// bytes that are not valid UTF-8 written as \xHH.

#include <string>
#include <string_view>

namespace kestrion::utils {

std::string quoted_path(std::string_view path);

}  // namespace kestrion::utils
