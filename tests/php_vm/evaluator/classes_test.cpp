// Classes and objects: definitions, inheritance, constructors, methods,
// static access, closures and instanceof.

#include "php_vm/evaluator/mod.hpp"

#include <gtest/gtest.h>

#include "../../support/sandbox.hpp"

namespace {

using sandbox::run;
using sandbox::VmError;

// The script text carries its own opening tag, because expect_outputs hands it to run unchanged.
// The output is the complete text the script must print, not a part of it. Both members point at
// string literals, so a case owns nothing.
struct Case {
    const char* script;
    const char* output;
};

// Runs each case separately and compares everything it printed. Cases reuse class names such as A,
// C and Foo with different bodies, so they rely on nothing being left over from the case before.
// The checks are EXPECT, so one failing script does not hide the results of the others.
void expect_outputs(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        auto r = run(c.script);
        EXPECT_TRUE(r.ok()) << c.script << "\n" << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(r.out(), c.output) << c.script;
    }
}

// Takes a script without the opening tag, which it adds itself, and reads the answer back from the
// global $r. A script must therefore end by assigning $r. A failed run is reported here, with the
// script text, before the value is compared.
std::string dump_of(const std::string& script) {
    auto r = run("<?php " + script);
    EXPECT_TRUE(r.ok()) << script << (r.ok() ? "" : r.error().display());
    return r.global("r").debug();
}

// Comparing debug dumps pins the value type and the key order as well as the value. Some rules
// held here: a throwing constructor still leaves an object with the properties set so far, so
// $this->a reads 1; self::K in an inherited constructor follows the class of the new object,
// giving 2 for B and 1 for A; a second declaration of A also changes the methods of objects
// created earlier; a missing parent or a class that extends itself is tolerated.
TEST(EvaluatorClasses, ObjectsAndProperties) {
    struct {
        const char* script;
        const char* dump;
    } cases[] = {
        {"class A { public $x = 1; } class B extends A { public $y = 2; } $o = new B; $r = [$o->x, $o->y];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(2)}))"},
        {"class A { public $x = 1; } class B extends A { public $x = 5; } $r = (new B)->x;", "Int(5)"},
        {"class C { function __construct($v) { $this->v = $v; } } $r = (new C(7))->v;", "Int(7)"},
        {"class C { function __construct() { $this->a = 1; throw new E('x'); } } $r = (new C)->a;", "Int(1)"},
        {"class A { const K = 1; function __construct() { $this->k = self::K; } } class B extends A { const K = 2; } "
         "$r = [(new B)->k, (new A)->k];",
         "Array(PhpArray({Int(0): Int(2), Int(1): Int(1)}))"},
        {"class T { public $n = 0; function inc() { $this->n = $this->n + 1; return $this->n; } } $t = new T; "
         "$r = [$t->inc(), $t->inc(), $t->n];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Int(2), Int(2): Int(2)}))"},
        {"class A { function Run() { return 'A'; } } class B extends A { function run() { return 'B'; } } "
         "$r = [(new A)->RUN(), (new B)->run(), (new B)->RuN()];",
         "Array(PhpArray({Int(0): String(PhpString(\"A\")), Int(1): String(PhpString(\"B\")), Int(2): String(PhpString(\"B\"))}))"},
        {"class A { function f() { return 1; } } $a = new A; class A { function f() { return 2; } } $r = $a->f();", "Int(2)"},
        {"class Orphan extends Missing { public $x = 1; function m() { return 'm'; } } $o = new Orphan; $r = [$o->x, $o->m()];",
         "Array(PhpArray({Int(0): Int(1), Int(1): String(PhpString(\"m\"))}))"},
        {"class Loop extends Loop { public $x = 1; } $o = new Loop; $r = [$o->x, $o->nothing()];",
         "Array(PhpArray({Int(0): Int(1), Int(1): Null}))"},
    };
    for (auto& c : cases) EXPECT_EQ(dump_of(c.script), c.dump) << c.script;
}

