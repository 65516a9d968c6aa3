// Calls: the dispatch order, user functions and closures, callbacks by name,
// eval, assert and create_function, output buffers and handlers,
// introspection, the by-reference array functions and preg_match.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../../support/cpu_time.hpp"
#include "../../support/sandbox.hpp"

namespace {

using sandbox::PhpValue;
using sandbox::run;
using sandbox::VmError;

// Runs short PHP scripts through the evaluator and checks what they print, the globals they leave,
// and the counters and captured code kept by the virtual machine. Tables of scripts go through
// expect_outputs when printed text is enough, or through dump_of when value and key types matter;
// both call run once per script, so rows do not build on one another. A setup callback changes
// limits or flags on the machine for a run. The VM_DEBUG variable and the library deadline live
// outside a run, so the tests that set them clear them again. Expected values state this
// evaluator's behaviour, which is not PHP's everywhere: an undefined function gives null and the
// script goes on.
struct Case {
    const char* script;
    const char* output;
};

// The same setup is handed to the run of each row. The checks are non-fatal, so a failing row
// prints its script and the remaining rows still run; the error text is only asked for when the
// run failed.
void expect_outputs(std::initializer_list<Case> cases, std::function<void(sandbox::PhpVm&)> setup = {}) {
    for (const Case& c : cases) {
        auto r = run(c.script, setup);
        EXPECT_TRUE(r.ok()) << c.script << "\n" << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(r.out(), c.output) << c.script;
    }
}

// Scripts are given without the opening tag, which is added here, and leave their result in $r
// unless another global is named. The debug form tells Int(1) from String and integer keys from
// string keys, which echo would hide.
std::string dump_of(const std::string& script, const char* var = "r") {
    auto r = run("<?php " + script);
    EXPECT_TRUE(r.ok()) << script << (r.ok() ? "" : r.error().display());
    return r.global(var).debug();
}

// Function names match without regard to case, and rows pin who wins when several could answer.
// Calling an array value gives an array of the arguments, so $a(5) yields [5]. An object whose
// class name matches a function runs that function, not __invoke. An unresolved call still
// evaluates its arguments from left to right, hence "ff". In the abs row $n is read as 1 before
// the call sets it to 100, so 1 + 5 prints 6, followed by 100.
TEST(EvaluatorCalls, DispatchOrder) {
    expect_outputs({
        {"<?php $f = function ($x) { return $x * 2; }; echo $f(3);", "6"},
        {"<?php function md5($s) { return 'mine'; } echo md5('1');", "mine"},
        {"<?php $a = [1, 2]; $r = $a(5); echo $r[0];", "5"},
        {"<?php class Foo { function __invoke() { return 'method'; } } function foo() { return 'fn'; } $o = new Foo; echo $o();",
         "fn"},
        {"<?php echo nosuchfunction(1) === null ? 'null' : 'x';", "null"},
        {"<?php function Sort($a) { return 'user'; } $a = [2, 1]; echo sort($a) === true ? 'evaluator' : 'user';", "evaluator"},
        {"<?php function sort() { return 'user'; } echo sort();", "user"},
        {"<?php echo STRREV('abc'), strrev('xyz');", "cbazyx"},
        {"<?php echo base64_decode('aGk='), BASE64_DECODE('aGk=');", "hihi"},
        {"<?php function f($a) { echo 'f'; return $a; } echo nosuch(f(1), f(2));", "ff"},
        // A lone variable argument: its value when the call is made.
        {"<?php function strrev($s) { global $t; $t = 'changed'; return $s; } $t = 'abc'; echo strrev($t), $t;",
         "abcchanged"},
        {"<?php $s = 'abc'; $b = &$s; echo strlen($b), ord($b), strlen($s);", "3973"},
        {"<?php echo strlen($nope), '|', ord($nope);", "0|0"},
        {"<?php $a = ['abc', 'de']; $i = 1; echo strlen($a[0]), strlen($a[$i]), ord($a[$i]);", "32100"},
        {"<?php $s = 'ab'; echo strlen($s) . '-' . strlen($s .= 'cd') . '-' . strlen($s);", "2-4-4"},
        // A user function of a library name runs instead of it: what stands
        // before its call is read before it, also once one is declared late.
        {"<?php function abs($x) { global $n; $n = 100; return $x; } $n = 1; echo $n + abs(5), $n;", "6100"},
        {"<?php function strlen($s) { global $k; $k = 'xyz'; return 1; } $k = 'abc'; echo $k[strlen($k)], $k, 1 + strlen($k);",
         "bxyz2"},
        {"<?php $n = 1; for ($i = 0; $i < 3; $i++) { if ($i == 1) eval('function abs($x) { global $n; $n += 10; return $x; }');"
         " echo $n + abs(1), ','; }",
         "2,2,12,"},
    });
    // With this flag on, md5('1') and hash('1', 'x') both answer '1' and not a digest. The second
    // run shows that a function the script defines itself still comes before the flag.
    auto hash = [](sandbox::PhpVm& vm) { vm.simulate_input = true; };
    expect_outputs({{"<?php echo md5('1'), hash('1', 'x'), sha1('2') != 'zz' ? 'h' : '1';", "11h"}}, hash);
    auto r = run("<?php function md5($s) { return 'mine'; } echo md5('1');", hash);
    EXPECT_EQ(r.out(), "mine");
}

// The second script encodes 21 * 40 = 840 bytes with a repeating six-byte key by XOR on strings,
// then decodes them with ord and chr. Applying the same key twice restores the text, so both forms
// must agree for it to print "same". The encoded bytes are compared through md5 because they are
// not printable text.
TEST(EvaluatorCalls, LibraryAnswersForEveryArgumentKindAgreeWithPhp) {
    // strlen, ord and chr of variables of each kind, as operands and alone,
    // and both forms of an XOR decoder over a few hundred steps.
    const char* scripts[] = {
        "<?php $a = 'abc'; $e = ''; $i = 123; $f = 1.5; $t = true; $m = \"\\xff\\x80\"; $n = -1; $b = 256; $c = 321; $d = '66';"
        " echo 1 + strlen($a), 1 + strlen($e), 1 + strlen($i), 1 + strlen($f), 1 + strlen($t), '|', 0 + ord($a), 0 + ord($e),"
        " 0 + ord($m), 0 + ord($i), '|', bin2hex(chr($n) ^ chr($b) ^ chr($c)), bin2hex('' . chr($d)), strlen($m) + ord($m), '|',"
        " strlen($a) . ord($a) . chr($c), strlen($nope) + 1;",
        "<?php $p = str_repeat('The quick brown fox. ', 40); $k = 's3cr3t'; $o = '';"
        " for ($i = 0; $i < strlen($p); $i++) { $o .= $p[$i] ^ $k[$i % strlen($k)]; }"
        " $q = ''; $n = strlen($o); $kl = strlen($k); for ($i = 0; $i < $n; $i++) { $q .= chr(ord($o[$i]) ^ ord($k[$i % $kl])); }"
        " echo md5($o), strlen($o), $q === $p ? 'same' : 'differs';",
    };
    // A false result means there was no php to compare with, so the test is reported as skipped,
    // not passed.
    if (!sandbox::expect_outputs_of_php(scripts)) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
}

// The data argument of a write is recorded among the eval results, in call order. The 25-byte and
// 20-byte texts are kept; the 19-byte one given to fputs is not in the list, and the script also
// declares its own fputs. The one-argument FWRITE adds nothing and does not fail the run.
TEST(EvaluatorCalls, PayloadCaptureOfWrites) {
    auto r = run("<?php fwrite($h, '" + std::string(25, 'p') + "'); fputs($h, '" + std::string(19, 'q') +
                 "'); file_put_contents('x', '" + std::string(20, 'r') + "'); function fputs() {} FWRITE(1);");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.vm->eval_results, (std::vector<std::string>{std::string(25, 'p'), std::string(20, 'r')}));
}

