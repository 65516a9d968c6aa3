#include "deobfuscator/helpers/string_ops.hpp"

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pcre2_utils/quick.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::helpers::string_ops {

namespace {

namespace utf8 = utils::utf8;

inline bool is_octal(char c) { return c >= '0' && c <= '7'; }


std::string unescape_c(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c != '\\' || i + 1 == n) {
            out.push_back(c);
            ++i;
            continue;
        }
        char e = s[i + 1];
        switch (e) {
            case 'a': out.push_back('\x07'); i += 2; continue;
            case 'b': out.push_back('\x08'); i += 2; continue;
            case 'f': out.push_back('\x0C'); i += 2; continue;
            case 'n': out.push_back('\x0A'); i += 2; continue;
            case 'r': out.push_back('\x0D'); i += 2; continue;
            case 't': out.push_back('\x09'); i += 2; continue;
            case 'v': out.push_back('\x0B'); i += 2; continue;
            default: break;
        }
        if (is_octal(e)) {
            std::size_t j = i + 1;
            unsigned value = 0;
            while (j < n && j < i + 4 && is_octal(s[j])) value = value * 8 + static_cast<unsigned>(s[j++] - '0');
            if (value <= 255) {
                out.push_back(static_cast<char>(value));
                i = j;
            } else {
                // Three digits above 255: only the first digit is taken, as a plain byte.
                out.push_back(e);
                i += 2;
            }
            continue;
        }
        if (e == 'x' || e == 'X') {
            int h1 = i + 2 < n ? utils::hex::digit_value(s[i + 2]) : -1;
            if (h1 < 0) {
                out.push_back('x');
                i += 2;
                continue;
            }
            int h2 = i + 3 < n ? utils::hex::digit_value(s[i + 3]) : -1;
            if (h2 < 0) {
                out.push_back(static_cast<char>(h1));
                i += 3;
            } else {
                out.push_back(static_cast<char>(h1 * 16 + h2));
                i += 4;
            }
            continue;
        }
        // Quotes, backslash and every other byte: the byte itself, backslash dropped.
        out.push_back(e);
        i += 2;
    }
    return out;
}

}  // namespace

std::string stripcslashes(std::string_view text) { return utf8::to_string_lossy(unescape_c(text)); }

std::string stripcslashes_latin1(std::string_view bytes) {
    std::string decoded = unescape_c(bytes);
    std::string out;
    out.reserve(decoded.size() + decoded.size() / 4);
    for (char c : decoded) utf8::append_code_point(out, static_cast<uint8_t>(c));
    return out;
}

std::string concat_strings_in_content(std::string_view text) {
    std::string cur(text);
    concat_strings_in_place(cur);
    return cur;
}

