// The evaluator's state, variables, statements, loops, limits and the
// top-level run.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "../../support/sandbox.hpp"
#include "utils/log.hpp"

namespace {

using kestrion::php_vm::evaluator::is_superglobal;
using sandbox::run;
using sandbox::VmError;
using K = VmError::Kind;

// One script and the whole of what it must print. Both members are plain C strings taken from
// literals, so they outlive every run, and an expected output holding a zero byte would be cut
// there.
struct Case {
    const char* script;
    const char* output;
};

// Gives every script a run of its own, so nothing declared by one reaches the next. The checks are
// EXPECT, not ASSERT: one wrong script is reported and the rest of the table still runs.
void expect_outputs(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        auto r = run(c.script);
        // The error is read only on the failing side of the conditional, since a run that
        // succeeded has none to display.
        EXPECT_TRUE(r.ok()) << c.script << "\n" << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(r.out(), c.output) << c.script;
    }
}

// Pins the sandbox's own environment rather than that of the host. __LINE__ gives 1 though its
// echo stands several lines down, outside a class __CLASS__ is the empty string, and STDIN and
// STDERR read as null. PHP_INT_MIN is compared with -9223372036854775807 - 1 because the positive
// literal 9223372036854775808 does not fit an int and would make the comparison one with a float.
TEST(EvaluatorSetup, PredefinedConstantsAndSuperglobals) {
    expect_outputs({
        {"<?php echo PHP_INT_MIN === -9223372036854775807 - 1 ? 'int' : 'no';", "int"},
        {"<?php\n\n\n\n\n\n\n\n\necho __LINE__;", "1"},
        {"<?php function f() { echo __FUNCTION__, '|', __CLASS__; } f();", "|"},
        {"<?php echo __FILE__, ' ', __DIR__, ' ', PHP_EOL === \"\\n\" ? 'eol' : '';", "/tmp/file.php /tmp eol"},
        {"<?php echo PHP_MAJOR_VERSION, PHP_MINOR_VERSION, ' ', PHP_VERSION_ID, ' ', PHP_OS, PHP_SAPI;", "74 70400 Linuxcli"},
        {"<?php echo E_ALL, ' ', E_USER_ERROR, ' ', SORT_DESC, ' ', ENT_QUOTES;", "32767 256 3 3"},
        {"<?php echo $_SERVER['REMOTE_ADDR'], ' ', $_SERVER['SCRIPT_FILENAME'], ' ', $_SERVER['REQUEST_METHOD'];",
         "127.0.0.1 /tmp/file.php GET"},
        {"<?php echo isset($_SERVER['HTTP_HOST']) && $_SERVER['HTTP_HOST'] != '' ? 'host' : '';", "host"},
        {"<?php echo isset($_SERVER['argv']) ? 'set' : 'unset';", "unset"},
        {"<?php echo $_GET == [] && $_POST == [] && $_COOKIE == [] && $_ENV == [] && $_FILES == [] ? 'empty' : '';",
         "empty"},
        {"<?php echo STDIN === null && STDERR === null ? 'null' : 'x';", "null"},
    });
}

// The first run declares a function, a class and a constant; the second must find none of them. An
// undeclared constant reads as its own name, so K prints "K" in the second run, where a leaked
// definition would print 1.
TEST(EvaluatorSetup, ConstantTableAndFreshRuns) {
    auto r = run("<?php function only_here() {} class OnlyHere {} define('K', 1);");
    ASSERT_TRUE(r.ok());
    // An exact count, so adding or removing an entry of this table has to change the number here
    // as well.
    EXPECT_EQ(r.ev->constants.size(), 48u);
    EXPECT_TRUE(r.ev->constants.at("PHP_INT_MIN").is_int());
    EXPECT_EQ(r.ev->constants.at("PHP_INT_MIN").int_value(), INT64_MIN);
    auto again = run("<?php echo function_exists('only_here') ? 'f' : '', class_exists('OnlyHere') ? 'c' : '', K;");
    EXPECT_EQ(again.out(), "K");
    for (const char* name : {"_GET", "_POST", "_REQUEST", "_COOKIE", "_SESSION", "_FILES", "_ENV"}) {
        // An ASSERT, because the next line takes the value as an array and has nothing to look at
        // if it is something else.
        ASSERT_TRUE(again.global(name).is_array()) << name;
        EXPECT_TRUE(again.global(name).array_value().empty()) << name;
    }
    // Scripts can read $GLOBALS as an array, yet a lookup of that name from outside finds null.
    // Code holding a finished run has to ask for the globals one by one.
    EXPECT_TRUE(again.global("GLOBALS").is_null());
    EXPECT_EQ(again.global("_SERVER").array_value().size(), 8u);
}

// Two rules differ from php. A static statement gives the variable its first value again whenever
// it runs: f() prints 1 three times, and the loop goes 10, 11 on each pass and ends at 11. $g =
// $GLOBALS makes $g a live alias, visible inside functions and not set for isset, while $h = $g
// takes a copy: after $a goes from 1 to 2, $h['a'] is 1 and $g['a'] is 2. A superglobal assigned
// in a function changes just that call's view of it.
TEST(EvaluatorVariables, ScopesGlobalsStaticsAndAliases) {
    expect_outputs({
        {"<?php echo $never === null ? 'null' : 'x';", "null"},
        {"<?php function f() { global $x; $x = 5; } f(); echo $x;", "5"},
        {"<?php $x = 'g'; function f() { $x = 'l'; global $x; echo $x; $x = 'w'; } f(); echo $x;", "gw"},
        {"<?php function f() { global $nope; echo $nope === null ? 'n' : 'x'; } f();", "n"},
        {"<?php function f() { echo $_GET == [] ? 'a' : 'x'; $_GET = 1; echo $_GET; } f(); echo $_GET == [] ? 'a' : 'x';",
         "a1a"},
        {"<?php function f() { static $n = 0; $n++; return $n; } echo f(), f(), f();", "111"},
        {"<?php for ($i = 0; $i < 3; $i++) { static $k = 10; $k++; } echo $k;", "11"},
        {"<?php $a = 1; $g = $GLOBALS; function f() { global $g; return $g['a']; } echo f(); $g = 5; echo $g;", "15"},
        {"<?php $a = 1; $g = $GLOBALS; function f() { return $g['a']; } echo f();", "1"},
        {"<?php $a = 1; $g = $GLOBALS; $h = $g; $a = 2; echo $h['a'], $g['a'];", "12"},
        {"<?php $g = $GLOBALS; echo isset($g) ? 'set' : 'unset', ' ', $g['_SERVER']['REQUEST_METHOD'];", "unset GET"},
        {"<?php $x = 3; echo ${'x'}, $GLOBALS['x'], ${'GLOBALS'}['x'];", "333"},
        {"<?php function f() { $GLOBALS['made'] = 2; } f(); echo $made;", "2"},
        {"<?php function f() { $GLOBALS['g']['h'] = 2; return $GLOBALS; } $r = f(); echo isset($g) ? 'x' : 'none';",
         "none"},
        {"<?php function f() { $_GET['x'] = 1; return $_GET; } $l = f(); echo $l['x'], isset($_GET['x']) ? 'g' : '-';",
         "1-"},
        {"<?php $_GET['x'] = 1; echo $_GET['x'];", "1"},
    });
    // The lookup takes the name without its dollar sign and minds case. "_GLOBALS" with an
    // underscore counts, "GLOBAL" and "_get" do not.
    EXPECT_TRUE(is_superglobal("_GLOBALS"));
    EXPECT_TRUE(is_superglobal("_SERVER"));
    for (const char* no : {"_get", "GLOBAL", "_COOKIES", "$_GET", ""}) EXPECT_FALSE(is_superglobal(no)) << no;
}

