// Expressions: value kinds, operators, the concatenation chain, and stores
// through assignment targets.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "../../support/sandbox.hpp"

namespace {

using namespace kestrion::php_vm::evaluator;
using kestrion::php_vm::value::PhpArrayKey;
using kestrion::php_vm::value::PhpString;
using sandbox::PhpValue;
using sandbox::run;
using sandbox::VmError;

// One complete script, opening tag included, and the exact text it must print.
struct Case {
    const char* script;
    const char* output;
};

// The optional setup receives the VM of each run, which is how a test changes limits or switches
// such as simulate_input. Left empty, the script runs with the defaults.
void expect_outputs(std::initializer_list<Case> cases, std::function<void(sandbox::PhpVm&)> setup = {}) {
    for (const Case& c : cases) {
        // The setup is passed as a copy because the next case needs it again; value_of runs once
        // and can move it.
        auto r = run(c.script, setup);
        EXPECT_TRUE(r.ok()) << c.script << "\n" << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(r.out(), c.output) << c.script;
    }
}

// The value a one-expression script stores into $r.
PhpValue value_of(const std::string& expr, std::function<void(sandbox::PhpVm&)> setup = {}) {
    // The expression is pasted behind an assignment, so 7 / 2 becomes $r = 7 / 2. Operators that
    // bind more loosely than the assignment need their own parentheses in the argument, otherwise
    // $r would receive only the left operand.
    auto r = run("<?php $r = " + expr + ";", std::move(setup));
    EXPECT_TRUE(r.ok()) << expr;
    return r.global("r");
}

std::string dump(const PhpValue& v) { return v.debug(); }

// An undefined constant evaluates to its own name, and a repeated define replaces the value, so X
// prints 2. die and exit print their argument but let the script go on, giving abc, unless an eval
// has run before them, giving ab. The cast case prints 12, 15, 1 and f with nothing between them.
TEST(EvaluatorExpressions, ValueKinds) {
    expect_outputs({
        {"<?php echo UNDEFINED_CONST, '|', defined('UNDEFINED_CONST') ? 'y' : 'n';", "UNDEFINED_CONST|n"},
        {"<?php define('X', 1); define('X', 2); echo X, defined('X') ? 'y' : 'n', defined('x') ? 'y' : 'n';", "2yn"},
        {"<?php $a = null; echo isset($a) ? 't' : 'f', isset($b, $c) ? 't' : 'f', isset($_GET) ? 't' : 'f';", "fft"},
        {"<?php $a = 1; echo isset($a, $b) ? 't' : 'f';", "f"},
        {"<?php $g = 1; function f() { global $g; return isset($g) ? 't' : 'f'; } echo f();", "t"},
        {"<?php $g = 1; function f() { $g = null; global $g; return isset($g) ? 't' : 'f'; } echo f();", "t"},
        {"<?php $a = ['k' => [1]]; echo isset($a['k'][0]) ? 't' : 'f', isset($a['x']) ? 't' : 'f';", "tf"},
        {"<?php echo empty($u) ? 'e' : '', empty('0') ? 'e' : '', empty([]) ? 'e' : '', empty('a') ? '' : 'n';", "eeen"},
        {"<?php $r = print 'p'; echo $r;", "p1"},
        {"<?php echo 'a'; die('b'); echo 'c';", "abc"},
        {"<?php exit(3); echo 'x';", "3x"},
        {"<?php eval('1;'); echo 'a'; exit('b'); echo 'c';", "ab"},
        {"<?php eval('1;'); echo 'a'; die; echo 'c';", "a"},
        {"<?php echo (int)'12abc', (float)'1.5e1', (string)1.0, (bool)'0' ? 't' : 'f';", "12151f"},
        {"<?php echo @undefined_fn(), 'after';", "after"},
        {"<?php echo list_value(), 'x'; function list_value() { return null; }", "x"},
    });
}

// PHP syntax does not allow isset without arguments, so the node is built by hand and given
// straight to the evaluator.
TEST(EvaluatorExpressions, IssetWithoutOperandsIsTrue) {
    sandbox::Run r;
    auto v = r.ev->eval_expr(kestrion::php_vm::ast::Expr(kestrion::php_vm::ast::expr::Isset{}));
    // The result may hold an error instead of a value, so this must stop the test before the value
    // is read.
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->bool_value());
}

