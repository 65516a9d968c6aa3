/*
 * Evaluates a fixed set of PHP string, encoding and compression functions directly on text
 * arguments. A call enters through execute_wrapper or execute_wrapper_core, which turn the name
 * into its canonical form, find its row in TABLE, check the argument count and run the row's
 * function. Binary data travels as text with one character per byte, so byte-wise functions
 * convert with latin1_to_bytes first and back to text at the end. PHP arrays travel as one string
 * whose items are separated by NUL. An empty optional means the call has no result, and
 * MAX_RESULT_SIZE and MAX_DECOMPRESS_SIZE bound what the growing functions may produce.
 */
#include "deobfuscator/helpers/safe_exec.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <limits>
#include <vector>

#include <locale.h>
#include <zlib.h>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "php_vm/builtins.hpp"
#include "utils/base64.hpp"
#include "utils/bzip2.hpp"
#include "utils/hash.hpp"
#include "utils/inflate.hpp"
#include "utils/log.hpp"
#include "utils/number.hpp"
#include "utils/rot13.hpp"
#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::helpers::safe_exec {

// The limit is 100 * 1024 * 1024 bytes. Each thread has its own copy, so a change affects just the
// thread that makes it, and a new thread starts again from this value. It is read at the time of
// each call.
thread_local uint64_t MAX_DECOMPRESS_SIZE = 104'857'600;

