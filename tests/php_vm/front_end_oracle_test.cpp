// Source read the way PHP reads it: each snippet goes through the tokenizer,
// the parser and the evaluator, and must print what Debian's php prints.
// These are the shapes real web shells and modern PHP libraries are written
// in; reading one differently loses the code that follows it.

#include <gtest/gtest.h>

#include <string>

#include "../support/sandbox.hpp"

namespace {

// One snippet and its label. The cases are written as brace pairs, so the order of the two fields
// matters.
struct Case {
    // Appears only in the failure message and does not affect the comparison. It points at a
    // string literal and owns nothing.
    const char* what;
    // Complete source including its opening tag, handed unchanged to both php and the sandbox.
    std::string script;
};

// Takes the expected text from php itself, so a case carries no expected output and can't disagree
// with the real language. It has to return void because GTEST_SKIP and its message expand to a
// plain return.
void expect_same_as_php(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::optional<std::string> want = sandbox::php_oracle(c.script);
        // Leaves only this helper, not the TEST that called it. Each caller makes this call its
        // last statement, so nothing runs after a skip.
        if (!want) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
        auto r = sandbox::run(c.script);
        // The optional is dereferenced only after the check above. A mismatch is recorded and the
        // loop goes on, so one run reports all differing cases of a table.
        EXPECT_EQ(r.out(), *want) << c.what << "\n" << c.script;
    }
}

// The C++ escapes put raw bytes into the script, so PHP sees the same name in single quotes, in
// double quotes and after a dollar sign. A hex escape swallows every hex digit that follows it:
// "\xA9K" works because K is not one, but a name continuing with a digit or a to f needs a split
// literal. The Latin-1 case prints 121; if both bytes were folded into one replacement character,
// the second assignment would win and it would print 222.
TEST(FrontEndOracle, NonAsciiNamesHaveOneSpelling) {
    // "\xE2\x96\x9C" is one UTF-8 character; "\xE9" and "\xE8" are Latin-1
    // bytes that are no UTF-8 and must not fold into one name.
    expect_same_as_php({
        {"written name called through $GLOBALS",
         "<?php $\xE2\x96\x9C = 'base64_decode'; function d($s) { return $GLOBALS[\"\xE2\x96\x9C\"]($s); }"
         " eval(d('ZWNobyAiUEFZTE9BRCI7'));"},
        {"written name read as ${'...'} and $$n",
         "<?php $\xE2\x96\x9C = 'a'; $n = \"\xE2\x96\x9C\"; echo ${\"\xE2\x96\x9C\"}, $$n, \"${\xE2\x96\x9C}\";"},
        {"computed name read as written",
         "<?php ${\"\xC3\xA9\xC3\xA9\"} = 'b'; $GLOBALS['\xE2\x96\x9C'] = 'c'; echo $\xC3\xA9\xC3\xA9, $\xE2\x96\x9C;"},
        {"function declared with a non-ASCII name, called by a string",
         "<?php function \xC3\xA9\xC3\xA9($x) { return \"F$x\"; } $f = \"\xC3\xA9\xC3\xA9\"; echo $f(1),"
         " call_user_func('\xC3\xA9\xC3\xA9', 2), function_exists(\"\xC3\xA9\xC3\xA9\") ? 'y' : 'n';"},
        {"constant defined by define() and read as written",
         "<?php define(\"\xC3\xA9K\", 'V'); echo \xC3\xA9K, defined('\xC3\xA9K') ? 'y' : 'n';"},
        {"Latin-1 names stay apart",
         "<?php $\xE9 = 1; $\xE8 = 2; echo ${\"\xE9\"}, ${\"\xE8\"}, $GLOBALS[\"\xE9\"];"},
        {"extract and compact with a non-ASCII name",
         "<?php extract(['\xC3\xA9' => 'x']); echo $\xC3\xA9; $\xE2\x96\x9C = 'y'; echo implode(',', compact('\xE2\x96\x9C'));"},
        {"a global array walked by name",
         "<?php $\xE2\x96\x9C = 'z'; foreach ($GLOBALS as $k => $v) if ($k === \"\xE2\x96\x9C\") echo $v;"},
    });
}

