/*
 * Turns one match's groups into replacement text for HTML entities, percent and backslash escapes,
 * and chr calls. Each callback picks the group that took part, parses it with parse_radix under a
 * limit and builds the decoded text. A missing group, a failed parse or a value out of range falls
 * back to whole(), which puts the match back unchanged.
 */
#include "pcre2_utils/replacers.hpp"

#include <vector>

#include "utils/utf8.hpp"

namespace kestrion::pcre2_utils::replacers {
namespace {

const std::string* group(const Groups& g, size_t i) {
    // Groups ends at the highest group that took part, so an index past the end means the same as
    // an absent entry.
    return i < g.size() && g[i] ? &*g[i] : nullptr;
}

std::string whole(const Groups& g) { return g.empty() || !g[0] ? std::string() : *g[0]; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than the radixes used here (8, 10 and 16), so the caller's digit check rejects the
    // character.
    return 99;
}

// Unsigned parse in a radix with an optional leading "+", as a limit-checked
// accumulation (no wrap-around).
std::expected<uint64_t, NumberError> parse_radix(std::string_view s, unsigned radix, uint64_t max) {
    if (s.empty()) return std::unexpected(NumberError::Empty);
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(NumberError::InvalidDigit);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d >= static_cast<int>(radix)) return std::unexpected(NumberError::InvalidDigit);
        // Before this step v is at most max, which is 32 bits wide at most here, and the radix is
        // at most 16, so the 64-bit product cannot wrap before the check.
        v = v * radix + static_cast<unsigned>(d);
        if (v > max) return std::unexpected(NumberError::Overflow);
    }
    return v;
}

std::string quoted_char(uint32_t v) {
    std::string out = "'";
    out += static_cast<char>(v);
    out += '\'';
    return out;
}

}  // namespace

std::expected<uint32_t, NumberError> parse_chr_number(std::string_view text) {
    std::string_view s = utils::utf8::trim(text);
    constexpr uint64_t MAX = 0xFFFFFFFFu;
    std::expected<uint64_t, NumberError> v;
    // "0x41" and "0101" both give 65. "089" is not all octal digits, so it is read as decimal 89,
    // and a lone "0" is decimal too.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        v = parse_radix(s.substr(2), 16, MAX);
    } else if (s.size() > 1 && s[0] == '0' &&
               s.substr(1).find_first_not_of("01234567") == std::string_view::npos) {
        v = parse_radix(s.substr(1), 8, MAX);
    } else {
        v = parse_radix(s, 10, MAX);
    }
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v);
}

std::string html_entity(const Groups& g) {
    std::optional<uint64_t> number;
    if (const std::string* dec = group(g, 1)) {
        if (auto v = parse_radix(*dec, 10, 0xFFFFFFFFu)) number = *v;
    } else if (const std::string* hex = group(g, 2)) {
        if (auto v = parse_radix(*hex, 16, 0xFFFFFFFFu)) number = *v;
    } else if (const std::string* name = group(g, 3)) {
        static const std::pair<std::string_view, std::string_view> NAMED[] = {
            {"lt", "<"},    {"gt", ">"},   {"amp", "&"},          {"quot", "\""},
            {"apos", "'"},  {"nbsp", " "}, {"reg", "\xC2\xAE"},   {"copy", "\xC2\xA9"},
        };
        for (const auto& [n, text] : NAMED)
            if (*name == n) return std::string(text);
        return whole(g);
    }
    // Surrogates and values past the last code point have no UTF-8 form. "&#65;" gives "A", while
    // "&#xD800;" stays as it is.
    if (number && *number <= 0x10FFFF && !(*number >= 0xD800 && *number <= 0xDFFF)) {
        std::string out;
        utils::utf8::append_code_point(out, static_cast<char32_t>(*number));
        return out;
    }
    return whole(g);
}

std::string percent_escape(const Groups& g) {
    if (const std::string* hex = group(g, 1))
        if (auto v = parse_radix(*hex, 16, 0xFF); v && *v < 0x80) return std::string(1, static_cast<char>(*v));
    return whole(g);
}

std::string backslash_escape(const Groups& g) {
    // Starting from an error sends a match without either group to the fallback.
    std::expected<uint64_t, NumberError> v = std::unexpected(NumberError::Empty);
    if (const std::string* hex = group(g, 1)) v = parse_radix(*hex, 16, 0xFF);
    else if (const std::string* oct = group(g, 2)) v = parse_radix(*oct, 8, 0xFF);
    if (v && *v < 0x80) return std::string(1, static_cast<char>(*v));
    return whole(g);
}

std::string chr_call(const Groups& g) {
    const std::string* arg = group(g, 1);
    if (!arg) return whole(g);
    std::string_view a = *arg;
    size_t caret = a.find('^');
    if (caret == std::string_view::npos) {
        auto v = parse_chr_number(a);
        if (v && *v < 128) return quoted_char(*v);
        return whole(g);
    }
    std::string_view left = a.substr(0, caret), right = a.substr(caret + 1);
    // Just one operator is handled; a second caret leaves the call as it was.
    if (right.find('^') != std::string_view::npos) return whole(g);
    auto l = parse_chr_number(left), r = parse_chr_number(right);
    if (!l || !r) return whole(g);
    // For chr(0x61^0x20) this is 97 ^ 32 = 65, which gives 'A' in quotes. Only the low byte of the
    // result counts.
    uint32_t v = (*l ^ *r) & 0xFF;
    if (v < 128) return quoted_char(v);
    return whole(g);
}

}  // namespace kestrion::pcre2_utils::replacers
