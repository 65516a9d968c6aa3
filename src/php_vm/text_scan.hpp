#pragma once
// Small byte scanners shared by the driver's text passes only.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/mod.hpp"

namespace kestrion::php_vm::text_scan {

inline constexpr std::size_t npos = std::string_view::npos;

// Tab, line feed, form feed, carriage return, space (never vertical tab).
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The same without form feed: some scanners do not skip it.
inline bool is_blank_no_ff(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
inline bool is_quote(char c) { return c == '\'' || c == '"'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ws(s[i])) ++i;
    return s.substr(i);
}
inline std::string_view trim_end(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_ws(s[n - 1])) --n;
    return s.substr(0, n);
}
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

inline std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

// ASCII case-insensitive: does `s` hold the lower-case `word` at `i`?
inline bool iat(std::string_view s, std::size_t i, std::string_view word) {
    if (i > s.size() || s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}
inline bool at(std::string_view s, std::size_t i, std::string_view word) {
    return i <= s.size() && s.substr(i).starts_with(word);
}
// First ASCII case-insensitive occurrence of the lower-case `word` from `from`.
inline std::size_t ifind(std::string_view s, std::string_view word, std::size_t from = 0) {
    if (word.empty() || s.size() < word.size()) return npos;
    const char first = word[0];
    const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    for (std::size_t i = from; i + word.size() <= s.size(); ++i)
        if ((s[i] == first || s[i] == upper) && iat(s, i, word)) return i;
    return npos;
}
// Last ASCII case-insensitive occurrence of the lower-case `word`.
inline std::size_t irfind(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return npos;
    for (std::size_t i = s.size() - word.size() + 1; i-- > 0;)
        if (iat(s, i, word)) return i;
    return npos;
}

inline bool contains(std::string_view s, std::string_view word) { return s.find(word) != npos; }

inline std::size_t count_non_ws(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_ws(c); }));
}

// Position after a quoted string that opens at `i` (a backslash takes the
// next byte along); the end of the text when it never closes.
inline std::size_t skip_quoted(std::string_view s, std::size_t i) {
    const char q = s[i];
    for (std::size_t k = i + 1; k < s.size();) {
        if (s[k] == '\\') k += 2;
        else if (s[k] == q) return k + 1;
        else ++k;
    }
    return s.size();
}
// Whether `s` holds more than `limit` bytes that are not whitespace.
inline bool more_non_ws_than(std::string_view s, std::size_t limit) {
    std::size_t count = 0;
    for (char c : s)
        if (!is_ws(c) && ++count > limit) return true;
    return false;
}

// Position of the quote that closes the string opening at `i`, or npos.
inline std::size_t closing_quote(std::string_view s, std::size_t i) {
    const char q = s[i];
    for (std::size_t k = i + 1; k < s.size();) {
        if (s[k] == '\\') k += 2;
        else if (s[k] == q) return k;
        else ++k;
    }
    return npos;
}

// A trailing "?>" (trailing whitespace ignored) cut together with the
// whitespace after it.
inline std::string_view cut_trailing_close(std::string_view s) {
    std::string_view t = trim_end(s);
    return t.ends_with("?>") ? t.substr(0, t.size() - 2) : s;
}

inline bool ends_with_close_tag(std::string_view s) { return trim_end(s).ends_with("?>"); }

inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : parts) out.append(p);
    return out;
}

// The call "name()" (blanks allowed before the parentheses) at the first
// position before `end`: its start and the position after "()".
inline std::optional<Span> find_var_call_span(std::string_view t, std::size_t end, std::string_view name) {
    end = std::min(end, t.size());
    if (end < name.size() + 2) return std::nullopt;
    // Only occurrences that start before `end` are looked for.
    const std::string_view window = t.substr(0, std::min(t.size(), end - 1 + name.size()));
    for (std::size_t p = window.find(name); p != npos; p = window.find(name, p + 1)) {
        std::size_t j = p + name.size();
        if (j < t.size() && is_word(t[j])) continue;
        j = skip_ws(t, j);
        if (at(t, j, "()")) return Span{p, j + 2};
    }
    return std::nullopt;
}

}  // namespace kestrion::php_vm::text_scan