// An element without a key takes the largest integer key plus one, but not less than 0: after 5
// comes 6, after -5 comes 0. The string '3' counts as the integer 3, so 4 follows. After
// PHP_INT_MAX the key wraps to the smallest integer. Casting null gives an array with one null
// element, not an empty one.
TEST(EvaluatorExpressions, ArrayLiteralsAndCasts) {
    struct {
        const char* expr;
        const char* dump;
    } cases[] = {
        {"[5 => 'a', 'b']", "Array(PhpArray({Int(5): String(PhpString(\"a\")), Int(6): String(PhpString(\"b\"))}))"},
        {"[-5 => 'a', 'b']", "Array(PhpArray({Int(-5): String(PhpString(\"a\")), Int(0): String(PhpString(\"b\"))}))"},
        {"['3' => 'a', 'b']", "Array(PhpArray({Int(3): String(PhpString(\"a\")), Int(4): String(PhpString(\"b\"))}))"},
        {"[1 => 'a', 1 => 'b']", "Array(PhpArray({Int(1): String(PhpString(\"b\"))}))"},
        {"[PHP_INT_MAX => 1, 2]",
         "Array(PhpArray({Int(9223372036854775807): Int(1), Int(-9223372036854775808): Int(2)}))"},
        {"(array)null", "Array(PhpArray({Int(0): Null}))"},
        {"(array)'x'", "Array(PhpArray({Int(0): String(PhpString(\"x\"))}))"},
        {"(array)[1]", "Array(PhpArray({Int(0): Int(1)}))"},
    };
    for (auto& c : cases) EXPECT_EQ(dump(value_of(c.expr)), c.dump) << c.expr;

    // The limit is inclusive: three elements fit, while the literal with four fails and reports
    // the count it would have reached.
    auto full = run("<?php $a = [1, 2, 3]; $b = [1, 2, 3, 4];", [](sandbox::PhpVm& vm) { vm.limits.max_array_size = 3; });
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), VmError::array_size_limit(4));
    // Globals stored before the error stay readable after the failed run.
    EXPECT_EQ(full.global("a").array_value().size(), 3u);
}

TEST(EvaluatorExpressions, GlobalsArrayAndSimulatedInput) {
    auto g = value_of("true ? $GLOBALS : 0");
    ASSERT_TRUE(g.is_array());
    EXPECT_NE(g.array_value().get(std::string_view("_SERVER")), nullptr);
    // With this switch on, a $_POST key the script never set reads as a value that prints 1, at
    // nested levels too, and isset on it is true.
    auto simulate = [](sandbox::PhpVm& vm) { vm.simulate_input = true; };
    // Ordinary arrays are not simulated, so a missing key in $a stays null, and so does a $_POST
    // key reached through $GLOBALS. Comparisons in the third case also show the switch: the
    // simulated input equals 'abc' and md5('x') is identical to 1.
    expect_outputs({
                       {"<?php echo $_POST['anything'], isset($_POST['x']) ? 't' : 'f', $_POST['a']['b'];", "1t1"},
                       {"<?php $a = []; echo $a['x'] === null ? 'null' : 'x';", "null"},
                       {"<?php echo $_POST['p'] == 'abc' ? 't' : 'f', md5('x') === 1 ? 't' : 'f', '2' != '3' ? 't' : 'f',"
                        " true != false ? 't' : 'f';",
                        "tttf"},
                       {"<?php echo $GLOBALS['_POST']['zz'] === null ? 'null' : 'x';", "null"},
                   },
                   simulate);
    // The control run: without the switch the same reads give null and false.
    expect_outputs({{"<?php echo $_POST['anything'] === null ? 'null' : 'x', isset($_POST['x']) ? 't' : 'f';", "nullf"}});
}

