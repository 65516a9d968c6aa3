// The registry: name lists, dispatch on canonical names, and the two bridges
// to the safe decoding functions.

#include "php_vm/builtins/mod.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/builtin_limits.hpp"
#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using builtins::BuiltinRegistry;
using kestrion::php_vm::value::PhpValue;
using testsupport::answer_text;
using testsupport::I;
using testsupport::S;

namespace {

// Names without a case of their own: the evaluator's, or computed only by
// their safe twin.
const std::set<std::string> NO_CASE = {
    "array_filter",
    "array_walk_recursive",
    "assert",
    "base64_decode",
    "base64_encode",
    "bzdecompress",
    "call_user_func",
    "call_user_func_array",
    "create_function",
    "define",
    "defined",
    "echo",
    "eval",
    "extract",
    "gzdecode",
    "gzinflate",
    "gzuncompress",
    "instanceof",
    "is_callable",
    "preg_replace",
    "preg_replace_callback",
    "print",
    "stripslashes",
    "utf8_decode",
    "utf8_encode",
};

// The registry's answer, as text.
std::string reg(std::string_view name, std::vector<PhpValue> args) {
    return answer_text(BuiltinRegistry().call(name, args));
}

struct DeadlineGuard {
    explicit DeadlineGuard(std::optional<std::chrono::steady_clock::time_point> d) { builtins::set_vm_deadline(d); }
    ~DeadlineGuard() { builtins::set_vm_deadline(std::nullopt); }
};

}  // namespace

TEST(NameTable, ListsHaveTheirSizesAndNoRepeats) {
    std::set<std::string_view> names;
    size_t direct = 0, known = 0;
    for (const auto& n : builtins::name_table()) {
        EXPECT_TRUE(names.insert(n.name).second) << n.name;
        direct += n.direct;
        known += n.known;
        EXPECT_EQ(builtins::is_direct_builtin(n.name), n.direct) << n.name;
        EXPECT_EQ(builtins::is_known_function(n.name), n.known) << n.name;
    }
    EXPECT_EQ(names.size(), 462u);
    EXPECT_EQ(direct, 314u);
    EXPECT_EQ(known, 444u);
}

