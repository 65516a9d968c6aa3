#pragma once
// Cutting, joining, padding, trimming and re-casing byte strings, and the
// small rewriters strrev, strip_tags, nl2br and wordwrap. Case mapping
// changes ASCII letters only; character-set arguments are plain byte sets.
// Results that would outgrow the run's size limits are refused: strings past
// the maximum string size (the empty string), arrays past the maximum array
// size (false).

#include <string_view>
#include <vector>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// The pieces of `text` around every non-overlapping occurrence of the
// non-empty `delimiter`, empty pieces kept; views into `text`.
std::vector<std::string_view> bytes_split(std::string_view text, std::string_view delimiter);

Answer builtin_str_pad(Args args);
Answer builtin_str_repeat(Args args);
Answer builtin_str_split(Args args);
Answer builtin_explode(Args args);
Answer builtin_str_getcsv(Args args);
Answer builtin_strip_tags(Args args);

}  // namespace kestrion::php_vm::builtins
