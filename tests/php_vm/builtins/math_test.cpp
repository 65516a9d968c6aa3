// Math, radix and type functions against PHP where the emulation agrees with
// it, and their own answers where they differ on purpose (prefixes, stray
// digits and odd argument kinds).

#include "php_vm/builtins/math.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "../../support/sandbox.hpp"

namespace builtins = kestrion::php_vm::builtins;
namespace ast = kestrion::php_vm::ast;
using kestrion::php_vm::value::PhpClosure;
using kestrion::php_vm::value::PhpObject;
using kestrion::php_vm::value::PhpValue;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Runs the math, radix and type functions on tables of rows, each holding a function name, its
// argument values and the expected answer, with a trailing true on the rows meant for comparison
// with PHP. The small constructors here build the argument values, and check_builtin_cases takes a
// whole table at once. UNHANDLED stands for a call the function declines, which is a different
// outcome from answering null or false. NaN answers cannot be matched by equality, so they are
// checked by direct calls instead. The last case runs a script, so that values made by the
// interpreter meet the same functions.
PhpValue D(double d) { return PhpValue(d); }
PhpValue B(bool b) { return PhpValue(b); }
// A default-constructed PhpValue is PHP's null: gettype names it "NULL" below.
const PhpValue N;
// Its magnitude, 2^63, has no positive int64_t counterpart, so the abs and intdiv rows expect this
// same value back where the true result would be 2^63.
constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();
// The largest value hexdec can return, and also where intval stops for a number that is too big,
// as with "1e400" below.
constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();

// An instance of Foo built without running a script, so no class declaration stands behind it. Of
// the two object-like helpers, this is the one is_object accepts.
PhpValue object() { return PhpValue(PhpObject("Foo")); }
// A closure with empty but non-null parameter and body lists. It is a separate kind of value from
// object(): gettype says "object" for both, yet is_object is false for this one.
PhpValue closure() {
    return PhpValue(PhpClosure(std::make_shared<const ast::ParamList>(), std::make_shared<const ast::StmtList>()));
}

}  // namespace

// Order matters on ties: max(1, "1") gives the later "1", while min keeps the earlier 1. NaN loses
// to whatever follows it, so max(2, NAN, 1) is 1 and not 2. An array is searched for its elements
// only when it is the sole argument. Integer pow wraps at 64 bits for the exponent 63, so 2^63
// becomes MIN64, but the exponent 64 gives a float. A string base gives a float as well, even for
// "2".
TEST(Math, AbsMaxMinPow) {
    testsupport::check_builtin_cases({
        {"abs", {I(-5)}, is(I(5)), true},
        {"abs", {I(MIN64)}, is(I(MIN64))},
        {"abs", {D(-2.5)}, is(D(2.5)), true},
        {"abs", {D(-0.0)}, is(D(0.0)), true},
        {"abs", {S("-7")}, is(I(7)), true},
        {"abs", {S("-7.5")}, is(D(7.5)), true},
        {"abs", {S("1e3")}, is(I(1000))},
        {"abs", {S("x")}, is(I(0))},
        {"abs", {B(true)}, is(I(1))},
        {"abs", {N}, is(I(0))},
        {"abs", {}, UNHANDLED},
        {"max", {I(1), S("1")}, is(S("1"))},
        {"min", {I(1), S("1")}, is(I(1))},
        {"max", {L({I(3), I(7), I(5)})}, is(I(7)), true},
        {"min", {L({I(3), D(-7.5), I(5)})}, is(D(-7.5)), true},
        {"max", {L({})}, UNHANDLED},
        {"max", {S("abc")}, is(S("abc"))},
        {"max", {S("apple"), I(0)}, is(I(0))},
        {"min", {S("apple"), I(-1)}, is(I(-1)), true},
        {"max", {I(2), D(NAN), I(1)}, is(I(1))},
        {"min", {I(2), D(NAN), I(1)}, is(I(1))},
        {"max", {L({I(1)}), I(5)}, is(I(5))},
        {"max", {}, UNHANDLED},
        {"pow", {I(2), I(10)}, is(I(1024)), true},
        {"pow", {I(-3), I(3)}, is(I(-27)), true},
        {"pow", {I(2), I(63)}, is(I(MIN64))},
        {"pow", {I(3), I(63)}, is(I(-3237885987332494933))},
        {"pow", {I(2), I(64)}, is(D(18446744073709551616.0)), true},
        {"pow", {I(2), I(-1)}, is(D(0.5)), true},
        {"pow", {I(0), I(0)}, is(I(1)), true},
        {"pow", {S("2"), I(3)}, is(D(8.0))},
        {"pow", {D(2.0), I(3)}, is(D(8.0)), true},
        {"pow", {I(2)}, UNHANDLED},
    });
}