TEST(EvaluatorCalls, UnresolvedDebugLine) {
    // The variable counts as set even when its value is empty. It has to be in place, and the
    // capture started, before the run writes its lines.
    setenv("VM_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    run("<?php nosuchfunction(1); other('" + std::string(100, 'z') + "', 'b', 'c'); base64_decode('!!');");
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VM_DEBUG");
    // The line gives the full argument count but shows only the first two arguments, and a long
    // one is cut to 60 bytes with its real length after it. The failed base64_decode('!!') leaves
    // no line here, unlike the call made after the deadline below.
    EXPECT_EQ(err, "DBG unresolved_fn: \"nosuchfunction\" args=1 [\"1\"]\n"
                   "DBG unresolved_fn: \"other\" args=3 [\"" + std::string(60, 'z') + "...(100b)\", \"b\"]\n");

    // Past the deadline the library answers nothing; a decoding function
    // that gives nothing either leaves the call unresolved.
    kestrion::php_vm::builtins::set_vm_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    setenv("VM_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    auto late = run("<?php $r = base64_decode();");
    err = testing::internal::GetCapturedStderr();
    unsetenv("VM_DEBUG");
    // The deadline is set by a free function and not on one machine, so left in the past it would
    // still be in force for the runs of later tests.
    kestrion::php_vm::builtins::set_vm_deadline(std::nullopt);
    EXPECT_TRUE(late.global("r").is_null());
    EXPECT_EQ(err, "DBG unresolved_fn: \"base64_decode\" args=0 []\n");
}

// The endless loop in g uses up the 100 instructions while the first argument of f is being
// evaluated. The error must leave at once: if evaluation went on, h would print 'h', and if the
// call were still made, f would print 'ran'. The empty output rules out both.
TEST(EvaluatorCalls, ArgumentErrorsStopTheCall) {
    auto r = run("<?php function f() { echo 'ran'; } f(g(), h()); function g() { while (true) {} } function h() { echo 'h'; }",
                 [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 100; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::instruction_limit(100));
    EXPECT_EQ(r.out(), "");
}

// A variable holding 'assert' or 'eval' reaches the same code running as the direct call, and $y
// is set in the caller's scope. Code that does not parse gives null and the script carries on.
TEST(EvaluatorCalls, CodeRunByName) {
    auto r = run("<?php $e = 'assert'; $a = $e(1); $e('$y = 1+1;'); $v = 'eval'; $b = $v('if (syntax error here ('); "
                 "$c = $v('return 5;');");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.global("a").bool_value());
    EXPECT_EQ(r.global("y").int_value(), 2);
    EXPECT_TRUE(r.global("b").is_null());
    EXPECT_EQ(r.global("c").int_value(), 5);
    // Unparsable code is recorded as well. The integer passed to assert through a variable is not,
    // whereas a direct assert(1) does record "1", as the CaptureAndRun test shows.
    EXPECT_EQ(r.vm->eval_results,
              (std::vector<std::string>{"$y = 1+1;", "if (syntax error here (", "return 5;"}));
}

// A missing argument without a default is null, so f() gives null + 2 = 2. A body without return
// yields the value of its last expression statement, 7 here, while echo and a bare return yield
// null. Of two parameters with the same name the later one wins, and a parameter wins over a
// captured variable of its name.
TEST(EvaluatorUserFunctions, ParametersAndResults) {
    struct {
        // In the row with use (&$x) the closure keeps the value $x had when it was created. Both
        // calls start from 1 and return 2, and the outer $x stays 10. In the func_get_arg row,
        // index 1 gives 2 while indexes 2 and -1 are out of range and give false, so the pieces
        // join to "22FF".
        const char* script;
        const char* dump;
    } cases[] = {
        {"function f($a, $b = 2) { return $a + $b; } $r = [f(1), f(1, 10), f()];",
         "Array(PhpArray({Int(0): Int(3), Int(1): Int(11), Int(2): Int(2)}))"},
        {"function f() { return func_get_args(); } $r = f(1, 'a', null);",
         "Array(PhpArray({Int(0): Int(1), Int(1): String(PhpString(\"a\")), Int(2): Null}))"},
        {"function f(&$x) { $x = 5; } $y = 1; f($y); $r = $y;", "Int(1)"},
        {"function f() { 7; } $r = f();", "Int(7)"},
        {"function f() { echo ''; } $r = f();", "Null"},
        {"function f() { return; } $r = f();", "Null"},
        {"function f($a, $a) { return $a; } $r = f(1, 2);", "Int(2)"},
        {"$x = 1; $f = function () use (&$x) { $x++; return $x; }; $x = 10; $r = [$f(), $f(), $x];",
         "Array(PhpArray({Int(0): Int(2), Int(1): Int(2), Int(2): Int(10)}))"},
        {"$x = 'cap'; $f = function ($x) use ($x) { return $x; }; $r = $f('arg');", "String(PhpString(\"arg\"))"},
        {"function f() { goto nowhere; } $r = f();", "Null"},
        {"function f() { return func_num_args() . func_get_arg(1) . (func_get_arg(2) === false ? 'F' : 'T') . "
         "(func_get_arg(-1) === false ? 'F' : 'T'); } $r = f(1, 2);",
         "String(PhpString(\"22FF\"))"},
        {"$r = [func_get_args(), func_num_args(), func_get_arg(0)];",
         "Array(PhpArray({Int(0): Array(PhpArray({})), Int(1): Int(0), Int(2): Bool(false)}))"},
    };
    for (auto& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
}

// boom throws while the default of f's parameter is being worked out, before the body of f starts,
// and g catches it. Whatever the call to f had set up must be undone on that path too: otherwise
// func_get_args in g could answer with f's arguments instead of [7].
TEST(EvaluatorUserFunctions, FailedDefaultRestoresTheState) {
    auto r = run("<?php function boom() { throw new E('d'); } function f($a = boom()) { return 1; } "
                 "function g($x) { try { f(); } catch (E $e) { echo 'caught '; } return func_get_args(); } $r = g(7);");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out(), "caught ");
    EXPECT_EQ(r.global("r").debug(), "Array(PhpArray({Int(0): Int(7)}))");
    // Back at the top level no call is open, no argument list is left over, and the global scope
    // is the only one.
    EXPECT_EQ(r.ev->call_depth, 0u);
    EXPECT_TRUE(r.ev->call_args.empty());
    EXPECT_EQ(r.ev->scopes.size(), 1u);
}

// Names given as strings reach language constructs, library functions, methods and closures alike.
// compact looks inside nested arrays and drops null and undefined names, so only 'a' remains. A
// method called through [$o, 'setX'] works on the same object, so $o->x reads 5 afterwards. A
// missing method gives null without trying __call. extract returns 1 and also sets $zz in the
// calling scope, which makes "11".
TEST(EvaluatorUserFunctions, CallbacksByName) {
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"$r = call_user_func('EVAL', 'return 5;');", "Int(5)"},
        {"$r = call_user_func('assert', 0);", "Bool(true)"},
        {"$r = call_user_func('array', 1, 2);", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"$r = call_user_func('array');", "Array(PhpArray({}))"},
        {"$a = 1; $b = null; $r = call_user_func('compact', 'a', ['b', 'c']);",
         "Array(PhpArray({String(PhpString(\"a\")): Int(1)}))"},
        {"$r = call_user_func(['NoSuchClass', 'm']);", "Null"},
        {"class O { public $x = 0; function setX($v) { $this->x = $v; return $this->x; } } $o = new O; "
         "$r = [call_user_func([$o, 'setX'], 5), $o->x];",
         "Array(PhpArray({Int(0): Int(5), Int(1): Int(5)}))"},
        {"class O { function __call($n, $a) { return 'magic'; } } $r = call_user_func([new O, 'missing']);", "Null"},
        {"class S { static function m($a) { return 'static:' . $a; } } $r = call_user_func(['S', 'M'], 1);",
         "String(PhpString(\"static:1\"))"},
        // No arguments reach strrev: its case declines, the safe twin fails, and that is false.
        {"function nosuchclass__m() {} $r = call_user_func_array('strrev', 'abc');", "Bool(false)"},
        {"$r = call_user_func_array('STRREV', ['k' => 'abc']);", "String(PhpString(\"cba\"))"},
        {"$r = call_user_func('STRREV', 'abc');", "String(PhpString(\"cba\"))"},
        {"$r = call_user_func('sort', [2, 1]);", "Bool(true)"},
        {"function h() { return 'x'; } $r = call_user_func('extract', ['zz' => 1]) . $zz;", "String(PhpString(\"11\"))"},
        {"$r = call_user_func(function ($a) { return $a + 1; }, 1);", "Int(2)"},
        {"register_shutdown_function('Fin', 1); $r = call_user_func('register_shutdown_function', 'g');", "Null"},
    };
    for (auto& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
    // Starting the machine at depth 10 leaves no room for another eval. The failure ends the run
    // instead of becoming the callback's result, and the code has already been recorded by then.
    auto r = run("<?php $x = call_user_func('eval', '1;');", [](sandbox::PhpVm& vm) { vm.eval_depth = 10; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::eval_depth_limit(10));
    EXPECT_EQ(r.vm->eval_results, std::vector<std::string>{"1;"});
}

// The third row adds 5 and 6, so it echoes 11, then the inner echo prints 1 and its null result
// adds n: "111n". Eval shares the scope it is called in, so $local is visible in f but not outside
// it, while functions and classes defined there stay available. An exception thrown by the code
// does not leave the eval.
TEST(EvaluatorEval, CaptureAndRun) {
    expect_outputs({
        {"<?php eval('$x = 2;'); echo $x;", "2"},
        {"<?php eval('<?php echo 1;'); eval('echo 2;'); eval('?>3<?php echo 4;');", "124"},
        {"<?php $v = eval('return 5;') + eval('6;'); echo $v, eval('echo 1;') === null ? 'n' : 'x';", "111n"},
        {"<?php $r = eval('if (syntax error ('); echo $r === null ? 'null' : 'x';", "null"},
        {"<?php assert('$y = 3;'); echo $y;", "3"},
        {"<?php eval('function inner() { return \"in\"; } class K { const C = 1; }'); echo inner(), K::C;", "in1"},
        {"<?php eval('throw new E(\"x\");'); echo 'survived';", "survived"},
        {"<?php function f() { eval('$local = 1;'); return $local; } echo f(), isset($local) ? 'leak' : '';", "1"},
    });
    // Arguments that are not strings are recorded in their string form, so true becomes "1" and 5
    // becomes "5".
    auto r = run("<?php assert(1); assert(true); eval(5);");
    EXPECT_EQ(r.vm->eval_results, (std::vector<std::string>{"1", "1", "5"}));
}

TEST(EvaluatorEval, DepthLimitAndDebugLine) {
    // Eleven nested evals: the eleventh fails after its code was recorded.
    std::string code = "$deepest = 1;";
    // Every pass wraps the code so far in one more eval. Quotes and backslashes are escaped each
    // time because each level of parsing removes one layer of them. After eleven passes the
    // assignment sits inside the eleventh eval, one more than may be nested.
    for (int i = 0; i < 11; ++i) {
        std::string quoted;
        for (char c : code) {
            if (c == '\'' || c == '\\') quoted += '\\';
            quoted += c;
        }
        code = "eval('" + quoted + "');";
    }
    auto r = run("<?php " + code + " echo isset($deepest) ? 'ran' : 'stopped';");
    // The depth error arises inside other evals and does not reach the outer script, which goes on
    // to its echo. With a limit of 0 the outermost eval is the one that fails, and there the error
    // ends the run.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out(), "stopped");
    EXPECT_EQ(r.vm->eval_results.size(), 11u);
    // The depth counter must return to zero on the failing path too, or later evals in the same
    // machine would have fewer levels left.
    EXPECT_EQ(r.vm->eval_depth, 0u);

    auto top = run("<?php eval('1;');", [](sandbox::PhpVm& vm) { vm.limits.max_eval_depth = 0; });
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error().display(), "eval depth limit exceeded (0)");
    EXPECT_EQ(top.vm->eval_results, std::vector<std::string>{"1;"});

    setenv("VM_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    run("<?php eval(\"echo \\\"q\\\";\\n\" . str_repeat_is()); function str_repeat_is() { return '" + std::string(300, 'w') + "'; }");
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VM_DEBUG");
    // The code is 10 bytes of echo statement, counting the newline, plus 300 letters, which makes
    // 310. The preview holds the first 200 bytes, so 190 letters follow. The limit counts bytes
    // before escaping: the added backslashes do not shorten the preview.
    EXPECT_EQ(err, "DBG eval_capture: 310 bytes: \"echo \\\"q\\\";\\n" + std::string(190, 'w') + "\"\n");
}

// An exception thrown in an eval lets the script continue, but running out of instructions must
// still make the whole run fail. The check is on the error alone, not on whether 'after' was
// printed.
TEST(EvaluatorEval, StepLimitInsideEvalEndsTheRunSoon) {
    auto r = run("<?php eval('while (true) {}'); echo 'after';", [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 100; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VmError::instruction_limit(100));
}

// Each create_function call takes the next number, so $f to $bad become lambda_1 to lambda_7. Only
// $f, $j and $k are ever called; what the bodies of $h and $i print comes from creating them.
TEST(EvaluatorCreateFunction, DefinitionsAndInjections) {
    auto r = run("<?php $f = create_function('$a,$b', 'return $a+$b;'); $s = $f(2, 3); "
                 "$g = create_function('$a', 'return $a;                 ');"
                 "$h = create_function('', '}echo 12345;//'); "
                 "$i = create_function('', ' ;}echo 1;'); "
                 "$j = create_function('&$a, $b /* x */,', 'return $b;'); $jv = $j(1, 2); "
                 "$k = create_function('$a = 1', 'return $a;'); $kv = $k(); "
                 "$bad = create_function('', 'syntax error (');");
    ASSERT_TRUE(r.ok());
    // The name begins with a NUL byte, so the length 9 is passed explicitly; without it the string
    // would end before its first letter.
    EXPECT_EQ(r.global("f").string_value().bytes(), std::string("\0lambda_1", 9));
    EXPECT_EQ(r.global("s").int_value(), 5);
    EXPECT_EQ(r.global("h").string_value().bytes(), std::string("\0lambda_3", 9));
    // $h prints 12345 and then $i prints 1, both from the text after the brace that closes their
    // function.
    EXPECT_EQ(r.out(), "123451");
    EXPECT_EQ(r.global("jv").int_value(), 2);
    // The text '$a = 1' is taken whole as the parameter's name, "a = 1", so no default applies and
    // $a is unset in the body.
    EXPECT_TRUE(r.global("kv").is_null());
    // The parser skips what it cannot read, so nothing here fails to parse.
    EXPECT_EQ(r.global("bad").string_value().bytes(), std::string("\0lambda_7", 9));
    EXPECT_EQ(r.ev->lambda_counter, 7u);
    // Not all bodies are kept: the short one of $f is absent. For $h the entry is the code after
    // the closing brace, without the trailing comment marker.
    EXPECT_EQ(r.vm->create_function_bodies,
              (std::vector<std::string>{"return $a;                 ", "echo 12345;"}));
    // The ampersand marks the parameter as by reference, the comment is dropped from the name, and
    // the trailing comma adds no third parameter. The size is asserted first because the lines
    // below index into the list.
    auto& params = *r.ev->functions.at(std::string("\0lambda_5", 9))->params;
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "a");
    EXPECT_TRUE(params[0].by_reference);
    EXPECT_EQ(params[1].name, "b");
    EXPECT_EQ((*r.ev->functions.at(std::string("\0lambda_6", 9))->params)[0].name, "a = 1");
}

// A body that closes its function early runs what follows at once, wherever
// that "}" stands; braces in strings and comments and the body's own blocks
// do not count.
TEST(EvaluatorCreateFunction, InjectionWhereverTheBodyClosesEarly) {
    // The first two rows differ by one letter, which moves the closing brace by one position, and
    // both must give the same output. In the last row the braces of inner balance, so only the one
    // after it closes the outer function.
    struct Case {
        std::string body, out;
    } cases[] = {
        {"\t  " + std::string(18, 'x') + ";}echo 'inj';", "inj"},
        {"\t  " + std::string(19, 'x') + ";}echo 'inj';", "inj"},
        {"$a = 1; }echo 'inj';//", "inj"},
        {"$a = 'long enough to pass the old window'; if ($a) { $b = 2; } } echo 'inj'; /*", "inj"},
        {"if (1) { echo 'later'; } return 2;", ""},
        {"$s = '}'; $t = \"{\\\"}\"; /* } */ // }\n# }\nreturn 1;", ""},
        {"function inner() { return '}'; } }echo 'inj';", "inj"},
    };
    // The body is placed in a single-quoted PHP literal, where only the backslash and the quote
    // need escaping. The created function is never called, so any output comes from code that ran
    // during creation; 'later' therefore prints nothing.
    for (const Case& c : cases) {
        std::string literal;
        for (char ch : c.body) {
            if (ch == '\\' || ch == '\'') literal += '\\';
            literal += ch;
        }
        auto r = run("<?php $f = create_function('', '" + literal + "');");
        EXPECT_EQ(r.out(), c.out) << c.body;
    }
}

// Ending an inner buffer with a flush adds its text to the outer one, so 'a' and 'b' come back as
// "ab". Without an open buffer the reading functions give an empty string and the ending ones
// report true. An error handler receives level, message, file and line, with level 256 by default,
// and its return value becomes that of trigger_error. A closure set as handler ends up at a user
// function named closure.
TEST(EvaluatorBuffersAndHandlers, Table) {
    expect_outputs({
        {"<?php ob_start(); echo 'a'; $x = ob_get_clean(); echo '[', $x, ']';", "[a]"},
        {"<?php ob_start(); echo 'a'; ob_start(); echo 'b'; ob_end_flush(); $x = ob_get_clean(); echo $x;", "ab"},
        {"<?php echo ob_get_clean() === '' ? 'e' : 'x', ob_get_contents() === '' ? 'e' : 'x', ob_end_clean() ? 't' : 'f', "
         "ob_end_flush() ? 't' : 'f';",
         "eett"},
        {"<?php ob_start(); echo 'gone'; ob_end_clean(); echo 'kept';", "kept"},
        {"<?php ob_start(); print 'p'; echo ob_get_contents(); $x = ob_get_clean(); echo $x;", "pp"},
        {"<?php function h($l, $m, $f, $n) { echo $l, $m, $f, $n; return 'r'; } set_error_handler('h'); echo trigger_error('m');",
         "256m/tmp/file.php0r"},
        {"<?php echo trigger_error('m', E_USER_WARNING) ? 't' : 'f';", "t"},
        {"<?php function closure() { echo 'named closure'; } set_error_handler(function () {}); user_error('m');",
         "named closure"},
        {"<?php class O { function run($a) { return 'ran' . $a; } } $o = new O; echo call_user_func([$o, 'run'], 1);", "ran1"},
        {"<?php echo call_user_func(['run'], 1);", "Array"},
    });
    // The callback name matches fin without regard to case although it is declared later in the
    // script, and registering it returns null.
    auto r = run("<?php $r = register_shutdown_function('Fin', 1); function fin($a) {}");
    EXPECT_TRUE(r.global("r").is_null());
}

// Inherited methods are found from an object and from a class name alike. An inherited property is
// found only through the object: property_exists('C', 'x') is false, but the same question about
// $o is true. is_callable on a closure depends on a function named closure being declared, and
// stdClass does not count as an existing class.
TEST(EvaluatorIntrospection, Table) {
    expect_outputs({
        {"<?php echo function_exists('EVAL') ? 't' : 'f', function_exists('call_user_func') ? 't' : 'f', "
         "function_exists('nosuch') ? 't' : 'f', function_exists('base64_decode') ? 't' : 'f';",
         "ttft"},
        {"<?php function Foo() {} echo function_exists('FOO') ? 't' : 'f';", "t"},
        {"<?php echo is_callable(function () {}) ? 't' : 'f';", "f"},
        {"<?php function closure() {} echo is_callable(function () {}) ? 't' : 'f';", "t"},
        {"<?php echo class_exists('stdClass') ? 't' : 'f'; class Foo {} echo class_exists('FOO') ? 't' : 'f';", "ft"},
        {"<?php class P { function run() {} public $x; } class C extends P { public $y; } $o = new C; "
         "echo method_exists($o, 'RUN') ? 't' : 'f', method_exists('C', 'run') ? 't' : 'f', method_exists('Z', 'run') ? 't' : 'f', "
         "property_exists('C', 'x') ? 't' : 'f', property_exists('C', 'y') ? 't' : 'f', property_exists($o, 'x') ? 't' : 'f';",
         "ttfftt"},
        {"<?php function f() { $a = 1; $b = 2; return get_defined_vars(); } $v = f(); echo $v['a'], $v['b'];", "12"},
        {"<?php $a = 1; $b = null; $r = compact('a', 'b', ['a', ['c']], 5); echo $r['a'], isset($r['b']) ? 'b' : '';", "1"},
        {"<?php $f = 'array'; $r = $f(3, 4); echo $r[0], $r[1];", "34"},
        {"<?php echo define('Y', 1) ? 't' : 'f', Y, defined('Y') ? 't' : 'f';", "t1t"},
    });
}

// array_push stores at the key equal to the current element count. With keys 0 and 5 the new
// element gets key 2; with the single key 1 it replaces that element, and the returned count stays
// 1. array_shift and array_unshift renumber integer keys and keep string keys. An argument that
// throws leaves the array as it was.
TEST(EvaluatorByRefArrays, Table) {
    // For array_splice on five elements, offset -2 means index 3 and removes 4 and 5, while offset
    // 1 with length -1 stops one before the end and removes 2, 3 and 4. A null length removes
    // nothing, and a null replacement inserts one null element. Even an offset past the end turns
    // the keys k and j into 0 and 1. A property as target is not written back, so $o->list stays
    // empty.
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"$a = [1, 2, 3]; $r = [array_pop($a), $a];",
         "Array(PhpArray({Int(0): Int(3), Int(1): Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))}))"},
        {"$a = []; $r = [array_pop($a), $a];", "Array(PhpArray({Int(0): Null, Int(1): Array(PhpArray({}))}))"},
        {"$a = ['x' => 1, 5 => 2, 9 => 3]; $r = [array_shift($a), $a];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Array(PhpArray({Int(0): Int(2), Int(1): Int(3)}))}))"},
        {"$a = ['x' => 1, 'y' => 2]; array_shift($a); $r = $a;", "Array(PhpArray({String(PhpString(\"y\")): Int(2)}))"},
        {"$a = ['k' => 'v', 7 => 'w']; $r = [array_unshift($a, 'p', 'q'), $a];",
         "Array(PhpArray({Int(0): Int(4), Int(1): Array(PhpArray({Int(0): String(PhpString(\"p\")), Int(1): "
         "String(PhpString(\"q\")), String(PhpString(\"k\")): String(PhpString(\"v\")), Int(2): String(PhpString(\"w\"))}))}))"},
        {"$a = [1 => 'a']; $r = [array_push($a, 'b'), $a];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Array(PhpArray({Int(1): String(PhpString(\"b\"))}))}))"},
        {"$a = [0 => 'a', 5 => 'b']; array_push($a, 'c'); $r = $a;",
         "Array(PhpArray({Int(0): String(PhpString(\"a\")), Int(5): String(PhpString(\"b\")), Int(2): String(PhpString(\"c\"))}))"},
        {"$a = [1, 2, 3, 4, 5]; $r = [array_splice($a, 1, 2, ['x']), $a];",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(2), Int(1): Int(3)})), Int(1): Array(PhpArray({Int(0): Int(1), "
         "Int(1): String(PhpString(\"x\")), Int(2): Int(4), Int(3): Int(5)}))}))"},
        {"$a = [1, 2, 3, 4, 5]; $r = [array_splice($a, -2), $a];",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(4), Int(1): Int(5)})), Int(1): Array(PhpArray({Int(0): Int(1), "
         "Int(1): Int(2), Int(2): Int(3)}))}))"},
        {"$a = [1, 2, 3, 4, 5]; $r = [array_splice($a, 1, -1), $a];",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(2), Int(1): Int(3), Int(2): Int(4)})), Int(1): "
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(5)}))}))"},
        {"$a = [1, 2]; $r = [array_splice($a, 1, null), $a];",
         "Array(PhpArray({Int(0): Array(PhpArray({})), Int(1): Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))}))"},
        {"$a = [1]; array_splice($a, 0, 0, null); $r = $a;", "Array(PhpArray({Int(0): Null, Int(1): Int(1)}))"},
        {"$a = ['k' => 1, 'j' => 2]; array_splice($a, 9); $r = $a;", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"$a = 'text'; $r = [array_splice($a, 1), $a];", "Array(PhpArray({Int(0): Array(PhpArray({})), Int(1): String(PhpString(\"text\"))}))"},
        {"class O { public $list = []; } $o = new O; array_push($o->list, 1); $r = $o->list;", "Array(PhpArray({}))"},
        {"$s = 'str'; $r = [array_push($s, 1), $s];", "Array(PhpArray({Int(0): Null, Int(1): String(PhpString(\"str\"))}))"},
        {"$a = [1]; try { array_push($a, f()); } catch (E $e) {} function f() { throw new E('x'); } $r = $a;",
         "Array(PhpArray({Int(0): Int(1)}))"},
    };
    for (auto& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
}

