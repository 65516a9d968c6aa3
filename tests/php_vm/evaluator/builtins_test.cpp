// The PHP functions the evaluator carries out itself: str_replace with
// arrays, preg_replace and preg_replace_callback, array_map, array_filter,
// extract, parse_str, array_walk and sorting.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include "../../support/cpu_time.hpp"
#include "../../support/sandbox.hpp"

namespace {

using namespace kestrion::php_vm::evaluator;
using sandbox::run;
using sandbox::VmError;

// Runs the script and renders $r.
std::string dump_of(const std::string& script, std::function<void(sandbox::PhpVm&)> setup = {}) {
    // The check does not stop the test, so after a failed run $r is still read and the row reports
    // both the error and the wrong value.
    auto r = run("<?php " + script, std::move(setup));
    EXPECT_TRUE(r.ok()) << script << (r.ok() ? "" : r.error().display());
    return r.global("r").debug();
}

// The text goes in as given, so special characters must be written in their escaped debug form:
// str("a\\nB") stands for a, line feed, B.
std::string str(const char* s) { return std::string("String(PhpString(\"") + s + "\"))"; }

// A script that leaves its result in $r, and the debug form expected of it. That form names the
// types, so Int(2) and the string "2" cannot pass for each other.
struct Case {
    const char* script;
    std::string dump;
};

void expect_dumps(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
}

// Pairs are applied one after the other to the result so far: a becomes b, and the next pair turns
// that into c. An empty search is skipped but uses up its replacement, so a is paired with "2". A
// plain string replacement serves the first search only: in "ab" a becomes x and b is removed.
// Array subjects keep their keys, and their values become strings.
TEST(EvaluatorStringReplace, Arrays) {
    expect_dumps({
        {"$r = str_replace(['a', 'b'], 'x', 'ab');", str("x")},
        {"$r = str_replace(['a', 'b'], ['b', 'c'], 'a');", str("c")},
        {"$r = str_replace('a', ['x', 'y'], 'aa');", str("xx")},
        {"$r = str_replace(['aa'], ['b'], 'aaa');", str("ba")},
        {"$r = str_replace(['', 'a'], ['1', '2'], 'a');", str("2")},
        {"$r = str_ireplace(['ABC'], 'x', 'aBcabc');", str("xx")},
        {"$r = str_ireplace(['É'], 'x', 'é');", str("é")},
        {"$r = str_replace([], 'x', 'abc');", str("abc")},
        {"$r = str_replace(['1'], ['one'], ['k' => 1, 2 => [3]]);",
         "Array(PhpArray({String(PhpString(\"k\")): " + str("one") + ", Int(2): " + str("Array") + "}))"},
        {"$r = STR_REPLACE(['b'], ['B'], 'abc', $count);", str("aBc")},
    });
    // An escape with a digit that is not hexadecimal stays as written. Bytes that are not valid
    // UTF-8 come out as the replacement character, EF BF BD, here and in php_string_to_string.
    EXPECT_EQ(url_decode("%41%2g%"), "A%2g%");
    EXPECT_EQ(url_decode("a+b"), "a b");
    EXPECT_EQ(url_decode("%C3%A9"), "é");
    EXPECT_EQ(url_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(php_string_to_string(kestrion::php_vm::value::PhpString(std::string("a\xFF" "b"))), "a\xEF\xBF\xBD" "b");
}

TEST(EvaluatorStringReplace, ResultIsBoundedByTheStringLimit) {
    // The full result would be 12 bytes; it is cut at 8, in the middle of the third "xyz", and the
    // run goes on.
    auto r = run("<?php $r = str_replace(['a'], ['xyz'], 'aaaa');", [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 8; });
    EXPECT_EQ(r.global("r").string_value().bytes(), "xyzxyzxy");
}

// Replacements whose result or work grows with their inputs: the result
// stops at the string limit as soon as it reaches it (the whole result was
// built first: gigabytes), the work stops at the deadline (minutes), and
// copies of many long groups stop at the memory limit before they are made.
TEST(EvaluatorStringReplace, LargeResultsAndLongWorkStayBounded) {
    // "abx" never occurs in the 1 MiB subject, but its first two bytes do, so none of the 90000
    // searches can be passed over early. This tests long work without a growing result.
    const std::string searches =
        "$search = array_fill(0, 90000, 'abx'); $s = str_repeat('abcdefgh', 131072); ";
    // Sixty nested groups capture the same stretch, so a single match over 1 MiB would need some
    // sixty copies of it in the callback's match array.
    const std::string nested = "'/' . str_repeat('(', 60) . 'a*' . str_repeat(')', 60) . '/'";
    // The first row would grow to 100000 times 100000 bytes, 10 GB, if it were not stopped. The
    // '$1$2' row lands exactly on the limit with two copies of 1 << 19 bytes.
    struct Row {
        std::string script;
        std::optional<VmError::Kind> error;  // none: ends normally, with the length of $r
        std::size_t length;
    } rows[] = {
        {"$r = str_replace(['a'], [str_repeat('B', 100000)], str_repeat('a', 100000));", {}, 1 << 20},
        {"$r = str_ireplace(['A'], [str_repeat('B', 100000)], str_repeat('a', 100000));", {}, 1 << 20},
        {"$r = preg_replace('/.+/', str_repeat('$0', 100000), str_repeat('a', 100000));", {}, 1 << 20},
        {"$r = preg_replace('/(a)(.)/', str_repeat('\\1$2', 100000), str_repeat('ab', 1000));", {}, 1 << 20},
        {searches + "$r = str_replace($search, 'q', $s);", VmError::Kind::Timeout, 0},
        // Searches whose first two bytes never meet in the text are passed over.
        {"$search = []; for ($i = 0; $i < 20000; $i++) $search[] = 'zz' . $i; "
         "$r = str_replace($search, 'q', str_repeat('abcdefgh', 131072));", {}, 1 << 20},
        {searches + "$r = str_ireplace($search, ['q'], $s);", VmError::Kind::Timeout, 0},
        {"$r = preg_replace_callback(" + nested + ", 'strlen', str_repeat('a', 1 << 20));", VmError::Kind::MemoryLimit, 0},
        {"$r = preg_replace(" + nested + ", '$1$2', str_repeat('a', 1 << 19));", {}, 1 << 20},
        // A thousand copies of one subject share one result; distinct
        // results are held to the memory limit.
        {"$a = array_fill(0, 1000, str_repeat('a', 1 << 20)); $r = str_repeat('.', count(str_replace(['x'], ['y'], $a)));", {}, 1000},
        {"$a = []; for ($i = 0; $i < 80; $i++) $a[] = str_repeat('a', 1 << 19) . $i; $r = str_replace(['a'], ['b'], $a);",
         VmError::Kind::MemoryLimit, 0},
    };
    for (const Row& row : rows) {
        auto r = sandbox::run_bounded({row.script, row.error}, [](sandbox::PhpVm& vm) { vm.limits.max_string_size = 1 << 20; });
        // The length means something only for a script that was expected to finish and did.
        if (!row.error && r.ok()) {
            EXPECT_EQ(r.global("r").string_value().size(), row.length) << row.script;
        }
    }
}

// A pattern without a delimiter, an end or a valid body returns the subject unchanged. References
// take a single digit, so $10 is group 1 followed by a 0, and a group that took no part expands to
// nothing. No empty match is taken at the end of a nonempty subject, so 'ab' gives "-a-b". Invalid
// UTF-8 in the subject is replaced even when nothing matches.
TEST(EvaluatorPregReplace, PatternsAndReferences) {
    expect_dumps({
        {"$r = preg_replace('/a/', 'b', 'banana');", str("bbnbnb")},
        {"$r = preg_replace('#A#i', 'b', 'bAnAnA');", str("bbnbnb")},
        {"$r = preg_replace('(x)', 'y', 'axb');", str("ayb")},
        {"$r = [preg_replace('abc', 'y', 'abc'), preg_replace('/abc', 'y', 'abc'), preg_replace('/(/', 'y', '(')];",
         "Array(PhpArray({Int(0): " + str("abc") + ", Int(1): " + str("abc") + ", Int(2): " + str("(") + "}))"},
        {"$r = preg_replace('/(a)(b)?/', '[$1|$2|\\\\1|$3]', 'a');", str("[a||a|]")},
        {"$r = preg_replace('/(x)/', '$10 ${1}', 'x');", str("x0 ${1}")},
        {"$r = preg_replace('/x*/', '-', 'ab');", str("-a-b")},
        {"$r = preg_replace('/x*/', '-', '');", str("-")},
        {"$r = preg_replace('/q/', '-', \"a\\xffb\");", str("a\xEF\xBF\xBD" "b")},
        {"$r = preg_replace(['/a/'], 'b', 'Array');", str("Array")},
        {"$r = preg_replace('/^b/m', 'B', \"a\\nb\");", str("a\\nB")},
        {"$r = preg_replace('/a.b/s', 'X', \"a\\nb\");", str("X")},
    });
    // Text brought in by a group is expanded in turn: group 1 holds "$0", so "$1\1" becomes "$0$0"
    // and then "allall".
    EXPECT_EQ(expand_backreferences("$1\\1", std::vector<std::optional<std::string_view>>{"all", "$0"}), "allall");
    // An empty text or a lone delimiter gives no value. Otherwise the pair holds the body and the
    // modifiers; an opening bracket ends at its closing partner, and a leading space is skipped.
    EXPECT_FALSE(strip_php_regex("").has_value());
    EXPECT_FALSE(strip_php_regex("/").has_value());
    EXPECT_EQ(strip_php_regex("{a}ix")->second, "ix");
    EXPECT_EQ(strip_php_regex(" 'a'eis")->first, "a");
    EXPECT_EQ(strip_php_regex(" 'a'eis")->second, "eis");
}

// With the e modifier the references are filled in first and the outcome runs as PHP code for each
// match. Its value replaces the match; code that does not parse or calls an unknown function gives
// an empty string. Assignments reach the script's own variables, so $x keeps 'cd' from the last
// match.
TEST(EvaluatorPregReplace, EvalModifier) {
    expect_dumps({
        {"$r = preg_replace('/(\\w+)/e', 'strtoupper(\\'$1\\')', 'ab cd');", str("AB CD")},
        {"preg_replace('/(\\w+)/e', '$x = \\'$1\\'', 'ab cd'); $r = $x;", str("cd")},
        {"$r = preg_replace('/(\\w+)/e', 'if (', 'ab cd');", str(" ")},
        {"$r = preg_replace('/(\\w+)/e', 'undefined_fn()', 'ab');", str("")},
        {"$r = preg_replace('/a/e', 'return 5; 6;', 'xa');", str("x5")},
    });
    // The code is captured when it is given whole or brought in by the match,
    // not when it is a formula run on each match.
    auto r = run("<?php preg_replace('/a/e', 'eval(\"1;\")', 'a');");
    EXPECT_EQ(r.vm->eval_results, (std::vector<std::string>{"eval(\"1;\")", "1;"}));
    const std::string code = "$hidden = 'captured as the code the match brought in';";
    // The backslash put before the code keeps PHP from interpolating $hidden in the double-quoted
    // string. The pattern then captures the whole code, and the replacement \1 turns into it.
    auto brought = run("<?php preg_replace('/(.+)/e', '\\1', \"\\" + code + "\");");
    EXPECT_EQ(brought.vm->eval_results, std::vector<std::string>{code});
    EXPECT_EQ(brought.global("hidden").string_value().bytes(), "captured as the code the match brought in");
    // Here the match only supplies a number to the formula, as in 96 + 1 for the letter a, so
    // nothing is recorded.
    auto formula = run("<?php $s = preg_replace('/(\\d+)/e', 'chr($1 + 1)', '96 97 98');");
    EXPECT_EQ(formula.global("s").string_value().bytes(), "a b c");
    EXPECT_TRUE(formula.vm->eval_results.empty());
}

TEST(EvaluatorPregReplace, CapsAndSteps) {
    // The subject has 20000 matches, more than either cap: a plain replacement stops after 10000
    // and one that runs code after 1000, and the rest of the text is copied as it was.
    auto caps = run("<?php $s = ''; for ($i = 0; $i < 20000; $i++) { $s .= 'a'; } $r = preg_replace('/a/', 'b', $s); "
                    "$e = preg_replace('/a/e', '\"c\"', $s);");
    std::string r(caps.global("r").string_value().bytes()), e(caps.global("e").string_value().bytes());
    EXPECT_EQ(r, std::string(10000, 'b') + std::string(10000, 'a'));
    EXPECT_EQ(e, std::string(1000, 'c') + std::string(19000, 'a'));

    // Both subjects have two matches; the one with text after its last match costs one step more.
    struct {
        const char* call;
        uint64_t steps;
    } steps[] = {
        {"preg_replace('/x/', '', 'axbxc')", 4},
        {"preg_replace('/x/', '', 'axbx')", 3},
        {"preg_replace_callback('/x/', 'f', 'axbxc')", 2},
    };
    for (auto& s : steps) {
        // The baseline assigns a literal where the other script makes the call, so the difference
        // of the two counts is the cost of the call.
        auto base = run("<?php function f($m) { return ''; } $r = 1;");
        auto with = run(std::string("<?php function f($m) { return ''; } $r = ") + s.call + ";");
        // The call's own steps, beyond the call node and its three argument nodes.
        uint64_t callback_steps = std::string(s.call).starts_with("preg_replace_callback") ? 2 * (1 + 3) : 0;
        EXPECT_EQ(with.vm->instruction_count - base.vm->instruction_count - 5 - callback_steps, s.steps) << s.call;
    }
    // The limit is hit while matches are being replaced. The error ends the script before the
    // assignment, so $r gets no partial result.
    auto fail = run("<?php $r = preg_replace('/x/', '', 'xxxxxxxxxxxxxxxxxxxxxxxxxx');",
                    [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 20; });
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error(), VmError::instruction_limit(20));
    EXPECT_TRUE(fail.global("r").is_null());
}

// A group that took no part is an empty string in $m if a later group matched, and is absent if
// none did, which isset($m[2]) tells. Callback names ignore case and may name a builtin: STRREV
// gets the match array as the text "Array" and returns "yarrA" for each of the two matches.
TEST(EvaluatorPregReplace, Callback) {
    expect_dumps({
        {"$r = preg_replace_callback('/(a)(x)?(b)/', function ($m) { return $m[0] . '|' . $m[1] . '|' . $m[2] . '|' . $m[3]; }, 'ab');",
         str("ab|a||b")},
        {"$got = []; preg_replace_callback('/(a)(x)?/', function ($m) use (&$got) { return ''; }, 'a'); "
         "$r = preg_replace_callback('/(a)(x)?/', 'keys_of', 'a'); function keys_of($m) { return isset($m[2]) ? 'has2' : 'no2'; }",
         str("no2")},
        {"$r = preg_replace_callback('/./', 'STRREV', 'ab');", str("yarrAyarrA")},
        {"$r = preg_replace_callback('/é|/', function ($m) { return '[' . $m[0] . ']'; }, 'é');", str("[é]")},
        {"function up($m) { return strtoupper_is($m[0]); } function strtoupper_is($s) { return $s . $s; } "
         "$r = preg_replace_callback('/b/', 'UP', 'abc');",
         str("abbc")},
    });
    // Empty matches move on by bytes, not characters, so one falls between the two bytes of é and
    // the result is not valid UTF-8.
    auto split = run("<?php $r = preg_replace_callback('/x*/', function ($m) { return '[]'; }, 'é');");
    EXPECT_EQ(split.global("r").string_value().bytes(), "[]\xC3[]\xA9");
    auto err = run("<?php $r = preg_replace_callback('/a/', function ($m) { throw new E('cb'); }, 'aaa');");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), VmError::runtime_error(""));
}

