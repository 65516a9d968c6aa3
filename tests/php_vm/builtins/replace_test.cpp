// String replacement against PHP where the emulation agrees with it, its
// own answers where it differs on purpose, the run's deadline on long
// replacements and the cap on results that grow.

#include "php_vm/builtins/replace.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../support/cpu_time.hpp"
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

struct RunState {
    RunState(std::optional<steady_clock::time_point> deadline, uint64_t max_string_size) {
        builtins::set_vm_deadline(deadline);
        builtins::VM_BUILTIN_LIMITS.max_string_size = max_string_size;
    }
    ~RunState() {
        builtins::set_vm_deadline(std::nullopt);
        builtins::VM_BUILTIN_LIMITS = {};
    }
};

std::string call(std::string_view name, std::vector<PhpValue> args) {
    return answer_text(builtins::call_direct(name, args));
}

}  // namespace

TEST(StringReplacement, StrReplace) {
    testsupport::check_builtin_cases({
        {"str_replace", {S("a"), S("b"), S("aaa")}, is(S("bbb")), true},
        {"str_replace", {S("aa"), S("b"), S("aaaaa")}, is(S("bba")), true},
        {"str_replace", {S("a"), S("aa"), S("aba")}, is(S("aabaa")), true},
        {"str_replace", {S(""), S("x"), S("abc")}, is(S("abc")), true},
        {"str_replace", {S("abcd"), S("x"), S("abc")}, is(S("abc")), true},
        {"str_replace", {S("a"), S("b")}, is(PhpValue(false))},
        {"str_replace", {L({S("a"), S("b")}), L({S("b"), S("c")}), S("ab")}, is(S("cc")), true},
        {"str_replace", {L({S("x"), S("y")}), L({S("1")}), S("xy")}, is(S("1")), true},
        {"str_replace", {L({S("x"), S(""), S("y")}), S("-"), S("xyz")}, is(S("--z")), true},
        {"str_replace", {M({{"k", S("o")}}), M({{"z", S("0")}}), S("foo")}, is(S("f00")), true},
        {"str_replace", {I(1), I(2), I(121)}, is(S("222")), true},
        {"str_replace",
         {S("\xff"), S(std::string(1, '\0')),
          S("a\xff"
            "b")},
         is(S(std::string("a\0b", 3))),
         true},
        // An Array subject is its text "Array".
        {"str_replace", {S("r"), S("R"), L({S("x")})}, is(S("ARRay"))},
        {"str_ireplace", {S("ABC"), S("x"), S("abcABC")}, is(S("xx")), true},
        {"str_ireplace", {S("b"), S("X"), S("aBc\xc3\x89")}, is(S("aXc\xc3\x89")), true},
        {"str_ireplace", {S(""), S("x"), S("abc")}, is(S("abc")), true},
        {"str_ireplace", {S("ab"), S("x")}, UNHANDLED},
    });
}

TEST(StringReplacement, StrtrAndSubstrReplace) {
    testsupport::check_builtin_cases({
        {"strtr", {S("Hi all"), M({{"Hi", S("Hello")}, {"Hello", S("x")}})}, is(S("Hello all")), true},
        {"strtr", {S("ab"), M({{"a", S("1")}, {"ab", S("2")}})}, is(S("2")), true},
        {"strtr", {S("abc"), M({{"", S("x")}})}, is(S("abc")), true},
        {"strtr", {S("abc"), L({S("x"), S("y")})}, is(S("abc")), true},
        {"strtr", {S("a1b2"), L({S("x"), S("y"), S("z")})}, is(S("aybz")), true},
        {"strtr", {S("abc"), S("ab"), S("x")}, is(S("xbc")), true},
        // The first position of a repeated byte decides (php takes the last).
        {"strtr", {S("abc"), S("aa"), S("xy")}, is(S("xbc"))},
        {"strtr", {S("abc"), S("abc"), S("")}, is(S("abc")), true},
        {"strtr", {S("\x80\x81"), S("\x80"), S("\x7f")}, is(S("\x7f\x81")), true},
        {"strtr", {S("abc"), S("ab")}, UNHANDLED},
        {"strtr", {S("abc")}, UNHANDLED},
        {"substr_replace", {S("Hello"), S("J"), I(0), I(1)}, is(S("Jello")), true},
        {"substr_replace", {S("Hello"), S("J"), I(-1)}, is(S("HellJ")), true},
        {"substr_replace", {S("Hello"), S("J"), I(-10), I(2)}, is(S("Jllo")), true},
        {"substr_replace", {S("Hello"), S("J"), I(10)}, is(S("HelloJ")), true},
        {"substr_replace", {S("Hello"), S("J"), I(1), I(-1)}, is(S("HJo")), true},
        {"substr_replace", {S("Hello"), S("J"), I(3), I(-4)}, is(S("HelJlo")), true},
        // A Null length inserts without removing anything.
        {"substr_replace", {S("Hello"), S("J"), I(1), PhpValue()}, is(S("HJello"))},
        {"substr_replace", {S("Hello"), S("J")}, UNHANDLED},
    });
}