TEST(EvaluatorExpressions, GlobalReadTrace) {
    // The environment belongs to the whole process, so the variable is set just before the run and
    // removed after it. Otherwise later tests would print trace lines too.
    setenv("VM_TRACE_GLOBALS", "", 1);
    // Capturing has to begin before the run, since the trace is written to stderr while the script
    // executes.
    testing::internal::CaptureStderr();
    // The two strings lie on either side of the printing cutoff: 40 bytes are shown in full, 41
    // only as a length. Reads go through a copy of $GLOBALS, through $_GLOBALS, through a variable
    // variable and directly.
    auto r = run("<?php $s = '" + std::string(40, 'q') + "'; $t = '" + std::string(41, 'q') + "'; $n = 5; $g = $GLOBALS; "
                 "$a = $g['s']; $b = $g['t']; $c = $_GLOBALS['n']; $d = $_GLOBALS['none']; $e = ${'GLOBALS'}['n']; $f = $GLOBALS['n'];");
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VM_TRACE_GLOBALS");
    // The whole text is compared, so it also asserts what is absent: the reads into $e and $f
    // leave no line.
    EXPECT_EQ(err, "TRACE: $g['s'] => \"" + std::string(40, 'q') + "\"\n"
                   "TRACE: $g['t'] => str(41b)\n"
                   "TRACE: $_GLOBALS['n'] => Int(5)\n"
                   "TRACE: $_GLOBALS['none'] => Null\n");
    // The untraced read must still deliver the value.
    EXPECT_EQ(r.global("e").int_value(), 5);
}

// The @ operator turns a thrown exception into null and counts it once in swallowed_errors.
// Resource limits are different: they must pass through @, or a script could outlast its budget by
// suppressing the error.
TEST(EvaluatorExpressions, ErrorSuppression) {
    auto r = run("<?php function t() { throw new E('x'); } $v = @t(); echo $v === null ? 'null' : 'x';");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out(), "null");
    EXPECT_EQ(r.vm->swallowed_errors, 1u);
    // The loop has no exit of its own, so the run ends only because the limit error gets past the
    // @ operator.
    auto limit = run("<?php $v = @f(); function f() { while (true) {} }", [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 50; });
    ASSERT_FALSE(limit.ok());
    EXPECT_EQ(limit.error(), VmError::instruction_limit(50));
    // Two elements against a limit of one: the error reports the size that was refused.
    auto arr = run("<?php $v = @[1, 2];", [](sandbox::PhpVm& vm) { vm.limits.max_array_size = 1; });
    EXPECT_EQ(arr.error(), VmError::array_size_limit(2));
}

// Logical operators give back the deciding operand, so 0 || 5 is 5 and 'a' && '' is the empty
// string; xor yields a boolean. Shift counts are taken modulo 64: 64 acts as 0, and -1 acts as 63,
// which sets the sign bit. Powers stay integers while they fit: 2 ** 63 is one too large and
// becomes a float, while (-2) ** 63 is exactly the smallest integer.
TEST(EvaluatorOperators, Table) {
    struct {
        // Inserted after an assignment by value_of, which is why the word forms xor and or are
        // written in parentheses.
        const char* expr;
        const char* dump;
    } cases[] = {
        {"0 || 5", "Int(5)"},
        {"'a' && ''", "String(PhpString(\"\"))"},
        {"('a' xor '')", "Bool(true)"},
        {"0 && f()", "Int(0)"},
        {"1 && 'x'", "String(PhpString(\"x\"))"},
        {"(null or 0)", "Int(0)"},
        {"1 << 64", "Int(1)"},
        {"1 << -1", "Int(-9223372036854775808)"},
        {"-8 >> 1", "Int(-4)"},
        {"-'abc'", "Int(0)"},
        {"-'1.5'", "Int(-1)"},
        {"-PHP_INT_MIN", "Int(-9223372036854775808)"},
        {"~5", "Int(-6)"},
        {"+'1.5'", "Int(1)"},
        {"+1.5", "Float(1.5)"},
        {"!0", "Bool(true)"},
        {"7 / 2", "Float(3.5)"},
        {"7 % 0", "Bool(false)"},
        {"6 & 3 | 8", "Int(10)"},
        {"'a' ^ 'b'", "String(PhpString(\"\\u{3}\"))"},
        {"1 < 2", "Bool(true)"},
        {"2 <= 2", "Bool(true)"},
        {"'b' > 'a'", "Bool(true)"},
        {"3 >= 4", "Bool(false)"},
        {"'1' === 1", "Bool(false)"},
        {"'1' == 1", "Bool(true)"},
        {"[] !== []", "Bool(true)"},
        {"2 ** 10", "Int(1024)"},
        {"2 ** -1", "Float(0.5)"},
        {"2 ** 63", "Float(9.223372036854776e18)"},
        {"(-2) ** 63", "Int(-9223372036854775808)"},
        {"$u ?: 'd'", "String(PhpString(\"d\"))"},
        {"'v' ?: 'd'", "String(PhpString(\"v\"))"},
        {"false ?? 'd'", "Bool(false)"},
        {"$nope ?? 'd'", "String(PhpString(\"d\"))"},
        {"true ? 'a' : 'b'", "String(PhpString(\"a\"))"},
        // Two integers: arithmetic wraps, order goes through floats, == does not.
        {"PHP_INT_MAX + 1", "Int(-9223372036854775808)"},
        {"PHP_INT_MIN * -1", "Int(-9223372036854775808)"},
        {"5 - 7", "Int(-2)"},
        {"PHP_INT_MIN % -1", "Int(0)"},
        {"-7 % 3", "Int(-1)"},
        {"6 ^ 3", "Int(5)"},
        {"9007199254740993 > 9007199254740992", "Bool(false)"},
        {"9007199254740992 <= 9007199254740993", "Bool(true)"},
        {"9007199254740993 == 9007199254740992", "Bool(false)"},
        {"9007199254740993 !== 9007199254740992", "Bool(true)"},
    };
    // For the large comparisons: 9007199254740993 is 2^53 + 1, which a double cannot hold and
    // rounds to 2^53. Compared as floats the two numbers are equal, so > is false; compared as
    // integers they differ, so == is false too.
    for (auto& c : cases) EXPECT_EQ(dump(value_of(c.expr)), c.dump) << c.expr;
    // Each byte is inverted separately: 0x41 becomes 0xBE and 0x42 becomes 0xBD. The raw bytes are
    // compared because the result is not valid UTF-8.
    EXPECT_EQ(value_of("~'AB'").string_value().bytes(), "\xBE\xBD");
    PhpValue z = value_of("-0.0");
    ASSERT_TRUE(z.is_float());
    // Negative zero equals positive zero in a comparison, so only the sign bit shows that negation
    // kept the sign.
    EXPECT_TRUE(std::signbit(z.float_value()));
}

