#pragma once
// Text encodings of file contents: the UTF-16/UTF-32 round trip around
// cleaning, and the byte-preserving reading of file bytes as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrion::remedor::encoding {

enum class TextEncoding : uint8_t { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// Guesses the encoding from a byte-order mark or from the zero bytes of ASCII
// text; everything else is Utf8.
TextEncoding detect_encoding(std::string_view bytes);

// UTF-8 bytes of the content, without a leading byte-order mark; none when the
// bytes are not valid in that encoding (odd UTF-16 length, lone surrogate,
// UTF-32 length not a multiple of four).
std::optional<std::string> to_utf8(std::string_view bytes, TextEncoding encoding);

// Cleaned UTF-8 bytes back in the file's encoding; the byte-order mark is
// written exactly when the bytes as read began with it.
std::string from_utf8(std::string_view cleaned, TextEncoding encoding, std::string_view original);

// Valid UTF-8 is kept; every other byte becomes the character U+0080..U+00FF
// (or ASCII) of the same value, so no byte is lost.
std::string bytes_to_string_byte_preserving(std::string_view bytes);

}  // namespace kestrion::remedor::encoding