// Loops make one node run under changing conditions, so a remembered variable place that went
// stale would print the wrong value. In "lgw" the first pass reads the local 'l', then global $x
// rebinds the name, so the second pass reads 'g' and the later 'w' lands in the global. In "32610"
// the closure keeps its captured 2: the first call gives 1 * 3 = 3 with $m at 2, the second 2 * 3
// = 6 although $m is 10 by then.
TEST(EvaluatorVariables, TheSameReadFollowsEveryChangeOfScopesAndNames) {
    // One expression runs again after the scope, the names it can see or the
    // code around it changed; each time it finds what the rules find then.
    // php8.2 prints the same but for a superglobal assigned in a function,
    // the $GLOBALS aliases and statics, where the sandbox has rules of its own.
    expect_outputs({
        {"<?php function f($x) { $y = $x * 2; return $y; } $s = ''; for ($i = 0; $i < 3; $i++) { $s .= f($i) . $i; }"
         " echo $s;",
         "002142"},
        {"<?php function r($n) { $v = $n; if ($n > 0) r($n - 1); echo $v; } r(3);", "0123"},
        {"<?php for ($i = 0; $i < 3; $i++) { echo isset($x) ? 'y' : 'n'; $x = $i; echo $x; unset($x); }", "n0n1n2"},
        {"<?php $x = 'g'; function f() { $x = 'l'; for ($i = 0; $i < 2; $i++) { echo $x; global $x; } $x = 'w'; } f();"
         " echo $x;",
         "lgw"},
        {"<?php function f() { for ($i = 0; $i < 2; $i++) { echo is_array($_GET) ? 'A' : $_GET; $_GET = 'L'; } } f();"
         " echo is_array($_GET) ? 'A' : 'x';",
         "ALA"},
        {"<?php $a = 1; for ($i = 0; $i < 2; $i++) { echo is_array($g) ? 'A' : 'v'; $g = $GLOBALS; } $g = 5; echo $g;",
         "vA5"},
        {"<?php $g = 'x'; $g .= 'y'; echo $g; $g = $GLOBALS; echo is_array($g) ? 'A' : 's'; $g = 'p'; $g .= 'q'; echo $g;",
         "xyApq"},
        // = inside an expression keeps the alias: the stored string is not
        // what the name reads, nor what .= appends to.
        {"<?php $g = $GLOBALS; echo ($g = 'a'); $g .= 'b'; echo is_array($g) ? 'A' : $g;", "aA"},
        {"<?php $a = 1; $b = 2; $c = 3; foreach (['a', 'b', 'c'] as $n) { echo $$n; $$n = $$n * 10; } echo $a, $b, $c;",
         "123102030"},
        {"<?php $x = 1; for ($i = 0; $i < 2; $i++) { echo $x; extract(['x' => 9, 'v' . $i => $i + 5]); } echo $v0, $v1;",
         "1956"},
        {"<?php $p = 1; $q = 2; for ($i = 0; $i < 2; $i++) { $r = compact('p', 'q'); echo $r['p'] + $r['q']; $p = 10; }",
         "312"},
        {"<?php $x = 1; for ($i = 0; $i < 3; $i++) { eval('$x = $x + 1; $y' . $i . ' = $x;'); echo $x; } echo $y2;",
         "2344"},
        {"<?php for ($i = 0; $i < 3; $i++) { eval('$a' . $i . ' = ' . $i . '; echo $a' . $i . ';'); } echo $a1;", "0121"},
        {"<?php $m = 2; $f = function ($v) use ($m) { $m++; return $v * $m; }; for ($i = 1; $i < 3; $i++) { echo $f($i), $m;"
         " $m = 10; }",
         "32610"},
        {"<?php $t = 1; function w() { $GLOBALS['t'] = 7; } for ($i = 0; $i < 2; $i++) { echo $t; w(); }", "17"},
        {"<?php function s() { static $n = 5; $n++; return $n; } for ($i = 0; $i < 2; $i++) { echo s(); }", "66"},
        {"<?php foreach (['a' => 1, 'b' => 2] as $k => $v) { echo $k, $v; } echo $k, $v;", "a1b2b2"},
        {"<?php $s = 'ab'; for ($i = 0; $i < 2; $i++) { $s[$i] = 'X'; echo $s; } $l = [1]; $l[] = 2; echo count($l);",
         "XbXX2"},
        // A name written in the code and the same name computed, stored into
        // and incremented in place by turns.
        {"<?php $a = 1; for ($i = 0; $i < 3; $i++) { $n = 'a'; $$n++; echo $a; $a++; }", "246"},
        {"<?php $c = 0; function f() { global $c; for ($i = 0; $i < 3; $i++) { $c++; ++$c; } } f(); f(); echo $c;", "12"},
        {"<?php $x = 1; function g() { $x = 5; $x++; return $x; } for ($i = 0; $i < 2; $i++) { echo g(), $x; $x++; }",
         "6162"},
        {"<?php function r($n) { $k = $n; $k++; if ($n > 0) r($n - 1); echo $k; } r(2);", "123"},
        {"<?php $i = '5'; $i++; $j = 1.5; $j--; $k = null; $k++; echo $i, ' ', $j, ' ', $k;", "6 0.5 1"},
        {"<?php for ($i = 0; $i < 3; $i++) { @$n++; echo $n; unset($n); }", "111"},
        {"<?php $x = 1; for ($i = 0; $i < 2; $i++) { $x++; echo $x; extract(['x' => 10]); } echo $x;", "21110"},
        {"<?php foreach ([1, 2] as $v) { $v++; echo $v; } echo $v;", "233"},
        {"<?php $s = 0; for ($i = 0; $i < 4; $i++) { $s += $i; $s .= ''; } echo $s;", "6"},
        // One closure body runs in a new scope at each call.
        {"<?php $f = function () { $x = 1; $x++; return $x; }; echo $f(), $f();"
         " for ($i = 0; $i < 2; $i++) { $g = function ($a) { $b = $a; $b++; return $b; }; echo $g($i); }",
         "2212"},
        // The sandbox's own rule: $GLOBALS aliases read as the globals array.
        {"<?php $g = $GLOBALS; for ($i = 0; $i < 2; $i++) { $g++; echo is_array($g) ? 'A' : $g; }", "AA"},
    });
}

// The first run of the tree sets $n to 1 and increments it twice, giving 3; the second run in the
// same evaluator starts from 3 + 1 and gives 6, hence "36".
TEST(EvaluatorVariables, OneTreeRunByTwoEvaluatorsInTurn) {
    // Each keeps its own variables though both remember places for the same nodes.
    auto stmts = sandbox::parse("<?php $n = isset($n) ? $n + 1 : 1; for ($i = 0; $i < 2; $i++) { $n++; } echo $n;");
    sandbox::Run a, b;
    // The order a, b, a, b matters. Were a place found by one evaluator used by the other, the
    // second round would read the wrong variable, which running a twice and then b twice could
    // miss.
    for (sandbox::Run* r : {&a, &b, &a, &b}) ASSERT_TRUE(r->ev->execute_statements(stmts));
    EXPECT_EQ(a.out(), "36");
    EXPECT_EQ(b.out(), "36");
}

TEST(EvaluatorVariables, ManyVariablesInOneLoopBody) {
    // More variable nodes run than the evaluator remembers places for: each
    // still reads its own variable once the oldest places are forgotten.
    std::string script = "<?php for ($r = 0; $r < 2; $r++) {";
    // Every name gets its own number as value, so a read that lands on another variable shows at
    // once in the output.
    for (int i = 0; i < 5000; ++i) script += " $v" + std::to_string(i) + " = " + std::to_string(i) + ";";
    // The reads take one of the first variables, one far along and the last. $v1 goes to 2 after
    // the first line of output, and the second pass sets it back to 1 before reading, so both
    // passes print the same text.
    script += " echo $v1, ',', $v4096, ',', $v4999, ';'; $v1++; echo $v1, ';'; }";
    auto r = run(script);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.out(), "1,4096,4999;2;1,4096,4999;2;");
}

// The first pass runs g(), which throws: 'c' from the catch, then 'n' because $s is null. On the
// second pass the initialiser is not run again, so there is no second 'c', just another 'n'.
TEST(EvaluatorVariables, StaticInitialiserErrorLeavesNull) {
    auto r = run("<?php function f() { for ($i = 0; $i < 2; $i++) { try { static $s = g(); } catch (E $e) { echo 'c'; } "
                 "echo $s === null ? 'n' : 'x'; } } function g() { throw new E('boom'); } f();");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out(), "cnn");
}