namespace {

constexpr const char* TARGET = "kestrion::deobfuscator::helpers::safe_exec";

namespace utf8 = utils::utf8;
using decode_ops::bytes_as_latin1;
using decode_ops::bytes_to_latin1;
using decode_ops::latin1_to_bytes;
using Args = std::span<const std::string>;
using Out = std::optional<std::string>;

// ---- number readers (none of them accepts white space) ----------------------

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value 99 for a character that is no digit lies above the highest base, 36, so callers need a
// single comparison with the base to reject both foreign characters and digits that are too large.
inline int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Optional sign, then one or more digits of `base`, within the signed 64-bit range.
std::optional<int64_t> parse_radix(std::string_view s, int base) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A sign with nothing after it is refused here, as is empty text.
    if (s.empty()) return std::nullopt;
    // The negative side reaches one further than the positive side, so -9223372036854775808 is
    // accepted while the same digits without the sign are not.
    const uint64_t cap = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d >= base) return std::nullopt;
        // The test runs before the multiplication, so v never wraps. In base 10 without a sign, v
        // = 922337203685477580 followed by 7 passes because (cap - 7) / 10 is exactly v; followed
        // by 8 the quotient is one less and the number is refused.
        if (v > (cap - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Negating while still unsigned is well defined for 2^63 too, where negating a signed value
    // would overflow.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<int64_t> parse_i64(std::string_view s) { return parse_radix(s, 10); }

std::optional<int32_t> parse_i32(std::string_view s) {
    // Reading in 64 bits first lets a value such as 2147483648 be refused instead of wrapping to a
    // negative number.
    auto v = parse_i64(s);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

locale_t c_locale() {
    // Created on first use and kept for the life of the process. newlocale returns null on
    // failure, which is why parse_float tests the handle before using it.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Sign, digits with an optional point and exponent, or inf, infinity, nan.
std::optional<double> parse_float(std::string_view s) {
    // The sign is taken off here and applied again at the end, so the shape check and strtod see
    // an unsigned number, and "-0" still gives negative zero.
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and empty
    // text do not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused as a whole rather
        // than read as 1.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // The shape is checked, so strtod reads exactly this text; the C locale
    // keeps "." the decimal point whatever the process locale is.
    std::string copy(body);
    double v = c_locale() ? strtod_l(copy.c_str(), nullptr, c_locale()) : std::strtod(copy.c_str(), nullptr);
    return neg ? -v : v;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Takes off as many copies of the prefix as there are, so "0x0x1f" becomes "1f". The prefix must
// not be empty, or the loop would never end. The result is a view into s and must not outlive its
// text.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

std::string to_base(uint64_t v, unsigned base) {
    // Zero needs its own case, since the loop below would produce no digits for it.
    if (v == 0) return "0";
    std::string out;
    // Digits come out lowest first and are reversed afterwards. The base must lie between 2 and
    // 36, the size of the digit string.
    while (v > 0) {
        out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % base]);
        v /= base;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// ---- text helpers -----------------------------------------------------------

const std::string* arg(Args a, size_t i) { return i < a.size() ? &a[i] : nullptr; }

// Items are views into s, so s must outlive them. The result holds at least one item: empty text
// gives one empty item, and neighbouring separators give empty items between them. The separator
// must not be empty, because the search would then stay at the same position forever.
std::vector<std::string_view> split_list(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, start)) {
        out.push_back(s.substr(start, p - start));
        start = p + sep.size();
    }
    out.push_back(s.substr(start));
    return out;
}

// Every non-overlapping occurrence of `needle` in `hay`, left to right, in
// linear time also for long needles.
template <typename F>
void for_each_occurrence(std::string_view hay, std::string_view needle, F&& on_match) {
    // The needle must not be empty, since find would keep returning the same position; callers
    // deal with that case first. A callback that returns false ends the scan on both paths. Short
    // needles use a plain find, whose cost per position is bounded by their length, and longer
    // ones use a searcher prepared in advance.
    if (needle.size() <= 32) {
        for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size()))
            if (!on_match(p)) return;
        return;
    }
    std::boyer_moore_searcher searcher(needle.begin(), needle.end());
    auto it = hay.begin();
    for (;;) {
        auto [first, last] = searcher(it, hay.end());
        if (first == hay.end()) return;
        if (!on_match(static_cast<size_t>(first - hay.begin()))) return;
        // The search resumes after the whole match, so "aa" is found once in "aaa".
        it = last;
    }
}

std::string replace_literal(std::string_view s, std::string_view from, std::string_view to) {
    // The test for an empty search text has to come before the scan, which cannot handle one.
    if (from.empty() || s.find(from) == std::string_view::npos) return std::string(s);
    std::string out;
    size_t last = 0;
    // Replacements go to a separate string and are not searched again, so a replacement that
    // contains the search text cannot cause a loop.
    for_each_occurrence(s, from, [&](size_t p) {
        out.append(s.substr(last, p - last));
        out.append(to);
        last = p + from.size();
        return true;
    });
    out.append(s.substr(last));
    return out;
}

// Lower case of one character, for case-insensitive comparison: Latin-1 by
// its own rule, everything else by the C library's Unicode tables.
char32_t lower_char(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    // Capitals from U+00C0 to U+00DE sit 32 below their small letters, as U+00C9 does below
    // U+00E9. U+00D7 is the multiplication sign inside that range and must stay, or it would match
    // the division sign U+00F7.
    if (cp <= 0xFF) return cp >= 0xC0 && cp <= 0xDE && cp != 0xD7 ? cp + 32 : cp;
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without the locale, characters above U+00FF keep their case and match just themselves.
    if (!loc) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// Character k occupies the bytes from offsets[k] up to offsets[k + 1]. The extra last entry makes
// this hold for the final character as well, so a match found among characters can be cut out of
// the original bytes even when lower-casing changes the encoded length.
struct Chars {
    std::vector<char32_t> lowered;
    std::vector<size_t> offsets;  // byte offset of each character, and the end
};

Chars lowered_chars(std::string_view s) {
    Chars c;
    // The byte count is an upper bound for the number of characters, so neither vector grows
    // during the loop.
    c.lowered.reserve(s.size());
    c.offsets.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = utf8::sequence_at(s, i, cp);
        if (n == 0) {
            // Values from 0x110000 up lie past the last Unicode code point, so a byte such as
            // 0xFF, stored as 0x1100FF, cannot equal a properly decoded character.
            cp = 0x110000 + static_cast<uint8_t>(s[i]);  // a stray byte matches only itself
            n = 1;
        }
        c.lowered.push_back(lower_char(cp));
        c.offsets.push_back(i);
        i += n;
    }
    c.offsets.push_back(s.size());
    return c;
}

bool result_fits(uint64_t size) { return size <= MAX_RESULT_SIZE; }

// ---- the functions ----------------------------------------------------------

Out f_base64_decode(Args a) {
    // Foreign characters such as line breaks are dropped, then the padding is rebuilt from the
    // length alone: "QUI" becomes "QUI=" and decodes to "AB". Just the trailing padding is
    // removed; a '=' between other characters stays and is left to the decoder.
    std::string norm;
    norm.reserve(a[0].size());
    for (char c : a[0])
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/' || c == '=')
            norm.push_back(c);
    const size_t kept = norm.size();
    while (!norm.empty() && norm.back() == '=') norm.pop_back();
    while (norm.size() % 4 != 0) norm.push_back('=');
    auto r = BASE64.decode(norm);
    if (!r) {
        KLOG_TRACE(TARGET, "base64_decode failed: {}, input len={}, normalized len={}", r.error().what(), kept,
                   norm.size());
        return std::nullopt;
    }
    // Each decoded byte becomes one character even when the bytes happen to be valid UTF-8, so a
    // following byte-wise function gets exactly these bytes back from latin1_to_bytes.
    return bytes_as_latin1(*r);
}

Out f_base64_encode(Args a) { return BASE64.encode(a[0]); }
Out f_urldecode(Args a) { return string_ops::urldecode(a[0]); }

Out f_htmlspecialchars_decode(Args a) {
    std::string s = replace_literal(a[0], "&amp;", "&");
    s = replace_literal(s, "&lt;", "<");
    s = replace_literal(s, "&gt;", ">");
    s = replace_literal(s, "&quot;", "\"");
    return replace_literal(s, "&#039;", "'");
}

Out f_html_entity_decode(Args a) { return html_entity_decode(a[0]); }
Out f_convert_uudecode(Args a) { return uudecode(a[0]); }
Out f_unchanged(Args a) { return a[0]; }
// The decompressors take raw bytes, so the text argument is folded back to one byte per character
// before it reaches them.
Out f_gzinflate(Args a) { return gzinflate(latin1_to_bytes(a[0])); }
Out f_gzdecode(Args a) { return gzdecode_bounded(latin1_to_bytes(a[0]), MAX_DECOMPRESS_SIZE); }
Out f_gzuncompress(Args a) { return gzuncompress(latin1_to_bytes(a[0])); }
Out f_bzdecompress(Args a) { return bzdecompress(latin1_to_bytes(a[0])); }

Out f_strrev(Args a) {
    // Bytes are reversed, not encoded characters. The text "A" followed by U+00E9 becomes the
    // bytes 41 E9, then E9 41; that is not valid UTF-8, so it comes back as U+00E9 followed by
    // "A".
    std::string b = latin1_to_bytes(a[0]);
    std::reverse(b.begin(), b.end());
    return bytes_to_latin1(b);
}

Out f_str_rot13(Args a) {
    std::string b = latin1_to_bytes(a[0]);
    utils::rot13_in_place(b);
    return bytes_to_latin1(b);
}

Out f_stripslashes(Args a) { return php_stripslashes(a[0]); }
Out f_stripcslashes(Args a) { return string_ops::stripcslashes(a[0]); }

// The clock is consulted at every 4096th position of the subject that the
// scan visits (positions inside a match are jumped over), and only when a
// run's deadline is set; past it the rest is copied unchanged.
Out f_str_replace(Args a) {
    const std::string search = latin1_to_bytes(a[0]);
    // An empty search leaves the subject as it is, and the scan below relies on a search text that
    // is not empty.
    if (search.empty()) return a[2];
    const std::string replace = latin1_to_bytes(a[1]);
    const std::string subject = latin1_to_bytes(a[2]);
    constexpr size_t STEP = 4096;
    std::string out;
    size_t i = 0, next_check = 0;
    bool too_large = false;
    for_each_occurrence(subject, search, [&](size_t p) {
        // One clock check is made for each multiple of 4096 up to this match. Returning false ends
        // the scan with i at the end of the last replaced match, so the code after it can append
        // the untouched rest.
        for (; next_check <= p; next_check += STEP)
            if (php_vm::builtins::vm_deadline_passed()) return false;
        out.append(subject, i, p - i);
        out.append(replace);
        i = p + search.size();
        // Rounds the end of the match up to the next multiple of 4096, for example 5000 to 8192,
        // so that positions inside the match cause no checks.
        next_check = std::max(next_check, (i + STEP - 1) / STEP * STEP);
        if (!result_fits(out.size())) {
            // The flag separates the two reasons for stopping early: too much output gives no
            // result, while a passed deadline still returns what was replaced so far.
            too_large = true;
            return false;
        }
        return true;
    });
    if (too_large) return std::nullopt;
    out.append(subject, i);
    if (!result_fits(out.size())) return std::nullopt;
    return bytes_to_latin1(out);
}

Out f_str_repeat(Args a) {
    auto n = utils::parse_u64(a[1]);
    if (!n || *n > 100'000) return std::nullopt;
    // Dividing the limit avoids a product that could overflow, and the test for empty text before
    // it prevents a division by zero. The reserve below relies on this bound.
    if (!a[0].empty() && *n > MAX_RESULT_SIZE / a[0].size()) return std::nullopt;
    std::string out;
    out.reserve(a[0].size() * *n);
    for (uint64_t k = 0; k < *n; ++k) out += a[0];
    return out;
}

Out f_strtr(Args a) {
    std::string s = latin1_to_bytes(a[0]);
    const std::string from = latin1_to_bytes(a[1]);
    const std::string to = latin1_to_bytes(a[2]);
    // Entries are int so that -1 can mean "leave this byte alone" next to the 256 real byte
    // values.
    std::array<int, 256> map;
    map.fill(-1);
    // The first occurrence in `from` decides, also when `to` is too short for it.
    std::array<bool, 256> seen{};
    for (size_t k = 0; k < from.size(); ++k) {
        auto f = static_cast<uint8_t>(from[k]);
        if (seen[f]) continue;
        seen[f] = true;
        // With "aab" and "xyz", a maps to x, the second a is skipped and b maps to z, as positions
        // still count. With "abc" and "x", b and c stay unchanged.
        map[f] = k < to.size() ? static_cast<uint8_t>(to[k]) : -1;
    }
    // Each byte is looked up once in the finished map, so exchanging "ab" for "ba" really swaps
    // the two letters.
    for (char& c : s) {
        int m = map[static_cast<uint8_t>(c)];
        if (m >= 0) c = static_cast<char>(m);
    }
    return bytes_to_latin1(s);
}

Out f_substr(Args a) {
    const std::string b = latin1_to_bytes(a[0]);
    const int64_t n = static_cast<int64_t>(b.size());
    int64_t start = 0;
    // A start that is missing or not a number counts as 0; a length in the same state means up to
    // the end.
    if (auto v = arg(a, 1) ? parse_i64(*arg(a, 1)) : std::nullopt) start = *v;
    std::optional<int64_t> length = arg(a, 2) ? parse_i64(*arg(a, 2)) : std::nullopt;
    // A negative start counts from the end and stops at the beginning: for six bytes, -2 becomes 4
    // and -9 becomes 0.
    if (start < 0) start = start + n > 0 ? start + n : 0;
    if (start >= n) return std::string();
    int64_t end = n;
    if (length) {
        if (*length < 0) {
            // A negative length leaves bytes off the end: "abcdef" with start 1 and length -2 ends
            // at 4 and gives "bcd". The test below also catches an end before the beginning, which
            // must not reach the casts to size_t.
            end = n + *length;
            if (start >= end) return std::string();
        } else {
            // The length is compared with what remains before it is added to start, so a huge
            // length cannot overflow the sum.
            end = *length > n - start ? n : start + *length;
        }
    }
    return bytes_to_latin1(std::string_view(b).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// Gives exactly m bytes by repeating the pad and cutting the last copy, so "ab" with m = 5 gives
// "ababa". An empty pad with m above 0 would loop forever; f_str_pad returns before that can
// happen.
std::string pad_to(std::string_view pad, uint64_t m) {
    std::string out;
    out.reserve(m);
    while (out.size() < m) out.append(pad.substr(0, std::min<uint64_t>(pad.size(), m - out.size())));
    return out;
}

Out f_str_pad(Args a) {
    auto target = utils::parse_u64(a[1]);
    if (!target) return std::nullopt;
    const std::string input = latin1_to_bytes(a[0]);
    const std::string pad = arg(a, 2) ? latin1_to_bytes(*arg(a, 2)) : std::string(" ");
    // Type 0 pads on the left, 1 on the right and 2 on both sides. A fourth argument that is no
    // 32-bit number keeps the default.
    int32_t type = 1;
    if (arg(a, 3))
        if (auto t = parse_i32(*arg(a, 3))) type = *t;
    // Input that already reaches the target is returned whole, never cut. This also guarantees
    // that the subtraction for k below cannot wrap.
    if (*target <= input.size() || pad.empty()) return bytes_to_latin1(input);
    if (type < 0 || type > 2) return bytes_to_latin1(input);
    if (!result_fits(*target)) return std::nullopt;
    // With type 2 an odd count puts the extra byte on the right: k = 5 gives two bytes before the
    // input and three after it.
    const uint64_t k = *target - input.size();
    std::string out;
    if (type == 0) out = pad_to(pad, k) + input;
    else if (type == 1) out = input + pad_to(pad, k);
    else out = pad_to(pad, k / 2) + input + pad_to(pad, k - k / 2);
    return bytes_to_latin1(out);
}

Out f_chunk_split(Args a) {
    uint64_t len = 76;
    if (arg(a, 1))
        if (auto v = utils::parse_u64(*arg(a, 1))) len = *v;
    const std::string sep = arg(a, 2) ? *arg(a, 2) : std::string("\r\n");
    if (len == 0) return std::nullopt;
    // Empty input has no chunks, so it gets no separator either.
    if (a[0].empty()) return std::string();
    const std::string b = latin1_to_bytes(a[0]);
    // Rounds up without an addition that could overflow: 10 bytes in chunks of 4 give 2 + 1 = 3.
    const uint64_t chunks = b.size() / len + (b.size() % len != 0);
    // Bounding the chunk count first keeps the product in the next check from wrapping.
    if (!sep.empty() && chunks > MAX_RESULT_SIZE / sep.size()) return std::nullopt;
    if (!result_fits(b.size() + chunks * sep.size())) return std::nullopt;
    std::string out;
    out.reserve(b.size() + chunks * sep.size());
    // The separator follows the last chunk as well: "abcdefghij" with length 4 and "-" gives
    // "abcd-efgh-ij-".
    for (size_t p = 0; p < b.size(); p += len) {
        out += bytes_to_latin1(std::string_view(b).substr(p, len));
        out += sep;
    }
    return out;
}

Out f_implode(Args a) {
    // A single argument is the list itself and is joined with nothing between the items, which
    // amounts to removing the NUL separators. With two arguments the glue comes first and the list
    // second.
    if (a.size() == 1) return replace_literal(a[0], std::string_view("\0", 1), "");
    auto items = split_list(a[1], std::string_view("\0", 1));
    uint64_t size = 0;
    for (auto& it : items) size += it.size();
    // split_list returns at least one item, so the subtraction cannot wrap, and the division keeps
    // the product below within 64 bits.
    if (!a[0].empty() && items.size() - 1 > MAX_RESULT_SIZE / a[0].size()) return std::nullopt;
    if (!result_fits(size + (items.size() - 1) * a[0].size())) return std::nullopt;
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += a[0];
        out += items[k];
    }
    return out;
}

// Stands in the table for names that are recognised but not evaluated: convert_to_safe_func
// accepts them, yet a call gives no result.
Out f_none(Args) { return std::nullopt; }

// The mapping sees one byte at a time, and both case functions used with it change ASCII letters
// alone, so bytes from 0x80 up pass through unaltered.
Out map_bytes(Args a, char (*f)(char)) {
    std::string b = latin1_to_bytes(a[0]);
    for (char& c : b) c = f(c);
    return bytes_to_latin1(b);
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

Out f_strtolower(Args a) { return map_bytes(a, ascii_lower); }
Out f_strtoupper(Args a) { return map_bytes(a, ascii_upper); }

Out first_byte(Args a, char (*f)(char)) {
    std::string b = latin1_to_bytes(a[0]);
    if (!b.empty()) b[0] = f(b[0]);
    return bytes_to_latin1(b);
}
Out f_ucfirst(Args a) { return first_byte(a, ascii_upper); }
Out f_lcfirst(Args a) { return first_byte(a, ascii_lower); }

// Counts one per character of valid text, not its UTF-8 length, so U+00E9 counts as 1.
Out f_strlen(Args a) { return std::to_string(latin1_to_bytes(a[0]).size()); }

Out f_ord(Args a) {
    std::string b = latin1_to_bytes(a[0]);
    if (b.empty()) return std::nullopt;
    return std::to_string(static_cast<uint8_t>(b[0]));
}

Out f_chr(Args a) {
    // Text that is not a number counts as 0. The mask keeps the low eight bits, so 256 gives
    // character 0 and -1 gives character 255.
    int64_t v = parse_i64(a[0]).value_or(0);
    return bytes_as_latin1(std::string(1, static_cast<char>(static_cast<uint64_t>(v) & 0xFF)));
}

Out f_sprintf(Args a) {
    std::string s = a[0];
    // The format is a[0], so values start at index 1. Each substitution moves pos past the
    // inserted text, which keeps a '%' inside a value from being read as a directive: "%s-%d" with
    // "a%d" and "7" gives "a%d-7".
    size_t pos = 0, next = 1;
    for (;;) {
        size_t p = s.find('%', pos);
        if (p == std::string::npos || p + 1 >= s.size()) break;
        char d = s[p + 1];
        // A doubled percent sign becomes one and uses up no argument.
        if (d == '%') {
            s.replace(p, 2, "%");
            pos = p + 1;
            continue;
        }
        // When the values run out, the remaining format stays as written. The same happens from
        // the first directive that is not s, d or x, including one with a width such as "%5d".
        if (next >= a.size()) break;
        const std::string& v = a[next++];
        std::string ins;
        if (d == 's') ins = v;
        else if (d == 'd') ins = std::to_string(parse_i64(v).value_or(0));
        else if (d == 'x') ins = to_base(static_cast<uint64_t>(parse_i64(v).value_or(0)), 16);
        else break;
        s.replace(p, 2, ins);
        pos = p + ins.size();
    }
    return s;
}

Out f_trim(Args a) { return std::string(utf8::trim(a[0])); }
Out f_ltrim(Args a) { return std::string(utf8::trim_start(a[0])); }
Out f_rtrim(Args a) { return std::string(utf8::trim_end(a[0])); }
Out f_hex2bin(Args a) { return hex_to_bin(a[0]); }
Out f_bin2hex(Args a) { return bin_to_hex(a[0]); }

Out f_hexdec(Args a) {
    std::string t = trimmed(a[0]);
    // The stripped view points into t, which therefore has to be a named string that lives until
    // parsing is done. Both spellings of the prefix are removed, so "0x1F" gives 31.
    auto v = parse_radix(strip_repeated(strip_repeated(t, "0x"), "0X"), 16);
    if (!v) return std::nullopt;
    return std::to_string(*v);
}

Out f_octdec(Args a) {
    auto v = parse_radix(trimmed(a[0]), 8);
    if (!v) return std::nullopt;
    return std::to_string(*v);
}

Out f_dechex(Args a) {
    auto v = parse_i64(a[0]);
    if (!v) return std::nullopt;
    // A negative number is shown as its 64-bit two's complement pattern, so -1 gives sixteen f's.
    return to_base(static_cast<uint64_t>(*v), 16);
}

Out f_decoct(Args a) {
    auto v = parse_i64(a[0]);
    if (!v) return std::nullopt;
    return to_base(static_cast<uint64_t>(*v), 8);
}

Out f_base_convert(Args a) {
    // A base that is missing or unreadable counts as 10, while one that was read but lies outside
    // 2 to 36 gives no result.
    auto base_arg = [&](size_t i) -> uint32_t {
        if (!arg(a, i)) return 10;
        return utils::parse_u32(*arg(a, i)).value_or(10);
    };
    uint32_t from = base_arg(1), to = base_arg(2);
    if (from < 2 || from > 36 || to < 2 || to > 36) return std::nullopt;
    auto v = parse_radix(trimmed(a[0]), static_cast<int>(from));
    if (!v) return std::nullopt;
    if (to == 10) return std::to_string(*v);
    // to_base takes no sign, so it gets the magnitude. The subtraction is done unsigned because
    // the lowest 64-bit value has no positive counterpart.
    uint64_t mag = *v < 0 ? 0 - static_cast<uint64_t>(*v) : static_cast<uint64_t>(*v);
    return to_base(mag, to);
}

Out f_intval(Args a) {
    std::string t = trimmed(a[0]);
    std::optional<uint32_t> base = arg(a, 1) ? utils::parse_u32(*arg(a, 1)) : std::nullopt;
    if (base == 16u) return std::to_string(parse_radix(strip_repeated(strip_repeated(t, "0x"), "0X"), 16).value_or(0));
    // Leading zeros are stripped first, so "0755" is read as "755" and gives 493. Plain "0"
    // becomes empty, fails to parse and still ends as 0 through the fallback.
    if (base == 8u) return std::to_string(parse_radix(strip_repeated(t, "0"), 8).value_or(0));
    // Other bases go through the floating-point reader and drop the fraction, so "12.9" gives 12
    // and "1e3" gives 1000.
    auto f = parse_float(t);
    int64_t v = 0;
    if (f && !std::isnan(*f)) {
        // Converting a double outside the target range is undefined in C++, so values from 2^63 up
        // and from -2^63 down, infinities included, are set to the nearest limit before the cast.
        // NaN skips this block and leaves 0.
        if (*f >= 9223372036854775808.0) v = std::numeric_limits<int64_t>::max();
        else if (*f <= -9223372036854775808.0) v = std::numeric_limits<int64_t>::min();
        else v = static_cast<int64_t>(*f);
    }
    return std::to_string(v);
}

Out f_pack(Args a) {
    // Both accepted formats pass the full second argument to hex_to_bin; other formats have no
    // result.
    if (a[0] != "H" && a[0] != "H*") return std::nullopt;
    return hex_to_bin(a[1]);
}

Out f_md5(Args a) { return utils::md5_hex(a[0]); }
Out f_sha1(Args a) { return utils::sha1_hex(a[0]); }

Out f_crc32(Args a) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string_view s = a[0];
    while (!s.empty()) {
        // zlib takes the length as a 32-bit uInt, so longer text is fed in pieces of at most 2^30
        // bytes, each continuing from the checksum so far.
        auto n = static_cast<uInt>(std::min<size_t>(s.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data()), n);
        s.remove_prefix(n);
    }
    // The checksum is printed as a signed 32-bit number, so 0xFFFFFFFF appears as -1.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(crc)));
}

// The inverse of split_list with a NUL separator. An item that itself contains a NUL will be read
// back as two items.
std::string join_list(const std::vector<std::string_view>& items) {
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out.push_back('\0');
        out += items[k];
    }
    return out;
}

Out f_explode(Args a) {
    // An empty separator must be refused here, because split_list would never finish with one.
    if (a[0].empty()) return std::nullopt;
    return join_list(split_list(a[1], a[0]));
}

Out f_array_reverse(Args a) {
    auto items = split_list(a[0], std::string_view("\0", 1));
    std::reverse(items.begin(), items.end());
    return join_list(items);
}

Out f_array_map(Args a) {
    // The callback is checked before the list is split, so an unknown name fails at once.
    if (!convert_to_safe_func(a[0])) return std::nullopt;
    std::string out;
    bool first = true;
    for (std::string_view item : split_list(a[1], std::string_view("\0", 1))) {
        // The callback receives exactly one argument, so a function that needs two or more makes
        // the whole map fail. That includes array_map itself, which keeps this recursion one level
        // deep.
        std::string one[1] = {std::string(item)};
        auto r = execute_wrapper_core(a[0], one);
        if (!r) return std::nullopt;
        // A flag is used rather than a test for empty output, because the first item may itself
        // map to empty text and its separator would then be lost.
        if (!first) out.push_back('\0');
        first = false;
        out += *r;
        if (!result_fits(out.size())) return std::nullopt;
    }
    return out;
}

Out find_from(Args a, bool caseless) {
    std::string hay = latin1_to_bytes(a[0]);
    std::string needle = latin1_to_bytes(a[1]);
    if (needle.empty()) return std::nullopt;
    size_t p;
    if (caseless) {
        // Lower-casing ASCII letters keeps every byte in its place, so a position found in the
        // lowered copy is valid in the original, and the result keeps the original case.
        std::string lh = hay, ln = needle;
        for (char& c : lh) c = ascii_lower(c);
        for (char& c : ln) c = ascii_lower(c);
        p = std::string::npos;
        for_each_occurrence(lh, ln, [&](size_t at) {
            p = at;
            // Returning false stops the scan at the first match.
            return false;
        });
    } else {
        p = std::string::npos;
        for_each_occurrence(hay, needle, [&](size_t at) {
            p = at;
            return false;
        });
    }
    if (p == std::string::npos) return std::nullopt;
    return bytes_to_latin1(std::string_view(hay).substr(p));
}

Out f_strstr(Args a) { return find_from(a, false); }
Out f_stristr(Args a) { return find_from(a, true); }

// Compares character by character after lower-casing each, so a span of the
// lowered texts is always a span of whole characters of the subject.
Out f_str_ireplace(Args a) {
    const std::string& search = a[0];
    const std::string& replace = a[1];
    const std::string& subject = a[2];
    if (search.empty()) return subject;
    const Chars s = lowered_chars(subject);
    // The search text is not empty here, so n has at least one character and n[0] below exists.
    const std::vector<char32_t> n = lowered_chars(search).lowered;
    // Knuth-Morris-Pratt over characters: linear whatever the texts.
    std::vector<size_t> fail(n.size(), 0);
    // fail[k] is the length of the longest proper prefix of the search text that also ends at k.
    // For "abab" the values are 0, 0, 1, 2, so a mismatch after "aba" continues with one character
    // already matched.
    for (size_t k = 1, j = 0; k < n.size(); ++k) {
        while (j > 0 && n[k] != n[j]) j = fail[j - 1];
        if (n[k] == n[j]) ++j;
        fail[k] = j;
    }
    std::string out;
    size_t copied = 0;  // byte offset in the subject copied so far
    for (size_t k = 0, j = 0; k < s.lowered.size(); ++k) {
        while (j > 0 && s.lowered[k] != n[j]) j = fail[j - 1];
        if (s.lowered[k] == n[j]) ++j;
        if (j == n.size()) {
            // The match ends at character k, so its first character is k + 1 - n.size(). With two
            // characters and k = 4 it covers characters 3 and 4, and copying resumes at
            // offsets[5]. Setting j back to 0 afterwards also keeps n[j] in range for the next
            // round.
            size_t begin = s.offsets[k + 1 - n.size()];
            out.append(subject, copied, begin - copied);
            out += replace;
            copied = s.offsets[k + 1];
            if (!result_fits(out.size())) return std::nullopt;
            j = 0;  // non-overlapping
        }
    }
    out.append(subject, copied);
    if (!result_fits(out.size())) return std::nullopt;
    return out;
}

Out f_strcmp(Args a) {
    // compare promises just the sign of its result, so it is reduced to exactly -1, 0 or 1 to give
    // a stable text.
    int c = std::string_view(a[0]).compare(a[1]);
    return c < 0 ? "-1" : c > 0 ? "1" : "0";
}

// min_args is the contract between the dispatcher and fn: the function may read that many
// arguments without a check and must test the size or use arg() for later ones. A function that
// starts to need another argument must have its count raised, or it would read past the span.
struct Entry {
    std::string_view name;
    size_t min_args;
    Out (*fn)(Args);
};

// In the order of SAFE_FUNCTIONS.
constexpr std::array<Entry, 57> TABLE = {{
    {"base64_decode", 1, f_base64_decode},
    {"base64_encode", 1, f_base64_encode},
    {"urldecode", 1, f_urldecode},
    {"rawurldecode", 1, f_urldecode},
    {"htmlspecialchars_decode", 1, f_htmlspecialchars_decode},
    {"html_entity_decode", 1, f_html_entity_decode},
    {"convert_uudecode", 1, f_convert_uudecode},
    {"utf8_encode", 1, f_unchanged},
    {"utf8_decode", 1, f_unchanged},
    {"gzinflate", 1, f_gzinflate},
    {"gzdecode", 1, f_gzdecode},
    {"gzuncompress", 1, f_gzuncompress},
    {"bzdecompress", 1, f_bzdecompress},
    {"strrev", 1, f_strrev},
    {"str_rot13", 1, f_str_rot13},
    {"stripslashes", 1, f_stripslashes},
    {"stripcslashes", 1, f_stripcslashes},
    {"str_replace", 3, f_str_replace},
    {"str_repeat", 2, f_str_repeat},
    {"strtr", 3, f_strtr},
    {"substr", 1, f_substr},
    {"str_pad", 2, f_str_pad},
    {"chunk_split", 1, f_chunk_split},
    {"implode", 1, f_implode},
    {"join", 1, f_implode},
    {"preg_replace", 0, f_none},
    {"strtolower", 1, f_strtolower},
    {"strtoupper", 1, f_strtoupper},
    {"ucfirst", 1, f_ucfirst},
    {"lcfirst", 1, f_lcfirst},
    {"strlen", 1, f_strlen},
    {"ord", 1, f_ord},
    {"chr", 1, f_chr},
    {"sprintf", 1, f_sprintf},
    {"trim", 1, f_trim},
    {"ltrim", 1, f_ltrim},
    {"rtrim", 1, f_rtrim},
    {"hex2bin", 1, f_hex2bin},
    {"bin2hex", 1, f_bin2hex},
    {"hexdec", 1, f_hexdec},
    {"octdec", 1, f_octdec},
    {"dechex", 1, f_dechex},
    {"decoct", 1, f_decoct},
    {"base_convert", 1, f_base_convert},
    {"intval", 1, f_intval},
    {"pack", 2, f_pack},
    {"unpack", 0, f_none},
    {"md5", 1, f_md5},
    {"sha1", 1, f_sha1},
    {"crc32", 1, f_crc32},
    {"explode", 2, f_explode},
    {"array_reverse", 1, f_array_reverse},
    {"array_map", 2, f_array_map},
    {"strstr", 2, f_strstr},
    {"stristr", 2, f_stristr},
    {"str_ireplace", 3, f_str_ireplace},
    {"strcmp", 2, f_strcmp},
}};

// Runs at compile time. convert_to_safe_func takes names from SAFE_FUNCTIONS while the dispatcher
// searches TABLE, so a new function has to be added to both at the same position, or the build
// stops at the assertion below.
constexpr bool table_matches_names() {
    for (size_t k = 0; k < TABLE.size(); ++k)
        if (TABLE[k].name != SAFE_FUNCTIONS[k]) return false;
    return true;
}
static_assert(table_matches_names());

// The common last step of the three inflate-based decompressors. Corrupt input fails without a log
// line, because callers may simply be trying a decoder; exceeding the limit is logged as a
// warning. The limit is used here just for that message, since the inflater has already enforced
// it.
std::optional<std::string> decompressed(const char* name, const utils::inflate::Outcome& r, uint64_t limit) {
    using utils::inflate::Status;
    if (r.status == Status::Corrupt) return std::nullopt;
    if (r.status == Status::TooLarge) {
        KLOG_WARN(TARGET, "{}: Decompression limit exceeded ({} > {} bytes), aborting", name, r.produced, limit);
        return std::nullopt;
    }
    return bytes_as_latin1(r.data);
}

}  // namespace

// ---- names and dispatch -----------------------------------------------------

std::optional<std::string_view> convert_to_safe_func(std::string_view name) {
    // Only ASCII letters and the Kelvin sign (U+212A, lower case "k") lower to
    // ASCII under the full Unicode mapping; every other character keeps the
    // name off the table whatever it lowers to.
    std::string lowered;
    lowered.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        // The sign takes three bytes in UTF-8. Two are skipped here and the third by the loop's
        // own increment; near the end substr returns fewer bytes and the comparison simply fails.
        if (name.substr(i, 3) == "\xE2\x84\xAA") {
            lowered.push_back('k');
            i += 2;
        } else {
            lowered.push_back(ascii_lower(name[i]));
        }
    }
    // White space goes before the '@' signs, so " @@StrRev " is recognised, while a space between
    // '@' and the name is not removed and prevents a match.
    std::string_view s = utf8::trim(lowered);
    while (s.starts_with('@')) s.remove_prefix(1);
    // The entry is returned rather than s, because s points into the local string and would dangle
    // after the return.
    for (std::string_view entry : SAFE_FUNCTIONS)
        if (entry == s) return entry;
    return std::nullopt;
}

