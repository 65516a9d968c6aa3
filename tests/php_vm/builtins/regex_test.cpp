// The pattern functions against PHP where the emulation agrees with it (the
// library forms return the groups instead of filling a variable, always let
// the dot match a newline and ignore every modifier but i), the deadline,
// the run's size limits and linear matching on patterns that make a
// backtracking engine run away.

#include "php_vm/builtins/regex.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../support/cpu_time.hpp"
#include "../../support/php_arrays.hpp"
#include "../../support/php_calls.hpp"
#include "../../support/sandbox.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::A;
using testsupport::answer_text;
using testsupport::I;
using testsupport::is;
using testsupport::K;
using testsupport::L;
using testsupport::S;
using testsupport::UNHANDLED;
using namespace std::chrono;

namespace {

const PhpValue F(false);
// Built by count, since a string made from the literal "\0" would be empty.
const std::string NUL(1, '\0');

// Hands the answer on unchanged: nullopt means the call was left unhandled, which the tests below
// keep apart from the answer false.
std::optional<PhpValue> call(std::string_view name, std::vector<PhpValue> args) {
    return builtins::call_direct(name, args);
}

// Sets the shared deadline for one scope. The end of the scope clears it instead of bringing back
// an earlier one, so guards must follow each other and not nest.
struct DeadlineGuard {
    explicit DeadlineGuard(steady_clock::time_point d) { builtins::set_vm_deadline(d); }
    ~DeadlineGuard() { builtins::set_vm_deadline(std::nullopt); }
};

// Sets the string and array limits and leaves the third, which one test below sets by hand, at its
// default. The destructor restores the defaults even when an ASSERT leaves the test early, so that
// later tests do not run under small limits.
struct Limits {
    Limits(uint64_t max_string_size, uint64_t max_array_size) {
        builtins::VM_BUILTIN_LIMITS = {max_string_size, max_array_size};
    }
    ~Limits() { builtins::VM_BUILTIN_LIMITS = {}; }
};

}  // namespace

TEST(RegexDelimiters, StrippedWithTheCaseFlag) {
    struct Row {
        std::string in, body;
        bool ci;
    } rows[] = {
        {"/ab/i", "ab", true},  {"#a#b#", "a#b", false}, {"{x+}is", "x+", true},  {"(a)(b)", "a)(b", false},
        {"[a]mi", "a", true},   {"abc", "abc", false},   {"/abc", "/abc", false}, {"//", "", false},
        {"", "", false},        {"/", "/", false},       {"~a\\~b~", "a\\~b", false}, {"@x@xsu", "x", false},
        {"!x!I", "x", false},   {"%a%Ui", "a", true},    {"_a_", "a", false},     {" /a/", "a", false},
        // Any byte but a letter, a digit, a backslash or NUL delimits, after
        // white space; "<" closes with ">".
        {"\t\n'a'i", "a", true}, {"\"a\"", "a", false}, {"<a<b>>", "a<b>", false}, {"|a|i", "a", true},
        {",a,", "a", false},    {"`a`", "a", false},     {"\x80" "a\x80", "a", false}, {"=a=", "a", false},
        {"aXa", "aXa", false},  {"\\a\\", "\\a\\", false}, {std::string("\0a\0", 3), std::string("\0a\0", 3), false},
        {"   ", "   ", false},
    };
    for (const Row& r : rows) {
        auto [body, ci] = builtins::strip_php_regex_delimiters(r.in);
        EXPECT_EQ(body, r.body) << r.in;
        EXPECT_EQ(ci, r.ci) << r.in;
    }
}