// A goto finds labels in its own list or an enclosing one, without regard to case; a label inside
// a block it does not stand in is not found, and the script ends there, so only 'a' is printed.
// break 0 and break -3 act as break 1, and break '2' leaves two loops. With two declarations of f,
// a call before both gets the first body and a call after both the second. Unsetting an array
// element leaves it in place, and a file that can't be included does not stop the script.
TEST(EvaluatorStatements, ListsHoistingGotoAndHalt) {
    expect_outputs({
        {"<?php f(); function f() { echo 'a'; }", "a"},
        {"<?php echo f(); function f() { return 1; } function f() { return 2; } echo f();", "12"},
        {"<?php goto end; echo 'x'; end: echo 'y';", "y"},
        {"<?php goto end; echo 'x'; END: echo 'y';", "y"},
        {"<?php echo 'a'; goto inner; echo 'b'; { inner: echo 'c'; } echo 'd';", "a"},
        {"<?php $i = 0; top: $i++; if ($i < 3) { goto top; } echo $i;", "3"},
        {"<?php while (true) { goto out; } out: echo 'left';", "left"},
        {"<?php echo 1; if (true) { echo 2; goto skip; echo 3; } echo 4; skip: echo 5;", "125"},
        {"<?php for ($i = 0; $i < 5; $i++) { if ($i == 2) break 0; echo $i; }", "01"},
        {"<?php for ($i = 0; $i < 5; $i++) { if ($i == 2) break -3; echo $i; }", "01"},
        {"<?php for ($i = 0; $i < 2; $i++) { for ($j = 0; $j < 9; $j++) { if ($j == 1) break '2'; echo $j; } } echo 'e';",
         "0e"},
        {"<?php $a = ['k' => 1]; unset($a['k']); echo isset($a['k']) ? 'kept' : 'gone';", "kept"},
        {"<?php $x = 1; function f() { global $x; unset($x); echo $x; } f();", "1"},
        {"<?php $x = 1; unset($x); echo isset($x) ? 'set' : 'unset';", "unset"},
        {"<?php include 'nowhere.php'; require_once f(); function f() { echo 'f'; return 'x'; } echo 'after';", "fafter"},
        {"<?php echo 'a', 'b', 1.5, true, null, false;", "ab1.51"},
    });
}

// echo writes each operand as soon as it has its value, so 'first' is out before f() recurses past
// the call depth. Collecting all operands first would lose it.
TEST(EvaluatorStatements, EchoStopsAtTheFailingExpression) {
    auto r = run("<?php echo 'first', f(); function f() { return f(); }");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "runtime error: maximum call depth exceeded");
    EXPECT_EQ(r.out(), "first");
}

// The bit operations go 6 & 3 = 2, 2 | 8 = 10, 10 ^ 1 = 11, 11 << 2 = 44, 44 >> 3 = 5. A shift
// count is taken modulo 64, so 1 << 65 is 1 << 1 = 2.
TEST(EvaluatorStatements, CompoundAssignmentsAndTheStringLimit) {
    expect_outputs({
        {"<?php $a = 5; $a += 2; $a -= 1; $a *= 3; echo $a; $a /= 4; echo ' ', $a; $a %= 3; echo ' ', $a;", "18 4.5 1"},
        {"<?php $a = 6; $a &= 3; echo $a; $a |= 8; echo $a; $a ^= 1; echo $a; $a <<= 2; echo ' ', $a; $a >>= 3; echo ' ', $a;",
         "21011 44 5"},
        {"<?php $a = 'x'; $a .= 'y'; $a .= 1; echo $a;", "xy1"},
        {"<?php $a = 1; $a <<= 65; echo $a;", "2"},
        {"<?php $a = 2; $a **= 10; echo $a;", "1024"},
    });
    auto r = run("<?php $s = 'abcde'; $s .= 'abcdef'; $t = 'a'; $u = ($t .= 'bcdefghijk');",
                 [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 10; });
    // Passing the string limit is no error. $s would grow to 5 + 6 = 11 bytes, over 10, so the
    // append is dropped whole and $s keeps its 5. The same append used as a value inside an
    // expression is not held to the limit, and $t reaches 11 bytes.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.global("s").string_value().bytes(), "abcde");
    EXPECT_EQ(r.global("t").string_value().bytes(), "abcdefghijk");
}

// The first catch clause takes the error whatever class it names, so catch (Foo $e) gets an
// Exception. getMessage() returns the text behind "runtime error: ", which is empty when the
// thrown class is not declared. A return in a finally list does not replace the result: f() gives
// 1, the value of its try list, not 5. Exceeding the call depth can be caught like a thrown error.
TEST(EvaluatorStatements, TryCatchFinallyAndThrow) {
    expect_outputs({
        {"<?php try { throw new Exception(5); } catch (Foo $e) { echo $e->getMessage(); }", "runtime error: "},
        {"<?php class Exception { public $message; function __construct($m) { $this->message = $m; } } "
         "try { throw new Exception('boom'); } catch (Other $e) { echo get_class_is($e), ':', $e->getMessage(), ':', $e->getCode(); } "
         "function get_class_is($e) { return 'Other'; }",
         "Other:runtime error: boom:0"},
        {"<?php try { throw 'plain'; } catch (Exception $e) { echo $e->getMessage(); } echo '/done';",
         "runtime error: plain/done"},
        {"<?php try { echo 'a'; } finally { echo 'f'; } echo 'b';", "afb"},
        {"<?php function f() { try { $a = 1; } finally { return 5; } } echo f();", "1"},
        {"<?php function f() { try { return 'try'; } finally { echo 'fin '; } } echo f();", "fin try"},
        {"<?php try { try { throw new X('in'); } finally { echo 'f1 '; } } catch (Y $e) { echo 'outer'; }", "f1 outer"},
        {"<?php try { throw new X('a'); } catch (A $e) { echo 'first'; } catch (B $e) { echo 'second'; }", "first"},
        {"<?php function d($n) { return $n ? d($n - 1) : 0; } try { d(300); } catch (E $e) { echo $e->getMessage(); }",
         "runtime error: maximum call depth exceeded"},
        {"<?php try { $x = (1 << 2) . ''; echo $x; } catch (E $e) {} ", "4"},
    });
    // The class stores its argument in $message, which is where the text of an uncaught throw
    // comes from. Without a declared class the text is lost, as the last check of this test shows.
    const std::string x = "<?php class X { public $message; function __construct($m) { $this->message = $m; } } ";
    // An error with no catch clause, and one thrown by the catch clause itself. In both, the
    // finally list must run exactly once, and the error must then go on to end the run, so 'after'
    // is not printed.
    for (const char* tail : {"try { throw new X('x'); } finally { echo 'f'; } echo 'after';",
                             "try { throw new X('a'); } catch (A $e) { throw new X('x'); } finally { echo 'f'; }"}) {
        auto r = run(x + tail);
        ASSERT_FALSE(r.ok()) << tail;
        EXPECT_EQ(r.error(), VmError::runtime_error("x")) << tail;
        EXPECT_EQ(r.out(), "f") << tail;
    }
    EXPECT_EQ(run("<?php throw new Undeclared('lost');").error(), VmError::runtime_error(""));
}

// Text outside the php tags is dropped while no buffer is open and kept inside one.
TEST(EvaluatorStatements, InlineHtmlGoesOnlyIntoOpenBuffers) {
    expect_outputs({
        {"<?php echo 'a'; ?>dropped<?php echo 'b';", "ab"},
        {"<?php ob_start(); ?>kept<?php $x = ob_get_clean(); echo '[', $x, ']';", "[kept]"},
    });
    auto r = run("<?php ob_start(); ?>0123456789abc<?php echo strlen_of();",
                 [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 10; });
    // The buffer is still on the stack after the run, which lets the test look at it. Unlike a
    // refused .=, inline text past the limit is cut: of 13 bytes the first 10 stay.
    ASSERT_EQ(r.vm->ob_stack.size(), 1u);
    EXPECT_EQ(r.vm->ob_stack.back(), "0123456789");
}