std::optional<std::string> execute_wrapper_core(std::string_view name, std::span<const std::string> args) {
    auto canonical = convert_to_safe_func(name);
    if (!canonical) return std::nullopt;
    for (const Entry& e : TABLE) {
        if (e.name != *canonical) continue;
        // This check is what lets the table's functions index their required arguments directly.
        if (args.size() < e.min_args) return std::nullopt;
        return e.fn(args);
    }
    return std::nullopt;
}

std::optional<std::string> execute_wrapper(std::string_view name, std::span<const std::string> args) {
    return execute_wrapper_core(name, args);
}

std::optional<std::string> hex_to_bin(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (digit_value(c) < 16) digits.push_back(c);
    // Characters that are no hex digits were dropped before counting, so "41 42" gives "AB", while
    // "414" has a digit without a partner and gives no result. Empty text gives an empty result.
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string bytes(digits.size() / 2, '\0');
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(digit_value(digits[2 * k]) << 4 | digit_value(digits[2 * k + 1]));
    return bytes_as_latin1(bytes);
}

std::string bin_to_hex(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    const std::string b = latin1_to_bytes(text);
    out.reserve(b.size() * 2);
    for (char c : b) {
        // char may be signed, so the byte is made unsigned first; otherwise a value from 0x80 up
        // could give a negative index. 0xE9 splits into 14 and 9 and gives "e9".
        auto v = static_cast<uint8_t>(c);
        out.push_back(HEX[v >> 4]);
        out.push_back(HEX[v & 15]);
    }
    return out;
}