// One array keeps its keys; several are numbered anew and the shorter ones filled up with null. An
// unknown function gives null for each element. array_filter keeps the keys and follows PHP's
// truth rules, where '0' is false but '0.0' is true. Its callback gets the value even with
// ARRAY_FILTER_USE_KEY: neither 1 nor 2 equals 'x', so nothing is left.
TEST(EvaluatorArrayCallbacks, MapAndFilter) {
    expect_dumps({
        {"function up($s) { return $s . '!'; } $r = array_map('UP', ['a' => 'x', 5 => 'y']);",
         "Array(PhpArray({String(PhpString(\"a\")): " + str("x!") + ", Int(5): " + str("y!") + "}))"},
        {"$r = array_map(null, 5);", "Int(5)"},
        {"$r = array_map(null, ['k' => 1]);", "Array(PhpArray({String(PhpString(\"k\")): Int(1)}))"},
        {"function f($a) { echo 'called'; } $r = array_map('f', 'str');", "Null"},
        {"function pair($a, $b) { return [$a, $b]; } $r = array_map('pair', [1, 2], [3]);",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(1), Int(1): Int(3)})), Int(1): Array(PhpArray({Int(0): Int(2), "
         "Int(1): Null}))}))"},
        {"$r = array_map(null, ['a' => 1, 'b' => 2], [3]);",
         "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(1), Int(1): Int(3)})), Int(1): Array(PhpArray({Int(0): Int(2), "
         "Int(1): Null}))}))"},
        {"$r = array_map('f', [], []);", "Array(PhpArray({}))"},
        {"$r = array_map('f', 'a', 'b');", "Array(PhpArray({}))"},
        {"$r = array_map('nosuch', [1, 2]);", "Array(PhpArray({Int(0): Null, Int(1): Null}))"},
        {"$r = array_map(function ($v) { return $v * 2; }, [1, 2]);", "Array(PhpArray({Int(0): Int(2), Int(1): Int(4)}))"},
        {"$r = array_map(function ($a, $b) { return $a . $b; }, [1], [2]);", "Array(PhpArray({Int(0): " + str("12") + "}))"},
        {"class K { static function twice($v) { return $v * 2; } } $r = array_map(['K', 'twice'], [3]);",
         "Array(PhpArray({Int(0): Int(6)}))"},
        {"$r = array_filter([0, 1, '', '0', 'a', [], [0], null, 0.0]);",
         "Array(PhpArray({Int(1): Int(1), Int(4): " + str("a") + ", Int(6): Array(PhpArray({Int(0): Int(0)}))}))"},
        {"$r = array_filter(['x' => 1, 'y' => 2], function ($v) { return $v == 'x'; }, ARRAY_FILTER_USE_KEY);",
         "Array(PhpArray({}))"},
        {"$r = array_filter([1, 2], function ($v) { return $v == 1 ? '0.0' : '0'; });", "Array(PhpArray({Int(0): Int(1)}))"},
        {"$r = [array_filter(), array_filter('s')];", "Array(PhpArray({Int(0): Null, Int(1): Null}))"},
    });
    auto steps = [](const char* call) {
        return run(std::string("<?php $r = ") + call + ";").vm->instruction_count;
    };
    // Four further elements cost four steps, one each. With a callback each costs two, even if no
    // such function exists.
    EXPECT_EQ(steps("array_filter([1, 2, 3, 4, 5])") - steps("array_filter([1])"), 4u);
    EXPECT_EQ(steps("array_filter([1, 2], 'nosuch')") - steps("array_filter([1], 'nosuch')"), 2u);
    // The throw comes at the third element; the two results already made are dropped with the
    // call.
    auto fail = run("<?php $n = 0; $r = array_map(function ($v) use (&$n) { if ($v == 3) { throw new E('x'); } return $v; }, [1, 2, 3]);");
    ASSERT_FALSE(fail.ok());
    EXPECT_TRUE(fail.global("r").is_null());
}