// The sqrt(-1) and fmod(1, 0) rows leave the expected answer empty because the result is NaN,
// which equals nothing. intdiv cuts toward zero, so 7 / -2 = -3.5 gives -3, and it converts its
// operands first: "9x" and 2.9 become 9 and 2, giving 4. A zero divisor answers false. Negative
// precision rounds left of the point: 1234.5 at -2 is 12.345 hundreds, hence 1200.
TEST(Math, RoundingAndFloatFunctions) {
    testsupport::check_builtin_cases({
        {"round", {D(2.5)}, is(D(3.0)), true},
        {"round", {D(-2.5)}, is(D(-3.0)), true},
        // 1.955 * 100 rounds to exactly 195.5 in doubles, so away from zero.
        {"round", {D(1.955), I(2)}, is(D(1.96)), true},
        {"round", {D(1234.5), I(-2)}, is(D(1200.0)), true},
        {"round", {I(7)}, is(D(7.0)), true},
        {"round", {D(3.14159), I(3)}, is(D(3.142)), true},
        {"round", {D(5.5), I(4294967296)}, is(D(6.0))},  // precision cut to its low 32 bits: 0
        {"ceil", {D(1.2)}, is(D(2.0)), true},
        {"ceil", {S("-1.5")}, is(D(-1.0)), true},
        {"floor", {D(-1.2)}, is(D(-2.0)), true},
        {"floor", {I(5)}, is(D(5.0)), true},
        {"sqrt", {I(16)}, is(D(4.0)), true},
        {"sqrt", {I(-1)}, {}, true},
        {"fmod", {D(7.5), I(2)}, is(D(1.5)), true},
        {"fmod", {I(-7), I(3)}, is(D(-1.0)), true},
        {"fmod", {I(1), I(0)}, {}, true},
        {"fmod", {I(1)}, UNHANDLED},
        {"log", {I(1)}, is(D(0.0)), true},
        {"log", {I(8), I(2)}, is(D(3.0)), true},
        {"log", {I(0)}, is(D(-INFINITY)), true},
        {"intdiv", {I(7), I(-2)}, is(I(-3))},
        {"intdiv", {I(-7), I(2)}, is(I(-3)), true},
        {"intdiv", {I(7), I(0)}, is(B(false))},
        {"intdiv", {I(MIN64), I(-1)}, is(I(MIN64))},
        {"intdiv", {S("9x"), D(2.9)}, is(I(4))},
        {"floatval", {S("1.5e3abc")}, is(D(1500.0)), true},
        {"floatval", {N}, is(D(0.0)), true},
        {"strval", {I(-12)}, is(S("-12")), true},
        {"strval", {B(true)}, is(S("1")), true},
    });
}

// Results that are NaN, whatever the sign bit the platform gives them.
TEST(Math, NanResults) {
    // 10^400 is above the double range and 10^-400 below it, so neither can serve as a scale for
    // round, and NaN is the expected answer. In the max row NaN comes last and therefore stays.
    const std::vector<std::pair<std::string, std::vector<PhpValue>>> calls = {
        {"round", {D(1.5), I(400)}},  {"round", {D(1.5), I(-400)}}, {"round", {D(1.5), I(2147483647)}},
        {"sqrt", {I(-1)}},            {"fmod", {I(1), I(0)}},       {"log", {I(-1)}},
        {"max", {I(2), D(NAN)}},
    };
    for (const auto& [name, args] : calls) {
        // Called directly because the tables compare for equality, which a NaN can never meet.
        auto r = builtins::call_direct(name, args);
        // This must be an ASSERT: it leaves the test before the next line reads a float out of an
        // empty or differently typed answer.
        ASSERT_TRUE(r && r->is_float()) << name;
        EXPECT_TRUE(std::isnan(r->float_value())) << name;
    }
}

