// Splitting, joining, padding, trimming and case mapping against PHP where
// the emulation agrees with it, and its own answers where it differs on
// purpose; the run's size limit and deadline where these functions read them.

#include "php_vm/builtins/split.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::answer_text;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;
using namespace std::chrono;

namespace {

// The answer of functions that refuse their input with false, such as a chunk length of 0 or a cut
// into too many pieces. It is a real answer, unlike UNHANDLED.
const PhpValue F(false);

// Renders one direct call's answer as text, so that a value, an unhandled call and the size of a
// long result can all be checked with plain comparisons.
std::string call(std::string_view name, std::vector<PhpValue> args) {
    return answer_text(builtins::call_direct(name, args));
}

// Holds the string limit for one scope. The limits are a global shared with later tests, so the
// destructor puts back the defaults of the whole structure. Don't nest two of these: the end of
// the inner one would lift the outer one's limit.
struct Limits {
    explicit Limits(uint64_t max_string_size) { builtins::VM_BUILTIN_LIMITS.max_string_size = max_string_size; }
    ~Limits() { builtins::VM_BUILTIN_LIMITS = {}; }
};

}  // namespace

// In each row a final true marks the answers that are also held against PHP; the others are
// checked against the written answer alone.
TEST(StringSplitting, PaddingAndRepetition) {
    // When padding both sides, the odd byte goes to the right and the pad text starts anew on each
    // side: "a" to 8 needs 7 bytes, 3 on the left and 4 on the right, giving "xyz", "a", "xyzx".
    // The unknown pad type 7 pads on the right. Repeating "ab" INT64_MAX times checks a size whose
    // product does not fit in 64 bits.
    testsupport::check_builtin_cases({
        {"str_pad", {S("5"), I(3), S("0"), I(0)}, is(S("005")), true},
        {"str_pad", {S("a"), I(4), S("-"), I(2)}, is(S("-a--")), true},
        {"str_pad", {S("a"), I(8), S("xyz"), I(2)}, is(S("xyzaxyzx")), true},
        {"str_pad", {S("ab"), I(7), S("123")}, is(S("ab12312")), true},
        {"str_pad", {S("ab"), I(5)}, is(S("ab   ")), true},
        {"str_pad", {S("abc"), I(2), S("x")}, is(S("abc")), true},
        {"str_pad", {S("abc"), I(-1), S("x")}, is(S("abc")), true},
        {"str_pad", {S("ab"), I(4), S("x"), I(7)}, is(S("abxx"))},
        {"str_pad", {S("ab"), I(4), S("")}, is(S("ab"))},
        {"str_pad", {S("ab")}, UNHANDLED},
        {"str_repeat", {S("ab"), I(3)}, is(S("ababab")), true},
        {"str_repeat", {S("ab"), I(0)}, is(S("")), true},
        {"str_repeat", {S(""), I(5)}, is(S("")), true},
        {"str_repeat", {S("ab"), I(-3)}, is(S(""))},
        {"str_repeat", {S("ab"), I(INT64_MAX)}, is(S(""))},
        {"str_repeat", {S(""), I(INT64_MAX)}, is(S(""))},
        {"chunk_split", {S("abcd"), I(3), S("|")}, is(S("abc|d|")), true},
        {"chunk_split", {S("abcd"), I(2)}, is(S("ab\r\ncd\r\n")), true},
        {"chunk_split", {S(std::string(80, 'x'))}, is(S(std::string(76, 'x').append("\r\nxxxx\r\n"))), true},
        // An empty input gets no end text here (php gives it one).
        {"chunk_split", {S(""), I(3), S("|")}, is(S(""))},
        {"chunk_split", {S("abcd"), I(0)}, is(F)},
        {"chunk_split", {S("abcd"), I(-1), S("|")}, is(S("abcd|"))},
    });
}