// extract judges a name by how it starts: the key 5, '1c' and the empty key are passed over, so
// the first row counts 3, while 'a-b' is taken. parse_str decodes a name before reading it as an
// integer, so 5, 05 and %2B5 share the key 5 and the last value stays. A trailing [] makes a list,
// replacing an earlier plain value, but a[b][c] is one plain key.
TEST(EvaluatorExtractAndParseStr, Table) {
    expect_dumps({
        {"$n = extract(['a' => 1, 5 => 2, '_b' => 3, '1c' => 4, '' => 5, 'é' => 6]); $r = [$n, $a, $_b, $é];",
         "Array(PhpArray({Int(0): Int(3), Int(1): Int(1), Int(2): Int(3), Int(3): Int(6)}))"},
        {"$a = 'old'; extract(['a' => 'new'], EXTR_SKIP); $r = $a;", str("new")},
        {"$r = [extract('s'), extract(null)];", "Array(PhpArray({Int(0): Int(0), Int(1): Int(0)}))"},
        {"extract(['a-b' => 1, 'this' => 2]); $r = [${'a-b'}, ${'this'}];", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"parse_str('a=1&b=x+y%21'); $r = [$a, $b];", "Array(PhpArray({Int(0): " + str("1") + ", Int(1): " + str("x y!") + "}))"},
        {"parse_str('a[]=1&b=2'); $r = [isset($a), $b];", "Array(PhpArray({Int(0): Bool(false), Int(1): " + str("2") + "}))"},
        {"parse_str('a&=b&&c='); $r = [$a, $c];", "Array(PhpArray({Int(0): " + str("") + ", Int(1): " + str("") + "}))"},
        {"parse_str('a[]=1&a[]=2&b=3', $r);",
         "Array(PhpArray({String(PhpString(\"a\")): Array(PhpArray({Int(0): " + str("1") + ", Int(1): " + str("2") +
             "})), String(PhpString(\"b\")): " + str("3") + "}))"},
        {"parse_str('5=x&05=y&%2B5=z', $r);", "Array(PhpArray({Int(5): " + str("z") + "}))"},
        {"parse_str('a=1&a[]=2', $r);", "Array(PhpArray({String(PhpString(\"a\")): Array(PhpArray({Int(0): " + str("2") + "}))}))"},
        {"parse_str('a[b][c]=1', $r);", "Array(PhpArray({String(PhpString(\"a[b][c]\")): " + str("1") + "}))"},
        {"parse_str('5=y&5[]=x', $r);", "Array(PhpArray({Int(5): Array(PhpArray({Int(0): " + str("x") + "}))}))"},
        {"parse_str('[]=x&-=m&%2B=p& 7=s', $r);",
         "Array(PhpArray({String(PhpString(\"\")): Array(PhpArray({Int(0): " + str("x") + "})), String(PhpString(\"-\")): " +
             str("m") + ", String(PhpString(\"+\")): " + str("p") + ", String(PhpString(\" 7\")): " + str("s") + "}))"},
        {"class O { public $p; } $o = new O; $r = 'keep'; parse_str('a=1', $o->p); parse_str('a=1', $x['k']);", str("keep")},
        // Integer keys within range only, whatever the number of digits (a
        // twentieth digit wrapped around into a wrong integer).
        {"parse_str('92233720368547758080=x&184467440737095516160=y&9223372036854775808=z&-9223372036854775808=w&"
         "000000000000000000000007=v', $r); $r = array_keys($r);",
         "Array(PhpArray({Int(0): " + str("92233720368547758080") + ", Int(1): " + str("184467440737095516160") +
             ", Int(2): " + str("9223372036854775808") + ", Int(3): Int(-9223372036854775808), Int(4): Int(7)}))"},
    });
    auto steps = [](const std::string& text) {
        auto base = run("<?php $t = '" + text + "'; $x = 1;");
        auto with = run("<?php $t = '" + text + "'; parse_str($t);");
        return with.vm->instruction_count - base.vm->instruction_count;
    };
    // 300 pairs cost a single step more than an empty text, so pairs are charged in batches and
    // not one by one.
    std::string pieces;
    for (int i = 0; i < 300; ++i) {
        if (i) pieces += '&';
        pieces += fmt::format("v{}=1", i);
    }
    // The call node, its argument and the parse_str ticks, against an assignment of one literal.
    EXPECT_EQ(steps(pieces) - steps(""), 1u);
    EXPECT_EQ(steps(""), 4u);
}

