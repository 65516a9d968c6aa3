// String inspection against PHP where the emulation means to agree with it
// (rows marked true), and its own answers where it deliberately differs.

#include "php_vm/builtins/inspect.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/cpu_time.hpp"
#include "../../support/php_calls.hpp"

using kestrion::php_vm::value::PhpValue;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {
const PhpValue F(false);
const PhpValue T(true);
}  // namespace

// Lengths count bytes, for mb_strlen too: the two bytes of one accented letter give 2. Other types
// are turned into text first, so -12 has length 3 and ord(7) is 55, the code of the character "7".
TEST(StringInspection, LengthsAndByteCodes) {
    // chr keeps the code modulo 256: 321 - 256 is 65, "A", and -1 becomes 255. A string argument
    // counts by its leading digits, so "66abc" gives "B". The zero byte is built with an explicit
    // length because a literal would end at it.
    testsupport::check_builtin_cases({
        {"strlen", {S("abc")}, is(I(3)), true},
        {"strlen", {S("\xc3\xa9")}, is(I(2)), true},
        {"strlen", {I(-12)}, is(I(3)), true},
        {"strlen", {PhpValue(1.5)}, is(I(3)), true},
        {"strlen", {PhpValue()}, is(I(0))},
        {"strlen", {}, UNHANDLED},
        {"mb_strlen", {S("\xc3\xa9")}, is(I(2))},
        {"ord", {S("A")}, is(I(65)), true},
        {"ord", {S("\xff...")}, is(I(255)), true},
        {"ord", {S("")}, is(I(0)), true},
        {"ord", {I(7)}, is(I(55)), true},
        {"chr", {I(65)}, is(S("A")), true},
        {"chr", {I(321)}, is(S("A")), true},
        {"chr", {I(256)}, is(S(std::string(1, '\0'))), true},
        {"chr", {I(-1)}, is(S("\xff")), true},
        {"chr", {S("66abc")}, is(S("B"))},
        {"chr", {}, UNHANDLED},
    });
}