TEST(StringSplitting, SplittingAndJoining) {
    // A positive explode limit leaves the rest uncut in the last piece, and a negative one drops
    // that many pieces from the end: "a,b,,c" has four, so -1 leaves three and -4 none. INT64_MIN
    // is there because it cannot be negated in 64 bits. In str_getcsv quotes may open in the
    // middle of a field, so ab"c,d"e is the single field abc,de; a longer separator counts by its
    // first byte and a newline is data.
    testsupport::check_builtin_cases({
        {"str_split", {S("abcde"), I(2)}, is(L({S("ab"), S("cd"), S("e")})), true},
        {"str_split", {S("abc")}, is(L({S("a"), S("b"), S("c")})), true},
        {"str_split", {S("abc"), I(5)}, is(L({S("abc")})), true},
        {"str_split", {S("abcde"), I(-1)}, is(L({S("abcde")}))},
        {"str_split", {S("")}, is(L({S("")}))},
        {"str_split", {S("abc"), I(0)}, UNHANDLED},
        {"explode", {S(","), S("a,b,,c")}, is(L({S("a"), S("b"), S(""), S("c")})), true},
        {"explode", {S(","), S("a,b,,c"), I(2)}, is(L({S("a"), S("b,,c")})), true},
        {"explode", {S(","), S("a,b,,c"), I(-1)}, is(L({S("a"), S("b"), S("")})), true},
        {"explode", {S(","), S("a,b,,c"), I(-4)}, is(L({})), true},
        {"explode", {S(","), S("a,b,,c"), I(-100)}, is(L({})), true},
        {"explode", {S(","), S("a,b,,c"), I(4)}, is(L({S("a"), S("b"), S(""), S("c")})), true},
        {"explode", {S(","), S("a,b,,c"), I(1)}, is(L({S("a,b,,c")})), true},
        {"explode", {S(","), S("a,b,,c"), I(INT64_MIN)}, is(L({})), true},
        {"explode", {S("::"), S(":::a::")}, is(L({S(""), S(":a"), S("")})), true},
        {"explode", {S(","), S("")}, is(L({S("")})), true},
        // A limit of 0 keeps every piece here (php reads it as 1).
        {"explode", {S(","), S("a,b,,c"), I(0)}, is(L({S("a"), S("b"), S(""), S("c")}))},
        {"explode", {S(""), S("abc")}, UNHANDLED},
        {"explode", {S(",")}, UNHANDLED},
        {"implode", {S("-"), L({I(1), PhpValue(2.5), PhpValue(true)})}, is(S("1-2.5-1")), true},
        {"implode", {S(", "), M({{"x", S("a")}, {"y", S("b")}})}, is(S("a, b")), true},
        {"implode", {L({S("a"), S("b")})}, is(S("ab")), true},
        {"implode", {S("-"), L({})}, is(S("")), true},
        {"join", {S("+"), L({S("a"), PhpValue(), S("c")})}, is(S("a++c")), true},
        {"implode", {L({S("a")}), S("-")}, UNHANDLED},
        {"implode", {S("-"), S("ab")}, UNHANDLED},
        {"implode", {S("ab")}, UNHANDLED},
        {"str_getcsv", {S("a,\"b,c\",\"d\"\"e\",")}, is(L({S("a"), S("b,c"), S("d\"e"), S("")})), true},
        {"str_getcsv", {S("x;y"), S(";")}, is(L({S("x"), S("y")})), true},
        {"str_getcsv", {S("x;y"), S(";-")}, is(L({S("x"), S("y")}))},
        {"str_getcsv", {S("x,y"), S("")}, is(L({S("x"), S("y")}))},
        {"str_getcsv", {S("")}, is(L({S("")}))},
        {"str_getcsv", {S("a\nb,c")}, is(L({S("a\nb"), S("c")}))},
        {"str_getcsv", {S("ab\"c,d\"e")}, is(L({S("abc,de")}))},
        {"strtok", {S("a b c")}, is(S("a"))},
        {"strtok", {S("a,b c"), S(", ")}, is(S("a"))},
        {"strtok", {S(" a")}, is(S(""))},
        {"strtok", {S("abc"), S("x")}, is(S("abc"))},
    });
}