// A match answers with its groups, no match with 0, and a pattern the engine cannot take with
// false; back references and lookahead are among those. A group that took no part is an empty
// string, also at the end of the list. The modifier m has no effect, but (?m) inside the pattern
// does. An invalid byte in the subject is read as U+FFFD, so ff comes back as ef bf bd.
TEST(PregMatch, GroupsAndFlags) {
    testsupport::check_builtin_cases({
        {"preg_match", {S("/(a)(b)?/"), S("ac")}, is(L({S("a"), S("a"), S("")}))},
        {"preg_match", {S("/(a)(b)?(c)/"), S("ac")}, is(L({S("ac"), S("a"), S(""), S("c")}))},
        {"preg_match", {S("/x/"), S("abc")}, is(I(0))},
        {"preg_match", {S("/(?P<word>\\w+)-(\\d+)/"), S("id: abc-42;")}, is(L({S("abc-42"), S("abc"), S("42")}))},
        {"preg_match", {S("/A.B/i"), S("a\nb")}, is(L({S("a\nb")}))},
        {"preg_match", {S("/^b/m"), S("a\nb")}, is(I(0))},
        {"preg_match", {S("/(?m)^b/"), S("a\nb")}, is(L({S("b")}))},
        {"preg_match", {S("/a|ab/"), S("ab")}, is(L({S("a")}))},
        {"preg_match", {S("/\xc3\xa9+/i"), S("x\xc3\x89\xc3\xa9")}, is(L({S("\xc3\x89\xc3\xa9")}))},
        {"preg_match", {S("/^.$/"), S("\xc3\xa9")}, is(L({S("\xc3\xa9")}))},
        {"preg_match", {S("/b./"), S("ab\xff")}, is(L({S("b\xef\xbf\xbd")}))},
        {"preg_match", {S("/(/"), S("a")}, is(F)},
        {"preg_match", {S("/(a)\\1/"), S("aa")}, is(F)},
        {"preg_match", {S("/a(?=b)/"), S("ab")}, is(F)},
        {"preg_match", {S("/a/")}, is(F)},
        {"preg_match", {}, is(F)},
    });
}

// The engine's own \d, \w and \s are ASCII and it knows no (?<name>...);
// the pattern functions give both their Unicode and PCRE meaning.
TEST(PregMatch, UnicodeClassesAndNamedGroups) {
    // UTF-8 spelled out in bytes: the Arabic digits one to three, an accented e, a no-break space
    // and an em space. None of them belongs to the ASCII classes.
    const std::string arabic_123 = "\xd9\xa1\xd9\xa2\xd9\xa3", e_acute = "\xc3\xa9", nbsp = "\xc2\xa0";
    const std::string em_space = "\xe2\x80\x83", vt = "\x0b";
    // Classes are replaced outside and inside brackets, so a hyphen after \w and a "]" that opens
    // a set must keep their plain meaning. Named groups are returned by number alone, with no
    // extra entries for the names. (?<=a) starts like a named group but must still be refused. The
    // last rows show that the split and replace functions get the same treatment.
    testsupport::check_builtin_cases({
        {"preg_match", {S("/\\d+/"), S("x" + arabic_123)}, is(L({S(arabic_123)}))},
        {"preg_match", {S("/\\w+/"), S("-" + e_acute + "t" + e_acute + "-")}, is(L({S(e_acute + "t" + e_acute)}))},
        {"preg_match", {S("/\\W/"), S(e_acute + "!")}, is(L({S("!")}))},
        {"preg_match", {S("/\\D+/"), S("ab" + arabic_123)}, is(L({S("ab")}))},
        {"preg_match", {S("/[\\w-]+/"), S(e_acute + "-a!")}, is(L({S(e_acute + "-a")}))},
        {"preg_match", {S("/\\s+/"), S("a" + nbsp + em_space + "b")}, is(L({S(nbsp + em_space)}))},
        {"preg_match", {S("/[^\\s]+/"), S(nbsp + "ab" + nbsp)}, is(L({S("ab")}))},
        {"preg_match", {S("/\\S+/"), S(nbsp + e_acute + nbsp)}, is(L({S(e_acute)}))},
        // The vertical tab is white space also in ASCII text.
        {"preg_match", {S("/a\\sb/"), S("a" + vt + "b")}, is(L({S("a" + vt + "b")}))},
        {"preg_match", {S("/a[\\s]b/"), S("a" + vt + "b")}, is(L({S("a" + vt + "b")}))},
        // Escapes that only look like classes stay literal.
        {"preg_match", {S("/\\\\d/"), S("5\\d")}, is(L({S("\\d")}))},
        {"preg_match", {S("/\\Q\\w\\E/"), S("a\\w")}, is(L({S("\\w")}))},
        {"preg_match", {S("/[[:alpha:]\\d]+/"), S("-a1-")}, is(L({S("a1")}))},
        {"preg_match", {S("/[]a]+/"), S("x]a")}, is(L({S("]a")}))},
        {"preg_match", {S("/(?<word>\\w+)=(?<n>\\d+)/"), S("k=42")}, is(L({S("k=42"), S("k"), S("42")}))},
        {"preg_match", {S("/(?<=a)b/"), S("ab")}, is(F)},
        {"preg_match_all", {S("/\\w+/"), S(e_acute + " x")}, is(L({L({S(e_acute), S("x")})}))},
        {"preg_split", {S("/\\s/"), S("a" + nbsp + "b")}, is(L({S("a"), S("b")}))},
        {"ereg_replace", {S("(?<v>[aeiou])"), S("<${v}>"), S("hat")}, is(S("h<a>t"))},
        {"ereg_replace", {S("\\w"), S("."), S(e_acute + "!")}, is(S(".!"))},
    });
}

