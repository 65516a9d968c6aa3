#pragma once
// Replacement callbacks for `quick::replace_all` that decode escapes while a
// text is normalised for matching. Each returns the whole match unchanged
// when its rule does not apply.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pcre2_utils/mod.hpp"

namespace kestrion::pcre2_utils::replacers {

// The patterns these callbacks are written for.
inline constexpr std::string_view HTML_ENTITY_PATTERN =
    R"(&(?:#(\d{1,7})|#x([0-9a-fA-F]{1,6})|(\w{1,20}));)";
inline constexpr std::string_view PERCENT_ESCAPE_PATTERN = R"(%([0-9a-fA-F]{2}))";
inline constexpr std::string_view BACKSLASH_ESCAPE_PATTERN = R"(\\x([0-9a-fA-F]{1,2})|\\([0-7]{2,3}))";
inline constexpr std::string_view CHR_CALL_PATTERN = R"((?i)\bchr\s*\(\s*([0-9a-fA-Fx^]+)\s*\))";

// Numeric references to Unicode scalar values and eight named references
// (case-sensitive) become their UTF-8 text.
std::string html_entity(const Groups& groups);
// "%41" becomes "A"; escapes of 0x80 and above stay.
std::string percent_escape(const Groups& groups);
// "\x41" and "\101" become "A"; values of 0x80 and above stay.
std::string backslash_escape(const Groups& groups);
// chr(65) and chr(0x61^0x20) become a quoted character below 128.
std::string chr_call(const Groups& groups);

enum class NumberError : uint8_t { Empty, InvalidDigit, Overflow };
// The number rule of `chr` arguments: "0x"/"0X" hexadecimal, a leading "0"
// followed only by octal digits octal, otherwise decimal; unsigned 32-bit;
// Unicode white space around it is ignored.
std::expected<uint32_t, NumberError> parse_chr_number(std::string_view text);

}  // namespace kestrion::pcre2_utils::replacers