// ---- decompressors ----------------------------------------------------------

std::optional<std::string> gzinflate_bounded(std::string_view bytes, uint64_t limit) {
    // Raw DEFLATE has neither header nor checksum, so a finished status alone says little about
    // whether the input was compressed data. The consumption test below adds a second criterion.
    auto r = utils::inflate::inflate_bounded(bytes, utils::inflate::Framing::Raw, limit);
    if (r.status == utils::inflate::Status::Done) {
        // Data that is no DEFLATE often decodes a few bytes before it fails
        // or ends; what took under a tenth of the input is not trusted.
        const size_t n = bytes.size();
        // For 200 bytes of input, 19 consumed bytes are refused and 20 are accepted. Inputs of up
        // to 100 bytes skip the test, as the share means little for them.
        if (n > 100 && r.consumed > 0 && static_cast<double>(r.consumed) / static_cast<double>(n) < 0.1) {
            KLOG_DEBUG(TARGET, "gzinflate: Low input consumption ({}/{} = {:.1f}%), likely not valid DEFLATE data",
                       r.consumed, n, 100.0 * static_cast<double>(r.consumed) / static_cast<double>(n));
            return std::nullopt;
        }
    }
    return decompressed("gzinflate", r, limit);
}

std::optional<std::string> gzuncompress_bounded(std::string_view bytes, uint64_t limit) {
    return decompressed("gzuncompress", utils::inflate::inflate_bounded(bytes, utils::inflate::Framing::Zlib, limit),
                        limit);
}