// Base 10 reads a numeric prefix, but bases 2, 8 and 16 need every character left after trimming
// and prefix removal to be a digit: "42xyz" gives 0, while "42abc" is all hexadecimal and gives
// 273084. Repeated 0x prefixes are dropped, repeated 0b ones are not. Other bases are ignored and
// the text is read as a decimal number, so "12" in base 3 stays 12. An integer argument goes
// through its text: 255 in base 16 is 0x255 = 2*256 + 5*16 + 5 = 597.
TEST(Math, IntvalBases) {
    testsupport::check_builtin_cases({
        {"intval", {S("42abc")}, is(I(42)), true},
        {"intval", {D(-3.99)}, is(I(-3)), true},
        {"intval", {S("12"), I(10)}, is(I(12)), true},
        {"intval", {S("0x1A"), I(16)}, is(I(26)), true},
        {"intval", {S("0x0X1A"), I(16)}, is(I(26))},
        {"intval", {S("1a"), I(16)}, is(I(26)), true},
        {"intval", {S("42xyz"), I(16)}, is(I(0))},
        {"intval", {S("42abc"), I(16)}, is(I(273084)), true},
        {"intval", {S(" 42 "), I(16)}, is(I(66))},
        {"intval", {S("\v42\xC2\xA0"), I(16)}, is(I(66))},
        {"intval", {S("-ff"), I(16)}, is(I(-255)), true},
        {"intval", {S("8000000000000000"), I(16)}, is(I(0))},
        {"intval", {S("012"), I(8)}, is(I(10)), true},
        {"intval", {S("0b101"), I(2)}, is(I(5)), true},
        {"intval", {S("0B0b11"), I(2)}, is(I(0))},
        {"intval", {S("12"), I(3)}, is(I(12))},
        {"intval", {S("0x1A"), I(0)}, is(I(0))},
        {"intval", {S("1.9e2"), I(0)}, is(I(190))},
        {"intval", {S("-Infinity"), I(36)}, is(I(MIN64))},
        {"intval", {S("nan"), I(5)}, is(I(0))},
        {"intval", {S("1e400"), I(7)}, is(I(MAX64))},
        {"intval", {S("1.2.3"), I(7)}, is(I(0))},
        {"intval", {I(255), I(16)}, is(I(597))},
        {"intval", {S("\xff"), I(16)}, is(I(0))},
        {"intval", {}, UNHANDLED},
    });
}

// hexdec, bindec and octdec take a sign and outer blanks, but a stray digit, a prefix or a value
// past MAX64 makes the whole result 0. The opposite direction prints the 64-bit two's complement
// pattern, so decoct(-1) is a 1 followed by 21 sevens (1 + 21*3 = 64 bits). base_convert differs:
// it keeps the valid prefix, so "12xyz" converts 12, and it writes the minus sign for base 10 but
// not for base 2. Bases outside 2 to 36 answer false.
TEST(Math, RadixFunctions) {
    testsupport::check_builtin_cases({
        {"hexdec", {S("ff")}, is(I(255)), true},
        {"hexdec", {S("FF ")}, is(I(255))},
        {"hexdec", {S("0xff")}, is(I(0))},
        {"hexdec", {S("-ff")}, is(I(-255))},
        {"hexdec", {S("7fffffffffffffff")}, is(I(MAX64)), true},
        {"hexdec", {S("8000000000000000")}, is(I(0))},
        {"hexdec", {S("")}, is(I(0)), true},
        {"hexdec", {S("f\xff")}, is(I(0))},
        {"bindec", {S("1011")}, is(I(11)), true},
        {"bindec", {S("102")}, is(I(0))},
        {"octdec", {S("777")}, is(I(511)), true},
        {"octdec", {S("+17")}, is(I(15))},
        {"octdec", {I(17)}, is(I(15)), true},
        {"dechex", {I(255)}, is(S("ff")), true},
        {"dechex", {I(-1)}, is(S(std::string(16, 'f'))), true},
        {"dechex", {S("0x1A")}, is(S("1a"))},  // the integer form reads "0x" hexadecimal
        {"decbin", {I(5)}, is(S("101")), true},
        {"decbin", {I(0)}, is(S("0")), true},
        {"decbin", {I(MIN64)}, is(S("1" + std::string(63, '0'))), true},
        {"decoct", {I(8)}, is(S("10")), true},
        {"decoct", {I(-1)}, is(S("1777777777777777777777")), true},
        {"base_convert", {S("ff"), I(16), I(2)}, is(S("11111111")), true},
        {"base_convert", {S("FF"), I(16), I(36)}, is(S("73")), true},
        {"base_convert", {S("zz"), I(36), I(10)}, is(S("1295")), true},
        {"base_convert", {S("12xyz"), I(10), I(2)}, is(S("1100"))},
        {"base_convert", {S("-ff"), I(16), I(10)}, is(S("-255"))},
        {"base_convert", {S("-ff"), I(16), I(2)}, is(S("11111111"))},
        {"base_convert", {S(" 7 "), I(8), I(2)}, is(S("111"))},
        {"base_convert", {S("xyz"), I(10), I(16)}, is(S("0"))},
        {"base_convert", {S("0"), I(10), I(16)}, is(S("0")), true},
        {"base_convert", {S("99999999999999999999"), I(10), I(16)}, is(S("0"))},
        {"base_convert", {S("10"), I(1), I(10)}, is(B(false))},
        {"base_convert", {S("10"), I(10), I(37)}, is(B(false))},
        {"base_convert", {S("255")}, is(S("255"))},
        {"base_convert", {S("11"), I(4294967298), I(10)}, is(S("3"))},  // the base's low 32 bits: 2
    });
}

