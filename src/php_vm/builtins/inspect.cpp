/*
 * Answers PHP's byte-level string queries and publishes them in a name-to-function table that
 * string_inspection_builtins hands out. Each builtin takes the argument list, gives nullopt when a
 * required argument is absent, and otherwise converts its arguments and wraps the result in a
 * PhpValue. Related functions share one worker steered by flags: forward_search, backward_search,
 * strstr_common, compare and span. Case-insensitive variants work on lowered copies of both
 * operands. No state is kept between calls.
 */
#include "php_vm/builtins/inspect.hpp"

#include <algorithm>
#include <string>

#include "php_vm/builtins/args.hpp"
#include "utils/bytes.hpp"

namespace kestrion::php_vm::builtins {

namespace {

bool is_space(char c) { return value::is_php_whitespace(c); }

// An offset or limit compared with a length: negative counts as huge.
uint64_t as_unsigned(int64_t v) { return static_cast<uint64_t>(v); }

// Keeps "not found" apart from "found at the start": npos becomes the Bool false, while a match at
// position 0 stays the Int 0.
Answer position_or_false(std::size_t pos) {
    if (pos == std::string_view::npos) return PhpValue(false);
    return PhpValue(static_cast<int64_t>(pos));
}

Answer forward_search(Args a, bool fold) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    uint64_t offset = as_unsigned(int_arg_or(a, 2, 0));
    // This check comes before the search. An offset of -1 has become 18446744073709551615, larger
    // than the haystack, so it gives false and does not count from the end. An offset equal to the
    // length passes, then finds nothing.
    if (offset > hay.size() || needle.size() == 0) return PhpValue(false);
    if (!fold) return position_or_false(utils::bytes::find(hay.bytes(), needle.bytes(), offset));
    // The lowered copies are temporaries that live until this full expression ends. Only a
    // position leaves it, so no view outlives its buffer.
    return position_or_false(utils::bytes::find(ascii_lowered(hay.bytes()), ascii_lowered(needle.bytes()), offset));
}

// The whole haystack is searched: an offset argument is not read.
Answer backward_search(Args a, bool fold) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    if (needle.size() == 0 || needle.size() > hay.size()) return PhpValue(false);
    if (!fold) return position_or_false(utils::bytes::rfind(hay.bytes(), needle.bytes()));
    return position_or_false(utils::bytes::rfind(ascii_lowered(hay.bytes()), ascii_lowered(needle.bytes())));
}

Answer mb_strlen(Args a) { return builtin_strlen(a); }

Answer strstr_common(Args a, bool fold) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    if (needle.size() == 0) return PhpValue(false);
    // With "user@host" and needle "@", the default answer is "@host"; a true third argument gives
    // "user".
    bool before = has_arg(a, 2) && bool_arg(a, 2);
    std::size_t p =
        fold ? utils::bytes::find(ascii_lowered(hay.bytes()), ascii_lowered(needle.bytes()))
             : utils::bytes::find(hay.bytes(), needle.bytes());
    if (p == std::string_view::npos) return PhpValue(false);
    // The position may come from lowered copies, but the cut is made in the original bytes, so the
    // answer keeps its letter case. This relies on lowering never changing the length.
    return bytes_answer(before ? hay.bytes().substr(0, p) : hay.bytes().substr(p));
}

Answer php_strstr(Args a) { return strstr_common(a, false); }
Answer php_stristr(Args a) { return strstr_common(a, true); }

// An Int needle is a byte code; any other needle gives its first byte.
Answer php_strrchr(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    char byte;
    if (a[1].is_int()) {
        // Keeps the low 8 bits, so 321 selects the same byte as 65, and -1 selects 0xFF.
        byte = static_cast<char>(a[1].int_value() & 0xFF);
    } else {
        PhpString n = str_arg(a, 1);
        if (n.size() == 0) return PhpValue(false);
        byte = n.bytes()[0];
    }
    PhpString hay = str_arg(a, 0);
    // Looks for the last occurrence: "a/b/c" with "/" gives "/c".
    std::size_t p = hay.bytes().rfind(byte);
    if (p == std::string_view::npos) return PhpValue(false);
    return bytes_answer(hay.bytes().substr(p));
}

