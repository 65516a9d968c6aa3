#pragma once
// The text that --decode prints, and the character functions with which
// matches in a normalised view are mapped back to raw bytes.

#include <optional>
#include <string>
#include <string_view>

namespace kestrion::scanner::normalize {

// Comment removal and white-space folding, read as UTF-8 (invalid sequences
// become U+FFFD).
std::string strip_php_whitespace(std::string_view content);

// At-signs dropped, and spaces next to operator bytes.
std::string normalize_php_content(std::string_view bytes);
std::string normalize_php_content_bytes(std::string_view bytes);

// The first character when the whole byte string is valid, non-empty UTF-8.
std::optional<char32_t> decode_utf8_char(std::string_view bytes);

// The ASCII look-alike of a character (fullwidth forms, accented Latin,
// Greek and Cyrillic capitals and small letters, typographic punctuation).
std::optional<char> transliterate_to_latin(char32_t c);

}  // namespace kestrion::scanner::normalize