TEST(StringSplitting, TrimmingAndCase) {
    // Only ASCII letters change case; other bytes pass through, in the mb_ functions too. Some
    // literals are broken after a hex escape because it would take in the hex digits that follow,
    // as the e after \x0b. With "-" as the set, ucwords no longer splits at spaces, so the c in
    // "a-b c-d" stays small.
    testsupport::check_builtin_cases({
        {"trim",
         {S(" \t\n\r"
            "\x0b"
            "x y\0 ")},
         is(S("x y")),
         true},
        {"trim", {S(std::string(" \0x\0", 4))}, is(S("x")), true},
        {"trim", {S("\fx\f")}, is(S("\fx\f")), true},
        {"trim", {S(" x "), S(" x")}, is(S("")), true},
        {"trim", {S("xxaxx"), S("x")}, is(S("a")), true},
        {"ltrim", {S("  a  ")}, is(S("a  ")), true},
        {"rtrim", {S("  a  ")}, is(S("  a")), true},
        {"chop", {S("a\n\n")}, is(S("a")), true},
        // No ranges: ".." is just a dot.
        {"trim", {S("abc.."), S("a..c")}, is(S("b"))},
        {"strtolower", {S("AbC\xc3\x89")}, is(S("abc\xc3\x89")), true},
        {"strtoupper", {S("aBc\xc3\xa9")}, is(S("ABC\xc3\xa9")), true},
        {"mb_strtolower", {S("AbC\xc3\x89")}, is(S("abc\xc3\x89"))},
        {"mb_strtoupper", {S("\xc3\xa9z")}, is(S("\xc3\xa9Z"))},
        {"ucfirst", {S("hello")}, is(S("Hello")), true},
        {"ucfirst", {S("")}, is(S("")), true},
        {"ucfirst", {S("\xe9t\xe9")}, is(S("\xe9t\xe9")), true},
        {"lcfirst", {S("HELLO")}, is(S("hELLO")), true},
        {"ucwords", {S("hello world-wide")}, is(S("Hello World-wide")), true},
        {"ucwords",
         {S("a\tb\nc\rd"
            "\x0b"
            "e")},
         is(S("A\tB\nC\rD"
              "\x0b"
              "E")),
         true},
        {"ucwords", {S("a-b c-d"), S("-")}, is(S("A-B c-D")), true},
        {"ucwords", {S("--ab"), S("-")}, is(S("--Ab")), true},
        // The default delimiters leave out the form feed.
        {"ucwords", {S("a\fb")}, is(S("A\fb"))},
        {"strrev",
         {S("abc\xff")},
         is(S("\xff"
              "cba")),
         true},
        {"strrev", {S("")}, is(S("")), true},
        {"strrev", {}, UNHANDLED},
    });
}

TEST(StringSplitting, SmallRewriters) {
    // A "<" followed by a space or opening a comment stays, while an unclosed "<b" is removed up
    // to the end of the text. The list of allowed tags has no effect. The nl2br tag goes right
    // before the line feed, hence inside a CR LF pair.
    testsupport::check_builtin_cases({
        {"strip_tags", {S("a<b>bold</b> 1 < 2")}, is(S("abold 1 < 2")), true},
        {"strip_tags", {S("x<?php echo 1; ?>y")}, is(S("xy")), true},
        {"strip_tags", {S("<p class=\"a\">t</p>")}, is(S("t")), true},
        // A "<" that ends the text stays (php drops it).
        {"strip_tags", {S("a<")}, is(S("a<"))},
        {"strip_tags", {S("<!-- c -->x")}, is(S("<!-- c -->x"))},
        {"strip_tags", {S("a<b")}, is(S("a"))},
        {"strip_tags", {S("<b>x</b>"), S("<b>")}, is(S("x"))},
        {"nl2br", {S("a\nb")}, is(S("a<br />\nb")), true},
        {"nl2br", {S("\n\n")}, is(S("<br />\n<br />\n")), true},
        {"nl2br", {S("a\r\nb")}, is(S("a\r<br />\nb"))},
        {"nl2br", {S("a\rb")}, is(S("a\rb"))},
        {"wordwrap", {I(5)}, is(I(5))},
        {"wordwrap", {S("a very long line"), I(3), S("\n"), PhpValue(true)}, is(S("a very long line"))},
        {"wordwrap", {L({S("x")})}, is(L({S("x")}))},
        {"wordwrap", {}, UNHANDLED},
    });
}

