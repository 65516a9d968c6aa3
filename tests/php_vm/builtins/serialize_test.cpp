// unserialize, json_encode and the fixed dumps: tables of calls (checked
// against php where the emulation means to agree), hostile nesting and sizes.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/builtin_limits.hpp"
#include "../../support/cpu_time.hpp"
#include "../../support/php_calls.hpp"
#include "../../support/small_stack.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/builtins/mod.hpp"
#include "php_vm/builtins/serialize.hpp"

namespace builtins = kestrion::php_vm::builtins;
namespace value = kestrion::php_vm::value;
using value::PhpValue;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Passed as the last field of a case row whose answer is meant to agree with php; a row without it
// records an answer of the emulation's own.
constexpr bool PHP = true;
// Malformed input to unserialize also answers false, so "b:0;" and a parse failure cannot be told
// apart by the result.
const PhpValue FALSE_V(false);
const PhpValue NULL_V;

PhpValue F(double d) { return PhpValue(d); }

// Takes explicit keys, so one array can mix integer and byte-string keys or leave gaps, such as
// keys 0 and 2 without 1.
PhpValue keyed(std::vector<std::pair<value::PhpArrayKey, PhpValue>> items) {
    value::PhpMap map;
    for (auto& [k, v] : items) map.emplace(value::PhpArrayKey(k), v);
    return PhpValue(value::PhpArray(std::move(map)));
}

// Two levels around "i:1;" give "a:1:{i:0;a:1:{i:0;i:1;}}"; zero levels give the inner text alone.
// The inner text has to be one complete serialized value, or the result is malformed at every
// depth.
std::string nested_arrays(int levels, std::string_view inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "a:1:{i:0;";
    s += inner;
    for (int i = 0; i < levels; ++i) s += '}';
    return s;
}

// Hands back the raw answer instead of its text, so the depth test can walk into the nested
// arrays.
builtins::Answer unserialize(std::string_view text) {
    return builtins::call_direct("unserialize", std::vector<PhpValue>{S(text)});
}

}  // namespace

// An integer one past INT64_MAX is refused rather than turned into a float, while a float too
// large for a double becomes infinity. Text after the first complete value is ignored, but the
// closing semicolon is required. Back references (R and r) are not resolved: they read as null.
TEST(Unserialize, Scalars) {
    testsupport::check_builtin_cases({
        {"unserialize", {S("i:-42;")}, is(I(-42)), PHP},
        {"unserialize", {S("i:+7;")}, is(I(7)), PHP},
        {"unserialize", {S("i:9223372036854775807;")}, is(I(INT64_MAX)), PHP},
        {"unserialize", {S("i:-9223372036854775808;")}, is(I(INT64_MIN)), PHP},
        {"unserialize", {S("i:9223372036854775808;")}, is(FALSE_V)},
        {"unserialize", {S("i: 1;")}, is(FALSE_V), PHP},
        {"unserialize", {S("i:1")}, is(FALSE_V), PHP},
        {"unserialize", {S("d:0.5;")}, is(F(0.5)), PHP},
        {"unserialize", {S("d:1.0E+25;")}, is(F(1e25)), PHP},
        {"unserialize", {S("d:-.5e-3;")}, is(F(-0.0005)), PHP},
        {"unserialize", {S("d:INF;")}, is(F(INFINITY)), PHP},
        {"unserialize", {S("d:-inf;")}, is(F(-INFINITY))},
        {"unserialize", {S("d:Infinity;")}, is(F(INFINITY))},
        {"unserialize", {S("d:1e400;")}, is(F(INFINITY))},
        {"unserialize", {S("d:1e;")}, is(FALSE_V), PHP},
        {"unserialize", {S("d:.;")}, is(FALSE_V), PHP},
        {"unserialize", {S("d:0x10;")}, is(FALSE_V), PHP},
        {"unserialize", {S("N;")}, is(NULL_V), PHP},
        {"unserialize", {S("N")}, is(FALSE_V), PHP},
        {"unserialize", {S("b:1;")}, is(PhpValue(true)), PHP},
        {"unserialize", {S("b:0;")}, is(FALSE_V), PHP},
        {"unserialize", {S("b:x;")}, is(FALSE_V)},
        {"unserialize", {S("b:11;")}, is(FALSE_V), PHP},
        {"unserialize", {S("i:1;garbage")}, is(I(1)), PHP},
        {"unserialize", {S("")}, is(FALSE_V), PHP},
        {"unserialize", {S("C:3:\"Foo\":0:{}")}, is(FALSE_V)},
        {"unserialize", {S("E:3:\"A:B\";")}, is(FALSE_V)},
        {"unserialize", {S("}")}, is(FALSE_V), PHP},
        {"unserialize", {S("R:1;")}, is(NULL_V)},
        {"unserialize", {S("r:2")}, is(NULL_V)},
        {"unserialize", {I(5)}, is(FALSE_V), PHP},
        {"unserialize", {}, UNHANDLED},
    });
}