// A closing tag ends the statement like a semicolon. In the first case, dropping the adjacent tags
// without ending the statement would leave $a = 5 -1 and print 4 where PHP prints 5. In the
// second, the echo tag prints 3 and the last block prints 2, giving 32.
TEST(FrontEndOracle, CloseTagsAndHaltEndCode) {
    // In the halt cases only a is printed: whatever follows the halt statement is data, and the
    // keyword counts in any mix of capitals.
    expect_same_as_php({
        {"?><?php with nothing between ends the statement", "<?php $a = 5 ?><?php -1; echo $a, \"\\n\";"},
        {"?><?= after an expression", "<?php $a = 2 ?><?= $a + 1 ?><?php echo $a;"},
        {"?> as the last statement's end", "<?php $b = 'x' . 'y' ?>"},
        {"__HALT_COMPILER in capitals", "<?php echo 'a'; __HALT_COMPILER(); echo 'b';"},
        {"__halt_compiler in mixed case", "<?php echo 'a'; __Halt_Compiler(); echo 'b';"},
    });
}

// Simple syntax takes just one subscript or one property, so "$a[0][1]" gives x[1] and "$o->p->q"
// gives P->q. Its unquoted keys have their own rules: k is the string 'k', -1 is an integer, and
// 01 is the string '01', which finds z and not the element at 1.
TEST(FrontEndOracle, StringsInterpolateAsInPhp) {
    // The end of a braced expression can't be found by looking for the first closing brace:
    // "{$a['}']}" holds one inside a key, and that case prints <BC>. An interpolated string also
    // acts as a single operand, so "$x" + 1 is 4. For heredocs, the closing label's indentation is
    // taken off each line, so six blanks before b become two under a label indented by four. A
    // label missed after <<< and a blank would let the apostrophe in Don't open a string and
    // swallow the eval below it.
    expect_same_as_php({
        {"the reproduction's interpolations",
         "<?php $a = ['x', 'y']; echo \"$a[0]$a[1]\", \"\\n\";\n$b = ['k' => 'K']; echo \"$b[k]\", \"\\n\";\n"
         "class O { public $p = 'P'; function m() { return 'M'; } } $o = new O;\necho \"{$o->p}\", \"\\n\";\n"
         "echo \"$o->p\", \"\\n\";\necho \"{$o->m()}\", \"\\n\";\n$f = 'strtoupper'; echo \"{$f('abc')}\", \"\\n\";\n"},
        {"elements, keys and properties in simple syntax",
         "<?php $a = ['x', 'y', 'k' => 'K', -1 => 'm', '01' => 'z']; $i = 1;"
         " echo \"$a[0]$a[1] $a[k] $a[-1] $a[01] $a[$i] $a[0][1]\", \"\\n\";"
         " class O { public $p = 'P'; function m() { return 'M'; } } $o = new O;"
         " echo \"$o->p $o->p->q\", \"\\n\";"},
        {"expressions in braces",
         "<?php class O { public $p = 'P'; public $q = ['r' => 'R']; function m($x) { return \"M$x\"; } } $o = new O;"
         " $f = 'strtoupper'; $a = ['k' => 'K', 'K' => 'KK']; echo \"{$o->p}{$o->m(1)}{$f('abc')}{$o->q['r']}\","
         " \"{$a[$a['k']]} {$a[\"k\"]} ${f}\", \"\\n\";"},
        {"a string inside the braces holding a closing brace",
         "<?php $a = ['}' => 'B', 'k1' => 'C']; $n = 1; echo \"<{$a['}']}{$a[\"k$n\"]}>\";"},
        {"variable variables in a string",
         "<?php $name = 'v'; $v = 'V'; $arr = ['q' => 'Q']; echo \"${name} ${'name'} {$$name} ${arr['q']}\";"},
        {"interpolated text keeps its place in an expression",
         "<?php $x = 3; echo \"$x\" + 1, ' ', strlen(\"ab{$x}\"), ' ', \"{$x}\" . \"{$x}\";"},
        {"heredoc interpolates like a double-quoted string",
         "<?php $name = 'World'; $f = 'strrev';\necho <<<EOT\nHello $name {$f('cba')} \\x41\\t\"q\" \\\"k\\\"\nEOT;\n"
         "echo \"\\n\";\necho <<<'NOW'\nraw $name {$f}\nNOW;\necho \"\\n\";\n"},
        {"blanks before the label",
         "<?php\n$html = <<< EOT\nDon't panic\nEOT;\neval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));\n"},
        {"a closing label followed by code on its line",
         "<?php echo strlen(<<<EOT\nabc\nEOT), implode(',', [<<<A\none\nA, <<<'B'\ntwo\nB]), <<<C\nthree\nC . \"!\";\n"
         "eval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));"},
        {"the closing label's indentation leaves every line",
         "<?php $x = 'X';\necho <<<EOT\n    a $x\n      b\n\n    c\n    EOT;\necho '|', <<<'N'\n\t\tn1\n\t\t n2\n\t\tN;\n"},
    });
}

