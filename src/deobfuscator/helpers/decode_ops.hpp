#pragma once
// Bytes to text and base64 decoding shared by the normaliser, the base64
// expander, the decoding wrappers and the builtins.

#include <optional>
#include <string>
#include <string_view>

namespace kestrion::deobfuscator::helpers::decode_ops {

// Valid UTF-8 comes back as it is; otherwise every byte becomes the character
// of the same value (U+0000..U+00FF), all or nothing.
std::string bytes_to_latin1(std::string_view bytes);

// Every byte as the character of the same value, valid UTF-8 or not.
std::string bytes_as_latin1(std::string_view bytes);
// The inverse: one byte per character, its code point modulo 256; bytes that
// are not valid UTF-8 are taken as they are.
std::string latin1_to_bytes(std::string_view text);

// Standard-alphabet base64: strict decoding, then again with every character
// outside the alphabet dropped, then once more with the padding repaired.
std::optional<std::string> decode_base64_bytes(std::string_view text);

}  // namespace kestrion::deobfuscator::helpers::decode_ops