// Lengths count bytes of the source text after the opening quote. In s:5:"abc"; those five bytes
// are abc"; and the missing closing quote is tolerated; length 6 runs past the end and is refused.
// For the escaped form S, the six bytes \41\42 decode to AB, and a backslash without two hex
// digits after it stays as it is. The two huge lengths are 2^64-1, which would wrap if added to a
// position, and 2^64, which does not fit 64 bits.
TEST(Unserialize, Strings) {
    testsupport::check_builtin_cases({
        {"unserialize", {S("s:3:\"abc\";")}, is(S("abc")), PHP},
        {"unserialize", {S("s:0:\"\";")}, is(S("")), PHP},
        {"unserialize", {S(std::string("s:4:\"\0\xff\";\";", 11))}, is(S(std::string("\0\xff\";", 4))), PHP},
        // The declared length wins over the quotes.
        {"unserialize", {S("s:5:\"abc\";")}, is(S("abc\";"))},
        {"unserialize", {S("s:6:\"abc\";")}, is(FALSE_V), PHP},
        {"unserialize", {S("s:3:\"abcdef\";")}, is(S("abc"))},
        {"unserialize", {S("s:3:abc;")}, is(FALSE_V), PHP},
        {"unserialize", {S("s:-1:\"\";")}, is(FALSE_V), PHP},
        {"unserialize", {S("S:6:\"\\41\\42\";")}, is(S("AB"))},
        {"unserialize", {S("S:7:\"\\4g\\41\\\";")}, is(S("\\4gA\\"))},
        {"unserialize", {S("s:6:\"\\41\\42\";")}, is(S("\\41\\42"))},
        {"unserialize", {S("s:18446744073709551615:\"abc\";")}, is(FALSE_V)},
        {"unserialize", {S("s:18446744073709551616:\"abc\";")}, is(FALSE_V)},
    });
}

// The declared count is only an upper claim: 2^64-1 with a single pair present must neither
// reserve memory nor fail. Input that ends where a key is due keeps the pairs read so far, but a
// key without its value, or a closing brace before the count is reached, refuses the whole text. A
// repeated key keeps the later value. Objects become plain arrays of their properties, and the
// class name is dropped. The row with an empty expectation states no answer of its own and relies
// on the comparison with php.
TEST(Unserialize, Containers) {
    testsupport::check_builtin_cases({
        {"unserialize", {S("a:2:{i:0;s:1:\"x\";s:1:\"k\";b:1;}")},
         is(keyed({{0, S("x")}, {value::PhpArrayKey::from_bytes("k"), PhpValue(true)}})), PHP},
        {"unserialize", {S("a:0:{}")}, is(L({})), PHP},
        {"unserialize", {S("a:2:{i:0;i:1;i:0;i:2;}")}, is(keyed({{0, I(2)}})), PHP},
        {"unserialize", {S("a:2:{i:0;a:1:{s:1:\"q\";d:1.5;}i:1;N;}")}, {}, PHP},
        // Input that ends inside a container keeps what was read.
        {"unserialize", {S("a:3:{i:0;i:1;")}, is(keyed({{0, I(1)}}))},
        {"unserialize", {S("a:3:{i:0;i:1;}")}, is(FALSE_V), PHP},
        {"unserialize", {S("a:1:{i:0;")}, is(FALSE_V), PHP},
        {"unserialize", {S("a:1:{i:0;x;}")}, is(FALSE_V), PHP},
        {"unserialize", {S("a:1:i:0;i:1;}")}, is(FALSE_V), PHP},
        {"unserialize", {S("a:18446744073709551615:{i:0;i:1;")}, is(keyed({{0, I(1)}}))},
        // Keys are taken as they are: a numeric string stays a string key.
        {"unserialize", {S("a:1:{s:1:\"5\";i:1;}")}, is(M({{"5", I(1)}}))},
        {"unserialize", {S("a:1:{b:1;i:7;}")}, is(M({{"1", I(7)}}))},
        {"unserialize", {S("a:1:{N;i:7;}")}, is(M({{"", I(7)}}))},
        {"unserialize", {S("a:1:{d:1.5;i:7;}")}, is(M({{"1.5", I(7)}}))},
        {"unserialize", {S("O:8:\"stdClass\":1:{s:1:\"a\";i:1;}")}, is(M({{"a", I(1)}}))},
        {"unserialize", {S("O:3:\"A\"B\":0:{}")}, is(L({}))},
        {"unserialize", {S("O:1:\"A0:{}")}, is(L({}))},
        {"unserialize", {S("O:3:\"abc")}, is(FALSE_V)},
        {"unserialize", {S("O:18446744073709551615:\"x\":0:{}")}, is(FALSE_V)},
    });
}

