#pragma once
// One-call pattern operations for code that holds a pattern as text. Each
// call compiles the pattern on first use through a per-thread cache (caseless,
// multiline, dotall and JIT, whatever inline flags it carries) and borrows a
// match context (limits 4,000,000 / 40,000) from a per-thread pool. None of
// them reports an error: a pattern that does not compile gives the fallback
// result, and match errors count as no (further) match.
//
// Neither the cache nor the pool stays borrowed while a match runs, so a
// replacement callback may call these functions again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/mod.hpp"

namespace kestrion::pcre2_utils::quick {

// Patterns are also built from file content (label names, say), so the cache
// forgets its least recently used entries beyond these bounds.
inline constexpr size_t CACHE_MAX_ENTRIES = 1024;
inline constexpr size_t CACHE_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr size_t POOL_MAX_IDLE = 4;

// Subject unchanged when the pattern does not compile.
std::string replace_all(std::string_view pattern, std::string_view subject, const Replacer& replacer);
std::string replace_all_str(std::string_view pattern, std::string_view subject, std::string_view replacement);
// Empty when the pattern does not compile.
std::vector<Groups> captures_iter(std::string_view pattern, std::string_view subject);
// First match from offset 0; none for no match, a bad pattern or a match error.
std::optional<Captures> captures_with_offsets(std::string_view pattern, std::string_view subject);
std::optional<Groups> captures(std::string_view pattern, std::string_view subject);
bool is_match(std::string_view pattern, std::string_view subject);

// This thread's cache and pool, for diagnostics and tests.
struct Stats {
    size_t cached_patterns = 0;
    size_t cached_bytes = 0;
    uint64_t compilations = 0;  // every Pcre2Code::create call made by the cache
    size_t idle_contexts = 0;
};
Stats stats();

}  // namespace kestrion::pcre2_utils::quick