// A group that took no part in the match is still present as an empty string. No match, like a
// pattern that does not compile, gives 0 and replaces the old $m with an empty array.
// preg_match_all groups its results by group first and match second, and keeps the list for group
// 0 even with no matches. The offset flag does not change the result's shape, and a byte that is
// not valid UTF-8 comes back as the three-byte replacement character.
TEST(EvaluatorPregMatch, Table) {
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"$n = preg_match('/(a)(b)?/', 'a', $m); $r = [$n, $m];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Array(PhpArray({Int(0): String(PhpString(\"a\")), Int(1): "
         "String(PhpString(\"a\")), Int(2): String(PhpString(\"\"))}))}))"},
        {"$m = 'old'; $n = preg_match('/x/', 'abc', $m); $r = [$n, $m];", "Array(PhpArray({Int(0): Int(0), Int(1): Array(PhpArray({}))}))"},
        {"$n = preg_match('/(/', 's', $m); $r = [$n, $m];", "Array(PhpArray({Int(0): Int(0), Int(1): Array(PhpArray({}))}))"},
        {"$r = [preg_match('/A/i', 'a', $m), preg_match('/A/m', 'a', $m), preg_match('/a.b/', \"a\\nb\", $m), "
         "preg_match('abc', 'xabcx', $m)];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(0), Int(2): Int(1), Int(3): Int(1)}))"},
        {"$n = preg_match_all('/(\\d)/', 'a1b2', $m); $r = [$n, $m];",
         "Array(PhpArray({Int(0): Int(2), Int(1): Array(PhpArray({Int(0): Array(PhpArray({Int(0): String(PhpString(\"1\")), "
         "Int(1): String(PhpString(\"2\"))})), Int(1): Array(PhpArray({Int(0): String(PhpString(\"1\")), Int(1): "
         "String(PhpString(\"2\"))}))}))}))"},
        {"$n = preg_match_all('/z/', 'abc', $m); $r = [$n, $m];",
         "Array(PhpArray({Int(0): Int(0), Int(1): Array(PhpArray({Int(0): Array(PhpArray({}))}))}))"},
        {"$a = []; $r = [preg_match('/x/', 'x', $a['k']), $a];", "Array(PhpArray({Int(0): Int(1), Int(1): Array(PhpArray({}))}))"},
        {"$n = preg_match('/x/', 'x', $m, PREG_OFFSET_CAPTURE); $r = $m;", "Array(PhpArray({Int(0): String(PhpString(\"x\"))}))"},
        {"$n = preg_match('/(.)/', \"\\xff\", $m); $r = $m[1];", "String(PhpString(\"\xEF\xBF\xBD\"))"},
    };
    for (auto& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
    // The subject has 200000 matching characters, yet the count stops at 100000, so one call
    // cannot collect matches without bound.
    auto many = run("<?php $s = ''; for ($i = 0; $i < 200000; $i++) { $s .= 'a'; } $n = preg_match_all('/./', $s, $m);");
    EXPECT_EQ(many.global("n").int_value(), 100000);
}