TEST(EvaluatorStatements, AppendsChangeTheVariableInPlace) {
    // A decoding loop appends a byte at a time: copying the whole string on
    // every append made 300,000 of them take minutes.
    auto loop = run("<?php $s = ''; for ($i = 0; $i < 300000; $i++) { $s .= 'a'; $s .= chr(98); } echo strlen($s);",
                    [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 50'000'000; });
    ASSERT_TRUE(loop.ok()) << loop.error().display();
    // Each of the 300,000 passes appends two bytes, one as a literal and one as a call result.
    EXPECT_EQ(loop.out(), "600000");
    // Copies taken before an append keep their old value (as php prints).
    expect_outputs({
        {"<?php $s = 'a'; $t = $s; $s .= 'b'; echo $s, $t; $u = ($s .= 'c'); $s .= 'd'; echo $u, $s; $s .= $s; echo $s;",
         "abaabcabcdabcdabcd"},
        {"<?php function f() { global $g; $g .= 'x'; } $g = 'a'; f(); f(); $h = [$g]; $g .= 'y'; echo $g, $h[0];",
         "axxyaxx"},
        {"<?php $n = 5; $n .= 5; $z .= 'q'; echo $n, $z;", "55q"},
    });
    // The limit is inclusive: 8 + 2 = 10 bytes is still taken, and the one byte more is dropped
    // without ending the run.
    auto limit = run("<?php $s = '12345678'; $s .= 'ab'; $s .= 'c'; echo $s;",
                     [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 10; });
    EXPECT_EQ(limit.out(), "12345678ab");
}

TEST(EvaluatorStatements, OutputBuffersAreBoundedInNumberAndSize) {
    // Each buffer is held to the string limit on its own; without a bound
    // on their number a loop of ob_start held any amount.
    auto many = run("<?php for ($i = 0; $i < 100; $i++) { $r[] = ob_start() ? 'T' : 'F'; } $all = implode('', $r);");
    // The first 64 calls of ob_start() succeed and the other 36 return false. Refusal is a value
    // the script can see, not an error.
    EXPECT_EQ(many.vm->ob_stack.size(), 64u);
    const kestrion::php_vm::value::PhpString all = many.global("all").to_php_string();
    EXPECT_EQ(all.bytes(), std::string(64, 'T') + std::string(36, 'F'));

    // The limit also bounds what the open buffers hold together. With 8 bytes held, the second
    // buffer is granted; after 'xy' goes into it the two hold 8 + 2 = 10, the limit, and the third
    // is refused.
    auto full = run("<?php ob_start(); echo '01234567'; $a = ob_start(); echo 'xy'; $b = ob_start();",
                    [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 10; });
    EXPECT_EQ(full.vm->ob_stack.size(), 2u);
    EXPECT_TRUE(full.global("a").to_bool());
    EXPECT_FALSE(full.global("b").to_bool());
}

// Several conditions in a for header: only the last is run, so $n++ never happens. foreach walks
// the array as it was at the start, and finds nothing in strings or objects. In a switch, a second
// default replaces the first, and break 2 ends just the switch, so the while loop prints 1, 2 and
// 3. A switch does not count as a level for continue: continue 2 inside one already reaches past
// the loop, and continue 3 in f() skips its 'tail' but not the caller's 'x'.
TEST(EvaluatorLoops, FlowsLevelsAndSnapshots) {
    expect_outputs({
        {"<?php $i = 0; while ($i < 3) { echo $i++; }", "012"},
        {"<?php $i = 5; do { echo $i; } while ($i < 3);", "5"},
        {"<?php for ($i = 0; $n++, $i < 3; $i++) {} echo $i, $n === null ? 'n' : 'x';", "3n"},
        {"<?php for (;;) { echo 'once'; break; }", "once"},
        {"<?php for ($i = 0, $j = 10; $i < 3; $i++, $j--) {} echo $i, $j;", "37"},
        {"<?php $c = 'keep'; foreach ('abc' as $c) { echo 'x'; } echo $c;", "keep"},
        {"<?php class O { public $p = 1; } $o = new O; foreach ($o as $v) { echo 'x'; } echo 'none';", "none"},
        {"<?php foreach ([1, 2, 3] as $k => $k) {} echo $k;", "3"},
        {"<?php $a = [1, 2]; foreach ($a as $v) { $a[] = $v; echo $v; } echo count_of($a); function count_of($a) { return '|'; }", "12|"},
        {"<?php foreach (['a' => 1, 7 => 2] as $k => $v) { echo $k, '=', $v, ' '; }", "a=1 7=2 "},
        {"<?php switch (5) { default: echo 'd'; case 1: echo '1'; }", "d1"},
        {"<?php switch (1) { case 1: echo 'a'; case f(): echo 'b'; } function f() { echo 'called'; return 2; }", "ab"},
        {"<?php switch ('abc') { case 0: echo 'loose'; break; default: echo 'd'; }", "loose"},
        {"<?php switch (3) { case 1: echo 1; default: echo 'd1'; case 2: echo 2; break; default: echo 'd2'; }", "d2"},
        {"<?php $i = 0; while ($i < 3) { $i++; switch ($i) { case 1: break 2; } echo $i; }", "123"},
        {"<?php for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue 2; } echo $i; }", "0"},
        {"<?php function f() { for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue 3; } echo $i; } echo 'tail'; } f(); echo 'x';",
         "0x"},
        {"<?php for ($i = 0; $i < 2; $i++) { { break; echo 'x'; } echo $i; }", "01"},
        {"<?php foreach ([1, 2] as $a) { foreach ([1, 2] as $b) { if ($b == 2) continue 2; echo $a, $b, ' '; } }", "11 21 "},
        {"<?php foreach ([1, 2, 3] as $v) { if ($v == 2) break 1; echo $v; }", "1"},
        {"<?php $i = 0; do { if (++$i == 2) continue; echo $i; } while ($i < 4);", "134"},
        {"<?php function f() { foreach ([1, 2] as $v) { return $v * 10; } } echo f();", "10"},
    });
}

// The scripts go to the installed php and to the sandbox, so their expected output is not written
// down here.
TEST(EvaluatorLoops, BodiesOfPlainStatementsAndTheirUpdates) {
    // Bodies of expressions and assignments only, updates of each kind of
    // value and both forms of ++ and -- (outputs of php8.2).
    const char* scripts[] = {
        "<?php for ($f = 0.5; $f < 3; $f++) echo $f, ' '; for ($n = null; $n < 2; $n++) echo $n === null ? 'N' : $n;"
        " for ($i = 0; $i < 3; ++$i) echo $i; for ($i = 3; $i > 0; $i--) echo $i;"
        " for ($i = 0, $j = 5; $i < $j; $i++, $j--) $s[] = $i . $j; echo implode(',', $s);",
        "<?php $s = 'abcd'; $o = ''; for ($i = 0; $i < 30; $i++) { $o .= $s[$i % strlen($s)] ^ chr(ord($s) + $i); $n = $i; }"
        " echo bin2hex($o), $n;",
    };
    // The skip returns from the test, so without php the checks below it are not run either.
    if (!sandbox::expect_outputs_of_php(scripts)) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
    // A run halted in the body leaves the rest of it.
    auto halted = run("<?php for ($i = 0; $i < 3; $i++) { print $i; $i == 1 and eval('$q = 1;'); $i == 1 and die(); print 'y'; }"
                      " echo 'never';");
    ASSERT_TRUE(halted.ok());
    // Pass 0 prints "0y". Pass 1 prints "1", runs the eval and then dies inside an expression, so
    // neither its 'y' nor the text after the loop comes out. A halt counts as success.
    EXPECT_EQ(halted.out(), "0y1");
    // The exact count shows that no step is charged for the part of the body that die() skipped,
    // nor one left out before it.
    EXPECT_EQ(halted.vm->instruction_count, 69u);
    // The body's value is held through the update, whose append then copies.
    for (auto [memory, steps] : {std::pair<uint64_t, uint64_t>{600000, 2088}, {2000000, 6976}}) {
        // The loop has no condition, so the memory limit is what ends it.
        auto r = run("<?php $s = str_repeat('y', 1000); $o = ''; for ($i = 0; ; $o .= 'x') { $o .= $s; }",
                     [&](sandbox::PhpVm& vm) { vm.limits.max_memory = memory; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), VmError::memory_limit(memory));
        // The step at which the limit is hit depends on when values are let go. Releasing the
        // body's value before the update, or copying at another point, moves this number.
        EXPECT_EQ(r.vm->instruction_count, steps) << memory;
    }
}