namespace {

inline bool is_quote(char c) { return c == '\'' || c == '"'; }
inline bool is_piece(char c) { return c == '.' || c == '+'; }
// \s without UTF: tab to carriage return and space.
inline bool is_space(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

// Runs longer than this may bring the regex to its match limit, where it
// stops early: such texts are left to it.
constexpr std::size_t LONG_RUN = 256;

#if defined(__x86_64__)
const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Blocks of places from `i` on, each read with the byte after it: the first
// quote followed by a blank or a piece, or n with `i` where the blocks ended.
#define KESTRION_SCAN_JOINS(V, load, set1, eq, or_, and_, min_u8, movemask)                                   \
    const std::size_t n = s.size();                                                                          \
    const V single = set1('\''), dbl = set1('"'), dot = set1('.'), plus = set1('+'), blank_top = set1(0x20);  \
    for (; i + sizeof(V) + 1 <= n; i += sizeof(V)) {                                                         \
        const V x = load(reinterpret_cast<const V*>(s.data() + i));                                          \
        const V y = load(reinterpret_cast<const V*>(s.data() + i + 1));                                      \
        const V quote = or_(eq(x, single), eq(x, dbl));                                                      \
        /* Bytes up to 0x20 stand in for the blanks; each place is checked. */                               \
        const V after = or_(or_(eq(y, dot), eq(y, plus)), eq(min_u8(y, blank_top), y));                     \
        for (uint32_t m = static_cast<uint32_t>(movemask(and_(quote, after))); m != 0; m &= m - 1) {         \
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(m));                         \
            if (is_space(s[j + 1]) || is_piece(s[j + 1])) return j;                                          \
        }                                                                                                    \
    }                                                                                                        \
    return n;

std::size_t scan_joins_16(std::string_view s, std::size_t& i) {
    KESTRION_SCAN_JOINS(__m128i, _mm_loadu_si128, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_or_si128, _mm_and_si128,
                        _mm_min_epu8, _mm_movemask_epi8)
}

__attribute__((target("avx2"))) std::size_t scan_joins_32(std::string_view s, std::size_t& i) {
    KESTRION_SCAN_JOINS(__m256i, _mm256_loadu_si256, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_or_si256,
                        _mm256_and_si256, _mm256_min_epu8, _mm256_movemask_epi8)
}
#undef KESTRION_SCAN_JOINS
#endif

// A quote followed by a blank or a piece: the only places a join can start.
std::size_t next_join_start(std::string_view s, std::size_t from) {
    const std::size_t n = s.size();
    std::size_t i = from;
#if defined(__x86_64__)
    if (HAS_AVX2) {
        if (const std::size_t j = scan_joins_32(s, i); j != n) return j;
    }
    if (const std::size_t j = scan_joins_16(s, i); j != n) return j;
#endif
    for (; i + 1 < n; ++i)
        if (is_quote(s[i]) && (is_space(s[i + 1]) || is_piece(s[i + 1]))) return i;
    return n;
}

// One walk of the join pattern ['"]\s*?[.+]+\s*?['"] with its matches
// dropped. Blanks, pieces and quotes are distinct bytes, so every run is
// taken whole. False when a run was too long to tell.
bool join_once(std::string& text, bool& changed) {
    const std::string_view s = text;
    const std::size_t n = s.size();
    auto run_end = [&](std::size_t i, bool (*in_run)(char)) {
        while (i < n && in_run(s[i])) ++i;
        return i;
    };
    std::string out;
    std::size_t last = 0;
    for (std::size_t i = next_join_start(s, 0); i < n;) {
        const std::size_t a = run_end(i + 1, is_space), b = run_end(a, is_piece);
        const std::size_t c = b > a ? run_end(b, is_space) : b;
        if (a - (i + 1) > LONG_RUN || b - a > LONG_RUN || c - b > LONG_RUN) return false;
        if (b > a && c < n && is_quote(s[c])) {
            if (out.empty()) out.reserve(n);
            out.append(s.data() + last, i - last);
            last = c + 1;
            i = next_join_start(s, c + 1);
        } else {
            i = next_join_start(s, i + 1);
        }
    }
    changed = last > 0;
    if (changed) {
        out.append(s.data() + last, n - last);
        text = std::move(out);
    }
    return true;
}

}  // namespace

void concat_strings_in_place(std::string& text) {
    for (;;) {
        bool changed = false;
        if (!join_once(text, changed)) break;  // left to the regex
        if (!changed) return;
    }
    constexpr std::string_view JOIN_PATTERN = R"(['"]\s*?[.+]+\s*?['"])";
    while (pcre2_utils::quick::is_match(JOIN_PATTERN, text)) {
        std::string next = pcre2_utils::quick::replace_all_str(JOIN_PATTERN, text, "");
        if (next == text) return;
        text = std::move(next);
    }
}

std::string urldecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Whole characters: a valid sequence, or one byte of an invalid one.
    auto char_len = [&](std::size_t pos) {
        char32_t cp;
        std::size_t len = utf8::sequence_at(s, pos, cp);
        return len == 0 ? std::size_t{1} : len;
    };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
            continue;
        }
        if (c != '%') {
            std::size_t len = char_len(i);
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        if (i + 1 >= n) {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t l1 = char_len(i + 1);
        if (i + 1 + l1 >= n) {
            out.append(s.substr(i, 1 + l1));
            i += 1 + l1;
            continue;
        }
        std::size_t l2 = char_len(i + 1 + l1);
        char c1 = s[i + 1], c2 = s[i + 1 + l1];
        int h2 = l2 == 1 ? utils::hex::digit_value(c2) : -1;
        int h1 = l1 == 1 ? utils::hex::digit_value(c1) : -1;
        // Two hex digits, or a plus sign before a single digit (an unsigned
        // number reading that accepts one leading "+").
        int value = -1;
        if (h2 >= 0 && h1 >= 0) value = h1 * 16 + h2;
        else if (h2 >= 0 && c1 == '+' && l1 == 1) value = h2;
        if (value >= 0) {
            utf8::append_code_point(out, static_cast<char32_t>(value));
        } else {
            out.append(s.substr(i, 1 + l1 + l2));
        }
        i += 1 + l1 + l2;
    }
    return out;
}

}  // namespace kestrion::deobfuscator::helpers::string_ops
