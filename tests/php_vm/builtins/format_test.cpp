// sprintf and number_format against PHP where the emulation agrees with it,
// its own answers where it differs on purpose, and the run's string limit.

#include "php_vm/builtins/format.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::I;
using testsupport::is;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

PhpValue D(double d) { return PhpValue(d); }
const PhpValue N;

struct Limits {
    explicit Limits(uint64_t max_string_size) { builtins::VM_BUILTIN_LIMITS.max_string_size = max_string_size; }
    ~Limits() { builtins::VM_BUILTIN_LIMITS = {}; }
};

}  // namespace

TEST(Sprintf, ConversionsFlagsAndPositions) {
    testsupport::check_builtin_cases({
        {"sprintf", {S("%s-%s"), S("a")}, is(S("a-"))},
        {"sprintf", {S("%2$s %1$s"), S("a"), S("b")}, is(S("b a")), true},
        {"sprintf", {S("%1$s %s"), S("a"), S("b")}, is(S("a a")), true},
        {"sprintf", {S("%s %3$s %s"), S("a"), S("b"), S("c")}, is(S("a c b")), true},
        {"sprintf", {S("%5d|%-5d|%05d"), I(42), I(42), I(-3)}, is(S("   42|42   |000-3"))},
        {"sprintf", {S("%'*8s"), S("abc")}, is(S("*****abc")), true},
        {"sprintf", {S("%-'x6d|%'.5s"), I(7), S("ab")}, is(S("7xxxxx|...ab")), true},
        // The zero flag makes 0 the pad byte on both sides (php pads left-aligned text with blanks).
        {"sprintf", {S("%-05d"), I(42)}, is(S("42000"))},
        {"sprintf", {S("%0'*5d|%-0'*5d"), I(1), I(1)}, is(S("00001|1****"))},
        {"sprintf", {S("%+d|% d"), I(5), I(5)}, is(S("5|5"))},
        {"sprintf", {S("%d|%d|%d|%d"), S("12abc"), D(-3.9), PhpValue(true), N}, is(S("12|-3|1|0")), true},
        {"sprintf", {S("%u"), I(-1)}, is(S("18446744073709551615")), true},
        {"sprintf", {S("%x|%X|%o"), I(-1), I(-1), I(-1)},
         is(S(std::string(16, 'f') + "|" + std::string(16, 'F') + "|1777777777777777777777")), true},
        {"sprintf", {S("%b"), I(-1)}, is(S(std::string(64, '1'))), true},
        {"sprintf", {S("%x%X%o%b"), I(255), I(255), I(8), I(5)}, is(S("ffFF10101")), true},
        {"sprintf", {S("%c%c"), I(72), I(361)}, is(S("Hi")), true},
        {"sprintf", {S("%c"), I(0)}, is(S(std::string(1, '\0'))), true},
        {"sprintf", {S("%.2s|%.0s|%.9s"), S("abcdef"), S("abc"), S("ab")}, is(S("ab||ab")), true},
        {"sprintf", {S("%5.1s|%-4s|"), S("xyz"), S("ab")}, is(S("    x|ab  |")), true},
        {"sprintf", {S("%s"), S("a\xff\0b")}, is(S("a\xff\0b")), true},
        {"sprintf", {S("%s|%s|%s"), D(1.5), D(-123.25), PhpValue(false)}, is(S("1.5|-123.25|")), true},
        // An unknown conversion uses no value and is copied whole.
        {"sprintf", {S("%e|%s"), D(1.5), S("x")}, is(S("%e|1.5"))},
        {"sprintf", {S("%g%F%y%s"), S("v")}, is(S("%g%F%yv"))},
        // Cut-off specifications are dropped.
        {"sprintf", {S("abc%")}, is(S("abc"))},
        {"sprintf", {S("abc%5")}, is(S("abc"))},
        {"sprintf", {S("abc%1$")}, is(S("abc"))},
        {"sprintf", {S("abc%-'")}, is(S("abc%'"))},
        {"sprintf", {S("100%%")}, is(S("100%")), true},
        {"sprintf", {S("%3$s|%s"), S("a")}, is(S("|a"))},
        {"sprintf", {S("%0$s"), S("a")}, is(S("%0$s"))},
        {"sprintf", {S("")}, is(S("")), true},
        {"sprintf", {S("no conversions")}, is(S("no conversions")), true},
        {"sprintf", {}, UNHANDLED},
    });
}

TEST(Sprintf, FixedPointFloats) {
    testsupport::check_builtin_cases({
        {"sprintf", {S("%f"), D(1.5)}, is(S("1.500000")), true},
        {"sprintf", {S("%.3f"), D(2.0005)}, is(S("2.001")), true},  // the double lies above the halfway point
        {"sprintf", {S("%.0f"), D(2.5)}, is(S("2")), true},
        {"sprintf", {S("%.0f|%.0f"), D(3.5), D(0.5)}, is(S("4|0")), true},
        {"sprintf", {S("%.2f"), D(0.125)}, is(S("0.12")), true},
        {"sprintf", {S("%.2f"), D(1.005)}, is(S("1.00")), true},
        {"sprintf", {S("%.1f"), D(-0.04)}, is(S("-0.0")), true},
        {"sprintf", {S("%f"), D(1e20)}, is(S("100000000000000000000.000000")), true},
        {"sprintf", {S("%.20f"), D(0.1)}, is(S("0.10000000000000000555")), true},
        {"sprintf", {S("%08.2f|%-8.2f|"), D(-3.14159), D(2.5)}, is(S("000-3.14|2.50    |"))},
        {"sprintf", {S("%.1f"), S("2.25abc")}, is(S("2.2")), true},
        {"sprintf", {S("%f|%f|%f"), D(NAN), D(INFINITY), D(-INFINITY)}, is(S("NaN|inf|-inf"))},
        // A point without digits is precision 0 (php ignores it).
        {"sprintf", {S("%.f"), D(7.7)}, is(S("8"))},
    });
}