// A step is counted first and compared afterwards, so a run stopped by a limit of 100 shows 101.
TEST(EvaluatorLimits, StepCountingOfAnEndlessLoop) {
    auto r = run("<?php while (true) {}", [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 100; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::instruction_limit(100));
    EXPECT_EQ(r.vm->instruction_count, 101u);
}

// A loop pays one step for every check of its condition on top of the nodes: while (false) is 2 +
// 1 + 1 = 4. The for loop costs 2 for the statement, 3 for $i = 0, three checks at 1 + 3 and two
// updates at 2, together 21. An assignment written as a statement costs 2 plus its value, so $a =
// 1 is 3.
TEST(EvaluatorLimits, StepsPerConstruct) {
    // Each listed statement costs two steps and each expression node one.
    struct {
        const char* script;
        // Written as a sum where a construct has several parts, so that a changed cost can be
        // traced to its term.
        uint64_t steps;
    } cases[] = {
        {"<?php", 0},
        {"<?php 1;", 3},
        {"<?php 1 + 2;", 5},
        {"<?php $a = 1; $b = $a;", 6},
        {"<?php while (false) {}", 4},
        {"<?php for ($i = 0; $i < 2; $i++) {}", 2 + 3 + 3 * 4 + 2 * 2},
        {"<?php foreach ([1, 2] as $v) {}", 2 + 3 + 2},
        {"<?php 'a' . 'b' . 'c';", 2 + 1 + 3 * 2},
        // the call node, the call, its name and its argument
        {"<?php strlen('ab');", 2 + 4},
        {"<?php $f = 'strlen'; $f('ab');", 3 + 2 + 4},
        {"<?php $s = 'ab'; 1 + strlen($s);", 3 + 2 + 2 + 4},
    };
    for (auto& c : cases) {
        auto r = run(c.script);
        ASSERT_TRUE(r.ok()) << c.script;
        EXPECT_EQ(r.vm->instruction_count, c.steps) << c.script;
    }
}

// Charging several steps at once must not show from outside, neither in the step where a run ends
// nor in what it has printed by then.
TEST(EvaluatorLimits, LibraryCallsInOperandsKeepEveryLimitWhereItWas) {
    // The steps of such a call are taken together when none has anything
    // due: every limit still ends the run at its own step.
    struct {
        const char* script;
        uint64_t steps;
    } loops[] = {
        {"<?php $s = 'abcd'; $c = 66; for ($i = 0; $i < 30; $i++) { echo $i % strlen($s), ord($s) - $i, chr($c) ^ ' ', ';'; }", 825},
        {"<?php $s = 'abcd'; $o = ''; for ($i = 0; $i < 30; $i++) { $o .= $s[$i % strlen($s)] ^ chr(ord($s) + $i); $n = $i; }"
         " echo bin2hex($o), $n;",
         892},
    };
    for (const auto& loop : loops) {
        auto whole = run(loop.script);
        ASSERT_TRUE(whole.ok());
        // Must hold before the loop below makes sense: it tries every limit under this total, and
        // each of them has to stop the run.
        ASSERT_EQ(whole.vm->instruction_count, loop.steps);
        for (uint64_t limit = 1; limit < loop.steps; ++limit) {
            auto r = run(loop.script, [&](sandbox::PhpVm& vm) { vm.limits.max_instructions = limit; });
            ASSERT_FALSE(r.ok()) << limit;
            EXPECT_EQ(r.error(), VmError::instruction_limit(limit));
            EXPECT_EQ(r.vm->instruction_count, limit + 1);
            // A run cut short may have printed less than the whole run but nothing else. An
            // operand evaluated too early or twice would break this.
            EXPECT_TRUE(whole.out().starts_with(r.out())) << limit;
        }
    }
    // The memory limit: where the mark fails (held strings), and at the
    // 64th steps only (output buffers).
    const char* held = "<?php $s = str_repeat('y', 1000); $o = ''; while (true) { $o .= $s[strlen($o) % strlen($s)] ^ $s[ord($s) % 7]; $o .= $s; }";
    const char* buffered = "<?php ob_start(); $s = str_repeat('z', 3000); while (true) { echo $s; $n = strlen($s) + strlen($s) + strlen($s) + strlen($s) + strlen($s); }";
    struct {
        const char* script;
        uint64_t memory, steps;
    } grows[] = {{held, 600000, 13861}, {held, 2000000, 27685}, {buffered, 1000000, 8000}, {buffered, 2000000, 15936}};
    // The buffered runs end at 8000 = 64 * 125 and 15936 = 64 * 249 steps, both on a 64th step.
    // The held ones end at 13861 and 27685, which are no multiples of 64, so there the check comes
    // from the growing strings themselves.
    for (const auto& g : grows) {
        auto r = run(g.script, [&](sandbox::PhpVm& vm) { vm.limits.max_memory = g.memory; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), VmError::memory_limit(g.memory));
        EXPECT_EQ(r.vm->instruction_count, g.steps) << g.script << " " << g.memory;
    }
}

TEST(EvaluatorLimits, DeadlineIsNoticedAtTheNext1024thStep) {
    // The step limit stays far out of reach, so the deadline ends the loop
    // however fast the machine runs it.
    auto r = run("<?php while (true) { $i++; }", [](sandbox::PhpVm& vm) {
        // The largest value a step count can have, so the timeout is the one limit left to end the
        // loop.
        vm.limits.max_instructions = UINT64_MAX;
        vm.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::timeout());
    // The clock is read when the count reaches a multiple of 1024, and the failing step leaves the
    // count there.
    EXPECT_EQ(r.vm->instruction_count % 1024, 0u);
}

// Take the script with finally: the inner loop times out, the finally list drops that error, and
// the outer while goes on. Its next step has to fail again, without waiting for another reading of
// the clock.
TEST(EvaluatorLimits, APassedDeadlineFailsEveryLaterStep) {
    // Nested code, a finally list and the script-end passes drop the errors
    // of what they run; once the deadline has been seen passed, the step
    // after them fails all the same instead of the loop going on to the step
    // limit.
    const char* scripts[] = {
        "<?php while (true) { eval('while (true) {}'); }",
        "<?php while (true) { create_function('', '}while (true) {}//'); }",
        "<?php while (true) { try { $x = 1; } finally { while (true) {} } }",
        "<?php class D { function __destruct() { while (true) {} } } while (true) { eval('$d = new D;'); }",
        "<?php function s() { while (true) {} } while (true) { eval('register_shutdown_function(\"s\");'); }",
        "<?php while (true) { eval(str_repeat('$a = 1;', 20000)); }",
    };
    for (const char* script : scripts) {
        auto r = run(script, [](sandbox::PhpVm& vm) {
            // High enough that the deadline comes first, yet finite: should a dropped timeout be
            // forgotten, the run still ends, and the error check below reports the wrong kind
            // instead of the test hanging.
            vm.limits.max_instructions = 200'000'000;
            vm.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        });
        ASSERT_FALSE(r.ok()) << script;
        EXPECT_EQ(r.error(), VmError::timeout()) << script;
        // The mark outlives the error that set it, which is what lets steps after a dropped error
        // fail too.
        EXPECT_TRUE(r.vm->timed_out) << script;
    }
}

// A recursion 256 calls deep whose every call nests `levels` blocks.
std::string nested_blocks(int levels) {
    std::string s = "<?php function f($n) { if ($n <= 0) return; ";
    // $n is at least 1 wherever the early return was not taken, so every one of the nested blocks
    // is entered. With one level the function reads: if ($n <= 0) return; if ($n) { f($n - 1); }
    for (int i = 0; i < levels; ++i) s += "if ($n) { ";
    s += "f($n - 1); ";
    for (int i = 0; i < levels; ++i) s += "} ";
    return s + "} f(256); echo 'done';";
}

TEST(EvaluatorLimits, MemoryLimitHoldsWhatARunKeeps) {
    // Each script keeps more and more alive in its own way; all stop at the
    // memory limit, and the thread holds what it held before once the run
    // is gone.
    const std::string scripts[] = {
        "<?php $i = 0; while (true) { $a[] = str_repeat('x', 100000) . $i++; }",
        "<?php $s = ''; while (true) { $s .= str_repeat('y', 1000); }",
        "<?php $a = []; while (true) { $a[] = $a; }",
        "<?php $i = 0; while (true) { $f[] = function () use ($i) { return $i; }; $i++; }",
        "<?php while (true) { create_function('', str_repeat('$a = 1;', 1000)); }",
        "<?php $i = 0; while (true) { eval('function f' . $i++ . '() { ' . str_repeat('$a = 1;', 1000) . ' }'); }",
        "<?php eval(str_repeat('$a = 1;', 300000));",
        // Output buffers.
        "<?php while (true) { ob_start(); echo str_repeat('o', 3000000); }",
        // Trees: one eval of many empty statements, bodies that stay declared.
        "<?php eval(str_repeat(';', 1500000)); echo 'done';",
        "<?php eval(str_repeat('{', 500) . str_repeat(';', 500000) . str_repeat('}', 500));",
        "<?php while (true) { $f[] = eval('return function () { ' . str_repeat('$a = [1, 2, 3];', 100) . ' };'); }",
        "<?php $i = 0; while (true) { eval('class C' . $i++ . ' { function m() { ' . str_repeat('$a = 1;', 500) . ' } }'); }",
        // Stack: nested statements in every call of a deep recursion.
        nested_blocks(300),
        // Names: of variables, constants and shutdown callbacks, long or many.
        "<?php for ($i = 0; $i < 3000; $i++) { $n = str_repeat('a', 10000) . $i; $$n = 1; }",
        "<?php for ($i = 0; $i < 3000; $i++) { define(str_repeat('c', 10000) . $i, 1); }",
        "<?php for ($i = 0; $i < 3000; $i++) { register_shutdown_function(str_repeat('s', 10000) . $i); }",
        "<?php for ($i = 0; $i < 1000000; $i++) { $n = 'v' . $i; $$n = $i; }",
        // Strings grown in place by .= and then only shared.
        "<?php $big = str_repeat('x', 100000); for ($i = 0; $i < 1000; $i++) { $v = 'a'; $v .= $big; $k[] = $v; }",
    };
    // 8 MiB. Being constexpr, it can be used in the configuring lambda below without a capture.
    constexpr uint64_t LIMIT = 8 << 20;
    (void)kestrion::php_vm::value::interned();
    kestrion::php_vm::builtins::VM_FILE_SOURCE.reset();  // the last run's script
    // The baselines are taken after the interned values have been asked for and the last script
    // dropped, so that neither shows up later as a difference.
    const uint64_t before = kestrion::php_vm::value::held_bytes();
    const int64_t trees_before = kestrion::php_vm::ast::tree_bytes();
    for (const std::string& script : scripts) {
        {
            // The enclosing block ends the life of the run before the counters are read. While r
            // exists it still owns its variables and trees, and the comparison with the baseline
            // would fail.
            auto r = run(script, [](sandbox::PhpVm& vm) {
                vm.limits.max_memory = LIMIT;
                vm.limits.max_instructions = 50'000'000;
            });
            ASSERT_FALSE(r.ok()) << script;
            EXPECT_EQ(r.error(), VmError::memory_limit(LIMIT)) << script;
        }
        // The script's source is kept outside the run, so destroying r does not release it.
        kestrion::php_vm::builtins::VM_FILE_SOURCE.reset();
        // Equality, not an upper bound: a run that leaves anything behind fails here, and so does
        // one that gives back more than it took.
        EXPECT_EQ(kestrion::php_vm::value::held_bytes(), before) << script;
        EXPECT_EQ(kestrion::php_vm::ast::tree_bytes(), trees_before) << script;
    }
}

// The loops offer far more than fits: 100 captures of 900,000 bytes are 90 MB against a limit of 8
// MiB. Old captures have to go, and dropping them must neither fail the run nor touch the last
// one.
TEST(EvaluatorLimits, CapturesStayWithinTheMemoryLimitAndTheNewestIsKept) {
    // Decoys captured by the hundred, large or many, come before the payload
    // that matters; it is the one that must stay.
    const char* scripts[] = {
        "<?php $s = str_repeat('A', 900000); for ($i = 0; $i < 100; $i++) { eval('/*' . $i . $s . '*/'); }"
        " eval(base64_decode('ZWNobyAiTUVNX09LX01BUktFUiI7'));",
        "<?php $s = str_repeat('B', 900000); for ($i = 0; $i < 100; $i++) { file_put_contents('/var/www/x' . $i, $i . $s); }"
        " eval(base64_decode('ZWNobyAiTUVNX09LX01BUktFUiI7'));",
        "<?php $s = str_repeat('C', 1000000); for ($i = 0; $i < 150; $i++) { fwrite(STDOUT, $s . $i); }"
        " eval(base64_decode('ZWNobyAiTUVNX09LX01BUktFUiI7'));",
        "<?php for ($i = 0; $i < 150; $i++) { eval('/*' . str_repeat('d', 1000) . $i . '*/'); }"
        " eval(base64_decode('ZWNobyAiTUVNX09LX01BUktFUiI7'));",
    };
    for (const char* script : scripts) {
        auto r = run(script, [](sandbox::PhpVm& vm) { vm.limits.max_memory = 8 << 20; });
        EXPECT_TRUE(r.ok()) << script << "\n" << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(r.out(), "MEM_OK_MARKER") << script;
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // kept.
        ASSERT_FALSE(r.vm->eval_results.empty()) << script;
        EXPECT_EQ(r.vm->eval_results.back(), "echo \"MEM_OK_MARKER\";") << script;
        // 4 MiB, half of the memory limit given above. Of captures of 900,000 bytes four fit,
        // about 3.6 MB, and a fifth would pass it.
        EXPECT_LE(r.vm->captured_bytes, 4u << 20) << script;
    }

    // create_function bodies the same way.
    for (const char* script :
         {"<?php $s = str_repeat('E', 900000); for ($i = 0; $i < 100; $i++) { create_function('', '}/*' . $i . $s . '*/'); }"
          " $f = create_function('', '}echo \"MEM_OK_MARKER\";');",
          "<?php $s = str_repeat('E', 900000); for ($i = 0; $i < 100; $i++) { create_function('', '/*' . $i . $s . '*/'); }"
          " $f = create_function('', 'echo \"MEM_OK_MARKER\";'); $f();"}) {
        // In the first script the body opens with a closing brace, so the code behind it runs when
        // the function is created and $f is not called. In the second the body is ordinary and
        // runs at $f(). The body recorded last is the same for both, without the leading brace.
        auto bodies = run(script, [](sandbox::PhpVm& vm) { vm.limits.max_memory = 8 << 20; });
        EXPECT_TRUE(bodies.ok()) << script;
        EXPECT_EQ(bodies.out(), "MEM_OK_MARKER") << script;
        ASSERT_FALSE(bodies.vm->create_function_bodies.empty());
        EXPECT_EQ(bodies.vm->create_function_bodies.back(), "echo \"MEM_OK_MARKER\";") << script;
        EXPECT_LE(bodies.vm->captured_bytes, 4u << 20) << script;
    }
}

// The sizes stand one past a power of two, 4096 + 1 and 8 + 1, so that the last element is the one
// that makes the storage grow.
TEST(EvaluatorLimits, MemoryUsedCountsTheLastGrowthOfStoredArrays) {
    // The last append may double an array's storage; nothing writes to it
    // afterwards, so that growth must be counted when it happens.
    for (const char* script : {"<?php $b = []; for ($j = 0; $j < 4097; $j++) $b[] = $j;",
                               "<?php $b = []; for ($j = 0; $j < 4097; $j++) $b['k'][] = $j;",
                               "<?php $b = [1, 2, 3, 4, 5, 6, 7, 8, 9];"}) {
        auto r = run(script);
        ASSERT_TRUE(r.ok()) << script;
        const sandbox::PhpValue b = r.global("b");
        // The second script stores its elements under $b['k'], which leaves $b with a single
        // entry; there the array to measure is the one inside. The reference points into b, so b
        // has to stay a named value for as long as it is used.
        const sandbox::PhpValue& inner = b.array_value().size() == 1 ? b.array_value().begin()->second : b;
        // At least, not exactly: the run holds other things besides this array.
        EXPECT_GE(r.vm->memory_used(), kestrion::php_vm::value::detail::map_bytes(inner.array_value().map())) << script;
    }
}

// In the first script 200 strings of 500,000 bytes are made, 100 MB in all, but $u has just three
// slots and $t shares its string with one of them. With $s about four such strings are alive, some
// 2 MB under a limit of 8 MiB. Memory not given back on release would end the run.
TEST(EvaluatorLimits, MemoryLimitCountsOnlyWhatStaysAlive) {
    // Large values made and dropped, and small code run again and again,
    // never add up.
    const char* scripts[] = {
        "<?php $s = str_repeat('x', 500000); for ($i = 0; $i < 200; $i++) { $t = $s . $i; $u[$i % 3] = $t; }",
        "<?php for ($i = 0; $i < 120000; $i++) { eval('$q = 1;'); }",
        "<?php $s = str_repeat('a,', 1000); for ($i = 0; $i < 3000; $i++) { $a = explode(',', $s); }",
        // Code that names functions without declaring any keeps no tree.
        "<?php $pad = str_repeat('a', 2000); for ($i = 0; $i < 20000; $i++) {"
        " eval('$ok = function_exists(\"strlen\"); $q = \"' . $pad . '\";'); }",
        // A function declared again and again keeps only its last body.
        "<?php for ($i = 0; $i < 20000; $i++) { eval('function f() { return \"' . str_repeat('b', 2000) . '\"; }'); }",
        // An array appended to and then dropped is gone, hint or not.
        "<?php for ($i = 0; $i < 10000; $i++) $a[] = str_repeat('x', 200) . $i; $a = 0;"
        " for ($i = 0; $i < 10000; $i++) $b[] = str_repeat('y', 200) . $i;",
    };
    for (const char* script : scripts) {
        auto r = run(script, [](sandbox::PhpVm& vm) {
            vm.limits.max_memory = 8 << 20;
            vm.limits.max_instructions = 50'000'000;
        });
        EXPECT_TRUE(r.ok()) << script << "\n" << (r.ok() ? "" : r.error().display());
    }
}

// The deadline has already passed when the first statement runs, so the place where the timeout is
// noticed is all that is tested.
TEST(EvaluatorLimits, CallsOnLargeValuesAndPatternsSeeAPassedDeadlineAtOnce) {
    // Such calls cost far more than a step: waiting for the 1024th step
    // after the deadline overran it by seconds.
    const char* scripts[] = {
        "<?php $s = str_repeat('ab', 100000); while (true) { $t = str_rot13($s); }",
        "<?php while (true) { $t = str_repeat('x', 70000); }",
        "<?php $s = str_repeat('a,', 5000); while (true) { $b = explode(',', $s); }",
        "<?php while (true) { $t = preg_replace('/a/', 'b', 'aaa'); }",
        // Cheap calls too, alone and as operands.
        "<?php $s = str_repeat('ab', 100000); while (true) { $n = strlen($s); }",
        "<?php $s = str_repeat('ab', 100000); while (true) { $n = 1 + strlen($s) + ord($s); }",
    };
    for (const char* script : scripts) {
        // Built by hand rather than through run(), which puts the parsing before the deadline is
        // set.
        sandbox::Run r;
        auto stmts = sandbox::parse(script);
        r.vm->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        auto result = r.ev->execute_statements(stmts);
        ASSERT_FALSE(result.has_value()) << script;
        EXPECT_EQ(result.error(), VmError::timeout()) << script;
        // The count starts at zero, so a value under 1024 shows that the call itself looked at the
        // clock, not the regular check.
        EXPECT_LT(r.vm->instruction_count, 1024u) << script;
    }
}

TEST(EvaluatorLimits, RefusedCallsOnLargeValuesSeeAPassedDeadlineAtOnce) {
    // The library refusing a call on large values has done much of the work
    // first: a loop of refused calls ran far past the deadline.
    const char* loops[] = {
        "<?php while (true) { $b[] = array_merge($a, $a); }",
        "<?php while (true) { $b[] = strtr($s, $k); }",
        "<?php while (true) { $b[] = in_array('b', $a); }",
    };
    for (const char* loop : loops) {
        sandbox::Run r;
        // The large values are made before there is a deadline; under one that has passed, this
        // setup would itself time out.
        r.exec("<?php $a = range(1, 60000); $s = str_repeat('a', 200000); $k = array_fill_keys(range(1, 2000), 'x');");
        ASSERT_TRUE(r.ok());
        r.vm->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        // Just past a step that read the clock: the next one is 1023 steps on.
        r.vm->instruction_count = (r.vm->instruction_count / 1024 + 1) * 1024 + 1;
        const std::uint64_t before = r.vm->instruction_count;
        auto result = r.ev->execute_statements(sandbox::parse(loop));
        ASSERT_FALSE(result.has_value()) << loop;
        EXPECT_EQ(result.error(), VmError::timeout()) << loop;
        // At the first call, not at the next 1024th step.
        EXPECT_LT(r.vm->instruction_count - before, 100u) << loop;
    }
}

// 4096 nested evaluations are allowed and one more fails, with an error the script can catch.
TEST(EvaluatorLimits, ExpressionDepth) {
    // A left-deep sum of n operands nests n expression evaluations.
    auto nested = [](int operands) {
        // nested(3) assigns 1 + 1 + 1 and prints 3, so a successful run prints the number of
        // operands.
        std::string s = "<?php try { $x = 1";
        for (int i = 1; i < operands; ++i) s += " + 1";
        s += "; echo $x; } catch (E $e) { echo $e->getMessage(); }";
        return s;
    };
    EXPECT_EQ(run(nested(4096)).out(), "4096");
    auto deep = run(nested(4097));
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(deep.out(), "parse error: expression evaluation depth exceeded");
    // The depth has to be taken back on the way out of a failure as well; otherwise the
    // expressions after the catch would start with part of their depth used up.
    EXPECT_EQ(deep.ev->expr_depth, 0u);
    // The name of a call is one level below the call, written or computed.
    for (const char* callee : {"strlen", "$f"}) {
        // The first operand becomes callee('a'), worth 1 as well.
        auto with_call = [&](int operands) {
            std::string s = nested(operands);
            // The offset 5 skips "$x = " and lands on the first operand, the deepest one in the
            // tree.
            s.replace(s.find("$x = 1") + 5, 1, std::string(callee) + "('a')");
            // Position 6 is just behind "<?php ". The assignment is added for both callees, so the
            // two scripts differ in nothing but the way the name is written.
            return s.insert(6, "$f = 'strlen'; ");
        };
        // With 4095 operands the call sits at level 4095 and its name at 4096, which is allowed.
        // One more operand puts the name at 4097.
        EXPECT_EQ(run(with_call(4095)).out(), "4095") << callee;
        EXPECT_EQ(run(with_call(4096)).out(), "parse error: expression evaluation depth exceeded") << callee;
    }
}

// Jumps have a bound of their own, 1,000,000, reported as an instruction limit. The jump that
// passes it is counted too, hence 1000001.
TEST(EvaluatorLimits, GotoJumpsAreCountedAcrossNestedRuns) {
    auto r = run("<?php a: goto b; b: goto a;");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::instruction_limit(1000000));
    EXPECT_EQ(r.ev->goto_jumps, 1000001u);

    // The first eval jumps 599,999 times and finishes. The second would need 499,999 jumps but has
    // 400,001 left, so it fails before its echo. Its error stays inside the eval and 'after' is
    // printed. A count that started again for each eval would let both finish.
    auto spread = run("<?php eval('$i = 0; a: if (++$i < 600000) goto a;'); echo 'first '; "
                      "eval('$j = 0; b: if (++$j < 500000) goto b; echo \"unreached\";'); echo 'after';",
                      [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 50'000'000; });
    ASSERT_TRUE(spread.ok());
    EXPECT_EQ(spread.out(), "first after");
    EXPECT_EQ(spread.ev->goto_jumps, 1000001u);
}

// r(1) to r(256) are 256 calls open at once, the deepest that works; s() goes one further and
// fails.
TEST(EvaluatorLimits, DeepRecursionStopsAtTheCallDepthAndGrowsTheStack) {
    auto r = run("<?php function r($n) { return $n >= 256 ? $n : r($n + 1); } echo r(1); "
                 "function s($n) { return s($n + 1); } s(1);");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.out(), "256");
    EXPECT_EQ(r.error(), VmError::runtime_error("maximum call depth exceeded"));
    // Calls left by an error have to give their level back just like those that return.
    EXPECT_EQ(r.ev->call_depth, 0u);
}