// An offset equal to the length is allowed and finds nothing, and one past it gives false as well.
// strrpos and substr_count ignore their offset: "bc" is found at 4 though the search was to start
// at 5, and all four "a" are counted from offset 2.
TEST(StringInspection, Searching) {
    // Case is folded for ASCII letters only, so an accented capital does not match its small form.
    // strrchr looks at the first byte of its needle, and an integer there is a byte code modulo
    // 256: 303 - 256 is 47, the slash. substr_count does not overlap its matches, giving 2 for
    // "aa" in "aaaa". The array in the last row is searched as the text "Array", which contains
    // "rr".
    testsupport::check_builtin_cases({
        {"strpos", {S("abc"), S("c")}, is(I(2)), true},
        {"strpos", {S("abc"), S("c"), I(2)}, is(I(2)), true},
        {"strpos", {S("abc"), S("c"), I(3)}, is(F), true},
        {"strpos", {S("abcabc"), S("b"), I(2)}, is(I(4)), true},
        {"strpos", {S("abc"), S("x")}, is(F), true},
        {"strpos", {S("a1"), I(1)}, is(I(1)), true},
        // Deliberately: negative offsets and empty needles find nothing.
        {"strpos", {S("abc"), S("c"), I(-1)}, is(F)},
        {"strpos", {S("abc"), S("")}, is(F)},
        {"strpos", {S("abc"), S("c"), I(4)}, is(F)},
        {"strpos", {S("abc")}, UNHANDLED},
        {"mb_strpos", {S("\xc3\xa9x"), S("x")}, is(I(2))},
        {"stripos", {S("ABC"), S("b")}, is(I(1)), true},
        {"stripos", {S("xAbC"), S("aBc"), I(1)}, is(I(1)), true},
        {"stripos", {S("\xc3\x89"), S("\xc3\xa9")}, is(F)},
        {"strrpos", {S("abcabc"), S("bc")}, is(I(4)), true},
        {"strrpos", {S("abcabc"), S("bc"), I(5)}, is(I(4))},
        {"strrpos", {S("ab"), S("abc")}, is(F), true},
        {"strrpos", {S("abc"), S("")}, is(F)},
        {"strripos", {S("aBcAbC"), S("BC")}, is(I(4)), true},
        {"strstr", {S("key=value"), S("=")}, is(S("=value")), true},
        {"strstr", {S("key=value"), S("="), T}, is(S("key")), true},
        {"strstr", {S("key"), S("=")}, is(F), true},
        {"strstr", {S("key"), S("")}, is(F)},
        {"strchr", {S("a.b.c"), S(".")}, is(S(".b.c")), true},
        {"stristr", {S("HayStack"), S("st")}, is(S("Stack")), true},
        {"stristr", {S("HayStack"), S("ST"), I(1)}, is(S("Hay")), true},
        {"strrchr", {S("a/b/c"), S("/")}, is(S("/c")), true},
        {"strrchr", {S("a/b/c"), S("/x")}, is(S("/c")), true},
        {"strrchr", {S("a/b/c"), S("x")}, is(F), true},
        {"strrchr", {S("a/b/c"), I(47)}, is(S("/c"))},
        {"strrchr", {S("a/b/c"), I(47 + 256)}, is(S("/c"))},
        {"strrchr", {S("a/b/c"), S("")}, is(F)},
        {"substr_count", {S("aaaa"), S("aa")}, is(I(2)), true},
        {"substr_count", {S("hello hello"), S("ll")}, is(I(2)), true},
        {"substr_count", {S("abc"), S("abcd")}, is(I(0)), true},
        {"substr_count", {S("aaaa"), S("a"), I(2)}, is(I(4))},
        {"substr_count", {S("aaaa"), S("")}, UNHANDLED},
        {"str_contains", {S("abc"), S("")}, is(T), true},
        {"str_contains", {S("abc"), S("bc")}, is(T), true},
        {"str_contains", {S("abc"), S("abcd")}, is(F), true},
        {"str_starts_with", {S("abc"), S("")}, is(T), true},
        {"str_starts_with", {S("abc"), S("ab")}, is(T), true},
        {"str_ends_with", {S("c"), S("abc")}, is(F), true},
        {"str_ends_with", {S("abc"), S("bc")}, is(T), true},
        {"str_contains", {L({}), S("rr")}, is(T)},
    });
}

// Needles that almost match at every position of a long haystack: every
// search stays linear (comparing the whole needle at each position took
// minutes), and finds what the plain search finds.
TEST(StringInspection, AlmostMatchingNeedlesStayLinear) {
    const std::string mib(1 << 20, 'a');
    // tail_b agrees with the haystack up to its last byte at each of the 2^20 starting positions,
    // about 2^40 comparisons for a plain search. head_b is its mirror image, the bad case for a
    // search that compares from the end.
    const PhpValue hay = S(mib + mib), tail_b = S(mib + "b"), head_b = S("b" + mib);
    // The only "b" is at 2 << 20. tail_b ends there and so starts one mebibyte earlier, at 1 <<
    // 20, while head_b starts on it. Cutting tail_b out leaves one mebibyte of "a" on each side,
    // the two pieces expected from explode.
    const PhpValue found_hay = S(mib + mib + "b" + mib);
    // In the strtok row each haystack byte would be compared with a million separators if the set
    // were scanned byte by byte. No separator occurs, so the whole haystack is the first token.
    struct Row {
        std::string_view name;
        std::vector<PhpValue> args;
        PhpValue want;
    } rows[] = {
        {"strpos", {hay, tail_b}, F},
        {"strpos", {found_hay, tail_b, I(5)}, I(1 << 20)},
        {"stripos", {hay, tail_b}, F},
        {"strrpos", {hay, tail_b}, F},
        {"strrpos", {hay, head_b}, F},
        {"strrpos", {found_hay, head_b}, I(2 << 20)},
        {"strripos", {hay, head_b}, F},
        {"strstr", {hay, tail_b}, F},
        {"stristr", {hay, tail_b}, F},
        {"str_contains", {hay, tail_b}, F},
        {"substr_count", {hay, tail_b}, I(0)},
        {"substr_count", {found_hay, tail_b}, I(1)},
        {"explode", {tail_b, hay}, L({hay})},
        {"explode", {tail_b, found_hay}, L({S(mib), S(mib)})},
        // A long set of token bytes, none of them in the haystack.
        {"strtok", {hay, S(std::string(1 << 20, 'x'))}, hay},
    };
    for (const Row& row : rows) {
        // CPU time and not wall time, so a busy machine does not make a linear search look slow.
        const testsupport::CpuTimer cpu;
        const std::optional<PhpValue> got = kestrion::php_vm::builtins::call_direct(row.name, row.args);
        // A linear pass takes milliseconds, even under the sanitizers; the
        // quadratic one took minutes.
        EXPECT_LT(cpu.elapsed(), std::chrono::seconds(5)) << row.name;
        // Being fast is not enough, so the answer is checked too. Comparing as text also covers a
        // call without an answer, which fails as "unhandled" instead of being dereferenced.
        EXPECT_EQ(testsupport::answer_text(got), testsupport::answer_text(row.want)) << row.name;
    }
}