// A string that is not a number counts as 0, so 'a' becomes 1; '5' becomes an integer and '1.5' a
// float. Null is treated as 0 in both directions, so decrementing it gives -1. For an operand that
// is not a plain variable, its value names the variable to change: with $n = 'v', ${$n}++ raises
// $v, and $a[0]++ on 5 sets the variable called 5 to 1 and leaves the element alone. Integers wrap
// at both ends.
TEST(EvaluatorOperators, IncrementsAndDecrements) {
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"$r = 'a'; $r++;", "Int(1)"},
        {"$r = '5'; $r++;", "Int(6)"},
        {"$r = '1.5'; $r++;", "Float(2.5)"},
        {"$r = null; $r--;", "Int(-1)"},
        {"$r = null; ++$r;", "Int(1)"},
        {"$r = true; $r++;", "Int(2)"},
        {"$x = 5; $r = $x++;", "Int(5)"},
        {"$x = 5; $r = --$x;", "Int(4)"},
        {"$a = [5]; $a[0]++; $r = ${'5'};", "Int(1)"},
        {"$a = [5]; $a[0]++; $r = $a[0];", "Int(5)"},
        {"$n = 'v'; $v = 1; ${$n}++; $r = $v;", "Int(2)"},
        {"$r = PHP_INT_MAX; $r++;", "Int(-9223372036854775808)"},
        {"$r = PHP_INT_MIN; $r--;", "Int(9223372036854775807)"},
        {"$r = 0; for ($i = 0; $i < 3; $i++) { $r++; ++$r; $r--; }", "Int(3)"},
        {"$r = 1; $y = $r; $y++; $r = [$r, $y];", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
    };
    for (auto& c : cases) {
        // Each script leaves its answer in $r, either as the variable being changed or as a copy
        // of the result, which separates $x++ (5) from --$x (4).
        auto r = run(std::string("<?php ") + c.script);
        EXPECT_EQ(dump(r.global("r")), c.dump) << c.script;
    }
}