// Matches whose work or copies grow with the subject: a search that reads
// to the subject's end at every match stops at the deadline (61 s for a
// 150-byte script), groups that would cost the engine minutes to extract are
// refused as PHP refuses a match past its limit (false, no matches), and
// copies of many long groups, or of many matches of many groups, stop at the
// memory limit before they are made.
TEST(EvaluatorPregMatch, LongOrManyGroupedMatchesStayBounded) {
    // A hundred groups nested around one a* all capture the same text, so a full extraction would
    // copy the whole subject 101 times.
    const std::string nested = "$p = '/' . str_repeat('(', 100) . 'a*' . str_repeat(')', 100) . '/'; ";
    struct Row {
        std::string script;
        // When an error kind is given the dump stays empty and is not compared.
        std::optional<VmError::Kind> error;  // none: ends normally, with $r dumped
        std::string dump;
    } rows[] = {
        // Within the limits the groups are all there.
        {"$n = preg_match('/((a*)b)/', str_repeat('a', 1000) . 'b', $m); $r = [$n, strlen($m[0]), strlen($m[2])];", {},
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(1001), Int(2): Int(1000)}))"},
        {"$r = preg_match_all('/.*y|x/', str_repeat('x', 300000), $m);", VmError::Kind::Timeout, ""},
        {nested + "$m = 'old'; $n = preg_match($p, str_repeat('a', 10485760), $m); $r = [$n, $m];", {},
         "Array(PhpArray({Int(0): Bool(false), Int(1): Array(PhpArray({}))}))"},
        {nested + "$n = preg_match_all($p, str_repeat('a', 1048576), $m); $r = [$n, $m];", {},
         "Array(PhpArray({Int(0): Bool(false), Int(1): Array(PhpArray({}))}))"},
        {"$n = preg_match('/((((a*))))/', str_repeat('a', 4194304), $m);", VmError::Kind::MemoryLimit, ""},
        {"$n = preg_match_all('/(a)(a)(a)(a)/', str_repeat('a', 400000), $m);", VmError::Kind::MemoryLimit, ""},
    };
    // The memory limit of 16 << 20 is 16 MiB. The row with four nested groups on a 4 MiB subject
    // needs five copies, 20 MiB, and goes over it. The last row makes 400000 / 4 = 100000 matches
    // of five strings each. In the timeout row every x makes .* read to the end in search of a y,
    // about 300000 * 300000 / 2 = 45 billion characters in all.
    for (const Row& row : rows) {
        auto r = sandbox::run_bounded({row.script, row.error}, [](sandbox::PhpVm& vm) { vm.limits.max_memory = 16 << 20; });
        if (!row.error && r.ok()) {
            EXPECT_EQ(r.global("r").debug(), row.dump) << row.script;
        }
    }
}

}  // namespace
