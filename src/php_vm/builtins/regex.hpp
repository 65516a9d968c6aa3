#pragma once
// The pattern functions of the library, on the linear-time engine (RE2), so
// that no pattern can make matching run away. Patterns, subjects and
// replacements are read as lossy UTF-8 text; results hold that text's bytes.
// The delimiters of a PHP pattern are taken off by
// strip_php_regex_delimiters (php_vm/builtins.hpp).

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

Answer builtin_preg_match(Args args);
Answer builtin_preg_split(Args args);
// ereg_replace, or eregi_replace with `case_insensitive`.
Answer builtin_ereg_replace(Args args, bool case_insensitive);

}  // namespace kestrion::php_vm::builtins