// Pairs with keys of equal length keep the array's order; a longer key wins
// wherever it stands.
TEST(StringReplacement, StrtrPairOrderAgainstPhp) {
    std::vector<testsupport::CaseRow> rows;
    const std::string text = "the quick brown fox jumps over the lazy dog; the end";
    for (auto pairs : {M({{"th", S("TH")}, {"the", S("X")}, {"t", S("7")}, {"e", S("3")}}),
                       M({{"o", S("0")}, {"ox", S("[ox]")}, {"fox", S("cat")}, {" ", S("_")}}),
                       M({{"ab", S("ba")}, {"ba", S("ab")}})})
        rows.push_back({"strtr", {S(text), pairs}, {}, true});
    testsupport::check_builtin_cases(rows);
}

TEST(StringReplacement, BytesReplaceCopiesWhenNothingCanMatch) {
    EXPECT_EQ(builtins::bytes_replace("abc", "", "x"), "abc");
    EXPECT_EQ(builtins::bytes_replace("ab", "abc", "x"), "ab");
    EXPECT_EQ(builtins::bytes_replace("", "a", "x"), "");
    EXPECT_EQ(builtins::bytes_replace("abab", "ab", ""), "");
}

// Matches that straddle the clock's 4096-byte stretches are found like any.
TEST(StringReplacement, LongSubjectsWithoutDeadline) {
    RunState run(steady_clock::now() + hours(1), 10'485'760);
    std::string subject;
    std::string want;
    for (int i = 0; i < 3000; ++i) {  // matches cross every boundary
        subject.append("xy").append(std::to_string(i));
        want.append("-").append(std::to_string(i));
    }
    EXPECT_EQ(builtins::bytes_replace(subject, "xy", "-"), want);
    EXPECT_EQ(call("str_ireplace", {S("XY"), S("-"), S(subject)}), answer_text(S(want)));
    // A needle longer than the stretch.
    std::string needle(5000, 'n');
    std::string big = std::string("a").append(needle).append("b").append(needle).append(needle);
    EXPECT_EQ(builtins::bytes_replace(big, needle, "N"), "aNbNN");
}

TEST(StringReplacement, PassedDeadlineCopiesOrRefuses) {
    RunState run(steady_clock::now() - seconds(1), 10'485'760);
    // str_replace keeps what it has (nothing, at position 0) and copies the rest.
    EXPECT_EQ(call("str_replace", {S("a"), S("b"), S("aaa")}), answer_text(S("aaa")));
    EXPECT_EQ(call("str_replace", {L({S("a")}), S("b"), S("aaa")}), answer_text(S("aaa")));
    // str_ireplace gives no answer at all.
    EXPECT_EQ(call("str_ireplace", {S("a"), S("b"), S("aaa")}), "unhandled");
    EXPECT_EQ(call("str_ireplace", {S("abcd"), S("b"), S("aaa")}), "unhandled");
    // The other replacements do not watch the deadline.
    EXPECT_EQ(call("strtr", {S("aaa"), S("a"), S("b")}), answer_text(S("bbb")));
}

// A deadline that passes during a long replacement stops it at a stretch
// boundary: replaced up to there, the rest copied as it was.
TEST(StringReplacement, DeadlineStopsALongReplacementPartWay) {
    const std::size_t n = 64u << 20;
    std::string subject(n, 'a');
    RunState run(steady_clock::now() + milliseconds(2), 4 * n);
    auto out = builtins::bytes_replace(subject, "a", "b");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), n);
    std::size_t k = out->find('a');
    ASSERT_NE(k, std::string::npos) << "the deadline should stop a 64 MiB replacement of single bytes";
    EXPECT_EQ(k % 4096, 0u);
    EXPECT_EQ(out->find_first_not_of('b'), k);
    EXPECT_EQ(out->find_first_not_of('a', k), std::string::npos);
}