// Values nested below depth 4096 are read, on any stack; one more level is refused.
TEST(Unserialize, NestingDepthIsBounded) {
    // 256 KiB over 4096 levels leaves 64 bytes a level, too little for ordinary recursion. The
    // parsed value is also destroyed inside this lambda, so tearing it down has to fit the same
    // stack.
    testsupport::on_small_stack([] {
        builtins::Answer deepest = unserialize(nested_arrays(4095, "i:1;"));
        // Stops the lambda here if there is no array, since the next line dereferences the answer.
        ASSERT_TRUE(deepest && deepest->is_array());
        const PhpValue* v = &*deepest;
        int levels = 0;
        // Follows key 0 down to the innermost integer, counting the arrays passed. The pointer
        // refers into the parsed answer, which must stay alive and unchanged during the walk.
        while (v->is_array()) {
            v = v->array_value().get(int64_t{0});
            ASSERT_NE(v, nullptr);
            ++levels;
        }
        // Counting the outermost array as depth 0, 4095 arrays put the integer at depth 4095, the
        // last one allowed; the next check puts it at 4096.
        EXPECT_EQ(levels, 4095);
        EXPECT_EQ(testsupport::answer_text(unserialize(nested_arrays(4096, "i:1;"))), "b0");
        // The key of a container one level down counts as deep as its element.
        EXPECT_EQ(testsupport::answer_text(unserialize(nested_arrays(4095, "a:1:{i:0;i:1;}"))), "b0");
        // Far beyond the limit, the parser has to give up at the bound instead of descending
        // through the rest of the text.
        EXPECT_EQ(testsupport::answer_text(unserialize(nested_arrays(100000, "i:1;"))), "b0");
    }, 256 * 1024);
}

// An array is written as a list only when its keys run 0, 1, 2 and so on; a gap or another start
// gives an object. Floats are written out in full without an exponent, and a whole one loses its
// fraction, so 2.0 becomes 2. Quotes are escaped in string values but not in keys.
TEST(JsonEncode, Values) {
    // None of these bytes is escaped or rejected, not even 0xff, which is not valid UTF-8.
    const std::string control = "\x01\x1f\x7f\xff";
    testsupport::check_builtin_cases({
        {"json_encode", {L({I(1), S("x"), NULL_V, PhpValue(true), F(1.5)})}, is(S("[1,\"x\",null,true,1.5]")), PHP},
        {"json_encode", {keyed({{1, I(1)}})}, is(S("{\"1\":1}")), PHP},
        {"json_encode", {keyed({{0, I(1)}, {2, I(2)}})}, is(S("{\"0\":1,\"2\":2}")), PHP},
        {"json_encode", {L({})}, is(S("[]")), PHP},
        {"json_encode", {M({{"a", L({I(-3), M({{"b", PhpValue(false)}})})}})}, is(S("{\"a\":[-3,{\"b\":false}]}")), PHP},
        {"json_encode", {S("a\"b\\c\t\n\r")}, is(S("\"a\\\"b\\\\c\\t\\n\\r\"")), PHP},
        {"json_encode", {S("a/b")}, is(S("\"a/b\""))},
        {"json_encode", {S(control)}, is(S("\"" + control + "\""))},
        {"json_encode", {M({{"a\"b", I(1)}})}, is(S("{\"a\"b\":1}"))},
        {"json_encode", {I(INT64_MIN)}, is(S("-9223372036854775808")), PHP},
        {"json_encode", {F(0.1)}, is(S("0.1")), PHP},
        {"json_encode", {F(-2.5e-3)}, is(S("-0.0025")), PHP},
        {"json_encode", {F(2.0)}, is(S("2"))},
        {"json_encode", {F(1e20)}, is(S("100000000000000000000"))},
        {"json_encode", {F(1e-7)}, is(S("0.0000001"))},
        {"json_encode", {F(-0.0)}, is(S("-0"))},
        {"json_encode", {F(NAN)}, is(S("NaN"))},
        {"json_encode", {F(INFINITY)}, is(S("inf"))},
        {"json_encode", {F(-INFINITY)}, is(S("-inf"))},
        {"json_encode", {PhpValue(value::PhpObject("Foo"))}, is(S("{}"))},
        {"json_encode", {}, UNHANDLED},
    });
    // Properties are written under their names like string keys of an array, and the class name
    // does not appear.
    value::ValueMap props;
    props.emplace("k", S("v"));
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct(
                  "json_encode", std::vector<PhpValue>{PhpValue(value::PhpObject("Foo", std::move(props)))})),
              testsupport::php_encode(S("{\"k\":\"v\"}")));
}

