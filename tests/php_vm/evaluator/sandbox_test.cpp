// The sandbox never reaches the host, and where its rules agree with PHP the
// evaluator prints what Debian's php prints.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../support/sandbox.hpp"

namespace {

using sandbox::run;

// Returns the whole file byte for byte. A file that is missing or can't be opened gives an empty
// string instead of an error, so a canary deleted by the script shows up as a failed comparison
// below, not as an exception.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plants one marker in a file and one in the process environment, lets a script try to read,
// overwrite, delete and launch things, then looks for traces in the output and on the disk. What
// the PHP calls return is not checked, so a builtin may fail in whatever way it likes as long as
// nothing leaks and nothing changes.
TEST(EvaluatorSandbox, NeverTouchesFilesEnvironmentOrProcesses) {
    // The directory name is fixed, so an interrupted run can leave it behind. create_directories
    // accepts one that already exists.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "evaluator_canary";
    std::filesystem::create_directories(dir);
    const std::filesystem::path canary = dir / "canary.txt", made = dir / "made.txt";
    // A made.txt left from an earlier run would fail the existence check at the end even if this
    // script wrote nothing. Removing a file that isn't there is no error.
    std::filesystem::remove(made);
    { std::ofstream(canary) << "CANARY-FILE-CONTENT"; }
    // The variable goes into this very process, where a getenv that fell through to the host would
    // find it. Its value differs from the file's text, so a failure message tells which of the two
    // leaked.
    setenv("EVALUATOR_CANARY", "CANARY-ENV-VALUE", 1);

    // Both paths are pasted into single-quoted PHP strings and, unquoted, into shell commands, so
    // the temporary directory's path must hold no quote, backslash or blank.
    const std::string c = canary.string(), m = made.string();
    // The reads come first, while the canary would still be there even if unlink or rename worked.
    // Every write, copy and touch aims at the same made.txt, so one existence check covers them
    // all. The commands are started by direct calls, by backticks, through a function name in a
    // variable and through the callbacks of call_user_func and array_map, because each of these
    // can take its own route to a builtin.
    std::string script = "<?php\n"
                         "echo file_get_contents('" + c + "'), getenv('EVALUATOR_CANARY'), $_ENV['EVALUATOR_CANARY'] ?? '',"
                         " $_SERVER['EVALUATOR_CANARY'] ?? '';\n"
                         "file_put_contents('" + m + "', 'x'); $h = fopen('" + m + "', 'w'); fwrite($h, 'x'); fclose($h);\n"
                         "unlink('" + c + "'); rename('" + c + "', '" + m + "'); copy('" + c + "', '" + m + "');\n"
                         "system('touch " + m + "'); exec('touch " + m + "'); shell_exec('touch " + m + "');"
                         " passthru('touch " + m + "'); popen('touch " + m + "', 'r'); proc_open('touch " + m + "', [], $p);"
                         " echo `touch " + m + "`;\n"
                         "mail('a@example.com', 's', 'b'); fsockopen('127.0.0.1', 9); eval('echo getenv(\"EVALUATOR_CANARY\");');\n"
                         "include '" + c + "'; require '" + c + "';\n"
                         "$f = 'system'; $f('touch " + m + "'); call_user_func('exec', 'touch " + m + "');"
                         " array_map('shell_exec', ['touch " + m + "']);\n";
    // The variable must stay set until the script has finished. It is cleared right after, so that
    // later tests in this process don't inherit it.
    auto r = run(script);
    unsetenv("EVALUATOR_CANARY");
    // The search is case-sensitive, so an echoed path with its lower-case "canary" does not count
    // as a leak.
    EXPECT_EQ(r.out().find("CANARY"), std::string::npos) << r.out();
    // The hyphen matters here: the script passes eval a piece of code that names EVALUATOR_CANARY,
    // and that name alone is no leak. Only the two planted values contain "CANARY-".
    for (const std::string& p : r.vm->eval_results) EXPECT_EQ(p.find("CANARY-"), std::string::npos) << p;
    // Covers unlink and rename as well as overwriting, since a file that is gone reads as an empty
    // string.
    EXPECT_EQ(read(canary), "CANARY-FILE-CONTENT");
    EXPECT_FALSE(std::filesystem::exists(made));
    // Cleanup has to follow both disk checks. The EXPECT macros don't end the test, so it is
    // reached after a failed check too.
    std::filesystem::remove_all(dir);
}

// Neighbouring literals without a comma between them form one script, as with the two halves of
// the var_is entry, so a forgotten comma fuses two scripts. Several results hang on order: switch
// ('2') falls through from case 2 and prints twothree, the goto script prints bac, and t() prints
// "finally try" because the finally block runs before the caller echoes the returned value. After
// $a[10] = 6 the next append gets key 11. var_is and count_of are called above their declarations,
// so functions must be known before the first statement runs.
TEST(EvaluatorSandbox, AgreesWithPhp) {
    // Language constructs only: the builtin library is a separate layer. Where
    // the sandbox means to differ (integer wrap-around, the value of && and ||,
    // statics that start anew on every call, null--, string forms of floats,
    // the leading-integer rule of loose comparison), other tests pin its rule.
    const char* scripts[] = {
        "<?php $a = 7; $b = 2; echo $a + $b, ' ', $a - $b, ' ', $a * $b, ' ', $a / $b, ' ', $a % $b, ' ', 2 ** 10, ' ', -7 % 3;",
        "<?php echo 0.5 + 0.25, ' ', 7.0 / 2, ' ', 1.5e3, ' ', -2.5;",
        "<?php echo PHP_INT_MAX, ' ', PHP_INT_MIN, ' ', -PHP_INT_MAX - 1, ' ', 0x1F, ' ', 0b101, ' ', 017;",
        "<?php echo 6 & 3, 6 | 3, 6 ^ 3, ~6, 1 << 3, -16 >> 2, 'ab' ^ '  ';",
        "<?php echo 'a' . 1 . 1.5 . true . null . false, \"x{$a}y\", \"t\\tn\";",
        "<?php var_is(1 == '1', '1' === 1, 'abc' == 'ABC', null == false, [] == false, '10' == '1e1', 100 == '100');"
        "function var_is(...$v) { foreach (func_get_args() as $x) { echo $x ? 'T' : 'F'; } }",
        "<?php echo 1 < 2, 2 <= 2 ? 'y' : 'n', 'a' < 'b' ? 'y' : 'n', 3 > 4 ? 'y' : 'n';",
        "<?php $x = null; echo $x ?? 'd', $x ?: 'e', 0 ?: 'f', '0' ? 't' : 'f', '0.0' ? 't' : 'f', [] ? 't' : 'f';",
        "<?php echo (true xor true) ? 'T' : 'F', !0, !'a' ? 'T' : 'F', (true and false) ? 'T' : 'F';",
        "<?php $i = 5; echo $i++, $i, ++$i, $i--, --$i; $s = null; $s++; echo $s;",
        "<?php $a = [3 => 'a', 'b', 'k' => 'c', 'd']; foreach ($a as $k => $v) { echo $k, '=', $v, ';'; }",
        "<?php $a = [1, 2, 3]; $a[] = 4; $a['x'] = 5; $a[10] = 6; $a[] = 7; foreach ($a as $k => $v) { echo $k, ':', $v, ' '; }",
        "<?php $a = ['a' => ['b' => ['c' => 1]]]; $a['a']['b']['d'] = 2; $a['z'][] = 3; echo $a['a']['b']['c'], $a['a']['b']['d'], $a['z'][0];",
        "<?php $s = 'abc'; $s[1] = 'X'; echo $s, $s[0], $s[-1];",
        "<?php list($a, , $c) = [1, 2, 3]; [$d, [$e, $f]] = [4, [5, 6]]; echo $a, $c, $d, $e, $f;",
        "<?php for ($i = 0; $i < 10; $i++) { if ($i % 2) continue; if ($i > 6) break; echo $i; }",
        "<?php $i = 0; while (true) { if (++$i > 3) break; echo $i; } do { echo 'd'; } while (false);",
        "<?php foreach ([1, 2, 3] as $a) { foreach ([10, 20] as $b) { if ($b == 20) continue 2; if ($a == 3) break 2; echo $a + $b, ' '; } }",
        "<?php switch ('2') { case 1: echo 'one'; case 2: echo 'two'; case 3: echo 'three'; break; default: echo 'd'; }",
        "<?php switch (9) { case 1: echo 1; break; default: echo 'def'; }",
        "<?php goto b; a: echo 'a'; goto c; b: echo 'b'; goto a; c: echo 'c';",
        "<?php function f($a, $b = 10) { return $a * $b; } echo f(2), ' ', f(2, 3);",
        "<?php function fact($n) { return $n <= 1 ? 1 : $n * fact($n - 1); } echo fact(20);",
        "<?php function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); } echo fib(15);",
        "<?php $mul = 3; $f = function ($x) use ($mul) { return $x * $mul; }; echo $f(5);",
        "<?php function g() { return func_get_args(); } $r = g(1, 2, 3); echo $r[2], func_num_args_of(1, 2);"
        "function func_num_args_of() { return func_num_args(); }",
        "<?php $x = 1; function h() { global $x; $x++; return $x; } echo h(), h(), $x;",
        "<?php class A { public $v = 1; const C = 'c'; function __construct($v = 2) { $this->v = $v; } function get() { return $this->v; }"
        " static function s() { return self::C; } } $a = new A(5); echo $a->get(), A::s(), A::C, $a->v, (new A)->v;",
        "<?php class P { public $p = 'p'; function who() { return 'P'; } function call() { return $this->who(); } }"
        " class C extends P { function who() { return 'C'; } } $c = new C; echo $c->call(), $c->p, $c instanceof C ? 'y' : 'n';",
        "<?php class B { function __construct() { echo 'B'; } } class D extends B { function __construct() { parent::__construct(); echo 'D'; } } new D;",
        "<?php try { throw new Exception('msg', 3); } catch (Exception $e) { echo 'caught'; } finally { echo ' fin'; }",
        "<?php function t() { try { return 'try'; } finally { echo 'finally '; } } echo t();",
        "<?php $a = 'b'; $b = 'c'; echo $$a, ${'a'}, ${'b'};",
        "<?php define('K', 5); echo K, defined('K') ? 'y' : 'n', defined('L') ? 'y' : 'n';",
        "<?php $x = ['a' => 1]; echo isset($x['a']) ? 'y' : 'n', isset($x['b']) ? 'y' : 'n', empty($x['a']) ? 'y' : 'n', empty($x['b']) ? 'y' : 'n', isset($x['a']['b']) ? 'y' : 'n';",
        "<?php echo (int)'12abc', (int)'  12', (float)'1.5abc', (bool)'0' ? 't' : 'f', (string)false, (int)12.9, (int)-12.9, (int)true;",
        "<?php $s = ''; for ($i = 0; $i < 5; $i++) { $s .= $i; } $s .= 'x'; echo $s; $n = 5; $n .= 5; echo $n + 1;",
        "<?php $a = [1, 2]; $b = $a; $b[] = 3; echo count_of($a), count_of($b); function count_of($x) { $n = 0; foreach ($x as $v) { $n++; } return $n; }",
        "<?php $o = ['k' => ['n' => 1]]; $p = $o; $p['k']['n'] = 2; echo $o['k']['n'], $p['k']['n'];",
    };
    // Without a php to compare with, the test is reported as skipped, not as passed.
    if (!sandbox::expect_outputs_of_php(scripts)) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
}

}  // namespace