// Two classes that extend each other must not send the collection of defaults into an endless
// loop: P1 gets its own a and the b of P2, each once. A default of self::class is expected as
// Null, and new b yields an object that reports the declared spelling, B.
TEST(EvaluatorClasses, InitialProperties) {
    struct {
        const char* script;
        const char* cls;
        // Pairs of property name and expected dump. The list must be complete, because its length
        // is compared too.
        std::vector<std::pair<const char*, const char*>> props;
    } cases[] = {
        {"class A { static $s = 3; public $p; } $r = new A;", "A", {{"p", "Null"}}},
        {"class P1 extends P2 { public $a = 1; } class P2 extends P1 { public $b = 2; } $r = new P1;", "P1",
         {{"a", "Int(1)"}, {"b", "Int(2)"}}},
        {"class A { public $x = [1]; } class B extends A { public $y = self::class; } $r = new b;", "B",
         {{"x", "Array(PhpArray({Int(0): Int(1)}))"}, {"y", "Null"}}},
    };
    for (auto& c : cases) {
        auto r = run(std::string("<?php ") + c.script);
        auto obj = r.global("r");
        // The lines below read the object directly, so a value of another kind has to end the test
        // here.
        ASSERT_TRUE(obj.is_object()) << c.script;
        EXPECT_EQ(obj.object_value().class_name(), c.cls);
        // The lookups below prove only that the expected names are present. The count is what
        // catches an extra one, such as the static $s of the first case, which must not become an
        // object property.
        EXPECT_EQ(obj.object_value().properties().size(), c.props.size()) << c.script;
        for (auto& [name, dump] : c.props) {
            const auto* v = obj.object_value().property(name);
            // The lookup returns a pointer that is null for an unknown name, and the next check
            // dereferences it.
            ASSERT_NE(v, nullptr) << c.script << " " << name;
            EXPECT_EQ(v->debug(), dump) << c.script << " " << name;
        }
    }
}

// Arguments are evaluated even when the class is unknown, hence the f before null and the lone arg
// for Missing::call. For E2 the message property wins over the class's own getMessage, so the four
// calls print 5, 0, 5 and 5. A method or property name that the class lacks is looked up through
// the variable of that name: with $foo = 'bar', $o->foo() runs bar. The by-reference capture does
// not write back, so the closure returns 9 while $x stays 2.
TEST(EvaluatorClasses, ExpressionKinds) {
    expect_outputs({
        {"<?php function f() { echo 'f'; } $o = new Undefined(f()); echo $o === null ? 'null' : 'x';", "fnull"},
        {"<?php $o = new self; echo $o === null ? 'null' : 'x';", "null"},
        {"<?php class self {} $o = new self; echo $o === null ? 'null' : 'obj';", "obj"},
        {"<?php class E2 { public $message = 5; function getMessage() { return 'own'; } } $e = new E2; "
         "echo $e->getMessage(), $e->getCode(), $e->__toString(), $e->getTraceAsString();",
         "5055"},
        {"<?php class M { function __call($n, $a) { return $n . ':' . $a[0] . $a[1]; } } $o = new M; echo $o->foo(1, 2);",
         "foo:12"},
        {"<?php class M { function bar() { return 'bar!'; } function __call($n, $a) { return 'call'; } } $foo = 'bar'; "
         "$o = new M; echo $o->foo();",
         "bar!"},
        {"<?php class M { function __call($n, $a) { return $n; } } $foo = 'baz'; $o = new M; echo $o->foo();", "baz"},
        {"<?php class O { public $bar = 'val'; } $p = 'bar'; $o = new O; echo $o->p, '|', $o->missing === null ? 'n' : 'x';",
         "val|n"},
        {"<?php $s = 'str'; echo $s->len() === null ? 'n' : 'x', $s->p === null ? 'n' : 'x';", "nn"},
        {"<?php class Foo { static $x = 1; } Foo::$x = 5; echo Foo::$x;", "1"},
        {"<?php class Foo {} define('Foo::BAR', 'fromconst'); echo Foo::BAR, Nope::BAR === null ? 'n' : 'x';", "fromconstn"},
        {"<?php class Foo { const BAR = 'own'; } echo Foo::BAR, FOO::BAR, Foo::class === null ? 'n' : 'x';", "ownownn"},
        {"<?php class P {} class C extends P {} $o = new C; echo $o instanceof P ? 't' : 'f', $o instanceof c ? 't' : 'f', "
         "'C' instanceof C ? 't' : 'f';",
         "ftf"},
        {"<?php $x = 1; $f = function () use (&$x) { $x = 9; return $x; }; $x = 2; echo $f(), $x;", "92"},
        {"<?php class A { function m() { return 'A::m ' . self::s(); } static function s() { return get_this(); } } "
         "function get_this() { return 's'; } echo (new A)->m();",
         "A::m s"},
        {"<?php class P { function __construct($v) { $this->v = $v; } } class C extends P { function __construct() { "
         "parent::__construct(3); $this->w = 4; } } $o = new C; echo $o->v, $o->w;",
         "34"},
        {"<?php class A { static function make($a, $b = 'd') { return $a . $b; } } echo A::make('x'), a::MAKE('y', 'z');", "xdyz"},
        {"<?php echo Missing::call(f()); function f() { echo 'arg'; return 1; }", "arg"},
        {"<?php class A { public $p = 1; function get() { return $this->p; } } echo A::get() === null ? 'n' : 'x';", "n"},
        {"<?php echo $this === null ? 'n' : 'x';", "n"},
    });
}

