#pragma once
// Text passes shared by the normaliser, the decoding wrappers and the goto
// unwrapper: C-style unescaping, URL decoding and joining of literal pieces.

#include <string>
#include <string_view>

namespace kestrion::deobfuscator::helpers::string_ops {

// PHP's stripcslashes; the decoded bytes are read as UTF-8 (invalid sequences
// become U+FFFD).
std::string stripcslashes(std::string_view text);
// The same decoding, every decoded byte carried as the Latin-1 character of its value.
std::string stripcslashes_latin1(std::string_view bytes);

// Joins quoted literals chained with "." or "+" ('ab' . 'cd' becomes 'abcd'),
// repeated until a pass changes nothing.
std::string concat_strings_in_content(std::string_view text);
// The same on `text` itself, which is only copied when a join is found.
void concat_strings_in_place(std::string& text);

// PHP's urldecode; decoded bytes are appended as Latin-1 characters.
std::string urldecode(std::string_view text);

}  // namespace kestrion::deobfuscator::helpers::string_ops