TEST(Sprintf, FixedPointFormatterBounds) {
    EXPECT_EQ(builtins::fixed_point(1e308, 0).size(), 309u);
    EXPECT_EQ(builtins::fixed_point(-1e308, 2).size(), 313u);
    EXPECT_EQ(builtins::fixed_point(1.0, 70000), "1." + std::string(65535, '0'));
    EXPECT_EQ(builtins::fixed_point(std::numeric_limits<double>::denorm_min(), 3), "0.000");
    EXPECT_EQ(builtins::fixed_point(-0.0, 1), "-0.0");
}

// Widths are capped at the run's string limit, and so is the whole result:
// many capped widths together give the empty string, as an oversized
// str_repeat does.
TEST(Sprintf, RunStringLimitBoundsWidthsAndResult) {
    Limits limits(1000);
    auto call = [](std::string format, std::vector<PhpValue> values = {}) {
        std::vector<PhpValue> args{S(format)};
        args.insert(args.end(), values.begin(), values.end());
        return builtins::call_direct("sprintf", args);
    };
    auto a = call("%99999999999999999999999d", {I(5)});
    ASSERT_TRUE(a && a->is_string());
    EXPECT_EQ(a->string_value().bytes(), std::string(999, ' ') + "5");
    auto b = call("%-1000s|", {S("x")});
    ASSERT_TRUE(b && b->is_string());
    EXPECT_EQ(b->string_value().bytes(), "");  // 1001 bytes: refused
    auto c = call("%1000d%1000d", {I(1), I(2)});
    ASSERT_TRUE(c && c->is_string());
    EXPECT_EQ(c->string_value().bytes(), "");
    auto d = call(std::string(1000, 'x'));
    ASSERT_TRUE(d && d->is_string());
    EXPECT_EQ(d->string_value().size(), 1000u);
}

TEST(NumberFormat, GroupingDecimalsAndSeparators) {
    testsupport::check_builtin_cases({
        {"number_format", {D(1234567.891)}, is(S("1,234,568")), true},
        {"number_format", {D(1234567.891), I(2)}, is(S("1,234,567.89")), true},
        {"number_format", {D(1234567.891), I(2), S(","), S(".")}, is(S("1.234.567,89")), true},
        {"number_format", {D(1234567.891), I(2), S("."), S("")}, is(S("1234567.89")), true},
        {"number_format", {D(-1234.5), I(1), S("dot"), S("::")}, is(S("-1::234dot5")), true},
        {"number_format", {D(999.5)}, is(S("1,000"))},
        // The sign of a value rounded to zero stays (php 8.2 drops it).
        {"number_format", {D(-0.4)}, is(S("-0"))},
        {"number_format", {D(2.5)}, is(S("2"))},
        {"number_format", {D(0.5), I(0)}, is(S("0"))},
        {"number_format", {I(123456)}, is(S("123,456")), true},
        {"number_format", {I(12), I(3)}, is(S("12.000")), true},
        {"number_format", {S("12abc")}, is(S("12"))},
        {"number_format", {D(1.5), I(-2)}, is(S("2"))},
        {"number_format", {D(1e15), I(0), S("."), S(" ")}, is(S("1 000 000 000 000 000")), true},
        {"number_format", {}, UNHANDLED},
    });
}

// A long thousands separator between the digit groups of a large number:
// the result is held to the run's string limit and refused beyond it, as
// str_repeat's is (1e308 with a 30 MB separator grew to gigabytes).
TEST(NumberFormat, RunStringLimitBoundsTheResult) {
    Limits limits(1000);
    // 1e15 has 16 digits, so 5 separators: 16 + 5 * 196 = 996 bytes fit.
    const std::string fits(196, ','), over(197, ',');
    std::string grouped = "1";
    for (int g = 0; g < 5; ++g) grouped += fits + "000";
    testsupport::check_builtin_cases({
        {"number_format", {D(1e15), I(0), S("."), S(fits)}, is(S(grouped))},
        {"number_format", {D(1e15), I(0), S("."), S(over)}, is(S(""))},
        {"number_format", {D(1e15), I(2), S(std::string(990, '.')), S("")}, is(S(""))},
        {"number_format", {D(1e308), I(0), S("."), S(std::string(1 << 20, ','))}, is(S(""))},
    });
}

TEST(Printf, WritesNothingAndAnswersZero) {
    testsupport::check_builtin_cases({
        {"printf", {S("%s"), S("abc")}, is(I(0))},
        {"printf", {}, is(I(0))},
    });
}
