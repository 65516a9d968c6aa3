#pragma once
// sprintf and number_format on bytes: the integer conversions as digit
// strings, %c byte by byte, positional arguments, fixed-point floats from the
// exact value of the double. Results are bounded by the run's maximum string
// size.

#include <cstdint>
#include <string>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// The exact value of `x` rounded to `digits` places after the point (exact
// halfway cases to even), never in exponent form; "NaN", "inf" and "-inf"
// for the special values. `digits` above 65535 counts as 65535.
std::string fixed_point(double x, uint64_t digits);

Answer builtin_sprintf(Args args);
Answer builtin_number_format(Args args);

}  // namespace kestrion::php_vm::builtins
