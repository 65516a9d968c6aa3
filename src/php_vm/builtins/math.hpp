#pragma once
// Numbers and types: arithmetic on the value model's integer and float
// forms (integers wrap), radix conversions with their exact treatment of
// prefixes, signs and stray digits, the type tests, and the fixed answers of
// the class and object queries.

#include <cstdint>
#include <optional>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// An optional sign, then one or more digits of `base` (2 to 36, letters of
// either case) and nothing else, within the signed 64-bit range.
std::optional<int64_t> radix_parse(std::string_view text, int base);
// A whole decimal float: sign, digits with an optional point and fraction,
// an optional exponent; or the words for infinity and NaN in any case.
std::optional<double> whole_decimal_float(std::string_view s);

Answer builtin_abs(Args args);
Answer builtin_max(Args args);
Answer builtin_min(Args args);
Answer builtin_pow(Args args);
Answer builtin_round(Args args);
Answer builtin_intval(Args args);
Answer builtin_base_convert(Args args);
Answer builtin_gettype(Args args);

}  // namespace kestrion::php_vm::builtins