// The interpreter's own preg_match and preg_match_all, through its cached
// patterns: the same classes on ASCII and on other text.
TEST(PregMatch, InterpreterCallsGetTheUnicodeClasses) {
    // The first pattern meets text beyond ASCII and the second plain ASCII, so both forms of the
    // classes are used. The closing "22" is two numbers printed together: the match count 2 and
    // the 2 entries in $all[0].
    std::string out = sandbox::run(
                          "<?php preg_match('/(?<w>\\w+)\\s(\\d+)/', 'x \xc3\xa9t\xc3\xa9\xc2\xa0\xd9\xa3!', $m);"
                          " echo $m[1], '|', $m[2], '|';"
                          " preg_match('/\\w+\\s\\d/', 'ab 1', $m); echo $m[0], '|';"
                          " echo preg_match_all('/\\w+/', '\xc3\xa9 a', $all), count($all[0]);")
                          .out();
    EXPECT_EQ(out, "\xc3\xa9t\xc3\xa9|\xd9\xa3|ab 1|22");
}

// The second argument chooses the Unicode forms. Without it \d and \w pass unchanged, but \s is
// written out as a set because the engine's own lacks the vertical tab. With it \d becomes \p{Nd},
// and \D also has a form that fits in brackets, \P{Nd}; \W and \S in brackets stay as written.
// Quoted text, escaped backslashes and a lone backslash at the end pass through untouched.
TEST(PregMatch, EnginePatternKeepsAsciiClassesForAsciiText) {
    struct Row {
        const char* in;
        bool unicode;
        const char* out;
    } rows[] = {
        {"\\d\\w\\D\\W", false, "\\d\\w\\D\\W"},
        {"\\s\\S[\\s]", false, "[\\t\\n\\x0B\\f\\r ][^\\t\\n\\x0B\\f\\r ][\\t\\n\\x0B\\f\\r ]"},
        {"\\d[\\d\\D]", true, "\\p{Nd}[\\p{Nd}\\P{Nd}]"},
        {"[\\W\\S]", true, "[\\W\\S]"},
        {"(?<a>x)(?<=y)(?<!z)", false, "(?P<a>x)(?<=y)(?<!z)"},
        {"\\\\w\\Q\\w\\E\\x{64}\\p{Lu}", true, "\\\\w\\Q\\w\\E\\x{64}\\p{Lu}"},
        {"a\\", true, "a\\"},
    };
    for (const Row& r : rows) EXPECT_EQ(builtins::engine_pattern(r.in, r.unicode), r.out) << r.in;
}

