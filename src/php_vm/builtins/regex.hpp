#pragma once
// The pattern functions of the library, on the linear-time engine (RE2), so
// that no pattern can make matching run away. Patterns, subjects and
// replacements are read as lossy UTF-8 text; results hold that text's bytes.
// The delimiters of a PHP pattern are taken off by
// strip_php_regex_delimiters (php_vm/builtins.hpp).

#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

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