// What the callback's first parameter holds at the end is written back, with or without the &. A
// throw does not stop the walk: over [1, 2, 3] the second call throws at 20, which is kept, and
// the third still runs and leaves 0. A missing argument with a default is null in a closure, while
// a named function gets its default.
TEST(EvaluatorArrayWalk, Table) {
    expect_dumps({
        {"$r = [1, 2]; array_walk($r, function ($v, $k) { $v = $v * 2; });", "Array(PhpArray({Int(0): Int(2), Int(1): Int(4)}))"},
        {"$r = [1, 2]; array_walk($r, function (&$v, $k) { $v = $v * 2; });", "Array(PhpArray({Int(0): Int(2), Int(1): Int(4)}))"},
        {"$n = 0; $r = [1, 2]; array_walk($r, function () { echo 'x'; });", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"function myfn($v) { $v = $v . '!'; } $r = ['a']; array_walk($r, 'MyFn');", "Array(PhpArray({Int(0): " + str("a!") + "}))"},
        {"$r = [' a ']; array_walk($r, 'trim');", "Array(PhpArray({Int(0): " + str(" a ") + "}))"},
        {"$seen = ''; $r = ['a' => 1, 3 => 2]; array_walk($r, function ($v, $k, $x) { global $seen; $seen .= $k . $x; }, 'X'); $r = $seen;",
         str("aX3X")},
        {"$r = [1]; array_walk($r, function ($v, $k, $x = 'd') { $v = $x === null ? 'null' : $x; });",
         "Array(PhpArray({Int(0): " + str("null") + "}))"},
        {"function fd($v, $k, $x = 'd') { $v = $x; } $r = [1]; array_walk($r, 'fd');", "Array(PhpArray({Int(0): " + str("d") + "}))"},
        {"$r = [1]; array_walk($r, 5); array_walk($r, true);", "Array(PhpArray({Int(0): Int(1)}))"},
        {"function g() { echo 'called'; } $r = 's'; array_walk($r, g());", str("s")},
        {"$r = [1, 2, 3]; array_walk($r, function ($v) { $v = $v * 10; if ($v == 20) { throw new E('x'); } $v = 0; });",
         "Array(PhpArray({Int(0): Int(0), Int(1): Int(20), Int(2): Int(0)}))"},
        {"$r = ['list' => [1], 5 => [2]]; array_walk($r['list'], function ($v) { $v = 'L'; }); "
         "array_walk($r['5'], function ($v) { $v = 'F'; });",
         "Array(PhpArray({String(PhpString(\"list\")): Array(PhpArray({Int(0): " + str("L") + "})), Int(5): "
         "Array(PhpArray({Int(0): " + str("F") + "}))}))"},
        {"$s = 'str'; $x = [1]; array_walk($s['k'], function ($v) {}); $r = $s;", str("str")},
        {"$x = [1]; array_walk($GLOBALS['x'], function ($v) { $v = 9; }); $r = $x;", "Array(PhpArray({Int(0): Int(1)}))"},
        {"$x = [1]; array_walk(${'GLOBALS'}['x'], function ($v) { $v = 9; }); $r = $x;", "Array(PhpArray({Int(0): Int(9)}))"},
        {"class W { function m($v, $k) { echo $v, $k; } } $r = ['a']; array_walk($r, [new W, 'm'], 'extra');",
         "Array(PhpArray({Int(0): " + str("a") + "}))"},
    });
    // Unlike a throw in the callback, the instruction limit does end the run, and the array keeps
    // the values it had before the walk.
    auto limit = run("<?php $a = [1, 2]; array_walk($a, function ($v) { while (true) {} });",
                     [](sandbox::PhpVm& vm) { vm.limits.max_instructions = 100; });
    ASSERT_FALSE(limit.ok());
    EXPECT_EQ(limit.error(), VmError::instruction_limit(100));
    EXPECT_EQ(limit.global("a").debug(), "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))");

    sandbox::Run deep;
    // Starting at this depth makes the first callback fail as nested too deeply, without a script
    // that recurses that far.
    deep.ev->call_depth = 256;
    deep.exec("<?php $a = [1]; $ok = array_walk($a, function ($v) { $v = 2; });");
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), VmError::runtime_error("maximum call depth exceeded"));
}