TEST(EvaluatorClasses, CallDepthLimits) {
    // The argument grows on every call and nothing ends the recursion, so only the depth limit can
    // stop this script.
    auto rec = run("<?php class R { static function go($n) { return R::go($n + 1); } } R::go(0);");
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error(), VmError::runtime_error("maximum call depth exceeded"));
    // The error leaves through every nested call, and each must undo its own bookkeeping on the
    // way out. A counter left above zero would shorten the depth available to later calls on the
    // same evaluator.
    EXPECT_EQ(rec.ev->call_depth, 0u);
    EXPECT_FALSE(rec.ev->current_class.has_value());

    auto method = run("<?php class R { function go($n) { return $this->go($n + 1); } } $o = new R; $o->go(0);");
    ASSERT_FALSE(method.ok());
    EXPECT_EQ(method.error(), VmError::runtime_error("maximum call depth exceeded"));
    // Same rule for instance methods: each object pushed for $this has to be popped on the error
    // path too.
    EXPECT_TRUE(method.ev->this_stack.empty());

    // The 257th nested constructor is skipped without an error.
    auto ctor = run("<?php class N { function __construct($d) { $this->d = $d; if ($d < 300) { $this->c = new N($d + 1); } } } "
                    "$n = new N(1); $deepest = 0; $cur = $n; while ($cur !== null) { if ($cur->d !== null) { $deepest = $cur->d; } $cur = $cur->c; }");
    ASSERT_TRUE(ctor.ok()) << ctor.error().display();
    // Depth starts at 1, so the 256th constructor stores d = 256 and still creates N(257). That
    // object's constructor is skipped, so its d and c read as null and the loop ends with 256. The
    // script's own bound of 300 is kept above the limit so that it is not what stops the nesting.
    EXPECT_EQ(ctor.global("deepest").int_value(), 256);
}

TEST(EvaluatorClasses, MethodsRunWithTheCallersClass) {
    // Only the absence of an error is checked: an inherited method calls a function declared later
    // in the script, and its result is dropped.
    auto r = run("<?php class A { function where() { return get_cc(); } } class B extends A {} "
                 "function get_cc() { return 'x'; } $b = new B; $b->where();");
    ASSERT_TRUE(r.ok());
    // Method n is declared in A alone, yet prints B for a B object. self is resolved through the
    // class of the object the method runs on, not through the class that declares it.
    expect_outputs({
        {"<?php class A { const N = 'A'; function n() { return self::N; } } class B extends A { const N = 'B'; } "
         "echo (new B)->n(), (new A)->n();",
         "BA"},
    });
}

}  // namespace
