#pragma once
// Peels eval(base64_decode('...')) layers, optionally with gzinflate or
// gzuncompress in between, by decoding the literal in place. Needs no
// interpreter: only single quoted base64 literals are expanded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrion::scanner::base64_expand {

inline constexpr int MAX_ROUNDS = 20;
inline constexpr std::size_t MIN_LITERAL = 11;
// Largest output of one decompressed literal.
inline constexpr std::size_t MAX_INFLATED_LITERAL = 999'999;
// One call never makes the text longer than its input plus this much; at the
// bound the expansion stops and the text expanded so far is returned.
inline constexpr std::size_t MAX_TOTAL_GROWTH = 16 * 1024 * 1024;
// Nor does it decompress more than this in all (failed attempts included,
// since a rejected literal is tried again in every round).
inline constexpr uint64_t MAX_TOTAL_INFLATED = 128 * 1024 * 1024;

// Never fails; returns a copy of the input when nothing can be expanded.
std::string expand_inline_base64_evals(std::string_view text);

}  // namespace kestrion::scanner::base64_expand