// Values are compared as text, hence "10", "1e1", "2", "9". Equal values keep their order in rsort
// and arsort too, so neither can be an ascending sort read backwards. ksort puts integer keys in
// numeric order ahead of the string key. An array element such as $a[0] is not sorted in place,
// and shuffle only numbers the values anew.
TEST(EvaluatorSorting, InPlace) {
    expect_dumps({
        {"$r = [10, 9, 2, '1e1']; sort($r);", "Array(PhpArray({Int(0): Int(10), Int(1): " + str("1e1") + ", Int(2): Int(2), Int(3): Int(9)}))"},
        {"$r = [-1, -2, -10]; sort($r);", "Array(PhpArray({Int(0): Int(-1), Int(1): Int(-10), Int(2): Int(-2)}))"},
        {"$r = [1, '1', true, 2]; rsort($r);",
         "Array(PhpArray({Int(0): Int(2), Int(1): Int(1), Int(2): " + str("1") + ", Int(3): Bool(true)}))"},
        {"$r = ['x' => 'b', 'y' => 'a', 5 => 'a']; asort($r);",
         "Array(PhpArray({String(PhpString(\"y\")): " + str("a") + ", Int(5): " + str("a") + ", String(PhpString(\"x\")): " +
             str("b") + "}))"},
        {"$r = ['x' => 'b', 'y' => 'a', 5 => 'a']; arsort($r);",
         "Array(PhpArray({String(PhpString(\"x\")): " + str("b") + ", String(PhpString(\"y\")): " + str("a") + ", Int(5): " +
             str("a") + "}))"},
        {"$r = [10 => 1, 'abc' => 2, -1 => 3, 9 => 4]; ksort($r);",
         "Array(PhpArray({Int(-1): Int(3), Int(9): Int(4), Int(10): Int(1), String(PhpString(\"abc\")): Int(2)}))"},
        {"$r = [10 => 1, 'abc' => 2, -1 => 3, 9 => 4]; krsort($r);",
         "Array(PhpArray({String(PhpString(\"abc\")): Int(2), Int(10): Int(1), Int(9): Int(4), Int(-1): Int(3)}))"},
        {"$r = ['x' => 1, 'y' => 2]; shuffle($r);", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"function f() { echo 'called'; } $r = [2, 1]; sort($r, f());", "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"$a = [[2, 1]]; sort($a[0]); $r = $a;", "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(2), Int(1): Int(1)}))}))"},
        {"$ok = sort($undefined); $r = [$ok, isset($undefined)];", "Array(PhpArray({Int(0): Bool(true), Int(1): Bool(false)}))"},
        {"$r = 'str'; sort($r);", str("str")},
    });
    // Mixed keys whose order is not consistent still keep every entry once.
    std::string mixed = "$r = [";
    // Even numbers give integer keys, odd ones text such as '7a'. The three keys added below
    // repeat none of these 50, so 53 entries must remain.
    for (int i = 0; i < 50; ++i) mixed += i % 2 ? fmt::format("'{}a' => {}, ", i * 7, i) : fmt::format("{} => {}, ", i * 37, i);
    mixed += "3 => 'x', 100 => 'y', '20a' => 'z']; $ok = ksort($r); $k = krsort($r);";
    auto r = run("<?php " + mixed);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.global("r").array_value().size(), 53u);
    EXPECT_TRUE(r.global("ok").bool_value());
}

