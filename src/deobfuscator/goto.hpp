#pragma once
// Untangles PHP scrambled with goto jumps, for matching only (never run):
// labelled pieces are put back in execution order and simple conditional
// jumps become if, if-else, while and do-while blocks. Every pass works on
// text with patterns; nothing is parsed.

#include <cstddef>
#include <string>
#include <string_view>

#include "pcre2_utils/mod.hpp"

namespace kestrion::deobfuscator::goto_ {

inline constexpr std::size_t MAX_INPUT_BYTES = 2'000'000;  // bytes
inline constexpr std::size_t MAX_GOTOS = 12'000;

// Every function body holding at least three "goto " rewritten by
// `unwrap_goto`, then, as a rule, the whole text; the text comes back
// unchanged when it is refused (over 2,000,000 bytes, fewer than three
// "goto "). Never fails.
std::string unwrap_goto_in_functions(std::string_view source);

// Rewrites one piece of goto-scrambled code; a copy of the input when a gate
// refuses it or a reached goto names a label that is never defined.
std::string unwrap_goto(std::string_view code);

// Positions holding "goto" (any ASCII case) directly followed by a tab, line
// feed, form feed, carriage return or space; no word boundary is needed.
std::size_t count_gotos(std::string_view text);

// The whole match of a capture list, or empty.
std::string get_capture(const pcre2_utils::Groups& groups);

// The conditional-shape pass of `unwrap_goto`: each
//   L: if (C) { goto A; T: } goto B;
// that the earlier passes left is rewritten as an if-else, do-while, while
// or (branches swapped) if block, judged by the labels around it.
std::string rewrite_conditional_shapes(std::string_view text);

}  // namespace kestrion::deobfuscator::goto_