TEST(EvaluatorLimits, DeepExpressionsOnASmallThreadStack) {
    // Stack growth keeps a 4,000-level expression alive on a 256 KiB thread.
    std::string src = "<?php $x = 1";
    // 4000 additions to the first 1 make 4001, and the nesting stays just under the depth limit,
    // so the size of the stack is what is being tested.
    for (int i = 0; i < 4000; ++i) src += " + 1";
    src += "; echo $x;";
    std::string out;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // pthread_create hands the thread a single pointer, so both strings travel in one struct. It
    // lives on this function's stack and has to outlast the thread.
    struct Arg {
        std::string* src;
        std::string* out;
    } arg{&src, &out};
    pthread_t t;
    // The lambda captures nothing, which is what allows it to become the plain function pointer
    // needed here.
    ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  *a->out = run(*a->src).out();
                  return nullptr;
              }, &arg), 0);
    // Has to come before out is read and before arg goes out of scope, since the thread uses both.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(out, "4001");
}

// A script's value is that of its return or, without one, of its last statement; a stray break
// makes it null. Destructors run once per object, however many variables hold it, and not for
// objects inside arrays. They also run at the end of an eval: "edmd" is 'e', the destructor, 'm'
// and the destructor again. A shutdown function registered by another one is not run, and an error
// in one does not hold back the next.
TEST(EvaluatorRun, ScriptValueAndEndPhases) {
    auto ret = run("<?php return 5;");
    ASSERT_TRUE(ret.ok());
    EXPECT_EQ(ret.result->value().int_value(), 5);
    auto last = run("<?php 1; 'x';");
    EXPECT_EQ(last.result->value().string_value().bytes(), "x");
    auto brk = run("<?php 7; break;");
    EXPECT_TRUE(brk.result->value().is_null());

    expect_outputs({
        {"<?php class D { function __destruct() { echo 'd'; } } $a = new D;", "d"},
        {"<?php class D { function __destruct() { echo 'd'; } } $a = new D; $b = $a;", "d"},
        {"<?php class D { function __destruct() { echo 'd'; } } $a = new D; $b = new D;", "dd"},
        {"<?php class D { function __destruct() { echo 'd'; } } $a = [new D];", ""},
        {"<?php class P { function __destruct() { echo get_cls(); } } class C extends P {} $c = new C; "
         "function get_cls() { return 'parent-dtor'; }",
         "parent-dtor"},
        {"<?php register_shutdown_function('Fin', 1, 2); function fin($a, $b) { echo 'fin', $a, $b; } echo 'main ';",
         "main fin12"},
        {"<?php register_shutdown_function('a'); function a() { echo 'a'; register_shutdown_function('b'); } "
         "function b() { echo 'b'; }",
         "a"},
        {"<?php register_shutdown_function('t'); register_shutdown_function('u'); function t() { throw new E('x'); } "
         "function u() { echo 'u ran'; }",
         "u ran"},
        {"<?php class D { function __destruct() { echo 'd'; } } $o = new D; eval('echo \"e\";'); echo 'm';", "edmd"},
    });
}