std::optional<std::string> gzdecode_bounded(std::string_view bytes, uint64_t limit) {
    // Input that ends before the gzip trailer is refused here, whereas the raw and zlib variants
    // do not look at stream_end and return what was decoded.
    auto r = utils::inflate::inflate_bounded(bytes, utils::inflate::Framing::Gzip, limit);
    // A member is whole only with its trailer; without it nothing is checked.
    if (r.status == utils::inflate::Status::Done && !r.stream_end) return std::nullopt;
    return decompressed("gzdecode", r, limit);
}

std::optional<std::string> bzdecompress_bounded(std::string_view bytes, uint64_t limit) {
    // The bzip2 decoder has its own status type, so the outcomes are handled here in the same way
    // as in decompressed().
    auto r = utils::bzip2::decompress_bounded(bytes, limit);
    if (r.status == utils::bzip2::Status::Corrupt) return std::nullopt;
    if (r.status == utils::bzip2::Status::TooLarge) {
        KLOG_WARN(TARGET, "bzdecompress: Decompression limit exceeded ({} > {} bytes), aborting", r.produced, limit);
        return std::nullopt;
    }
    return bytes_as_latin1(r.data);
}

// The short forms read the calling thread's limit at each call; the bounded forms take the limit
// as a parameter.
std::optional<std::string> gzinflate(std::string_view bytes) { return gzinflate_bounded(bytes, MAX_DECOMPRESS_SIZE); }
std::optional<std::string> gzuncompress(std::string_view bytes) {
    return gzuncompress_bounded(bytes, MAX_DECOMPRESS_SIZE);
}
std::optional<std::string> bzdecompress(std::string_view bytes) {
    return bzdecompress_bounded(bytes, MAX_DECOMPRESS_SIZE);
}