TEST(EvaluatorOperators, ConcatenationChain) {
    // With a limit of 5 the chain holds 4 bytes after 'cd', takes only the e of 'ef' and is then
    // full.
    auto r = run("<?php $s = 'ab' . 'cd' . 'ef' . f() . 'gh'; function f() { echo 'called'; return 'x'; }",
                 [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 5; });
    // Reaching the string limit cuts the result; it is not an error, unlike the array limit.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.global("s").string_value().bytes(), "abcde");
    // Operands behind the cut are not evaluated, so f prints nothing.
    EXPECT_EQ(r.out(), "");
    // A parenthesised chain on the right joins in order, null adds nothing and true adds 1: 1, 2,
    // 34, 1.
    EXPECT_EQ(value_of("1 . 2 . (3 . 4) . null . true").string_value().bytes(), "12341");

    // n operands: n steps of the chain, one per operand node, one for the chain node.
    auto steps = run("<?php 'a' . 'b' . 'c' . 'd';");
    // Four operands cost 4 chain steps, 4 operand nodes and 1 chain node, 9 in all; the other 2
    // are counted outside the chain. A change in how steps are charged shows up here and also
    // shifts when scripts hit the instruction limit.
    EXPECT_EQ(steps.vm->instruction_count, 2u + 1u + 4u * 2u);

    // A long left-deep chain stays flat.
    std::string src = "<?php $s = 'x'";
    for (int i = 0; i < 20000; ++i) src += " . 'x'";
    src += ";";
    // The first operand plus 20000 appended ones. The source nests to the left one level per
    // operator, so evaluating it by recursion would need a stack frame for each.
    EXPECT_EQ(run(src).global("s").string_value().size(), 20001u);
}

// A string becomes an integer key only if it is plain decimal text that fits in 64 signed bits. A
// leading space and a trailing newline are accepted; a leading zero, a plus sign, -0, a fraction,
// an exponent or a leading vertical tab keeps it a string. 9223372036854775808 is one above the
// largest integer and stays a string as well. Floats lose their fraction, NaN gives 0, and 1e300
// is clamped to the largest integer.
TEST(EvaluatorTargets, ArrayKeys) {
    struct {
        // The values are built in C++ and passed straight to the conversion, so NaN and control
        // bytes need no script syntax.
        PhpValue v;
        const char* key;
    } cases[] = {
        {PhpValue::from_bytes(" 7"), "Int(7)"},
        {PhpValue::from_bytes("5\n"), "Int(5)"},
        {PhpValue::from_bytes("-12"), "Int(-12)"},
        {PhpValue::from_bytes("-9223372036854775808"), "Int(-9223372036854775808)"},
        {PhpValue::from_bytes("07"), "String(PhpString(\"07\"))"},
        {PhpValue::from_bytes("+5"), "String(PhpString(\"+5\"))"},
        {PhpValue::from_bytes("-0"), "String(PhpString(\"-0\"))"},
        {PhpValue::from_bytes("5.0"), "String(PhpString(\"5.0\"))"},
        {PhpValue::from_bytes("1e3"), "String(PhpString(\"1e3\"))"},
        {PhpValue::from_bytes("9223372036854775808"), "String(PhpString(\"9223372036854775808\"))"},
        {PhpValue::from_bytes(""), "String(PhpString(\"\"))"},
        {PhpValue::from_bytes("\v5"), "String(PhpString(\"\\u{b}5\"))"},
        {PhpValue::from_bytes("0"), "Int(0)"},
        {PhpValue(true), "Int(1)"},
        {PhpValue(1.9), "Int(1)"},
        {PhpValue(std::nan("")), "Int(0)"},
        {PhpValue(1e300), "Int(9223372036854775807)"},
        {PhpValue(), "String(PhpString(\"\"))"},
        {PhpValue(kestrion::php_vm::value::PhpArray()), "String(PhpString(\"Array\"))"},
        {PhpValue(kestrion::php_vm::value::PhpObject("O")), "String(PhpString(\"Object\"))"},
    };
    for (auto& c : cases) EXPECT_EQ(php_value_to_array_key(c.v).debug(), c.key) << c.v.debug();
}

// Negative string offsets count from the end: in abc, -1 is c. Offsets outside the string, such as
// 3 or -4, read as an empty string rather than null, while indexing an integer gives null.
TEST(EvaluatorTargets, ElementReads) {
    PhpValue abc = PhpValue::from_bytes("abc");
    EXPECT_EQ(array_access(abc, PhpValue(1)).string_value().bytes(), "b");
    EXPECT_EQ(array_access(abc, PhpValue(-1)).string_value().bytes(), "c");
    EXPECT_EQ(array_access(abc, PhpValue(3)).string_value().bytes(), "");
    EXPECT_EQ(array_access(abc, PhpValue(-4)).string_value().bytes(), "");
    EXPECT_TRUE(array_access(PhpValue(5), PhpValue(0)).is_null());
    // The key '5' is stored as the integer 5, so the integer lookup finds it.
    EXPECT_EQ(value_of("['5' => 'x'][5]").string_value().bytes(), "x");
}