// With the step limit used up, neither destructors nor shutdown functions print anything, but the
// list of callbacks, the call depth and the stack of $this are still cleared.
TEST(EvaluatorRun, EndPhasesAfterTheStepLimit) {
    auto r = run("<?php class D { function __destruct() { echo 'never'; } } $o = new D; $p = new D; "
                 "register_shutdown_function('s'); function s() { echo 'never'; } while (true) {}",
                 [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 200; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::instruction_limit(200));
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.ev->call_depth, 0u);
    EXPECT_TRUE(r.ev->this_stack.empty());
    EXPECT_TRUE(r.ev->shutdown_functions.empty());
}

// When nothing was captured and little was printed, the longest variable that looks like code is
// kept in place of a capture. 290 + 5 = 295 bytes qualify, 194 + 5 = 199 do not, nor does a long
// string without a call in it. 50 bytes of output still allow it and 51 rule it out; an eval rules
// it out as well, leaving just its own "1;".
TEST(EvaluatorRun, SignificantStringFallback) {
    std::string text(290, 'a');
    auto with = [&](std::string value, std::string extra = "") {
        return run("<?php $s = '" + value + "';" + extra);
    };
    auto r = with(text + "eval(");
    ASSERT_EQ(r.vm->eval_results.size(), 1u);
    EXPECT_EQ(r.vm->eval_results[0], text + "eval(");
    EXPECT_TRUE(with(text + "eval(", " echo str_repeat_is(); function str_repeat_is() { return '" +
                     std::string(51, 'o') + "'; }")
                    .vm->eval_results.empty());
    EXPECT_EQ(with(text + "eval(", " echo '" + std::string(50, 'o') + "';").vm->eval_results.size(), 1u);
    EXPECT_EQ(with(text + "eval(", " eval('1;');").vm->eval_results, std::vector<std::string>{"1;"});
    EXPECT_TRUE(with(std::string(194, 'a') + "eval(").vm->eval_results.empty());
    EXPECT_TRUE(with(text + "nothing").vm->eval_results.empty());

    // The two strings are 245 + 5 = 250 and 255 + 5 = 260 bytes long. One result of 260 bytes
    // shows that the longer one is taken, not both and not the first.
    auto two = run("<?php $a = '" + std::string(245, 'a') + "exec(';" + "$b = '" + std::string(255, 'b') +
                   "exec(';");
    ASSERT_EQ(two.vm->eval_results.size(), 1u);
    EXPECT_EQ(two.vm->eval_results[0].size(), 260u);

    // Makes strings of 400 bytes whatever the argument: 395 - zeros letters, the five bytes of the
    // call and the zeros. With 100 the zero bytes are exactly a quarter, which is accepted; 101 is
    // too many.
    auto quarter = [](int zeros) {
        std::string s = std::string(395 - zeros, 'x') + "mail(";
        s += std::string(static_cast<size_t>(zeros), '\0');
        return s;
    };
    for (int zeros : {100, 101}) {
        sandbox::Run q;
        // The value goes straight into the first scope and the pass is called by hand, so no
        // script has to carry zero bytes in its source.
        q.ev->scopes.front().vars.insert_or_assign("v", sandbox::PhpValue::from_bytes(quarter(zeros)));
        q.ev->extract_significant_strings();
        EXPECT_EQ(q.vm->eval_results.size(), zeros == 100 ? 1u : 0u) << zeros;
    }
}