// ---- decoders ---------------------------------------------------------------

std::string uudecode(std::string_view text) {
    const std::string b = latin1_to_bytes(text);
    // Maps a character to six bits. The mask makes the backtick, 96 - 32 = 64, equal to 0, the
    // same as a space.
    auto dec = [](char c) { return static_cast<unsigned>((static_cast<uint8_t>(c) - 32) & 63); };
    std::string out;
    size_t start = 0;
    while (start <= b.size()) {
        // Either line-end character ends a line, so CR LF yields an additional empty line, which
        // is skipped below.
        size_t end = b.find_first_of("\r\n", start);
        if (end == std::string::npos) end = b.size();
        std::string_view line = std::string_view(b).substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "`" || line == "end" || (line.size() >= 6 && line.starts_with("begin ")))
            continue;
        // The first character states how many bytes the line carries. It cuts the filler bytes of
        // the last group, and a line with too few characters simply gives fewer bytes, as groups
        // are read in whole fours.
        unsigned count = dec(line[0]);
        size_t kept = 0;
        for (size_t g = 1; g + 4 <= line.size() && kept < count; g += 4) {
            unsigned c1 = dec(line[g]), c2 = dec(line[g + 1]), c3 = dec(line[g + 2]), c4 = dec(line[g + 3]);
            // Four 6-bit values become three bytes. In the line "#0V%T" the count is 3 and the
            // values are 16, 54, 5 and 52, which give 67, 97 and 116, the text "Cat".
            const unsigned bytes[3] = {(c1 * 4 + c2 / 16) & 255, (c2 * 16 + c3 / 4) & 255, (c3 * 64 + c4) & 255};
            for (unsigned v : bytes)
                if (kept < count) {
                    out.push_back(static_cast<char>(v));
                    ++kept;
                }
        }
    }
    return bytes_as_latin1(out);
}