// A prefix operator in front of a variable being assigned applies to the result of the assignment,
// although it binds tighter than the equals sign. So !$x = strlen('') stores 0 in $x and then
// tests true, and $y = !$z = 5 leaves $z at 5 and $y false. With instanceof it is the other way
// round: the class check comes first and its result is negated.
TEST(FrontEndOracle, OperatorsBindAsInPhp) {
    // json_encode is used where types matter, since echo would print false as nothing and the
    // string "7" just like the number 7. A list assignment has its right-hand side as its value,
    // which is why the while loop ends once nxt() returns false.
    expect_same_as_php({
        {"negation of an assignment",
         "<?php if (!$x = strlen('')) { echo \"empty\\n\"; } else { echo \"nonempty\\n\"; }\n"
         "$y = !$z = 5; echo json_encode([$x, $y, $z]);\n"},
        {"other prefix operators before an assignment",
         "<?php $a = -$b = 2; $c = ~$d = 5; $e = (string)$f = 7; $g = @$h['k'] = 'v'; $i = !!$j = 0;"
         " echo json_encode([$a, $b, $c, $d, $e, $f, $g, $h, $i, $j]);"},
        {"a negated assignment as a loop condition",
         "<?php $q = [1, 2, 0, 3]; $n = 0; while (!($v = array_shift($q)) == false) { $n += $v; } echo $n;"},
        {"! and instanceof", "<?php class B {} class C {} $a = new C; echo json_encode([!$a instanceof B, !$a instanceof C]);"},
        {"(object) casts",
         "<?php $o = (object)['s' => 'ZWNobyAiT0siOw==', 'n' => 1]; eval(base64_decode($o->s)); echo $o->n;"
         " $p = (object)'str'; echo $p->scalar; $e = (object)null; echo isset($e->x) ? 'set' : 'unset';"},
        {"top-level const",
         "<?php\nconst X = \"ZWNobyAiTVZDSEFJTl9PSyI7\";\neval(base64_decode(X));\nconst A = 1, B = A + 1; echo A, B;\n"},
        {"short list as the target of an assignment in a condition",
         "<?php $m = ['ZWNobyAiTVZDSEFJTl9PSyI7', 'ZWNobyAiLiI7']; $i = 0;"
         " function nxt() { global $m, $i; return $i < count($m) ? [$i, $m[$i++]] : false; }"
         " while ([$k, $v] = nxt()) { eval(base64_decode($v)); echo $k; }"
         " if ([, $b] = [1, 2]) echo $b; echo implode(',', [$x, [$y]] = [3, [4]]), $x, $y;"},
    });
}

// Most cases put code after the class, because a signature that is misread can make the class body
// run on and take that code with it. Even the promotion case that never creates an object shows
// this: its "top" line appears only if the parser found the end of the class.
TEST(FrontEndOracle, ModernDeclarationsKeepTheirClass) {
    // An ampersand has two meanings in these parameter lists: in I&Q $q it joins two types, in
    // &...$rest it marks a reference. The promoted parameters print cA70: c from the constructor
    // body, A from the property, 7 from the default and 0 for the empty array.
    expect_same_as_php({
        {"a union return type before an appended payload",
         "<?php\nclass Plugin {\n    public function load(): array|false { $r = []; return $r; }\n}\n$p = new Plugin;\n"
         "eval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));\n"},
        {"constructor promotion",
         "<?php\nclass B {\n    public function __construct(private int $x = 0) { }\n    public function run() { return 2; }\n}\n"
         "echo \"top\\n\";\n"},
        {"promoted parameters are properties",
         "<?php class P { public function __construct(public string $a, protected ?int $b = 7, public readonly array $c = [],)"
         " { echo 'c'; } function b() { return $this->b; } } $p = new P('A'); echo $p->a, $p->b(), count($p->c);"},
        {"nullable, static and intersection types",
         "<?php interface I {} class Q implements I { public static ?int $n = 3; private ?Q $next = null;"
         " static function make(): static { return new Q; } function id(I&Q $q, ?string ...$rest): ?Q { return $q; }"
         " function v(): int|string|null { return self::$n; } }"
         " $q = Q::make(); echo $q->id($q) instanceof Q ? 'Q' : '-', $q->v();"},
        {"a function with a by-reference variadic and a trailing comma",
         "<?php function f($a, &...$rest,) { return $a; } echo f('x');"},
    });
}