// Results that would outgrow the run's maximum string size are refused
// (the empty string), unless the subject itself is already that large.
TEST(StringReplacement, GrowingResultsAreCapped) {
    RunState run(std::nullopt, 1000);
    std::string subject(100, 'a');
    EXPECT_EQ(call("str_replace", {S("a"), S(std::string(10, 'b')), S(subject)}),
              answer_text(S(std::string(1000, 'b'))));
    EXPECT_EQ(call("str_replace", {S("a"), S(std::string(11, 'b')), S(subject)}), answer_text(S("")));
    EXPECT_EQ(call("str_replace", {L({S("x"), S("a")}), S(std::string(11, 'b')), S(subject)}), answer_text(S("")));
    EXPECT_EQ(call("str_ireplace", {S("A"), S(std::string(11, 'b')), S(subject)}), answer_text(S("")));
    EXPECT_EQ(call("strtr", {S(subject), M({{"a", S(std::string(11, 'b'))}})}), answer_text(S("")));
    std::string large(2000, 'a');
    EXPECT_EQ(call("str_replace", {S("a"), S("c"), S(large)}), answer_text(S(std::string(2000, 'c'))));
}

// Many keys or search strings over a long subject: strtr tries only the key
// lengths that can start at each byte, and both stop at the deadline instead
// of running for minutes (str_replace keeping what it has, strtr giving no
// answer).
TEST(StringReplacement, ManyKeysAndSearchesStayWithinTheDeadline) {
    kestrion::php_vm::value::PhpMap keys, lengths;
    std::vector<PhpValue> searches;
    for (int i = 0; i < 100000; ++i) {
        keys.emplace(kestrion::php_vm::value::PhpArrayKey::from_bytes(fmt::format("a{}", i)), S("x"));
        searches.push_back(S(fmt::format("zz{}", i)));
    }
    for (int n = 1; n <= 2000; ++n)
        lengths.emplace(kestrion::php_vm::value::PhpArrayKey::from_bytes(std::string(n, 'a') + "b"), S("x"));
    const PhpValue many_keys{kestrion::php_vm::value::PhpArray(std::move(keys))};
    const PhpValue many_lengths{kestrion::php_vm::value::PhpArray(std::move(lengths))};
    kestrion::php_vm::value::PhpMap list;
    for (std::size_t i = 0; i < searches.size(); ++i) list.emplace(kestrion::php_vm::value::PhpArrayKey(i), searches[i]);
    const PhpValue many_searches{kestrion::php_vm::value::PhpArray(std::move(list))};
    const std::string as(200000, 'a'), text = [] {
        std::string t;
        for (int i = 0; i < 131072; ++i) t += "abcdefgh";
        return t;
    }();
    struct Row {
        std::string_view name;
        std::vector<PhpValue> args;
        std::string want;
    } rows[] = {
        // Every key begins with "a" and none matches: one lookup per length.
        {"strtr", {S(as), many_keys}, answer_text(S(as))},
        {"strtr", {S(as + "7b"), many_keys}, answer_text(S(std::string(199999, 'a') + "xb"))},
        // 2000 key lengths at each of a million positions: the deadline.
        {"strtr", {S(std::string(1 << 20, 'a')), many_lengths}, "unhandled"},
        // 100000 searches over a mebibyte: what was replaced, the rest as it is.
        {"str_replace", {many_searches, S("q"), S(text)}, answer_text(S(text))},
    };
    for (const Row& row : rows) {
        // Rows that must answer get a deadline no loaded machine reaches; the
        // CPU time bound is what shows they are cheap.
        const bool stops = row.want == "unhandled";
        RunState run(steady_clock::now() + seconds(stops ? 1 : 60), 10'485'760);
        const testsupport::CpuTimer cpu;
        EXPECT_EQ(call(row.name, row.args), row.want) << row.name;
        EXPECT_LT(cpu.elapsed(), seconds(6)) << row.name;
    }
}