std::string html_entity_decode(std::string_view text) {
    std::string s = replace_literal(text, "&amp;", "&");
    s = replace_literal(s, "&lt;", "<");
    s = replace_literal(s, "&gt;", ">");
    s = replace_literal(s, "&quot;", "\"");
    s = replace_literal(s, "&#039;", "'");
    s = replace_literal(s, "&apos;", "'");
    // The replacement is U+00A0 in UTF-8, since this function works on UTF-8 text and not on
    // single-byte characters.
    s = replace_literal(s, "&nbsp;", "\xC2\xA0");
    // The named entities are done by now, so text without a numeric reference can skip the scan.
    if (s.find("&#") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        if (s[i] != '&' || i + 1 >= n || s[i + 1] != '#') {
            out.push_back(s[i++]);
            continue;
        }
        size_t j = i + 2;
        bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        const int base = hex ? 16 : 10;
        size_t digits_start = j;
        while (j < n && digit_value(s[j]) < base) ++j;
        // A prefix without digits is no reference. It is put out as text, and the scan continues
        // with the character after it.
        if (j == digits_start) {
            out += hex ? "&#x" : "&#";
            i = digits_start;
            continue;
        }
        std::string_view digits(s.data() + digits_start, j - digits_start);
        uint64_t v = 0;
        bool overflow = false;
        for (char c : digits) {
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(c));
            // Checking after each digit keeps v below 2^32 before the next multiplication, so the
            // 64-bit value cannot wrap however many digits follow.
            if (v > std::numeric_limits<uint32_t>::max()) {
                overflow = true;
                break;
            }
        }
        // The closing semicolon is optional, so "&#65" and "&#65;" both give "A".
        if (j < n && s[j] == ';') ++j;
        i = j;
        if (overflow) {
            out += hex ? "&#x" : "&#";
            out += digits;
        } else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            // Surrogates and values past U+10FFFF have no valid UTF-8 form, so the reference is
            // written out as text instead of being encoded.
            out += hex ? "&#x" : "&#";
            out += digits;
            out += ';';
        } else {
            utf8::append_code_point(out, static_cast<char32_t>(v));
        }
    }
    return out;
}

std::string php_stripslashes(std::string_view text) {
    const std::string b = latin1_to_bytes(text);
    std::string out;
    out.reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
        // The escape needs a following byte, so a single backslash at the very end is copied as it
        // is.
        if (b[i] == '\\' && i + 1 < b.size()) {
            char e = b[i + 1];
            // Both bytes of the pair are consumed together, so the second backslash of a pair
            // cannot start another escape: two backslashes and a quote become one backslash and
            // the quote.
            if (e == '"' || e == '\'' || e == '\\') {
                out.push_back(e);
                ++i;
                continue;
            }
            if (e == '0') {
                out.push_back('\0');
                ++i;
                continue;
            }
        }
        out.push_back(b[i]);
    }
    return bytes_as_latin1(out);
}

std::string Base64Engine::encode(std::string_view bytes) const { return utils::base64::encode(bytes); }
Result<std::string> Base64Engine::decode(std::string_view text) const { return utils::base64::decode_lenient(text); }

}  // namespace kestrion::deobfuscator::helpers::safe_exec