// In the first case $x becomes ay and $a[1] becomes az, yet $a[0], $a[2], a fresh chr(97) and $s
// keep their bytes. In the second, chr reduces its argument modulo 256: -1 gives ff, 256 gives 00
// and 321 gives 41. The ^ operator stops at the shorter string, so 'ab' ^ 'c' is the single byte
// 02, and ^ with an empty string adds nothing.
TEST(EvaluatorTargets, OneByteStringsAreCopiedOnWrite) {
    // Offsets, chr() and ^ of one-byte strings share one string per byte:
    // a write through any holder leaves the others alone (outputs of php8.2).
    expect_outputs({
        {"<?php $s = 'abc'; $a = [$s[0], chr(97), 'a' ^ \"\\0\"]; $x = $s[0]; $x .= 'y'; $a[1] .= 'z';"
         " $y = chr(97); $y[0] = 'b'; echo $x, '|', $a[0], $a[1], $a[2], '|', $y, chr(97), $s;",
         "ay|aaza|baabc"},
        {"<?php echo bin2hex(chr(-1) . chr(256) . chr(321) . chr('66') . ('ab' ^ 'c') . ('a' ^ 'bcd') . ('' ^ 'x')),"
         " '|', ord(''), ord('ab');",
         "ff0041420203|097"},
        {"<?php $z = 'q'; $w = $z; $w .= $w; echo $z, $w;", "qqq"},
    });
}

