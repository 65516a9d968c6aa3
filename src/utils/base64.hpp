#pragma once
// Standard-alphabet base64 ("+", "/") with "=" padding.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::utils::base64 {

std::string encode(std::string_view bytes);

// Strict decoding: length a multiple of four, padding required and only at
// the end, no character outside the alphabet (white space included), zero
// unused bits in the last data character. The error names what was wrong.
Result<std::string> decode(std::string_view text);

// Lenient decoding: "=" padding optional (when present it must complete the
// last group), non-zero unused bits in the last character allowed; any other
// character, an "=" inside the text and a last group of one character are
// errors.
Result<std::string> decode_lenient(std::string_view text);

}  // namespace kestrion::utils::base64
