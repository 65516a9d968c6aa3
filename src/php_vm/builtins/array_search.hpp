#pragma once
// Looking things up in arrays, comparing two arrays, PHP's internal array
// pointer (kept per run, keyed by the array's storage), and the library
// answers of the array functions whose real work the evaluator does (the
// stack and queue functions, the sorts, array_map with no callback).

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

Answer builtin_in_array(Args args);
Answer builtin_array_search(Args args);
Answer builtin_array_diff(Args args);
Answer builtin_array_diff_key(Args args);
Answer builtin_array_intersect(Args args);
Answer builtin_array_pop(Args args);
Answer builtin_array_shift(Args args);

}  // namespace kestrion::php_vm::builtins