// Writing to a string offset stores one byte: 'XY' puts only X, an empty string puts a zero byte,
// and an offset out of range changes nothing. Appending to a string replaces it with a new array.
// On a nested path a scalar or null inside an array is turned into an array, but a string at the
// top keeps its kind, so $r['x']['y'] = 'Q' writes byte 0 and gives Qbc.
TEST(EvaluatorTargets, Stores) {
    struct {
        // Each script leaves the value to inspect in $r. Where a write goes to a shared object, as
        // in $r[0]->items, the script ends with $r = $o to show that the original object changed.
        const char* script;
        const char* dump;
    } cases[] = {
        {"$r = [5 => 1, -3 => 2]; $r[] = 'x';",
         "Array(PhpArray({Int(5): Int(1), Int(-3): Int(2), Int(6): String(PhpString(\"x\"))}))"},
        {"$r = [-3 => 2]; $r[] = 'x';", "Array(PhpArray({Int(-3): Int(2), Int(0): String(PhpString(\"x\"))}))"},
        {"$r = []; $r[] = 'x';", "Array(PhpArray({Int(0): String(PhpString(\"x\"))}))"},
        {"$r = 'abc'; $r[1] = 'XY';", "String(PhpString(\"aXc\"))"},
        {"$r = 'abc'; $r[-1] = 'Z';", "String(PhpString(\"abZ\"))"},
        {"$r = 'abc'; $r[5] = 'Z'; $r[-9] = 'Z';", "String(PhpString(\"abc\"))"},
        {"$r = 'abc'; $r[0] = '';", "String(PhpString(\"\\0bc\"))"},
        {"$r = 'abc'; $r[] = 'v';", "Array(PhpArray({Int(0): String(PhpString(\"v\"))}))"},
        {"$r = 5; $r[2] = 1;", "Array(PhpArray({Int(2): Int(1)}))"},
        {"$r[] = 1;", "Array(PhpArray({Int(0): Int(1)}))"},
        {"$r = 'abc'; $r['x']['y'] = 'Q';", "String(PhpString(\"Qbc\"))"},
        {"$r = ['p' => 'str']; $r['p']['q']['r'] = 1;",
         "Array(PhpArray({String(PhpString(\"p\")): Array(PhpArray({String(PhpString(\"q\")): "
         "Array(PhpArray({String(PhpString(\"r\")): Int(1)}))}))}))"},
        {"$r = ['x' => null]; $r['x']['y'] = 1;",
         "Array(PhpArray({String(PhpString(\"x\")): Array(PhpArray({String(PhpString(\"y\")): Int(1)}))}))"},
        {"$r = ['a' => [1]]; $r['a'][] = 2; $r['b'][] = 3;",
         "Array(PhpArray({String(PhpString(\"a\")): Array(PhpArray({Int(0): Int(1), Int(1): Int(2)})), "
         "String(PhpString(\"b\")): Array(PhpArray({Int(0): Int(3)}))}))"},
        {"class O { public $items = []; } $r = new O; $r->items['k'] = 1;",
         "Object { class_name: \"O\", properties: {\"items\": Array(PhpArray({String(PhpString(\"k\")): Int(1)}))} }"},
        {"class O { public $items = ['a' => 'xz']; } $o = new O; $r = [$o]; $r[0]->items['a'][1] = 'y'; $r[0]->n[] = 2; $r = $o;",
         "Object { class_name: \"O\", properties: {\"n\": Array(PhpArray({Int(0): Int(2)})), \"items\": "
         "Array(PhpArray({String(PhpString(\"a\")): String(PhpString(\"xy\"))}))} }"},
        {"$n = 'zz'; ${$n}['k'] = 1; $r = $__varvar__;", "Array(PhpArray({String(PhpString(\"k\")): Int(1)}))"},
        // list() takes the elements under the integer keys 0, 1, ... as PHP does.
        {"list($a, , $c) = ['a' => 1, 'b' => 2, 'c' => 3]; $r = [$a, $c];", "Array(PhpArray({Int(0): Null, Int(1): Null}))"},
        {"list($a, $b) = [1 => 'one', 0 => 'zero']; $r = $a . $b;", "String(PhpString(\"zeroone\"))"},
        {"$e = ['x' => 'v']; list($k, $v) = each($e); $r = $k . '=' . $v;", "String(PhpString(\"x=v\"))"},
        {"list($p, list($q, $s)) = [1 => [1 => 'S', 0 => 'Q'], 0 => 'P']; $r = $p . $q . $s;", "String(PhpString(\"PQS\"))"},
        {"list($a, $b) = [1]; $r = $b;", "Null"},
        {"$a = 'keep'; list($a) = 5; $r = $a;", "String(PhpString(\"keep\"))"},
        {"[$a, [$b, $c]] = [1, [2, 3]]; $r = $a + $b + $c;", "Int(6)"},
        {"Foo::$count = 3; Foo::$map['k'] = 1; $r = [Foo::$count, ${'Foo::$map'}];",
         "Array(PhpArray({Int(0): Null, Int(1): Array(PhpArray({String(PhpString(\"k\")): Int(1)}))}))"},
        {"class O {} $o = new O; $o->a = 1; $o->b->c = 2; $r = $o;", "Object { class_name: \"O\", properties: {\"a\": Int(1)} }"},
        {"$s = 'str'; $s->p = 1; $r = $s;", "String(PhpString(\"str\"))"},
        {"$a = [1]; $a[0] += 5; $a['n'] .= 'x'; $r = $a;",
         "Array(PhpArray({Int(0): Int(6), String(PhpString(\"n\")): String(PhpString(\"x\"))}))"},
    };
    // A store that cannot be carried out, such as a property on a string or on a missing nested
    // object, has to be dropped without an error, so every script must finish normally. The same
    // holds for list() on 5, which leaves $a as it was.
    for (auto& c : cases) {
        auto r = run(std::string("<?php ") + c.script);
        EXPECT_TRUE(r.ok()) << c.script;
        EXPECT_EQ(dump(r.global("r")), c.dump) << c.script;
    }
}

// The next key must come from the keys now in the array. After two pops it is 0 again, not 2, and
// after sort renumbers keys 3 and 4 to 0 and 1 it is 2, not 5. A copy and its source each continue
// from 2 on their own. With PHP_INT_MAX present, the append overwrites that entry, unlike the
// array literal, whose key wraps.
TEST(EvaluatorTargets, AppendsFollowTheKeysPresent) {
    // Appends are remembered per array; every other write must end that.
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"$r = []; $r[] = 1; $r[] = 2; array_pop($r); array_pop($r); $r[] = 3;", "Array(PhpArray({Int(0): Int(3)}))"},
        {"$a = [1]; $a[] = 2; $b = $a; $b[] = 3; $a[] = 4; $r = [$a, $b];",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(1), Int(1): Int(2), Int(2): Int(4)})), Int(1): "
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(2), Int(2): Int(3)}))}))"},
        {"$r = [1]; $r[] = 2; $r[7] = 0; $r[] = 8;", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2), Int(7): Int(0), Int(8): Int(8)}))"},
        {"$r = [1]; $r[] = 2; $r = ['x' => 1]; $r[] = 3;", "Array(PhpArray({String(PhpString(\"x\")): Int(1), Int(0): Int(3)}))"},
        {"$r = [1]; $r[] = 2; $r['n'][] = 5; $r[] = 3;",
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(2), String(PhpString(\"n\")): Array(PhpArray({Int(0): Int(5)})), Int(2): Int(3)}))"},
        {"$r = [3 => 1]; $r[] = 2; sort($r); $r[] = 9;", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2), Int(2): Int(9)}))"},
        {"$r = [PHP_INT_MAX => 1]; $r[] = 2;", "Array(PhpArray({Int(9223372036854775807): Int(2)}))"},
    };
    for (auto& c : cases) {
        auto r = run(std::string("<?php ") + c.script);
        EXPECT_TRUE(r.ok()) << c.script;
        EXPECT_EQ(dump(r.global("r")), c.dump) << c.script;
    }
}

