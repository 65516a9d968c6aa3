#pragma once
// Values to text and back: unserialize reads PHP's serialization format
// (objects come back as plain arrays of their properties), json_encode writes
// JSON text; serialize, json_decode and the dumps have fixed trivial answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// Values at this nesting depth or deeper are refused.
inline constexpr uint32_t UNSERIALIZE_MAX_DEPTH = 4096;

Answer builtin_unserialize(Args args);
// One value at `pos` (moved past it), on a fresh stack segment when the
// stack runs low; none at the end of the input, at UNSERIALIZE_MAX_DEPTH or on
// malformed text.
std::optional<value::PhpValue> php_unserialize(std::string_view input, std::size_t& pos, uint32_t depth);
// The same without the end and depth checks; nested values go through
// php_unserialize at depth + 1.
std::optional<value::PhpValue> php_unserialize_inner(std::string_view input, std::size_t& pos, uint32_t depth);
// A backslash and two hexadecimal digits become that byte (the S format).
std::string php_unserialize_unescape(std::string_view bytes);

Answer builtin_json_encode(Args args);
// Appends the JSON text of `v` to `out`; false once `out` has grown past
// `limit` bytes (arrays may share one large value many times over).
bool json_encode_value(const value::PhpValue& v, std::string& out, std::size_t limit);

}  // namespace kestrion::php_vm::builtins