// A negative start counts from the end and stops at the beginning: -10 in six bytes becomes 0, so
// a length of 2 gives "ab". A negative length sets the end from the back: start -3 and length -1
// in "abcdef" take positions 3 and 4, "de". When that end lies before the start, the result is
// empty.
TEST(StringInspection, Substr) {
    // The extreme values guard the arithmetic: 1 + INT64_MAX does not fit in 64 bits, and neither
    // does INT64_MIN with its sign turned. Both must be cut to the string's bounds first.
    // mb_substr counts bytes as well, so it may split a character, as it does here by starting at
    // "\xa9".
    testsupport::check_builtin_cases({
        {"substr", {S("abcdef"), I(-2)}, is(S("ef")), true},
        {"substr", {S("abc"), I(5)}, is(S("")), true},
        {"substr", {S("abc"), I(0), I(-1)}, is(S("ab")), true},
        {"substr", {S("abc"), I(1), I(-5)}, is(S("")), true},
        {"substr", {S("abcdef"), I(-10), I(2)}, is(S("ab")), true},
        {"substr", {S("abcdef"), I(2), I(100)}, is(S("cdef")), true},
        {"substr", {S("abcdef"), I(-3), I(-1)}, is(S("de")), true},
        {"substr", {S("abcdef"), I(1), I(INT64_MAX)}, is(S("bcdef")), true},
        {"substr", {S("abcdef"), I(INT64_MIN)}, is(S("abcdef")), true},
        {"substr", {S("abc"), S("1x")}, is(S("bc"))},
        // A Null length is 0 here, not "to the end".
        {"substr", {S("abc"), I(0), PhpValue()}, is(S(""))},
        {"mb_substr", {S("\xc3\xa9t\xc3\xa9"), I(1), I(2)}, is(S("\xa9t"))},
        {"substr", {S("abc")}, UNHANDLED},
    });
}