// The check for a direct store counts one more entry without asking whether the key exists. With 3
// entries and a limit of 3, overwriting $a[0] therefore fails and reports 4.
TEST(EvaluatorTargets, ArraySizeLimitOfSingleLevelStores) {
    auto limit3 = [](sandbox::PhpVm& vm) { vm.limits.max_array_size = 3; };
    auto r = run("<?php $a = [1, 2, 3]; $a[0] = 9;", limit3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "array size limit exceeded (4 entries)");
    // Stores through a nested path are not held to the limit: the inner array starts with 1
    // element and grows to 5 under a limit of 3.
    auto nested = run("<?php $a = [[1], 2, 3]; $a[0][] = 2; $a[0][] = 3; $a[0][] = 4; $a[0][] = 5;", limit3);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested.global("a").array_value().get(std::int64_t{0})->array_value().size(), 5u);
    // The integer would be replaced by a new array with one entry, already too many for a limit of
    // 0.
    auto zero = run("<?php $a = 1; $a[] = 2;", [](sandbox::PhpVm& vm) { vm.limits.max_array_size = 0; });
    EXPECT_EQ(zero.error(), VmError::array_size_limit(1));
}

// Writes through $GLOBALS inside a function reach the global variables, also when the name is
// computed or when $GLOBALS was first assigned to another global. In a plain store the value is
// evaluated first and then the indexes from right to left, hence 321. The compound store calls n
// three times, reads 1 from $v[0] and puts 1x into $__varvar__, so the output is nnn1x.
TEST(EvaluatorTargets, GlobalsStoresAndEvaluationOrder) {
    expect_outputs({
        {"<?php function f() { $GLOBALS['g'] = 2; } f(); echo $g;", "2"},
        {"<?php function f() { ${'GLOBALS'}['g'] = 3; } f(); echo $g;", "3"},
        {"<?php $al = $GLOBALS; function f() { global $al; $al['h'] = 4; } f(); echo $h;", "4"},
        {"<?php function i($n) { echo $n; return $n; } $a[i(1)][i(2)] = i(3);", "321"},
        {"<?php function n() { echo 'n'; return 'v'; } $v = [1]; ${n()}[0] .= 'x'; echo $__varvar__[0];", "nnn1x"},
    });
}

// Calls the store helper directly, without a script, starting from a null value that has to turn
// into an array.
TEST(EvaluatorTargets, NestedSetOnValues) {
    PhpValue c;
    // The path leading to the last key; an entry without a value means append.
    std::optional<PhpValue> keys[] = {PhpValue::from_bytes("a"), std::nullopt};
    // The steps are key a, an append that gets key 0, and the last key 7, which receives 1. Each
    // missing level is created as an array.
    set_nested_array(c, keys, PhpValue(7), PhpValue(1));
    EXPECT_EQ(c.debug(),
              "Array(PhpArray({String(PhpString(\"a\")): Array(PhpArray({Int(0): Array(PhpArray({Int(7): Int(1)}))}))}))");
    // The store changes only the holder's copy.
    PhpValue shared = c;
    // With an empty path the last key is written straight into the container.
    set_nested_array(c, std::span<const std::optional<PhpValue>>(), PhpValue::from_bytes("b"), PhpValue(2));
    // The copy taken before the store still has its one entry, while the written value has two, so
    // the storage was separated before the write.
    EXPECT_EQ(shared.array_value().size(), 1u);
    EXPECT_EQ(c.array_value().size(), 2u);
}

}  // namespace