// Sorting takes no step, so a loop of sorts over many long strings ran far
// past the deadline (20 s against 2): a sort reads the deadline as it
// compares, and copies of one long string compare equal without reading it.
TEST(EvaluatorSorting, LongSortsReadTheDeadline) {
    // The shared 200-byte prefix makes each comparison long. 100003 is prime, so the 90000 endings
    // all differ and array_flip loses no key.
    const std::string many = "$a = []; $p = str_repeat('a', 200); for ($i = 0; $i < 90000; $i++) $a[] = $p . (($i * 7919) % 100003); ";
    // The fourth row sorts copies of one string and must finish. In the fifth the two strings
    // differ only after 1 MiB, so comparing them reads it all and the deadline has to step in.
    const sandbox::BoundedScript rows[] = {
        {many + "while (true) { sort($a); rsort($a); }", VmError::Kind::Timeout},
        {many + "while (true) { asort($a); arsort($a); }", VmError::Kind::Timeout},
        {many + "$k = array_flip($a); while (true) { ksort($k); krsort($k); }", VmError::Kind::Timeout},
        {"$s = str_repeat('x', 1 << 20); $a = array_fill(0, 100000, $s); sort($a); rsort($a); asort($a);", {}},
        {"$s = str_repeat('x', 1 << 20); $t = $s . 'y'; $a = []; for ($i = 0; $i < 50000; $i++) { $a[] = $s; $a[] = $t; } "
         "sort($a);",
         VmError::Kind::Timeout},
    };
    // 1 GiB of memory leaves room for the big arrays, so that the deadline is what ends the run.
    for (const sandbox::BoundedScript& row : rows)
        sandbox::run_bounded(row, [](sandbox::PhpVm& vm) { vm.limits.max_memory = 1 << 30; });
}