// Bytes compare as unsigned values, so "\xff" comes after "a", and a string that is the start of
// another comes before it. The answers are -1, 0 or 1, which is why rows where php gives a larger
// difference are not marked.
TEST(StringInspection, Comparing) {
    // version_compare gives the order without an operator and a boolean with one; an operator it
    // does not know gives false, even for equal versions. "1.10" comes before "1.9" because the
    // third bytes, "1" and "9", decide, where php would compare the numbers 10 and 9.
    testsupport::check_builtin_cases({
        {"strcmp", {S("a"), S("ab")}, is(I(-1)), true},
        {"strcmp", {S("b"), S("abc")}, is(I(1)), true},
        {"strcmp", {S("abc"), S("abd")}, is(I(-1)), true},
        {"strcmp", {S("abc"), S("abc")}, is(I(0)), true},
        // php gives the byte difference; the answer here is its sign.
        {"strcmp", {S("\xff"), S("a")}, is(I(1))},
        {"strcmp", {S("a"), S("z")}, is(I(-1))},
        {"strcasecmp", {S("HELLO"), S("hello")}, is(I(0)), true},
        {"strcasecmp", {S("a"), S("B")}, is(I(-1)), true},
        {"strncmp", {S("abcd"), S("abef"), I(2)}, is(I(0)), true},
        {"strncmp", {S("abcd"), S("abef"), I(3)}, is(I(-1))},
        {"strncmp", {S("ab"), S("abc")}, is(I(0))},
        {"strncmp", {S("ab"), S("abc"), I(-1)}, is(I(-1))},
        {"strncasecmp", {S("ABcd"), S("abCE"), I(3)}, is(I(0)), true},
        {"strncasecmp", {S("ABcd"), S("abCE"), I(4)}, is(I(-1)), true},
        {"strcmp", {S("a")}, UNHANDLED},
        {"version_compare", {S("5.6"), S("5.6"), S("eq")}, is(T), true},
        {"version_compare", {S("1.0"), S("1.1")}, is(I(-1)), true},
        {"version_compare", {S("1.1"), S("1.0"), S(">=")}, is(T), true},
        {"version_compare", {S("1.0"), S("1.1"), S("lt")}, is(T), true},
        {"version_compare", {S("1.0"), S("1.1"), S("ne")}, is(T), true},
        // Plain bytes, not version parts.
        {"version_compare", {S("1.10"), S("1.9")}, is(I(-1))},
        {"version_compare", {S("1"), S("1"), S("<>")}, is(F)},
        {"version_compare", {S("1"), S("1"), S("=")}, is(F)},
        {"version_compare", {S("1"), S("2"), S("")}, is(F)},
    });
}

// strspn measures the run of bytes taken from the set and strcspn the run of bytes outside it. The
// set is literal, so "a-z" is three characters and "b" is not among them. An offset outside the
// string is taken as 0: both 10 and -1 on "abc" measure all three bytes.
TEST(StringInspection, SpansClassesAndWords) {
    // An integer given to ctype_digit is checked as its text, so 65 is two digits and true, where
    // php would take it as the code of "A". Words are whatever stands between blanks, so
    // "two;three" is one word and "!?" counts as one; a vertical tab does not separate. That
    // literal is in two parts because the "b" would otherwise be read as part of the hex escape.
    testsupport::check_builtin_cases({
        {"strspn", {S("42 apples"), S("0123456789")}, is(I(2)), true},
        {"strspn", {S("foo"), S("o"), I(1)}, is(I(2)), true},
        {"strspn", {S("a-z"), S("a-z")}, is(I(3)), true},
        {"strspn", {S("b"), S("a-z")}, is(I(0)), true},
        {"strspn", {S("abc"), S("abc"), I(10)}, is(I(3))},
        {"strspn", {S("abc"), S("abc"), I(-1)}, is(I(3))},
        {"strcspn", {S("abcd"), S("cd")}, is(I(2)), true},
        {"strcspn", {S("abcd"), S("x")}, is(I(4)), true},
        {"strcspn", {S("abcd"), S("a"), I(1)}, is(I(3)), true},
        {"ctype_digit", {S("0123")}, is(T), true},
        {"ctype_digit", {S("")}, is(F), true},
        {"ctype_digit", {S("12a")}, is(F), true},
        {"ctype_digit", {I(65)}, is(T)},
        {"ctype_alpha", {S("abcXYZ")}, is(T), true},
        {"ctype_alpha", {S("abc1")}, is(F), true},
        {"ctype_alpha", {S("\xc3\xa9")}, is(F), true},
        {"ctype_alnum", {S("abc123")}, is(T), true},
        {"ctype_alnum", {S("abc 123")}, is(F), true},
        {"str_word_count", {S("one, two;three")}, is(I(2))},
        {"str_word_count", {S("a  b\tc")}, is(I(3))},
        {"str_word_count",
         {S("a\x0b"
            "b")},
         is(I(1))},
        {"str_word_count", {S("")}, is(I(0))},
        {"str_word_count", {S(" x1 !? ")}, is(I(2))},
    });
}
