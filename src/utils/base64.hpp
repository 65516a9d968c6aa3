#pragma once
// Standard-alphabet base64 ("+", "/") with "=" padding, canonical form only.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::utils::base64 {

std::string encode(std::string_view bytes);

// Strict decoding: length a multiple of four, padding required and only at
// the end, no character outside the alphabet (white space included), zero
// unused bits in the last data character. The error names what was wrong.
Result<std::string> decode(std::string_view text);

}  // namespace kestrion::utils::base64