// The answer has one list for the whole match and one for each group, even when nothing matched:
// x(y) gives two empty lists. An empty match may directly follow a longer one: a* on "baaac"
// matches empty at 0, "aaa" from 1 to 4, then empty at 4 and at 5. After an empty match the walk
// moves on by a whole character, so the two-byte letter in the fifth row is not cut in half.
TEST(PregMatch, AllMatches) {
    testsupport::check_builtin_cases({
        {"preg_match_all", {S("/a(\\d)?/"), S("a1 a")}, is(L({L({S("a1"), S("a")}), L({S("1"), S("")})}))},
        {"preg_match_all", {S("/x(y)/"), S("abc")}, is(L({L({}), L({})}))},
        {"preg_match_all", {S("/a*/"), S("baaac")}, is(L({L({S(""), S("aaa"), S(""), S("")})}))},
        {"preg_match_all", {S("/x*/"), S("axb")}, is(L({L({S(""), S("x"), S(""), S("")})}))},
        {"preg_match_all", {S("//"), S("\xc3\xa9!")}, is(L({L({S(""), S(""), S("")})}))},
        {"preg_match_all", {S("/\\d+/"), S("1 22 333")}, is(L({L({S("1"), S("22"), S("333")})}))},
        {"preg_match_all", {S("/[/"), S("a")}, is(F)},
        {"preg_match_all", {S("/a/")}, is(F)},
    });
}

// With a limit of 2 the last piece keeps the rest unsplit, while 0 and negative limits mean no
// limit. Empty matches split too: "//" on "ab" cuts at 0, 1 and 2 and so gives an empty piece at
// either end. Captured separators are not added to the pieces.
TEST(PregSplit, PiecesAndLimits) {
    testsupport::check_builtin_cases({
        {"preg_split", {S("/,/"), S("a,b,,c")}, is(L({S("a"), S("b"), S(""), S("c")})), true},
        {"preg_split", {S("//"), S("ab")}, is(L({S(""), S("a"), S("b"), S("")})), true},
        {"preg_split", {S("/x*/"), S("axb")}, is(L({S(""), S("a"), S(""), S("b"), S("")})), true},
        {"preg_split", {S("/,/"), S("a,b,c"), I(2)}, is(L({S("a"), S("b,c")})), true},
        {"preg_split", {S("/,/"), S("a,b,c"), I(1)}, is(L({S("a,b,c")})), true},
        {"preg_split", {S("/,/"), S("a,b,c"), I(0)}, is(L({S("a"), S("b"), S("c")})), true},
        {"preg_split", {S("/,/"), S("a,b,c"), I(-1)}, is(L({S("a"), S("b"), S("c")})), true},
        {"preg_split", {S("/,/"), S("a,b,c"), I(5)}, is(L({S("a"), S("b"), S("c")})), true},
        {"preg_split", {S("/,/"), S(",a,")}, is(L({S(""), S("a"), S("")})), true},
        {"preg_split", {S("/,/"), S("")}, is(L({S("")})), true},
        {"preg_split", {S("/\\s+/"), S("a  b\tc")}, is(L({S("a"), S("b"), S("c")})), true},
        {"preg_split", {S("/(,)/"), S("a,b")}, is(L({S("a"), S("b")})), true},
        {"preg_split", {S("/B/i"), S("abc")}, is(L({S("a"), S("c")})), true},
        {"preg_split", {S("/,/"), S("\xff")}, is(L({S("\xef\xbf\xbd")}))},
        {"preg_split", {S("/(/"), S("a")}, is(F)},
        {"preg_split", {S("/,/")}, is(F)},
    });
}

// The second argument names further characters to escape. With "/%" both are escaped here, where
// php looks at the first one alone, so that row is not compared. Without it a slash stays as it
// is. Bytes that are not valid UTF-8 pass through, unlike in the matching functions, which replace
// them.
TEST(PregQuoteAndLastError, Escaping) {
    testsupport::check_builtin_cases({
        {"preg_quote", {S("a.b[c]")}, is(S("a\\.b\\[c\\]")), true},
        {"preg_quote", {S("a/b#c"), S("/")}, is(S("a\\/b\\#c")), true},
        {"preg_quote", {S("a/b%c"), S("/%")}, is(S("a\\/b\\%c"))},
        {"preg_quote", {S(".\\+*?[^]$(){}=!<>|:-#")},
         is(S("\\.\\\\\\+\\*\\?\\[\\^\\]\\$\\(\\)\\{\\}\\=\\!\\<\\>\\|\\:\\-\\#")), true},
        {"preg_quote", {S("abc"), S("")}, is(S("abc")), true},
        {"preg_quote", {S("x\xff/\xc3\xa9")}, is(S("x\xff/\xc3\xa9")), true},
        {"preg_quote", {S(NUL)}, is(S(NUL))},  // php writes \000
        {"preg_quote", {}, UNHANDLED},
        {"preg_last_error", {}, is(I(0)), true},
        {"preg_last_error", {S("x")}, is(I(0))},
    });
}

