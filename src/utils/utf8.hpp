#pragma once
// UTF-8 helpers shared by every module that reads or writes UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrion::utils::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Appends the UTF-8 encoding of a code point (U+FFFD for surrogates and values
// above U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

// Length of the valid UTF-8 sequence starting at s[i] (its value in cp), or 0
// when the bytes there are not one.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp);

// Lossy reading: valid sequences kept, each maximal invalid subpart replaced
// by U+FFFD (the usual "substitution of maximal subparts").
std::string to_string_lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);
// Where the run of ASCII bytes from `from` ends (the size when it runs to the end).
std::size_t ascii_prefix(std::string_view bytes, std::size_t from = 0);
// No byte of 0x80 or above.
inline bool is_ascii(std::string_view bytes) { return ascii_prefix(bytes) == bytes.size(); }
// Length of the longest valid prefix (the whole size when valid).
std::size_t valid_up_to(std::string_view bytes);

// Trims characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The first white-space separated word of `text` (valid UTF-8); empty when none.
std::string_view first_word(std::string_view text);

}  // namespace kestrion::utils::utf8