TEST(EvaluatorSorting, UserComparators) {
    // The calls are those of a bubble sort: 3 is moved past 1 and 2, then (1,2) is compared. The
    // exchanges do not reach $a, which keeps its order although usort returns true.
    auto r = run("<?php $a = [3, 1, 2]; $ok = usort($a, function ($x, $y) { echo '(', $x, ',', $y, ')'; return $x - $y; });");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out(), "(3,1)(3,2)(1,2)");
    EXPECT_TRUE(r.global("ok").bool_value());
    EXPECT_EQ(r.global("a").debug(), "Array(PhpArray({Int(0): Int(3), Int(1): Int(1), Int(2): Int(2)}))");

    // Passes are not cut short when nothing is exchanged, so n elements take n(n - 1)/2 calls: 3
    // for three, 4950 for a hundred.
    auto count = [](const std::string& array) {
        auto c = run("<?php $n = 0; function cmp($a, $b) { global $n; $n++; return 0; } usort(" + array + ", 'CMP');");
        return c.global("n").int_value();
    };
    EXPECT_EQ(count("[1, 2, 3]"), 3);
    std::string hundred = "[";
    for (int i = 0; i < 100; ++i) hundred += std::to_string(i) + ",";
    EXPECT_EQ(count(hundred + "]"), 4950);

    // The uksort callback gets values, not keys: "12" comes from 1 and 2, where the keys would
    // give "ba".
    expect_dumps({
        {"$r = ''; function c($a, $b) { global $r; $r .= $a . $b; return 0; } uksort(['b' => 1, 'a' => 2], 'c');", str("12")},
        {"$r = [usort('s', 'f'), usort([], 'f'), usort([1], 'f')];",
         "Array(PhpArray({Int(0): Bool(false), Int(1): Bool(true), Int(2): Bool(true)}))"},
        {"$r = usort([2, 1], [new stdClass, 'm']);", "Bool(true)"},
    });
    // These results count as greater than 0. $seen gathers the left element of each call: 1 is
    // moved past 2 and 3, then 2 meets 3, giving 112.
    for (const char* result : {"'2abc'", "true", "[1]"}) {
        auto s = run(std::string("<?php $seen = ''; usort([1, 2, 3], function ($a, $b) { global $seen; $seen .= $a; return ") +
                     result + "; });");
        EXPECT_EQ(s.global("seen").string_value().bytes(), "112") << result;  // exchanged every time
    }
    // As integers none of these is above 0, since 0.9 is cut to 0. Nothing moves, and the calls
    // are (1,2), (2,3), (1,2).
    for (const char* result : {"0.9", "false", "null", "[]", "0", "-5"}) {
        auto s = run(std::string("<?php $seen = ''; usort([1, 2, 3], function ($a, $b) { global $seen; $seen .= $a; return ") +
                     result + "; });");
        EXPECT_EQ(s.global("seen").string_value().bytes(), "121") << result;
    }
    // Unlike in array_walk, a throw in the comparator ends the run.
    auto err = run("<?php usort([1, 2], function ($a, $b) { throw new E('cmp'); });");
    ASSERT_FALSE(err.ok());
}

}  // namespace