// PHP rejects these files whole; the sandbox drops the broken declaration
// and runs the rest, never the declaration's own statements.
TEST(FrontEnd, BrokenDeclarationsKeepTheirCodeToThemselves) {
    // The function bodies contain return, which at the top level would end the script, so a body
    // leaking out of its declaration cuts the output short. The last script puts the broken class
    // inside an if block: skipping past the class's own brace would lose PAY, and closing the
    // wrong block could lose LOAD.
    const char* scripts[] = {
        "<?php class Broken { function f(): { return 1; } function g() { return 2; } }\n"
        "eval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));",
        "<?php class Broken { public function run() { return 1; } public $x = ; }\n"
        "eval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));",
        "<?php function broken(int $a = ) { return 1; }\neval(base64_decode('ZWNobyAiUEFZTE9BRCI7'));",
        "<?php if (true) { class Broken { const X 1; function f() { return 1; } } echo 'PAY'; } echo 'LOAD';",
    };
    // The expected text is written out here because php gives no output to compare with. This test
    // therefore runs without php installed.
    for (const char* script : scripts) EXPECT_EQ(sandbox::run(script).out(), "PAYLOAD") << script;
}

// The class has a property that is really called name, holding N, so reading $o->$name as $o->name
// shows up as N where PHP prints Q. With $v = 'name' and $name = 'q', $o->$$v is resolved in two
// steps and also ends at Q. The same applies to calls: A::$m(1) calls the method named by $m and
// does not read a static property.
TEST(FrontEndOracle, MembersNamedAtRunTime) {
    // A foreach target is worked out afresh on each pass. With $d[$i] and $i++ in the body, a goes
    // to index 0 and b to index 1; fixing the index once would leave only b. A key target of
    // $keys[] likewise appends on each pass and gives k1,k2.
    expect_same_as_php({
        {"properties named by a variable, a variable variable and an expression",
         "<?php class O { public $p = 'P'; public $q = 'Q'; public $name = 'N'; } $o = new O; $name = 'q'; $v = 'name';"
         " echo $o->$name, $o->${'name'}, $o->$$v, $o->{'p'}, $o->{$name}, $o->{'na' . 'me'};"
         " $o->$name = 'q2'; $o->{'p'} = 'p2'; echo $o->q, $o->p;"},
        {"methods named at run time",
         "<?php class O { function run($x) { return \"R$x\"; } function sys() { return 'S'; } } $o = new O;"
         " $m = 'run'; $k = 'm'; echo $o->$m(1), $o->{'r' . 'un'}(2), $o->${'m'}(3), $o->${$k}(4), $o->{$m}(5);"},
        {"static methods named at run time and on a class in a variable",
         "<?php class A { static function s($x = '') { return \"S$x\"; } static function t() { return 'T'; } }"
         " $m = 's'; $c = 'A'; echo A::$m(1), $c::s(2), $c::$m(3), $c::t(); $o = new A; echo $o::t();"},
        {"a payload assembled through a dynamic call",
         "<?php class D { function dec($s) { return base64_decode($s); } } $d = new D; $f = 'dec';"
         " eval($d->$f('ZWNobyAiUEFZTE9BRCI7'));"},
        {"foreach into elements, properties and lists",
         "<?php class O { public $p; } $o = new O; $d = []; $i = 0;"
         " foreach (['a', 'b'] as $d[$i]) { $i++; } echo implode(',', $d);"
         " foreach (['x' => 1] as $k => $o->p) {} echo $k, $o->p;"
         " foreach ([[1, [2]], [3, [4]]] as [$a, [$b]]) echo $a, $b; foreach ([[5, 6]] as list(, $z)) echo $z;"
         " $keys = []; foreach (['k1' => 1, 'k2' => 2] as $keys[] => $v) {} echo implode(',', $keys);"},
    });
}

}  // namespace
