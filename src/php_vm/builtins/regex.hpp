#pragma once
// The pattern functions of the library, on the linear-time engine (RE2), so
// that no pattern can make matching run away. Patterns, subjects and
// replacements are read as lossy UTF-8 text; results hold that text's bytes.
// The delimiters of a PHP pattern are taken off by
// strip_php_regex_delimiters (php_vm/builtins.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace re2 {
class RE2;
class StringPiece;
}  // namespace re2

namespace kestrion::php_vm::builtins {

// The engine finds where a match lies cheaply, but extracting its groups
// costs about the match's length times the pattern's size times the number
// of groups wanted, and cannot be interrupted: a hundred nested groups over
// a 10 MiB match took 40 seconds. Extraction past this much of that work is
// refused.
inline constexpr uint64_t MAX_GROUP_WORK = uint64_t{1} << 30;

enum class GroupMatch { None, Found, TooCostly };

// The leftmost match in `text` at or after `pos`, with the spans of as many
// groups as `groups` holds (group 0, the whole match, first): the match is
// found alone, then its groups within it. TooCostly leaves the groups unset.
GroupMatch match_groups(const re2::RE2& re, std::string_view text, std::size_t pos, std::span<re2::StringPiece> groups);

// A pattern in the engine's own syntax with the meaning that the pattern
// functions give it: named groups may be written (?<name>...), \s holds the
// vertical tab and, with `unicode`, \d, \w, \s and their negations cover
// Unicode digits, word characters and white space (the engine's own are
// ASCII; without `unicode` the text matched must be ASCII for the same
// result). Word boundaries keep the engine's ASCII meaning.
std::string engine_pattern(std::string_view pattern, bool unicode);

Answer builtin_preg_match(Args args);
Answer builtin_preg_split(Args args);
// ereg_replace, or eregi_replace with `case_insensitive`.
Answer builtin_ereg_replace(Args args, bool case_insensitive);

}  // namespace kestrion::php_vm::builtins