// Unlike unserialize, the encoder has no depth bound at this level. The value is built and
// destroyed outside the small stack, so only the encoding itself runs on it.
TEST(JsonEncode, DeepNestingOnASmallStack) {
    PhpValue v = L({});
    for (int i = 0; i < 100000; ++i) v = L({v});
    testsupport::on_small_stack([&] {
        builtins::Answer a = builtins::call_direct("json_encode", std::vector<PhpValue>{v});
        ASSERT_TRUE(a && a->is_string());
        // The empty array plus 100000 wrappers make 100001 pairs of brackets, two bytes each.
        EXPECT_EQ(a->string_value().size(), 2u * 100001);
    }, 256 * 1024);
}

// Arrays can hold one value many times over at no cost; the text they would
// give is held to the run's maximum string size.
TEST(JsonEncode, SharedValuesCannotBlowUpTheOutput) {
    // With a maximum of 1000, four strings give 4 * 202 bytes with quotes, 3 commas and 2
    // brackets, 813 in all, and pass. Five give 1010 + 4 + 2 = 1016 and are refused.
    testsupport::BuiltinLimitsScope limits(1000, 100000);
    PhpValue big = S(std::string(200, 'x'));
    EXPECT_TRUE(builtins::call_direct("json_encode", std::vector<PhpValue>{L({big, big, big, big})})->is_string());
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct("json_encode", std::vector<PhpValue>{L({big, big, big, big, big})})),
              "b0");
    // After 64 rounds some 65 distinct arrays stand for 2^64 ones in the text, so the size has to
    // be checked while writing; a check on the finished text would never be reached.
    PhpValue doubling = L({I(1)});
    for (int i = 0; i < 64; ++i) doubling = L({doubling, doubling});
    testsupport::CpuTimer cpu;
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct("json_encode", std::vector<PhpValue>{doubling})), "b0");
    // The five strings alone fill the 1000 bytes, so the keys and separators push the query over
    // the limit.
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct("http_build_query", std::vector<PhpValue>{L({big, big, big, big, big})})),
              "b0");
    // The bound covers both calls above and shows that they stop early instead of expanding the
    // shared values.
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(1));
}

// These builtins do not produce real dumps: serialize returns its argument unchanged, arrays print
// as the bare word "Array", and json_decode gives null without parsing. Called without arguments,
// print_r and var_export are unhandled, while the others answer null. The comparison with php is
// made only on rows passing true as second argument, where php returns the text instead of
// printing it.
TEST(Dumps, FixedAnswers) {
    testsupport::check_builtin_cases({
        {"serialize", {L({I(1)})}, is(L({I(1)}))},
        {"serialize", {}, is(NULL_V)},
        {"print_r", {L({I(1)})}, is(S("Array"))},
        {"print_r", {F(1.0)}, is(S("1"))},
        {"print_r", {S("abc"), PhpValue(true)}, is(S("abc")), PHP},
        {"print_r", {F(1.5), PhpValue(true)}, is(S("1.5")), PHP},
        {"print_r", {I(-3)}, is(S("-3"))},
        {"var_export", {L({})}, is(S("Array"))},
        {"var_export", {F(1.0), PhpValue(true)}, is(S("1"))},
        {"var_export", {I(12), PhpValue(true)}, is(S("12")), PHP},
        {"print_r", {}, UNHANDLED},
        {"var_export", {}, UNHANDLED},
        {"var_dump", {I(1)}, is(NULL_V)},
        {"var_dump", {}, is(NULL_V)},
        {"json_decode", {S("[1]")}, is(NULL_V)},
        {"json_decode", {}, is(NULL_V)},
    });
}