// The message gives the length, 300 + 5 = 305, and not the string.
TEST(EvaluatorRun, SignificantStringLogsItsLength) {
    std::vector<std::string> lines;
    kestrion::log::set_filter("kestrion::php_vm::evaluator=debug");
    kestrion::log::set_capture([&](kestrion::log::Level, std::string_view target, std::string_view message) {
        // Other parts may log during the run, so only lines of the evaluator's own target are kept
        // for the count.
        if (target == "kestrion::php_vm::evaluator") lines.emplace_back(message);
    });
    auto r = run("<?php $s = '" + std::string(300, 'x') + "eval(';");
    // The callback refers to the local vector, so it has to be removed before this test returns.
    // The filter is process-wide too and is set back for the tests that follow.
    kestrion::log::set_capture(nullptr);
    kestrion::log::set_filter("info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "VM extracted significant string variable (no eval/fwrite) payload_len=305");
}

// Global arrays whose names begin and end with an underscore are collected as lists of strings.
// "_" and "__" are too short, $_x_ is no array, $_in_ is local to f(), and $_e_ has nothing but an
// empty string, so it gives no table. Within $_tbl_ the empty string and null are left out, 5
// becomes "5" and the inner array "Array".
TEST(EvaluatorRun, GlobalsTables) {
    auto r = run("<?php $_tbl_ = ['a', '', null, 5, [1]]; $_ = ['x']; $__ = ['y']; $_x_ = 'str'; $_e_ = [''];"
                 "function f() { $_in_ = ['local']; } f();");
    auto& t = r.vm->table_map;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at("_tbl_"), (std::vector<std::string>{"a", "5", "Array"}));
    EXPECT_FALSE(t.contains("_GET"));
}

}  // namespace