// The first argument is searched for as text: "b.c" is not found in "abxcd". The row with 200'000
// letters would take about 3.6e11 comparisons if each of some 1.8 million starting points were
// tried in full, so the search must not begin afresh at each point. Missing arguments leave the
// call unhandled, where preg_match answers false.
TEST(Ereg, PlainSubstringIgnoringCase) {
    testsupport::check_builtin_cases({
        {"ereg", {S("B.C"), S("ab.cd")}, is(I(1))},
        {"ereg", {S("b.c"), S("abxcd")}, is(F)},
        {"eregi", {S("\xc3\x89T\xc3\x89"), S("l'\xc3\xa9t\xc3\xa9")}, is(I(1))},
        {"ereg", {S(""), S("x")}, is(I(1))},
        {"ereg", {S("\xff"), S("a\xfe")}, is(I(1))},  // both become U+FFFD
        {"ereg", {S(std::string(200'000, 'a') + "b"), S(std::string(2'000'000, 'a'))}, is(F)},
        {"ereg", {S("xaaa"), S("aaaaaaaaaaXaaa")}, is(I(1))},
        {"ereg", {S("a")}, UNHANDLED},
        {"eregi", {}, UNHANDLED},
    });
}

// Unlike ereg, these take a real pattern, written without delimiters. A name after "$" runs as far
// as letters and digits go, so "$1a" asks for a group called 1a and gives nothing; "${1}a" would
// be group 1 and an a. Unknown and unmatched groups are empty, "$$" is one dollar, a "$" with no
// name after it stays, and "\1" has no special meaning.
TEST(Ereg, Replace) {
    testsupport::check_builtin_cases({
        {"ereg_replace", {S("(o)"), S("[$1]"), S("foo")}, is(S("f[o][o]"))},
        {"eregi_replace", {S("O"), S("0"), S("fOo")}, is(S("f00"))},
        {"ereg_replace", {S("O"), S("0"), S("fOo")}, is(S("f0o"))},
        {"ereg_replace", {S("o"), S("\\1"), S("o")}, is(S("\\1"))},
        {"ereg_replace", {S("a"), S("$$"), S("a")}, is(S("$"))},
        {"ereg_replace", {S("(a)(b)"), S("${2}${1}|$2$1|$1a|${x}|$9|$|$-"), S("ab")}, is(S("ba|ba||||$|$-"))},
        {"ereg_replace", {S("(?P<w>\\w+)"), S("<$w/${w}>"), S("hi there")}, is(S("<hi/hi> <there/there>"))},
        {"ereg_replace", {S("(a)|(b)"), S("[$2]"), S("ab")}, is(S("[][b]"))},
        {"ereg_replace", {S("a.b"), S("-"), S("a\nb axb")}, is(S("a\nb -"))},  // the dot does not match a newline
        {"ereg_replace", {S("x*"), S("-"), S("ab")}, is(S("-a-b-"))},
        {"ereg_replace", {S("(/"), S("x"), S("a")}, is(F)},
        {"ereg_replace", {S("a"), S("b")}, is(F)},
    });
}

TEST(RegexLimits, DeadlineMakesTheCallsUnhandled) {
    // Already over when the calls start, so even these tiny subjects get no answer.
    DeadlineGuard passed(steady_clock::now() - milliseconds(1));
    EXPECT_EQ(call("preg_match", {S("/a/"), S("a")}), std::nullopt);
    EXPECT_EQ(call("preg_match_all", {S("/a/"), S("a")}), std::nullopt);
    EXPECT_EQ(call("preg_split", {S("/a/"), S("a")}), std::nullopt);
    EXPECT_EQ(call("ereg_replace", {S("a"), S("b"), S("a")}), std::nullopt);
    EXPECT_EQ(call("eregi_replace", {S("a"), S("b"), S("a")}), std::nullopt);
    // Too few arguments are answered before the deadline is read.
    EXPECT_EQ(answer_text(call("preg_match", {S("/a/")})), answer_text(F));
    // preg_quote and ereg run no pattern and answer although the deadline has passed.
    EXPECT_EQ(answer_text(call("preg_quote", {S("a.")})), answer_text(S("a\\.")));
    EXPECT_EQ(answer_text(call("ereg", {S("a"), S("a")})), answer_text(I(1)));
}

// A walk over many matches that outlives the deadline drops what it found.
TEST(RegexLimits, DeadlinePassingDuringMatchAll) {
    // Room for 5,000,000 matches, so that the deadline ends the walk and not the array limit,
    // which would answer false.
    Limits limits(10'485'760, 10'000'000);
    const std::string subject(5'000'000, 'a');
    // Set after the subject is built, so that filling five million bytes does not use up the 50
    // milliseconds.
    DeadlineGuard soon(steady_clock::now() + milliseconds(50));
    EXPECT_EQ(call("preg_match_all", {S("/a/"), S(subject)}), std::nullopt);
}

// Each search for 'a.*b|a' looks ahead to the end of a run of a's, so a walk
// over many matches costs the square of the subject (minutes here): the
// deadline is read often enough to end all three walks soon after it passes.
TEST(RegexLimits, DeadlineEndsWalksThatLookFarAhead) {
    // High enough that neither the 300'000 pieces nor the subject reaches a limit before the
    // deadline does.
    Limits limits(10'485'760, 10'000'000);
    // The searches together look at about 300'000 squared over two, 4.5e10 characters, since no b
    // ever ends the look ahead.
    const PhpValue subject = S(std::string(300'000, 'a'));
    for (const char* name : {"preg_match_all", "preg_split"}) {
        // Made inside the loop, so each function gets its own 50 milliseconds and the deadline is
        // cleared before the next one starts.
        DeadlineGuard soon(steady_clock::now() + milliseconds(50));
        EXPECT_EQ(call(name, {S("/a.*b|a/"), subject}), std::nullopt) << name;
    }
    // Its pattern is the one above without the slashes, as ereg_replace takes no delimiters.
    DeadlineGuard soon(steady_clock::now() + milliseconds(50));
    EXPECT_EQ(call("ereg_replace", {S("a.*b|a"), S("x"), subject}), std::nullopt);
}

// More pieces or matches than the run allows for an array give false, and
// a replacement that grows past the string limit gives the empty string.
TEST(RegexLimits, ResultsBoundedByTheRunLimits) {
    Limits limits(1000, 10);
    // An empty pattern cuts before, between and after the letters, so 8 letters give 10 pieces,
    // exactly the array limit; 9 letters give 11.
    EXPECT_TRUE(call("preg_split", {S("//"), S("abcdefgh")}));
    EXPECT_EQ(answer_text(call("preg_split", {S("//"), S("abcdefghi")})), answer_text(F));
    // The limit argument holds the same 9 letters to 10 pieces.
    EXPECT_TRUE(call("preg_split", {S("//"), S("abcdefghi"), I(10)}));
    EXPECT_TRUE(call("preg_match_all", {S("/a/"), S(std::string(10, 'a'))}));
    EXPECT_EQ(answer_text(call("preg_match_all", {S("/a/"), S(std::string(11, 'a'))})), answer_text(F));
    // Eleven replacements of 100 bytes come to 1100, past the string limit of 1000.
    auto grown = call("ereg_replace", {S("a"), S(std::string(100, 'b')), S(std::string(11, 'a'))});
    ASSERT_TRUE(grown && grown->is_string());
    EXPECT_EQ(grown->string_value().bytes(), "");
    auto fits = call("ereg_replace", {S("a"), S(std::string(100, 'b')), S(std::string(10, 'a'))});
    ASSERT_TRUE(fits && fits->is_string());
    // Ten replacements fill the limit exactly, and the result is kept whole.
    EXPECT_EQ(fits->string_value().size(), 1000u);
}

// Groups whose extraction would cost the engine minutes (a hundred nested
// groups over a long match) are refused with false, where only the whole
// match is needed they are not asked for, and results holding more group
// copies than the run may hold are refused with false too.
TEST(RegexLimits, CostlyOrLargeGroupsAreRefused) {
    // Gives "/", a hundred "(", "a*", a hundred ")" and "/": every group spans the whole match.
    const std::string nested = fmt::format("/{}a*{}/", std::string(100, '('), std::string(100, ')'));
    const PhpValue mib = S(std::string(1 << 20, 'a'));
    struct Row {
        std::string_view name;
        std::vector<PhpValue> args;
        // Kept as text, so that arrays and false are compared in the same way. In the split and
        // replace rows a* matches twice, the full mebibyte and then empty at its end. That makes
        // three empty pieces, or "xx" when each match becomes x. Using $1 asks for a group and
        // brings the refusal back.
        std::string want;
    } rows[] = {
        {"preg_match", {S(nested), mib}, answer_text(F)},
        {"preg_match_all", {S(nested), mib}, answer_text(F)},
        {"preg_split", {S(nested), mib}, answer_text(L({S(""), S(""), S("")}))},
        {"ereg_replace", {S(nested.substr(1, nested.size() - 2)), S("x"), mib}, answer_text(S("xx"))},
        {"ereg_replace", {S(nested.substr(1, nested.size() - 2)), S("$1"), mib}, answer_text(F)},
        // Within the limit the groups are copied: 5 of a mebibyte each.
        {"preg_match", {S("/((((a*))))/"), mib}, answer_text(L({mib, mib, mib, mib, mib}))},
        {"preg_match", {S("/((((((a*))))))/"), mib}, answer_text(F)},
        {"preg_match_all", {S("/(a)(a)(a)(a)/"), S(std::string(80000, 'a'))}, answer_text(F)},
    };
    // Set by hand because Limits does not take the third value, the bytes that group copies may
    // hold. Four groups and the whole match are 5 mebibytes and fit in 6; six groups and the whole
    // match are 7 and do not.
    builtins::VM_BUILTIN_LIMITS = {10'485'760, 100'000, 6 << 20};
    for (const Row& row : rows) {
        const testsupport::CpuTimer cpu;
        const std::string got = answer_text(call(row.name, row.args));
        EXPECT_LT(cpu.elapsed(), seconds(5)) << row.name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and
        // these run to megabytes; the message shows the first 200 characters.
        EXPECT_TRUE(got == row.want) << row.name << ": " << got.substr(0, 200);
    }
    // Reached even after a failed row, since EXPECT carries on. An ASSERT in the loop would return
    // early and leave these limits set for later tests.
    builtins::VM_BUILTIN_LIMITS = {};
}

// Patterns that take a backtracking engine exponential time are answered
// here at once (a backtracking engine would not finish this test).
TEST(RegexLimits, NestedRepetitionIsAnsweredAtOnce) {
    // The "!" makes the final $ fail, so a backtracking engine would go through every way of
    // dividing the a's among the repeated groups, a number that doubles with each letter.
    const std::string subject = std::string(100'000, 'a') + "!";
    EXPECT_EQ(answer_text(call("preg_match", {S("/^(a+)+$/"), S(subject)})), answer_text(I(0)));
    // There is no b in the subject, so nothing is cut and the one piece is the whole subject.
    EXPECT_EQ(answer_text(call("preg_split", {S("/(a|aa)+b/"), S(std::string(5000, 'a'))})),
              answer_text(L({S(std::string(5000, 'a'))})));
}

// preg_match and preg_match_all against PHP's matches variable, on patterns
// and subjects where the two engines mean the same (no named groups, no
// trailing group left out, no newline for the dot to meet).
TEST(PregMatch, GroupsAgreeWithPhp) {
    struct Case {
        std::string name, pattern, subject;
    };
    const std::vector<Case> cases = {
        {"preg_match", "/(a)(b)?(c)/", "xac"},
        {"preg_match", "/(\\d+)-(\\d+)/", "tel 12-345"},
        {"preg_match", "/colou?r/i", "The COLOR red"},
        {"preg_match", "/[a-z]+@[a-z]+\\.com/", "mail bob@example.com now"},
        {"preg_match", "/^\\s*(\\w+)\\s*=\\s*(.*)$/", " key = value;"},
        {"preg_match", "/(foo|foobar)baz/", "foobarbaz"},
        {"preg_match", "/x{2,3}/", "xxxxx"},
        {"preg_match", "/\\bend\\b/", "the end."},
        {"preg_match", "/[^aeiou\\s]+/", "queue strength"},
        {"preg_match", "/(a|b)*c/", "ababc"},
        {"preg_match", "/\xc3\xa9+/u", "caf\xc3\xa9\xc3\xa9"},
        {"preg_match", "/\\$(\\w+)/", "echo $var;"},
        {"preg_match", "/base64_decode\\((.*?)\\)/", "eval(base64_decode('abc'));"},
        {"preg_match", "/\\x41[\\x30-\\x39]/", "zA7"},
        {"preg_match", "/nothing/", "here"},
        {"preg_match_all", "/\\d+/", "a1b22c333"},
        {"preg_match_all", "/(\\w)(\\d)?/", "a1 b c3"},
        {"preg_match_all", "/a*/", "baaac"},
        {"preg_match_all", "/x*/", "axb"},
        {"preg_match_all", "/\\s*/", "a b"},
        {"preg_match_all", "/chr\\((\\d+)\\)/", "chr(101).chr(118)"},
        {"preg_match_all", "/(?i)AB/", "ab Ab aB"},
        {"preg_match_all", "/q/", "none"},
    };
    // Writes a php value in the same form as answer_text does for ours, because the two are
    // compared as text: i and the number, s and the hex of the bytes, and arrays with their keys
    // in order.
    std::string script = R"(<?php
function enc($v): string {
    if (is_int($v)) return 'i' . $v;
    if (is_string($v)) return 's' . bin2hex($v);
    $out = 'a{';
    foreach ($v as $k => $x) $out .= (is_int($k) ? 'i' . $k : 's' . bin2hex($k)) . ':' . enc($x) . ';';
    return $out . '}';
}
)";
    // Pattern and subject travel as hex, so quotes, backslashes and dollar signs need no escaping
    // in the php source; substr(1) drops the tag that tagged_hex puts in front. A preg_match that
    // finds nothing prints i0, to equal our answer 0, while preg_match_all prints its lists even
    // when they are empty.
    for (const Case& c : cases)
        script += "$r = " + c.name + "(hex2bin('" + testsupport::tagged_hex('x', c.pattern).substr(1) + "'), hex2bin('" +
                  testsupport::tagged_hex('x', c.subject).substr(1) + "'), $m); echo " +
                  (c.name == "preg_match" ? "$r ? enc($m) : 'i0'" : "enc($m)") + ", \"\\n\";\n";
    std::optional<std::string> php = sandbox::php_oracle(script);
    ASSERT_TRUE(php) << "php8.2-cli is needed (./test.sh installs it)";
    std::vector<std::string> lines;
    // Each case prints one line, and a subject cannot add another because its bytes are printed as
    // hex.
    for (std::size_t start = 0, nl; (nl = php->find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(php->substr(start, nl - start));
    // A php warning or an early end would change the number of lines. Stopping here keeps the
    // answers paired with their cases and the index below in range.
    ASSERT_EQ(lines.size(), cases.size()) << *php;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answer_text(call(cases[i].name, {S(cases[i].pattern), S(cases[i].subject)})), lines[i])
            << cases[i].name << " " << cases[i].pattern << " on " << cases[i].subject;
}