// A missing argument is not null: is_null() with nothing passed is unhandled, while is_null(null)
// is true. is_numeric accepts booleans, hexadecimal text and outer blanks, but refuses a blank
// between digits, empty text and null.
TEST(Types, GettypeAndTypeTests) {
    testsupport::check_builtin_cases({
        {"gettype", {N}, is(S("NULL")), true},
        {"gettype", {B(false)}, is(S("boolean")), true},
        {"gettype", {I(1)}, is(S("integer")), true},
        {"gettype", {D(1)}, is(S("double")), true},
        {"gettype", {S("")}, is(S("string")), true},
        {"gettype", {L({})}, is(S("array")), true},
        {"gettype", {object()}, is(S("object"))},
        {"gettype", {closure()}, is(S("object"))},
        {"gettype", {}, UNHANDLED},
        {"is_object", {object()}, is(B(true))},
        {"is_object", {closure()}, is(B(false))},
        {"is_null", {N}, is(B(true)), true},
        {"is_bool", {I(0)}, is(B(false)), true},
        {"is_int", {I(0)}, is(B(true)), true},
        {"is_long", {S("1")}, is(B(false)), true},
        {"is_integer", {D(1)}, is(B(false)), true},
        {"is_float", {D(1)}, is(B(true)), true},
        {"is_double", {I(1)}, is(B(false)), true},
        {"is_real", {D(1)}, is(B(true))},
        {"is_string", {S("1")}, is(B(true)), true},
        {"is_array", {L({I(1)})}, is(B(true)), true},
        {"is_resource", {I(1)}, is(B(false)), true},
        {"is_numeric", {B(true)}, is(B(true))},
        {"is_numeric", {S(" 1.5 ")}, is(B(true)), true},
        {"is_numeric", {S("0x1A")}, is(B(true))},
        {"is_numeric", {S("1e5")}, is(B(true)), true},
        {"is_numeric", {S("-.5")}, is(B(true)), true},
        {"is_numeric", {S("abc")}, is(B(false)), true},
        {"is_numeric", {S("1 2")}, is(B(false)), true},
        {"is_numeric", {S("")}, is(B(false)), true},
        {"is_numeric", {N}, is(B(false)), true},
        {"is_numeric", {L({})}, is(B(false)), true},
        {"is_numeric", {}, UNHANDLED},
        {"is_null", {}, UNHANDLED},
    });
}

// The answers do not depend on the object: is_a is false even for a Foo asked about "Foo", and
// class_exists is false even for stdClass. get_class hands back a string argument and gives false
// for an object. function_exists does look at its argument, ignoring case.
TEST(Types, ClassAndObjectQueriesHaveFixedAnswers) {
    testsupport::check_builtin_cases({
        {"get_class", {S("Foo")}, is(S("Foo"))},
        {"get_class", {object()}, is(B(false))},
        {"get_class", {}, is(B(false))},
        {"get_class_methods", {S("Foo")}, is(L({}))},
        {"get_object_vars", {object()}, is(L({}))},
        {"settype", {S("1"), S("int")}, is(B(true))},
        {"settype", {}, is(B(true))},
        {"class_exists", {S("stdClass")}, is(B(false))},
        {"interface_exists", {S("Countable")}, is(B(false))},
        {"trait_exists", {}, is(B(false))},
        {"method_exists", {object(), S("f")}, is(B(false))},
        {"property_exists", {object(), S("p")}, is(B(false))},
        {"get_parent_class", {object()}, is(B(false))},
        {"is_a", {object(), S("Foo")}, is(B(false))},
        {"function_exists", {S("STRLEN")}, is(B(true))},
        {"is_callable", {S("strlen")}, UNHANDLED},
        {"instanceof", {object(), S("Foo")}, UNHANDLED},
    });
}

// Through the interpreter the script's own values reach the same answers.
TEST(Types, ScriptValuesThroughTheInterpreter) {
    // The script compares get_class with ===, so that only a real false prints F; an empty string
    // would print T.
    std::string out = sandbox::run(
                          "<?php $f = function() {}; class Foo {} $o = new Foo();"
                          "echo gettype($f), '|', is_object($f) ? 'y' : 'n', '|', get_class($o) === false ? 'F' : 'T', '|',"
                          " hexdec('4d'), chr(octdec('141')), '|', base_convert('zz', 36, 2);")
                          .out();
    // The commas in echo add no separator, so hexdec('4d') = 77 and chr(97) = 'a' join as "77a".
    // The last part is 'zz' in base 36, 35*36 + 35 = 1295, written in binary.
    EXPECT_EQ(out, "object|n|F|77a|10100001111");
}
