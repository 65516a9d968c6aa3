#pragma once
// Building, reshaping, combining, cutting and summing arrays. Every result is
// a new array (or the argument itself where nothing changes); arguments are
// never changed. Keys made from values are never folded: the String '5' and
// the Int 5 are different keys.

#include <cstddef>
#include <cstdint>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// range() gives at most this many elements, whatever the run's limits.
inline constexpr std::size_t MAX_RANGE_ELEMENTS = 100'000;
// array_merge_recursive follows one key path at most this deep, and visits
// at most this many times the run's maximum array size in entries; input
// beyond either is not handled.
inline constexpr std::size_t MAX_MERGE_DEPTH = 1'000;
inline constexpr uint64_t MERGE_BUDGET_FACTOR = 20;

// The one-byte strings from `a` to `b` (the endpoints give the direction),
// `step` giving only the stride.
Answer char_range(unsigned char a, unsigned char b, int64_t step);

Answer builtin_range(Args args);
Answer builtin_count(Args args);
Answer builtin_array_fill(Args args);
Answer builtin_array_pad(Args args);
Answer builtin_array_chunk(Args args);
Answer builtin_array_combine(Args args);
Answer builtin_array_flip(Args args);
Answer builtin_array_column(Args args);
Answer builtin_array_keys(Args args);
Answer builtin_array_values(Args args);
Answer builtin_array_merge(Args args);
Answer builtin_array_merge_recursive(Args args);
Answer builtin_array_replace(Args args);
Answer builtin_array_reverse(Args args);
Answer builtin_array_slice(Args args);
Answer builtin_array_splice(Args args);
Answer builtin_array_unique(Args args);
Answer builtin_array_sum(Args args);

}  // namespace kestrion::php_vm::builtins