// Each family registers only lower-case names the table knows, each once,
// and never one of the names left to the evaluator or the safe twins.
TEST(NameTable, FamilyCasesAreKnownNamesRegisteredOnce) {
    std::set<std::string_view> table;
    for (const auto& n : builtins::name_table()) table.insert(n.name);
    std::set<std::string_view> seen;
    for (builtins::BuiltinTable family : builtins::family_tables()) {
        for (const builtins::BuiltinCase& c : family) {
            EXPECT_TRUE(seen.insert(c.name).second) << c.name << " registered twice";
            EXPECT_TRUE(table.count(c.name)) << c.name << " is not in the name table";
            EXPECT_FALSE(NO_CASE.count(std::string(c.name))) << c.name << " must stay without a case";
            EXPECT_GE(c.name.size(), 3u) << c.name;
            EXPECT_LE(c.name.size(), 26u) << c.name;
            for (char ch : c.name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << c.name;
        }
    }
    // Every name of the table but those left without a case has one.
    EXPECT_EQ(NO_CASE.size(), 25u);
    EXPECT_EQ(seen.size(), 437u);
    for (const auto& n : builtins::name_table())
        EXPECT_NE(seen.count(n.name), NO_CASE.count(std::string(n.name))) << n.name;
}

TEST(NameTable, ListsCompareExactBytes) {
    EXPECT_TRUE(builtins::is_direct_builtin("strlen"));
    EXPECT_FALSE(builtins::is_direct_builtin("STRLEN"));
    EXPECT_FALSE(builtins::is_direct_builtin("strlen "));
    EXPECT_FALSE(builtins::is_direct_builtin("@md5"));
    EXPECT_FALSE(builtins::is_direct_builtin(""));
    EXPECT_TRUE(builtins::is_direct_builtin("curl_setopt_array"));
    EXPECT_FALSE(builtins::is_known_function("curl_setopt_array"));
    EXPECT_TRUE(builtins::is_known_function("exec"));
    EXPECT_FALSE(builtins::is_direct_builtin("exec"));
    EXPECT_FALSE(builtins::is_known_function("hash"));
}

TEST(Registry, HasAnswersForDirectBuiltinsAndSafeTwins) {
    BuiltinRegistry r;
    struct Row {
        const char* name;
        bool has;
    } rows[] = {
        {"strlen", true},
        {"StrLen", true},
        {"STR_REPLACE", true},
        {"exec", false},
        {"hash", false},
        {"@md5", true},
        {" base64_decode", true},
        {"base64_decode", true},
        {"utf8_encode", true},
        {"no_such_function", false},
        {"", false},
        {"instanceof", true},
        {"function_exists", false},
    };
    for (const Row& row : rows) EXPECT_EQ(r.has(row.name), row.has) << row.name;
}

TEST(Registry, CallsDispatchOnTheCanonicalName) {
    BuiltinRegistry r;
    std::vector<PhpValue> abc = {S("abc")};
    EXPECT_EQ(answer_text(r.call("STRLEN", abc)), "i3");
    EXPECT_EQ(answer_text(r.call("StrToUpper", abc)), answer_text(S("ABC")));
    // Unknown to both the dispatcher and the twins.
    EXPECT_EQ(answer_text(r.call("no_such_function", abc)), "unhandled");
    // exec is a refused host effect: Null, and nothing runs.
    EXPECT_EQ(reg("exec", {S("id")}), "n");
    // Too few arguments for the case; the twin fails too, which is false.
    EXPECT_EQ(reg("strrev", {}), "b0");
}

TEST(Registry, NameLengthBoundsTheDispatcherOnly) {
    std::vector<PhpValue> args = {S("x")};
    EXPECT_EQ(answer_text(builtins::call_direct("pi", args)), "unhandled");
    EXPECT_EQ(answer_text(builtins::call_direct(std::string(27, 'a'), args)), "unhandled");
    // A 27-byte name still reaches the twins: " base64_decode" padded with
    // blanks is one of theirs.
    std::string padded(27, ' ');
    padded.replace(0, 13, "base64_decode");
    ASSERT_EQ(padded.size(), 27u);
    EXPECT_EQ(reg(padded, {S("aGk=")}), answer_text(S("hi")));
}

TEST(Registry, FunctionExistsInsideTheLibrary) {
    struct Row {
        PhpValue name;
        std::string want;
    } rows[] = {
        {S("exec"), "b1"},    {S("EXEC"), "b1"}, {S("hash"), "b0"}, {S("strlen"), "b1"}, {S("curl_setopt_array"), "b0"},
        {S("exe\xff"), "b0"}, {I(5), "b0"},
    };
    for (const Row& row : rows) EXPECT_EQ(reg("function_exists", {row.name}), row.want) << answer_text(row.name);
    // No argument: the case declines, and function_exists has no twin.
    EXPECT_EQ(reg("function_exists", {}), "unhandled");
}

TEST(Registry, SafeTwinsServeWhatTheDispatcherLeaves) {
    EXPECT_EQ(reg("base64_decode", {S("aGk=")}), answer_text(S("hi")));
    EXPECT_EQ(reg("@md5", {S("")}), answer_text(S("d41d8cd98f00b204e9800998ecf8427e")));
    // Bytes that are not UTF-8 travel one character per byte and come back.
    EXPECT_EQ(reg("base64_decode", {S("//4=")}), answer_text(S("\xff\xfe")));
    // Text that is UTF-8 comes back one byte per character, its low eight
    // bits: U+00E9 as E9, U+0100 as 00.
    // (utf8_decode's twin hands its text back unchanged.)
    EXPECT_EQ(reg("utf8_decode", {S("\xc3\xa9")}), answer_text(S("\xe9")));
    EXPECT_EQ(reg("utf8_decode", {S("\xc4\x80")}), answer_text(S(std::string(1, '\0'))));
    EXPECT_EQ(reg("utf8_decode", {S("\xe9")}), answer_text(S("\xe9")));
    // A twin that finds nothing to return gives false.
    EXPECT_EQ(reg("preg_replace", {S("/a/"), S("b"), S("a")}), "b0");
}

TEST(Registry, DeadlineStopsTheSafeTwinsOnly) {
    using namespace std::chrono;
    DeadlineGuard past(steady_clock::now() - seconds(1));
    EXPECT_EQ(reg("base64_decode", {S("aGk=")}), "unhandled");
    // The dispatcher's own cases do not look at the deadline.
    EXPECT_EQ(reg("strlen", {S("abc")}), "i3");
}

TEST(ExecuteViaVm, TextInTextOut) {
    auto up = builtins::execute_via_vm("strtoupper", std::vector<std::string>{"abc"});
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, "ABC");
    EXPECT_FALSE(builtins::execute_via_vm("no_such_function", std::vector<std::string>{"abc"}));
    // Non-text answers by their string form; invalid UTF-8 as U+FFFD.
    EXPECT_EQ(builtins::execute_via_vm("strlen", std::vector<std::string>{"abcd"}), "4");
    EXPECT_EQ(builtins::execute_via_vm("chr", std::vector<std::string>{"255"}), "\xef\xbf\xbd");
    // The text's UTF-8 bytes are the argument: two bytes for one letter.
    EXPECT_EQ(builtins::execute_via_vm("strlen", std::vector<std::string>{"\xc3\xa9"}), "2");
}