TEST(StringSplitting, RunMaximumStringSizeBoundsPadRepeatAndJoins) {
    {
        Limits run(1000);
        // The expected text is exactly 1000 bytes and still fits; one repetition more needs 1002
        // and gives an empty string.
        std::string abs;
        for (int i = 0; i < 500; ++i) abs += "ab";
        EXPECT_EQ(call("str_repeat", {S("ab"), I(500)}), answer_text(S(abs)));
        EXPECT_EQ(call("str_repeat", {S("ab"), I(501)}), answer_text(S("")));
        EXPECT_EQ(call("str_pad", {S("x"), I(1000), S("-")}), answer_text(S(std::string("x").append(999, '-'))));
        // Above the limit str_pad returns its input unpadded, not an empty string as str_repeat
        // does.
        EXPECT_EQ(call("str_pad", {S("x"), I(1001), S("-")}), answer_text(S("x")));
        // Each of the 100 one-byte chunks gets 9 bytes of end text, 1000 bytes in all; the
        // rendering takes one tag character and two for each byte, hence 2001. With 10 bytes of
        // end text the result would be 1100 bytes and is refused.
        EXPECT_EQ(call("chunk_split", {S(std::string(100, 'x')), I(1), S("123456789")}).size(), 2001u);
        EXPECT_EQ(call("chunk_split", {S(std::string(100, 'x')), I(1), S("1234567890")}), answer_text(S("")));
        // Ten separators of 100 bytes fill the limit by themselves, and the eleven pieces bring
        // the total to 1011.
        EXPECT_EQ(call("implode", {S(std::string(100, ',')), L({S("a"), S("b"), S("c"), S("d"), S("e"), S("f"), S("g"),
                                                                S("h"), S("i"), S("j"), S("k")})}),
                  answer_text(S("")));
        // The limit outlives the end of the run until the next one sets its own.
        builtins::set_vm_deadline(std::nullopt);
        EXPECT_EQ(call("str_repeat", {S("ab"), I(501)}), answer_text(S("")));
    }
    EXPECT_EQ(builtins::call_direct("str_repeat", std::vector<PhpValue>{S("ab"), I(501)})->string_value().size(),
              1002u);
}

// A string cut into more pieces than the run's maximum array size gives false.
TEST(StringSplitting, RunMaximumArraySizeBoundsTheCutArrays) {
    // Limits sets the string size only, so this test changes the global by hand and must restore
    // it itself at the end.
    builtins::VM_BUILTIN_LIMITS.max_array_size = 3;
    // What counts is the number of pieces in the answer, not in the text: of five pieces, limit -2
    // leaves three and passes, -1 leaves four and fails. A comma inside quotes adds no piece, a
    // trailing one adds an empty piece.
    testsupport::check_builtin_cases({
        {"explode", {S(","), S("a,b,c")}, is(L({S("a"), S("b"), S("c")}))},
        {"explode", {S(","), S("a,b,c,d")}, is(F)},
        {"explode", {S(","), S("a,b,c,d"), I(3)}, is(L({S("a"), S("b"), S("c,d")}))},
        {"explode", {S(","), S("a,b,c,d,e"), I(-2)}, is(L({S("a"), S("b"), S("c")}))},
        {"explode", {S(","), S("a,b,c,d,e"), I(-1)}, is(F)},
        {"str_split", {S("abc")}, is(L({S("a"), S("b"), S("c")}))},
        {"str_split", {S("abcd")}, is(F)},
        {"str_split", {S("abcd"), I(2)}, is(L({S("ab"), S("cd")}))},
        {"str_getcsv", {S("a,\",\",c")}, is(L({S("a"), S(","), S("c")}))},
        {"str_getcsv", {S("a,b,c,")}, is(F)},
    });
    // Zero is a real bound and does not mean unlimited: an empty text still makes one empty piece,
    // so both calls give false, rendered as "b0".
    builtins::VM_BUILTIN_LIMITS.max_array_size = 0;
    EXPECT_EQ(call("str_split", {S("")}), "b0");
    EXPECT_EQ(call("str_getcsv", {S("")}), "b0");
    builtins::VM_BUILTIN_LIMITS = {};
}

TEST(StringSplitting, StripTagsStopsAtThePassedDeadline) {
    // A deadline already behind the clock shows without waiting which functions read it:
    // strip_tags gives up, strtoupper answers as usual.
    builtins::set_vm_deadline(steady_clock::now() - seconds(1));
    EXPECT_EQ(call("strip_tags", {S("<b>x</b>")}), "unhandled");
    EXPECT_EQ(call("strtoupper", {S("x")}), answer_text(S("X")));
    // The setter also forgets that a deadline was seen to pass, which would otherwise keep
    // strip_tags stopped.
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_EQ(call("strip_tags", {S("<b>x</b>")}), answer_text(S("x")));
}

// The number of pieces is one more than the number of separators, so even an empty text gives one.
// Matches are taken from the left without overlap: in "aaa" the first "aa" is used up and "a" is
// left.
TEST(StringSplitting, BytesSplitKeepsEveryPiece) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(builtins::bytes_split("a,b,,c", ","), (V{"a", "b", "", "c"}));
    EXPECT_EQ(builtins::bytes_split("", ","), (V{""}));
    EXPECT_EQ(builtins::bytes_split("abc", ","), (V{"abc"}));
    EXPECT_EQ(builtins::bytes_split(",", ","), (V{"", ""}));
    EXPECT_EQ(builtins::bytes_split("aaa", "aa"), (V{"", "a"}));
}
