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

}  // namespace kestrion::utils::utf8