// Gives exactly -1, 0 or 1. The first differing byte decides; when one string is a prefix of the
// other, the shorter one sorts first.
int compare_bytes(std::string_view x, std::string_view y) {
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Plain char may be signed, which would put byte 0xE9 below 'a' (0x61). Comparing as
        // unsigned char keeps the order 0 to 255.
        auto cx = static_cast<unsigned char>(x[i]), cy = static_cast<unsigned char>(y[i]);
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

// The n-variants cut both strings to the limit (by default the first
// string's length) before comparing.
Answer compare(Args a, bool fold, bool limited) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString x = str_arg(a, 0), y = str_arg(a, 1);
    std::string_view xv = x.bytes(), yv = y.bytes();
    // Declared outside the fold branch because xv and yv may be pointed at these buffers, which
    // must live until compare_bytes has run.
    std::string xl, yl;
    if (limited) {
        // A negative limit turns into a huge one, and std::min then leaves both strings whole.
        // Without a limit, "ab" against "abc" is cut to 2 bytes on both sides and compares equal.
        uint64_t limit = has_arg(a, 2) ? as_unsigned(int_arg(a, 2)) : xv.size();
        xv = xv.substr(0, std::min<uint64_t>(limit, xv.size()));
        yv = yv.substr(0, std::min<uint64_t>(limit, yv.size()));
    }
    // Folding after the cut means only the bytes that will be compared are copied.
    if (fold) {
        xl = ascii_lowered(xv);
        yl = ascii_lowered(yv);
        xv = xl;
        yv = yl;
    }
    return PhpValue(int64_t{compare_bytes(xv, yv)});
}

Answer php_strcmp(Args a) { return compare(a, false, false); }
Answer php_strncmp(Args a) { return compare(a, false, true); }
Answer php_strcasecmp(Args a) { return compare(a, true, false); }
Answer php_strncasecmp(Args a) { return compare(a, true, true); }

// Versions compare as plain bytes: "1.10" is less than "1.9".
Answer version_compare(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpString x = str_arg(a, 0), y = str_arg(a, 1);
    int c = compare_bytes(x.bytes(), y.bytes());
    // Without an operator the answer is the Int -1, 0 or 1; with one it is a Bool.
    if (!has_arg(a, 2)) return PhpValue(int64_t{c});
    PhpString op = str_arg(a, 2);
    std::string_view o = op.bytes();
    if (o == "<" || o == "lt") return PhpValue(c < 0);
    if (o == "<=" || o == "le") return PhpValue(c <= 0);
    if (o == ">" || o == "gt") return PhpValue(c > 0);
    if (o == ">=" || o == "ge") return PhpValue(c >= 0);
    if (o == "==" || o == "eq") return PhpValue(c == 0);
    if (o == "!=" || o == "ne") return PhpValue(c != 0);
    return PhpValue(false);
}

Answer str_contains(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    return PhpValue(utils::bytes::contains(hay.bytes(), needle.bytes()));
}

// An empty needle is a prefix of every string, so it gives true; str_ends_with behaves the same
// way.
Answer str_starts_with(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    return PhpValue(hay.bytes().starts_with(needle.bytes()));
}

Answer str_ends_with(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    return PhpValue(hay.bytes().ends_with(needle.bytes()));
}

// The mask is a plain byte set; a start that is absent, negative or past the
// end counts from 0.
Answer span(Args a, bool in_mask) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString subject = str_arg(a, 0), mask = str_arg(a, 1);
    bool set[256] = {};
    // The loop variable is unsigned char so that bytes from 0x80 up index slots 128 to 255 instead
    // of negative ones.
    for (unsigned char c : mask.bytes()) set[c] = true;
    std::string_view s = subject.bytes();
    int64_t start = int_arg_or(a, 2, 0);
    std::size_t i = start > 0 && static_cast<uint64_t>(start) < s.size() ? static_cast<std::size_t>(start) : 0;
    // Counts bytes from i for as long as membership in the set equals in_mask, so one loop serves
    // both callers. For "42 apples" and the mask "0123456789", strspn gives 2 and strcspn gives 0.
    // The result is a length, not a position in the subject.
    std::size_t n = 0;
    while (i + n < s.size() && set[static_cast<unsigned char>(s[i + n])] == in_mask) ++n;
    return PhpValue(static_cast<int64_t>(n));
}

Answer php_strspn(Args a) { return span(a, true); }
Answer php_strcspn(Args a) { return span(a, false); }

// These tests use fixed ASCII ranges instead of the <cctype> functions, so the locale plays no
// part and a negative char is valid input that simply matches no range.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An Int argument is tested through its decimal text.
template <bool (*In)(char)>
Answer ctype(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    // std::all_of is true for an empty range, so the size test is what makes an empty string give
    // false. The Int 5 passes ctype_digit as "5", while -5 fails on its minus sign.
    return PhpValue(s.size() > 0 && std::all_of(s.bytes().begin(), s.bytes().end(), In));
}

bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// Several names may share one function, as strstr and strchr do. The array has static storage
// duration, so it exists for as long as the table returned from it may be used.
constexpr BuiltinCase CASES[] = {
    {"strlen", builtin_strlen},
    {"mb_strlen", mb_strlen},
    {"ord", builtin_ord},
    {"chr", builtin_chr},
    {"strpos", builtin_strpos},
    {"mb_strpos", builtin_strpos},
    {"stripos", builtin_stripos},
    {"strrpos", builtin_strrpos},
    {"strripos", builtin_strripos},
    {"substr", builtin_substr},
    {"mb_substr", builtin_substr},
    {"substr_count", builtin_substr_count},
    {"str_word_count", builtin_str_word_count},
    {"strstr", php_strstr},
    {"strchr", php_strstr},
    {"stristr", php_stristr},
    {"strrchr", php_strrchr},
    {"strcmp", php_strcmp},
    {"strncmp", php_strncmp},
    {"strcasecmp", php_strcasecmp},
    {"strncasecmp", php_strncasecmp},
    {"version_compare", version_compare},
    {"str_contains", str_contains},
    {"str_starts_with", str_starts_with},
    {"str_ends_with", str_ends_with},
    {"strspn", php_strspn},
    {"strcspn", php_strcspn},
    {"ctype_alnum", ctype<is_alnum>},
    {"ctype_alpha", ctype<is_alpha>},
    {"ctype_digit", ctype<is_digit>},
};

}  // namespace

Answer builtin_strlen(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(static_cast<int64_t>(str_arg(a, 0).size()));
}

Answer builtin_ord(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    // An empty string gives 0, the same answer as a leading zero byte. The unsigned cast reports
    // bytes from 0x80 up as 128 to 255.
    return PhpValue(int64_t{s.size() ? static_cast<unsigned char>(s.bytes()[0]) : 0});
}

Answer builtin_chr(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // The mask wraps codes into 0 to 255: 256 gives byte 0 and -1 gives byte 255.
    return PhpValue(PhpString::byte(static_cast<unsigned char>(int_arg(a, 0) & 0xFF)));
}

Answer builtin_strpos(Args a) { return forward_search(a, false); }
Answer builtin_stripos(Args a) { return forward_search(a, true); }
Answer builtin_strrpos(Args a) { return backward_search(a, false); }
Answer builtin_strripos(Args a) { return backward_search(a, true); }

Answer builtin_substr(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    const int64_t n = static_cast<int64_t>(s.size());
    int64_t start = int_arg(a, 1);
    // A negative start counts back from the end and stops at 0: in "hello", -3 becomes 2 and -9
    // becomes 0. A start past the end is capped at n and gives the empty string below.
    start = start < 0 ? std::max<int64_t>(0, n + start) : std::min(n, start);
    if (start >= n) return PhpValue(PhpString::empty());
    int64_t end = n;
    if (has_arg(a, 2)) {
        int64_t len = int_arg(a, 2);
        // A negative length drops bytes from the end, but end never falls below start. In "hello"
        // from 1, lengths -1 and 3 both put end at 4 and give "ell". Testing len against n - start
        // first keeps a huge length from overflowing start + len.
        end = len < 0 ? std::max(start, std::max<int64_t>(0, n + len)) : (len > n - start ? n : start + len);
    }
    if (start >= end) return PhpValue(PhpString::empty());
    return bytes_answer(s.bytes().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Non-overlapping; PHP's offset and length arguments are not read.
Answer builtin_substr_count(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString hay = str_arg(a, 0), needle = str_arg(a, 1);
    // The loop moves on by the needle's size, so a needle of size zero would never advance it.
    if (needle.size() == 0) return std::nullopt;
    // Each search resumes just after the previous match, so "aaaa" holds "aa" twice, at 0 and 2,
    // not three times.
    int64_t count = 0;
    for (std::size_t p = utils::bytes::find(hay.bytes(), needle.bytes()); p != utils::bytes::npos;
         p = utils::bytes::find(hay.bytes(), needle.bytes(), p + needle.size()))
        ++count;
    return PhpValue(count);
}

// Runs of bytes outside tab, line feed, form feed, carriage return and space.
Answer builtin_str_word_count(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    int64_t words = 0;
    // A word is counted on entering a run, so repeated or trailing whitespace adds nothing. Digits
    // and punctuation belong to words: "rock-n-roll 42" gives 2.
    bool in_word = false;
    for (char c : s.bytes()) {
        if (is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return PhpValue(words);
}

BuiltinTable string_inspection_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