// A number handed where a string is read is converted into a string of its
// own; the answer must be the one for that string, read while it still
// exists (under the address sanitizer a read of the freed conversion fails).
TEST(Registry, NumbersReadAsStringsGiveTheirStringAnswers) {
    const PhpValue big = I(1234567890123456789), small = I(1234567890123456);
    const PhpValue tiny_float = PhpValue(-1.2345678901234567e-300);
    struct Row {
        std::string_view name;
        PhpValue number;
    } rows[] = {
        {"crc32", big},
        {"hex2bin", small},
        {"convert_uuencode", big},
        {"convert_uudecode", big},
        {"quoted_printable_decode", big},
        {"quoted_printable_encode", I(9223372036854775807)},
        {"pathinfo", big},
        {"pathinfo", tiny_float},
        {"md5", big},
        {"bin2hex", tiny_float},
        {"basename", big},
        {"str_rot13", big},
        {"strrev", big},
    };
    for (const Row& row : rows) {
        const kestrion::php_vm::value::PhpString text = row.number.to_php_string();
        ASSERT_GT(text.size(), 15u) << "too short to live outside the string object";
        const std::vector<PhpValue> as_number = {row.number}, as_text = {S(text.bytes())};
        EXPECT_EQ(reg(row.name, as_number), reg(row.name, as_text)) << row.name << " of " << text.bytes();
    }
}

// Every case, given long numbers wherever it reads arguments, ends without
// touching freed memory: the address sanitizer build checks the reads.
TEST(Registry, EveryCaseReadsConvertedArgumentsSafely) {
    testsupport::BuiltinLimitsScope limits(4096, 4096);
    const std::vector<PhpValue> numbers = {I(1234567890123456789), PhpValue(-1.2345678901234567e-300),
                                           I(9223372036854775807)};
    for (builtins::BuiltinTable family : builtins::family_tables())
        for (const builtins::BuiltinCase& c : family)
            for (std::size_t n = 1; n <= numbers.size(); ++n) {
                const std::vector<PhpValue> args(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(n));
                (void)builtins::call_direct(c.name, args);
            }
}
