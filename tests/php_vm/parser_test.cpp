#include "php_vm/parser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <functional>

#include "../support/cpu_time.hpp"
#include "../support/small_stack.hpp"

using namespace kestrion::php_vm;
using namespace kestrion::php_vm::parser;
using tokenizer::TokenList;

namespace {

struct Case {
    const char* src;
    const char* tree;  // statements' debug renderings, one a line
};

TokenList lex(std::string_view php) {
    std::string src = "<?php " + std::string(php);
    auto t = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

std::string render(const ast::StmtList& stmts) {
    std::string out;
    for (auto& s : stmts) {
        if (!out.empty()) out += '\n';
        out += ast::debug(s);
    }
    return out;
}

std::string tree(std::string_view php) {
    TokenList tokens = lex(php);
    auto r = parse(tokens);
    if (!r) return "failed: " + r.error().debug();
    return render(*r);
}

// The error of the first statement, or its rendering when it parses.
std::string first_error(std::string_view php) {
    TokenList tokens = lex(php);
    Parser p(tokens.tokens());
    auto r = p.parse_statement();
    if (r) return "parsed: " + ast::debug(*r);
    return r.error().debug();
}

void check_table(const std::vector<Case>& cases) {
    for (auto& c : cases) EXPECT_EQ(tree(c.src), c.tree) << "source: " << c.src;
}

// What the VM_DEBUG diagnostics print while parsing `php`.
std::string diagnostics(std::string_view php) {
    setenv("VM_DEBUG", "", 1);
    TokenList tokens = lex(php);
    testing::internal::CaptureStderr();
    auto r = parse(tokens);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VM_DEBUG");
    EXPECT_TRUE(r.has_value());
    return err;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(ParserCore, StatementsBlocksAndStrayKeywords) {
    check_table({
        {"", ""},
        {"{ } { echo 1; }", "Noop\nDoWhile { body: [Echo([IntLiteral(1)])], condition: False }"},
        {"include 'a'; include_once 'b'; require('c'); require_once 'd';",
         "Include(StringLiteral([97]))\nInclude(StringLiteral([98]))\n"
         "Include(StringLiteral([99]))\nInclude(StringLiteral([100]))"},
        {"else if ($a) x();",
         R"(If { condition: Variable("a"), then_body: [Expression(FunctionCall { name: StringLiteral([120]), args: [] })], elseif_clauses: [], else_body: None })"},
        {"else { y(); } z();",
         "Noop\nExpression(FunctionCall { name: StringLiteral([122]), args: [] })"},
        {"elseif ($a) { y(); } catch (E $e) { z(); } endif; endforeach ?>x",
         "Noop\nNoop\nNoop\nNoop\nInlineHtml([120])"},
        {"; public static function f() {} const A = 1, B = 2; echo 3; const C = 'c';",
         "Noop\nFunctionDecl { name: \"f\", params: [], body: [] }\n"
         "DoWhile { body: [Expression(DefineCall(StringLiteral([65]), IntLiteral(1))), "
         "Expression(DefineCall(StringLiteral([66]), IntLiteral(2)))], condition: False }\nEcho([IntLiteral(3)])\n"
         "Expression(DefineCall(StringLiteral([67]), StringLiteral([99])))"},
    });
}

TEST(ParserCore, FailedStatementsAreSkipped) {
    check_table({
        // A stray brace fails, consumes itself and the rest parses.
        {"} echo 1;", "Echo([IntLiteral(1)])"},
        // A broken statement is skipped through its semicolon.
        {"$a = (1 + ; echo 2;", "Echo([IntLiteral(2)])"},
        // Top level stops at the first semicolon inside the block ...
        {") { a(); b(); } c();",
         "Expression(FunctionCall { name: StringLiteral([98]), args: [] })\n"
         "Expression(FunctionCall { name: StringLiteral([99]), args: [] })"},
        // ... a function body skips the whole block and the next statement.
        {"function f() { ) { a(); b(); } c(); d(); }",
         "FunctionDecl { name: \"f\", params: [], body: [Expression(FunctionCall { name: "
         "StringLiteral([100]), args: [] })] }"},
        // Inside alternative syntax a stray brace is one failed statement.
        {"while (1): } echo 1; endwhile;",
         "While { condition: IntLiteral(1), body: [Echo([IntLiteral(1)])] }"},
        {"switch ($x) { case 1: ) ; echo 1; }",
         "Switch { expr: Variable(\"x\"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: "
         "[Echo([IntLiteral(1)])] }] }"},
    });
}

TEST(ParserCore, DiagnosticLines) {
    EXPECT_EQ(diagnostics("echo 1; echo 2; ) ; echo 3;"),
              "DBG parse_error at pos 6: ParseError(\"unexpected token: CloseParen\") "
              "token=CloseParen\n");
    EXPECT_EQ(diagnostics("function f() { foo(1 2); }"),
              "DBG block_parse_error: ParseError(\"expected CloseParen, got IntLiteral(2)\") "
              "token=IntLiteral(2)\n");
    EXPECT_EQ(diagnostics("echo 1 +"),
              "DBG parse_error at pos 0: ParseError(\"unexpected end of input\") token=Echo\n");
    EXPECT_EQ(diagnostics("echo 1;"), "");
    // Unset, or set to bytes that are not UTF-8, nothing is written.
    TokenList tokens = lex(") ;");
    for (const char* value : {static_cast<const char*>(nullptr), "\xff"}) {
        if (value) setenv("VM_DEBUG", value, 1);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(parse(tokens).has_value());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        unsetenv("VM_DEBUG");
    }
}

TEST(ParserCore, Deadline) {
    auto past = Parser::Clock::now() - std::chrono::seconds(1);
    // The clock is read every 64th tick only: a short script still parses.
    TokenList shortlist = lex("echo 1;");
    auto r = parse(shortlist, past);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1u);
    TokenList longlist = lex(repeat("echo 1;", 100));
    Parser p(longlist.tokens(), past);
    auto t = p.parse();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().debug(), "Timeout");
    EXPECT_TRUE(p.timed_out());
    EXPECT_LT(p.position(), 64u * 3);
    // A future deadline changes nothing.
    auto later = parse(longlist, Parser::Clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->size(), 100u);
}

TEST(ParserCore, TreeLimit) {
    // The tree is looked at as it grows: statement lists, nested blocks and
    // long expressions all stop at the limit, and what was built is freed.
    const std::int64_t base = ast::tree_bytes();
    constexpr std::int64_t LIMIT = 1 << 20;
    const std::string sources[] = {repeat(";", 200000), "{" + repeat(";", 200000) + "}",
                                   "function f() { " + repeat("$a = 1;", 50000) + " }",
                                   "$a = [" + repeat("1, ", 100000) + "];", "$a = 1" + repeat(" + 1", 100000) + ";"};
    for (const std::string& src : sources) {
        TokenList tokens = lex(src);
        Parser p(tokens.tokens());
        p.set_tree_limit(base + LIMIT);
        auto r = p.parse();
        ASSERT_FALSE(r.has_value()) << src.substr(0, 40);
        EXPECT_EQ(r.error().kind(), VmError::Kind::MemoryLimit) << src.substr(0, 40);
        EXPECT_EQ(ast::tree_bytes(), base) << src.substr(0, 40);
    }
    // Within the limit nothing changes.
    TokenList fits = lex(repeat("echo 1;", 100));
    Parser p(fits.tokens());
    p.set_tree_limit(base + LIMIT);
    auto r = p.parse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 100u);
}

TEST(ParserCore, DepthLimitOfAssignmentLevels) {
    // Each parenthesis adds one assignment level to the statement's own.
    auto parens = [](int n) { return repeat("(", n) + "1" + repeat(")", n) + "; echo 2;"; };
    EXPECT_EQ(tree(parens(255)), "Expression(IntLiteral(1))\nEcho([IntLiteral(2)])");
    EXPECT_EQ(tree(parens(256)), "Echo([IntLiteral(2)])");
    EXPECT_EQ(first_error(parens(256)), "ParseError(\"maximum parse depth exceeded\")");
    // The counter is back at zero for the next statement: many failures in a
    // row leave later statements intact.
    EXPECT_EQ(tree(repeat(parens(300), 20) + "echo 3;"),
              repeat("Echo([IntLiteral(2)])\n", 20) + "Echo([IntLiteral(3)])");
}

TEST(ParserCore, NestingLimitOfOtherRecursion) {
    // Statement levels: the brace blocks and the innermost echo.
    auto braces = [](int n) { return repeat("{", n) + "echo 1;" + repeat("}", n); };
    EXPECT_NE(tree(braces(1023)).find("Echo"), std::string::npos);
    EXPECT_EQ(tree(braces(1024)).find("Echo"), std::string::npos);
    EXPECT_NE(diagnostics(braces(1024)).find("maximum parse depth exceeded"), std::string::npos);

    // Chains that never pass the assignment level.
    struct {
        const char* head;
        const char* tail;
    } chains[] = {
        {"- ", "1"}, {"!", "1"}, {"~", "1"}, {"@", "1"}, {"(int)", "1"}, {"$", "a"},
        {"new ", "X"}, {"1 ?? ", "1"}, {"1 ?: ", "1"}, {"1 ? 2 : ", "1"}, {"2 ** ", "1"},
        {"if (1) ", "echo 1;"}, {"while (1) ", "echo 1;"},
    };
    for (auto& c : chains) {
        std::string legal = repeat(c.head, 1000) + c.tail + ";";
        EXPECT_EQ(first_error(legal).rfind("parsed: ", 0), 0u) << c.head;
        std::string deep = repeat(c.head, 5000) + c.tail + ";";
        EXPECT_EQ(first_error(deep), "ParseError(\"maximum parse depth exceeded\")") << c.head;
        EXPECT_EQ(tree(deep + " echo 9;").substr(tree(deep + " echo 9;").rfind('\n') + 1),
                  "Echo([IntLiteral(9)])")
            << c.head;
    }
}

TEST(ParserCore, CoalesceAssignCopiesStayBounded) {
    // Each ??= copies its left side; nested in their own targets the copies
    // would double at every level.
    EXPECT_EQ(tree("$a[$b ?\?= 1] ?\?= 2;"),
              R"~(Assign { target: ArrayAccess(Variable("a"), Assign { target: Variable("b"), value: NullCoalesce { left: Variable("b"), right: IntLiteral(1) } }), value: NullCoalesce { left: ArrayAccess(Variable("a"), Assign { target: Variable("b"), value: NullCoalesce { left: Variable("b"), right: IntLiteral(1) } }), right: IntLiteral(2) } })~");
    std::string nested = "1";
    for (int i = 0; i < 60; ++i) nested = "$a[" + nested + " ?\?= 1]";
    EXPECT_EQ(first_error(nested + " ?\?= 2;"), R"~(ParseError("assignment target too large"))~");
    EXPECT_EQ(tree(nested + " ?\?= 2; echo 1;"), "Echo([IntLiteral(1)])");
}

TEST(ParserCore, DroppedErrorsRenderNothing) {
    // A 20 MB literal in an operand that is no assignment target, at each of
    // eleven operator levels: rendering it into every dropped message took
    // seconds and gigabytes. The parse is all a run needs.
    std::string src = "$r = 1 || 2 && 3 | 4 ^ 5 & 6 == 7 < 8 << 9 + 10 * 11 ** f('" + std::string(20u << 20, 'A') +
                      "') = 1; 12 + 'B' ** 2 = 1 + 'C'; echo 2;";
    TokenList tokens = lex(src);
    testsupport::CpuTimer cpu;
    auto r = parser::parse(tokens);
    auto spent = cpu.elapsed();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(render(*r), "Assign { target: Variable(\"r\"), value: IntLiteral(1) }\n"
                          "Expression(BinaryOp { left: IntLiteral(1), op: Add, right: StringLiteral([67]) })\n"
                          "Echo([IntLiteral(2)])");
    EXPECT_LT(spent.count(), 2000);
    // Messages that are shown still name what they saw.
    EXPECT_EQ(first_error("echo (1;"), R"~(ParseError("expected CloseParen, got Semicolon"))~");
    EXPECT_EQ(diagnostics("echo (1;"), "DBG parse_error at pos 0: ParseError(\"expected CloseParen, got Semicolon\") "
                                       "token=Echo\n");
}

TEST(ParserCore, DeepLegalInputOnASmallStack) {
    testsupport::on_small_stack([] {
        EXPECT_EQ(tree(repeat("(", 255) + "1" + repeat(")", 255) + ";"), "Expression(IntLiteral(1))");
        EXPECT_TRUE(tree(repeat("[", 250) + repeat("]", 250) + ";")
                        .ends_with("value: ArrayLiteral([]) }" + repeat("]) }", 248) + "]))"));
        EXPECT_EQ(first_error(repeat("- ", 1000) + "1;").rfind("parsed: ", 0), 0u);
        EXPECT_NE(tree(repeat("{", 1000) + "echo 1;" + repeat("}", 1000)).find("Echo"),
                  std::string::npos);
        EXPECT_EQ(first_error(repeat("$a = ", 250) + "1;").rfind("parsed: ", 0), 0u);
        EXPECT_EQ(first_error(repeat("f(", 250) + repeat(")", 250) + ";").rfind("parsed: ", 0), 0u);
    });
}

TEST(ParserCore, LongChainsParsePrintAndFree) {
    constexpr int LINKS = 100000;
    testsupport::on_small_stack([] {
        TokenList dots = lex("$a" + repeat(" . $a", LINKS) + ";");
        auto r = parse(dots);
        ASSERT_TRUE(r.has_value());
        std::string text = ast::debug(*r);
        size_t concats = 0;
        for (size_t i = text.find("Concat"); i != std::string::npos; i = text.find("Concat", i + 1))
            ++concats;
        EXPECT_EQ(concats, static_cast<size_t>(LINKS));
        EXPECT_TRUE(text.ends_with("op: Concat, right: Variable(\"a\") })]"));

        TokenList index = lex("$a" + repeat("[0]", LINKS) + " = 1;");
        auto s = parse(index);
        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(s->size(), 1u);
        EXPECT_TRUE((*s)[0].is<ast::stmt::Assign>());
        EXPECT_TRUE(ast::debug(*s).ends_with(", IntLiteral(0)), value: IntLiteral(1) }]"));

        TokenList many = lex(repeat("echo 1;", LINKS));
        auto m = parse(many);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->size(), static_cast<size_t>(LINKS));
    });
}

TEST(ParserExpressions, SourceToTree) {
    check_table({
        {"1 + 2 * 3 - 4 / 5 % 6;",
         "Expression(BinaryOp { left: BinaryOp { left: IntLiteral(1), op: Add, right: BinaryOp { left: IntLiteral(2), op: Mul, right: IntLiteral(3) } }, op: Sub, right: BinaryOp { left: BinaryOp { left: IntLiteral(4), op: Div, right: IntLiteral(5) }, op: Mod, right: IntLiteral(6) } })"},
        {"2 ** 3 ** 2; -$a ** 2; 2 ** -1; (int) $a ** 2; 2 * 3 ** 2;",
         R"(Expression(BinaryOp { left: IntLiteral(2), op: Pow, right: BinaryOp { left: IntLiteral(3), op: Pow, right: IntLiteral(2) } }))"
         "\n" R"(Expression(UnaryOp { op: Negate, operand: BinaryOp { left: Variable("a"), op: Pow, right: IntLiteral(2) } }))"
         "\n" R"(Expression(BinaryOp { left: IntLiteral(2), op: Pow, right: UnaryOp { op: Negate, operand: IntLiteral(1) } }))"
         "\n" R"(Expression(Cast(Int, BinaryOp { left: Variable("a"), op: Pow, right: IntLiteral(2) })))"
         "\n" R"(Expression(BinaryOp { left: IntLiteral(2), op: Mul, right: BinaryOp { left: IntLiteral(3), op: Pow, right: IntLiteral(2) } }))"},
        {"'a' . 1 + 2;",
         "Expression(BinaryOp { left: BinaryOp { left: StringLiteral([97]), op: Concat, right: IntLiteral(1) }, op: Add, right: IntLiteral(2) })"},
        {"$a = $b = 3;",
         R"(Assign { target: Variable("a"), value: Assign { target: Variable("b"), value: IntLiteral(3) } })"},
        {"$a += $b -= 1;",
         R"(CompoundAssign { target: Variable("a"), op: Add, value: CompoundAssign { target: Variable("b"), op: Sub, value: IntLiteral(1) } })"},
        {"$a .= 1; $a &= 1; $a |= 1; $a ^= 1; $a %= 1; $a <<= 1; $a >>= 1; $a *= 1; $a /= 1;",
         R"(CompoundAssign { target: Variable("a"), op: Concat, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: BitAnd, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: BitOr, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: BitXor, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: Mod, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: ShiftLeft, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: ShiftRight, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: Mul, value: IntLiteral(1) })"
         "\n" R"(CompoundAssign { target: Variable("a"), op: Div, value: IntLiteral(1) })"},
        {"$a = 1 and $b; $x xor $y; $a or $b and $c;",
         R"(Expression(BinaryOp { left: Assign { target: Variable("a"), value: IntLiteral(1) }, op: KeywordAnd, right: Variable("b") }))"
         "\n" R"(Expression(BinaryOp { left: Variable("x"), op: LogicalXor, right: Variable("y") }))"
         "\n" R"(Expression(BinaryOp { left: Variable("a"), op: KeywordOr, right: BinaryOp { left: Variable("b"), op: KeywordAnd, right: Variable("c") } }))"},
        {"foo() = 5;",
         "Expression(IntLiteral(5))"},
        {"$a && $b = 5;",
         R"(Expression(BinaryOp { left: Variable("a"), op: LogicalAnd, right: Assign { target: Variable("b"), value: IntLiteral(5) } }))"},
        {"$a ? $b : $c = 1;",
         "Expression(IntLiteral(1))"},
        // A prefix operator before an assignment takes the assignment.
        {"!$x = f(); $y = !$z = 5; @$a['k'] .= 1; -$x = 2; (int)$x = '3'; !!$x = 1 and 2; !f() = 1;",
         R"(Expression(UnaryOp { op: Not, operand: Assign { target: Variable("x"), value: FunctionCall { name: StringLiteral([102]), args: [] } } }))"
         "\n" R"(Assign { target: Variable("y"), value: UnaryOp { op: Not, operand: Assign { target: Variable("z"), value: IntLiteral(5) } } })"
         "\n" R"(Expression(ErrorSuppress(CompoundAssign { target: ArrayAccess(Variable("a"), StringLiteral([107])), op: Concat, value: IntLiteral(1) })))"
         "\n" R"(Expression(UnaryOp { op: Negate, operand: Assign { target: Variable("x"), value: IntLiteral(2) } }))"
         "\n" R"(Expression(Cast(Int, Assign { target: Variable("x"), value: StringLiteral([51]) })))"
         "\n" R"(Expression(BinaryOp { left: UnaryOp { op: Not, operand: UnaryOp { op: Not, operand: Assign { target: Variable("x"), value: IntLiteral(1) } } }, op: KeywordAnd, right: IntLiteral(2) }))"
         "\n" R"(Expression(IntLiteral(1)))"},
        {"$a ?: $b ?: $c;",
         R"(Expression(Ternary { condition: Variable("a"), then_expr: None, else_expr: Ternary { condition: Variable("b"), then_expr: None, else_expr: Variable("c") } }))"},
        {"$a ? $b : $c ? $d : $e;",
         R"(Expression(Ternary { condition: Variable("a"), then_expr: Some(Variable("b")), else_expr: Ternary { condition: Variable("c"), then_expr: Some(Variable("d")), else_expr: Variable("e") } }))"},
        {"$a ?? $b ?? $c;",
         R"(Expression(NullCoalesce { left: Variable("a"), right: NullCoalesce { left: Variable("b"), right: Variable("c") } }))"},
        {"1 < 2 == 3 & 4 ^ 5 | 6 && 7 || 8;",
         "Expression(BinaryOp { left: BinaryOp { left: BinaryOp { left: BinaryOp { left: BinaryOp { left: BinaryOp { left: BinaryOp { left: IntLiteral(1), op: Less, right: IntLiteral(2) }, op: Equal, right: IntLiteral(3) }, op: BitAnd, right: IntLiteral(4) }, op: BitXor, right: IntLiteral(5) }, op: BitOr, right: IntLiteral(6) }, op: LogicalAnd, right: IntLiteral(7) }, op: LogicalOr, right: IntLiteral(8) })"},
        {"1 << 2 + 3 >> 4;",
         "Expression(BinaryOp { left: BinaryOp { left: IntLiteral(1), op: ShiftLeft, right: BinaryOp { left: IntLiteral(2), op: Add, right: IntLiteral(3) } }, op: ShiftRight, right: IntLiteral(4) })"},
        {"(int) $x + 1; (INTEGER)$x; (bool)(Boolean)(float)(double)(string)(array)$x;",
         R"(Expression(BinaryOp { left: Cast(Int, Variable("x")), op: Add, right: IntLiteral(1) }))"
         "\n" R"(Expression(Cast(Int, Variable("x"))))"
         "\n" R"(Expression(Cast(Bool, Cast(Bool, Cast(Float, Cast(Float, Cast(String, Cast(Array, Variable("x")))))))))"},
        {"(object) $x; (Object)[1];",
         R"(Expression(Cast(Object, Variable("x"))))"
         "\n" R"(Expression(Cast(Object, ArrayLiteral([ArrayElement { key: None, value: IntLiteral(1) }]))))"},
        {"++$a; ++$a[0]; ++$a->b; --$$a; ++$a ** 2;",
         R"(Expression(PreIncDec { var: "a", is_increment: true }))"
         "\n" R"(Expression(PreIncDecExpr { expr: ArrayAccess(Variable("a"), IntLiteral(0)), is_increment: true }))"
         "\n" R"(Expression(PreIncDecExpr { expr: PropertyAccess { object: Variable("a"), property: "b" }, is_increment: true }))"
         "\n" R"(Expression(PreIncDecExpr { expr: VariableVariable(Variable("a")), is_increment: false }))"
         "\n" R"(Expression(BinaryOp { left: PreIncDec { var: "a", is_increment: true }, op: Pow, right: IntLiteral(2) }))"},
        {"!$a instanceof B; $a instanceof \\Foo\\Bar; $a instanceof $b;",
         R"(Expression(UnaryOp { op: Not, operand: Instanceof { expr: Variable("a"), class_name: "B" } }))"
         "\n" R"(Expression(Instanceof { expr: Variable("a"), class_name: "\\Foo\\Bar" }))"
         "\n" R"(Expression(Instanceof { expr: Variable("a"), class_name: "" }))"
         "\n" R"(Expression(Variable("b")))"},
        {"$a = &$b; f(&$x);",
         R"(Assign { target: Variable("a"), value: Variable("b") })"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([102]), args: [Variable("x")] }))"},
        {"$x **= 2; $x ?\?= 2; $a[0] ?\?= f(); $y = $x ?\?= 3;",
         R"(CompoundAssign { target: Variable("x"), op: Pow, value: IntLiteral(2) })"
         "\n" R"(Assign { target: Variable("x"), value: NullCoalesce { left: Variable("x"), right: IntLiteral(2) } })"
         "\n" R"(Assign { target: ArrayAccess(Variable("a"), IntLiteral(0)), value: NullCoalesce { left: ArrayAccess(Variable("a"), IntLiteral(0)), right: FunctionCall { name: StringLiteral([102]), args: [] } } })"
         "\n" R"(Assign { target: Variable("y"), value: Assign { target: Variable("x"), value: NullCoalesce { left: Variable("x"), right: IntLiteral(3) } } })"},
        {"[$a, , [$b, $c]] = $arr;",
         R"(Assign { target: List([Some(Variable("a")), None, Some(List([Some(Variable("b")), Some(Variable("c"))]))]), value: Variable("arr") })"},
        {"[$a, $b];",
         R"(Expression(ArrayLiteral([ArrayElement { key: None, value: Variable("a") }, ArrayElement { key: None, value: Variable("b") }])))"},
        {"foo([$a, , [$b]] = $x);",
         R"(Expression(FunctionCall { name: StringLiteral([102, 111, 111]), args: [Assign { target: List([Some(Variable("a")), None, Some(List([Some(Variable("b"))]))]), value: Variable("x") }] }))"},
        {"list($a, $b) = $x; foo(list($a, $b) = $x);",
         R"(Assign { target: List([Some(Variable("a")), Some(Variable("b"))]), value: Variable("x") })"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([102, 111, 111]), args: [Assign { target: List([Some(Variable("a")), Some(Variable("b"))]), value: Variable("x") }] }))"},
        {"print 1 + 2; print print 2;",
         "Expression(Print(BinaryOp { left: IntLiteral(1), op: Add, right: IntLiteral(2) }))\nExpression(Print(Print(IntLiteral(2))))"},
        {"@$a[1]; -$a; +$a; ~$a; !$a;",
         R"(Expression(ErrorSuppress(ArrayAccess(Variable("a"), IntLiteral(1)))))"
         "\n" R"(Expression(UnaryOp { op: Negate, operand: Variable("a") }))"
         "\n" R"(Expression(UnaryOp { op: Plus, operand: Variable("a") }))"
         "\n" R"(Expression(UnaryOp { op: BitwiseNot, operand: Variable("a") }))"
         "\n" R"(Expression(UnaryOp { op: Not, operand: Variable("a") }))"},
    });
}

TEST(ParserExpressions, DestructuringNeedsItsBracketWithinReach) {
    // The closing bracket of a destructuring list is looked for at most 100
    // tokens ahead; further away the list is an array literal, no target.
    std::string near = repeat("[", 1) + repeat("$a, ", 49) + "$a] = $x;";
    EXPECT_TRUE(tree(near).starts_with("Assign { target: List([Some(Variable(\"a\"))"));
    std::string far = repeat("[", 1) + repeat("$a, ", 59) + "$a] = $x;";
    EXPECT_EQ(tree(far), "Expression(Variable(\"x\"))");
}

TEST(ParserExpressions, AssignmentTargets) {
    struct {
        const char* src;
        const char* target;
    } cases[] = {
        {"$a", R"~(Variable("a"))~"},
        {"$$a", R"~(VariableVariable(Variable("a")))~"},
        {"${'a'}", R"~(VariableVariable(StringLiteral([97])))~"},
        {"$GLOBALS['g']", R"~(ArrayAccess(Variable("GLOBALS"), StringLiteral([103])))~"},
        {"$this->p", R"~(ObjectProperty(Variable("this"), "p"))~"},
        {"$a[]", R"~(ArrayPush(Variable("a")))~"},
        {"$a[null]", R"~(ArrayPush(Variable("a")))~"},
        {"$a[1][]", R"~(ArrayPush(ArrayAccess(Variable("a"), IntLiteral(1))))~"},
        {"$o->p[2]", R"~(ArrayAccess(ObjectProperty(Variable("o"), "p"), IntLiteral(2)))~"},
        {"@$a['k']", R"~(ArrayAccess(Variable("a"), StringLiteral([107])))~"},
        {"X::$p", R"~(StaticProperty("X", "p"))~"},
        {"list($a, , $b[])", R"~(List([Some(Variable("a")), None, Some(ArrayPush(Variable("b")))]))~"},
        {"X::C", R"~(error: ParseError("invalid assignment target: StaticAccess { class_name: \"X\", member: \"C\" }"))~"},
        {"foo()[0]->p", R"~(error: ParseError("invalid assignment target: FunctionCall { name: StringLiteral([102, 111, 111]), args: [] }"))~"},
        {"$a->b()", R"~(error: ParseError("invalid assignment target: MethodCall { object: Variable(\"a\"), method: \"b\", args: [] }"))~"},
    };
    for (auto& c : cases) {
        TokenList tokens = lex(c.src);
        Parser p(tokens.tokens());
        auto e = p.parse_expression();
        ASSERT_TRUE(e.has_value()) << c.src;
        std::string before = ast::debug(*e);
        auto t = expr_to_assign_target(*e);
        EXPECT_EQ(t ? ast::debug(*t) : "error: " + t.error().debug(), c.target) << c.src;
        if (!t) {
            EXPECT_EQ(ast::debug(*e), before) << "a failed conversion changes nothing";
        }
    }
    // Statement forms: assignments to X::$p, reads of X::$p, and a long spine.
    EXPECT_EQ(tree("X::$p = X::$q;"),
              R"~(Assign { target: StaticProperty("X", "p"), value: StaticAccess { class_name: "X", member: "$q" } })~");
    testsupport::on_small_stack([] {
        std::string src = "$o" + repeat("->p[1]", 50000) + " = 2;";
        std::string t = tree(src);
        EXPECT_TRUE(t.starts_with("Assign { target: ArrayAccess(ObjectProperty(ArrayAccess("));
        EXPECT_TRUE(t.ends_with(R"~("p"), IntLiteral(1)), value: IntLiteral(2) })~"));
        EXPECT_NE(t.find(R"~((ObjectProperty(Variable("o"), "p"), IntLiteral(1))~"), std::string::npos);
    });
}

TEST(ParserErrors, FirstStatementError) {
    struct {
        const char* src;
        const char* error;
    } cases[] = {
        {"array;", R"~(ParseError("expected OpenParen, got Semicolon"))~"},
        {"strlen('x',);", R"~(ParseError("unexpected token: CloseParen"))~"},
        {"define('A');", R"~(ParseError("expected Comma, got CloseParen"))~"},
        {") + 1;", R"~(ParseError("unexpected token: CloseParen"))~"},
        {"1 +", R"~(ParseError("unexpected end of input"))~"},
        {"++1;", R"~(ParseError("expected variable after '++'"))~"},
        {"-- 1;", R"~(ParseError("expected variable after '--'"))~"},
        {"['k' => $v] = $arr;", R"~(ParseError("expected CloseBracket, got Arrow"))~"},
        {"$a ? $b ;", R"~(ParseError("expected Colon, got Semicolon"))~"},
        {"(1 + 2;", R"~(ParseError("expected CloseParen, got Semicolon"))~"},
        {"$x = [1, 2;", R"~(ParseError("expected CloseBracket, got Semicolon"))~"},
        {"$s{1;", R"~(ParseError("expected CloseBrace, got Semicolon"))~"},
        {"\\ 1;", R"~(ParseError("expected identifier after '\\'"))~"},
        {"new class {};", R"~(ParseError("unexpected token: Class"))~"},
        {"do echo 1; while (0);", R"~(ParseError("expected OpenBrace, got Echo"))~"},
        {"for ($i = 0 $i < 1;;) {}", R"~(ParseError("expected Semicolon, got Variable(\"i\")"))~"},
        {"foreach ($a $v) {}", R"~(ParseError("expected As, got Variable(\"v\")"))~"},
        {"foreach ($a as 5) {}", R"~(ParseError("expected variable after 'as'"))~"},
        {"if ($a): x(); elseif ($b) y(); endif;", R"~(ParseError("expected Colon, got Identifier(\"y\")"))~"},
        {"switch ($x) { foo(); }", R"~(ParseError("expected 'case' or 'default' in switch"))~"},
        {"goto if;", R"~(ParseError("expected label after 'goto'"))~"},
        {"function f(&&$b) {}", R"~(ParseError("expected parameter name"))~"},
        {"function f($a,,) {}", R"~(ParseError("expected parameter name"))~"},
        {"function 1() {}", R"~(ParseError("expected function name"))~"},
        {"class A { function k(); }", R"~(ParseError("expected OpenBrace, got Semicolon"))~"},
        {"class A { const X 1; }", R"~(ParseError("expected Assign, got IntLiteral(1)"))~"},
        {"class A {", R"~(ParseError("expected CloseBrace, got Eof"))~"},
        {"class { }", R"~(ParseError("expected class/interface/trait name"))~"},
        {"global 1;", R"~(ParseError("expected variable name after 'global'"))~"},
        {"static::f();", R"~(ParseError("expected variable after 'static'"))~"},
        {"assert($x, $msg);", R"~(ParseError("expected CloseParen, got Comma"))~"},
        {"unset();", R"~(ParseError("unexpected token: CloseParen"))~"},
        {"if ($a + $b) )", R"~(ParseError("unexpected token: CloseParen"))~"},
    };
    for (auto& c : cases) EXPECT_EQ(first_error(c.src), c.error) << c.src;
}

TEST(ParserPrimary, SourceToTree) {
    check_table({
        {"TRUE; False; NULL; 1.5; 0x1F;",
         "Expression(True)\nExpression(False)\nExpression(Null)\nExpression(FloatLiteral(1.5))\nExpression(IntLiteral(31))"},
        {"array(1, 2); [1, 2]; $a = [1 => 2, \"x\" => [3],];",
         R"(Expression(ArrayLiteral([ArrayElement { key: None, value: IntLiteral(1) }, ArrayElement { key: None, value: IntLiteral(2) }])))"
         "\n" R"(Expression(ArrayLiteral([ArrayElement { key: None, value: IntLiteral(1) }, ArrayElement { key: None, value: IntLiteral(2) }])))"
         "\n" R"(Assign { target: Variable("a"), value: ArrayLiteral([ArrayElement { key: Some(IntLiteral(1)), value: IntLiteral(2) }, ArrayElement { key: Some(StringLiteral([120])), value: ArrayLiteral([ArrayElement { key: None, value: IntLiteral(3) }]) }]) })"},
        {"\"a$b\"($c); $$class = 2;",
         R"(Expression(FunctionCall { name: BinaryOp { left: StringLiteral([97]), op: Concat, right: Variable("b") }, args: [Variable("c")] }))"
         "\n" R"(Assign { target: VariableVariable(Variable("class")), value: IntLiteral(2) })"},
        {"$this; $GLOBALS; $globals;",
         R"(Expression(This))"
         "\n" R"(Expression(Globals))"
         "\n" R"(Expression(Variable("globals")))"},
        {"$$a; $$$a; ${\"a\" . \"b\"};",
         R"(Expression(VariableVariable(Variable("a"))))"
         "\n" R"(Expression(VariableVariable(VariableVariable(Variable("a")))))"
         "\n" R"(Expression(VariableVariable(BinaryOp { left: StringLiteral([97]), op: Concat, right: StringLiteral([98]) })))"},
        {"strlen('x'); 'strlen'('x'); \\strlen('x'); StrLen(...$a);",
         R"(Expression(FunctionCall { name: StringLiteral([115, 116, 114, 108, 101, 110]), args: [StringLiteral([120])] }))"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([115, 116, 114, 108, 101, 110]), args: [StringLiteral([120])] }))"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([115, 116, 114, 108, 101, 110]), args: [StringLiteral([120])] }))"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([83, 116, 114, 76, 101, 110]), args: [Variable("a")] }))"},
        {"defined('X'); DEFINED('X', 1);",
         "Expression(DefinedCall(StringLiteral([88])))\nExpression(FunctionCall { name: StringLiteral([68, 69, 70, 73, 78, 69, 68]), args: [StringLiteral([88]), IntLiteral(1)] })"},
        {"eval; eval(\"1\"); assert; create_function;",
         R"(Expression(ConstantRef("eval")))"
         "\n" R"(Expression(Eval(StringLiteral([49]))))"
         "\n" R"(Expression(ConstantRef("assert")))"
         "\n" R"(Expression(ConstantRef("create_function")))"},
        {"create_function('$a', 'return $a;'); CREATE_FUNCTION('a', 'b',);",
         "Expression(FunctionCall { name: StringLiteral([99, 114, 101, 97, 116, 101, 95, 102, 117, 110, 99, 116, 105, 111, 110]), args: [StringLiteral([36, 97]), StringLiteral([114, 101, 116, 117, 114, 110, 32, 36, 97, 59])] })\nExpression(FunctionCall { name: StringLiteral([99, 114, 101, 97, 116, 101, 95, 102, 117, 110, 99, 116, 105, 111, 110]), args: [StringLiteral([97]), StringLiteral([98])] })"},
        {"die; die(); exit(1); exit;",
         "Expression(Die(None))\nExpression(Die(None))\nExpression(Die(Some(IntLiteral(1))))\nExpression(Die(None))"},
        {"define('A', 1, true);",
         "Expression(DefineCall(StringLiteral([65]), IntLiteral(1)))"},
        {"list($a, , $b); list(foo());",
         R"(Expression(ListExpr([Some(Variable("a")), None, Some(Variable("b"))])))"
         "\n" R"(Expression(ListExpr([None])))"},
        {"new Foo; new \\Foo\\Bar(1); new static(); new $cls(1); new $cls; new new X;",
         R"(Expression(New { class_name: "Foo", args: [] }))"
         "\n" R"(Expression(New { class_name: "\\Foo\\Bar", args: [IntLiteral(1)] }))"
         "\n" R"(Expression(New { class_name: "static", args: [] }))"
         "\n" R"(Expression(Null))"
         "\n" R"(Expression(Null))"
         "\n" R"(Expression(Null))"},
        {"$f(1); (\"base64\" . \"_decode\")($s); 5(1);",
         R"(Expression(FunctionCall { name: Variable("f"), args: [IntLiteral(1)] }))"
         "\n" R"(Expression(FunctionCall { name: BinaryOp { left: StringLiteral([98, 97, 115, 101, 54, 52]), op: Concat, right: StringLiteral([95, 100, 101, 99, 111, 100, 101]) }, args: [Variable("s")] }))"
         "\n" R"(Expression(IntLiteral(5)))"
         "\n" R"(Expression(IntLiteral(1)))"},
        {"$s{0}; $a[]; f(){1};",
         R"(Expression(ArrayAccess(Variable("s"), IntLiteral(0))))"
         "\n" R"(Expression(ArrayAccess(Variable("a"), Null)))"
         "\n" R"(Expression(ArrayAccess(FunctionCall { name: StringLiteral([102]), args: [] }, IntLiteral(1))))"},
        // Member names computed at run time.
        {"$o->list(); $o->$p; $o->{\"x\"}; $o->{\"x\"}(1); f($o->{$m}(2), 3); $o->${'q'}->$$r = 1; $o->eval;",
         R"(Expression(MethodCall { object: Variable("o"), method: "list", args: [] }))"
         "\n" R"(Expression(PropertyAccessDynamic { object: Variable("o"), name: Variable("p") }))"
         "\n" R"(Expression(PropertyAccessDynamic { object: Variable("o"), name: StringLiteral([120]) }))"
         "\n" R"(Expression(MethodCallDynamic { object: Variable("o"), name: StringLiteral([120]), args: [IntLiteral(1)] }))"
         "\n" R"(Expression(FunctionCall { name: StringLiteral([102]), args: [MethodCallDynamic { object: Variable("o"), name: Variable("m"), args: [IntLiteral(2)] }, IntLiteral(3)] }))"
         "\n" R"(Assign { target: ObjectPropertyDynamic(ObjectPropertyDynamic(Variable("o"), VariableVariable(StringLiteral([113]))), VariableVariable(Variable("r"))), value: IntLiteral(1) })"
         "\n" R"(Expression(Variable("o")))"
         "\n" R"(Expression(ConstantRef("eval")))"},
        {"Foo::bar(); Foo::$x; Foo::class; $this::X; $obj::X; $cls::make(); Foo::$m(1); $c::$m(); $c::class();",
         R"(Expression(StaticMethodCall { class_name: "Foo", method: "bar", args: [] }))"
         "\n" R"(Expression(StaticAccess { class_name: "Foo", member: "$x" }))"
         "\n" R"(Expression(StaticAccess { class_name: "Foo", member: "class" }))"
         "\n" R"(Expression(StaticAccess { class_name: "self", member: "X" }))"
         "\n" R"(Expression(Null))"
         "\n" R"(Expression(StaticMethodCallDynamic { class_expr: Variable("cls"), method: "make", args: [] }))"
         "\n" R"(Expression(StaticMethodCall { class_name: "Foo", method: "$m", args: [IntLiteral(1)] }))"
         "\n" R"(Expression(StaticMethodCallDynamic { class_expr: Variable("c"), method: "$m", args: [] }))"
         "\n" R"(Expression(Null))"},
        {"$a++; $a[0]--; f()++;",
         R"(Expression(PostIncDec { var: "a", is_increment: true }))"
         "\n" R"(Expression(PostIncDecExpr { expr: ArrayAccess(Variable("a"), IntLiteral(0)), is_increment: false }))"
         "\n" R"(Expression(PostIncDecExpr { expr: FunctionCall { name: StringLiteral([102]), args: [] }, is_increment: true }))"},
        {"function() use ($a, &$b,) { return 1; };",
         R"(Expression(Closure { params: [], body: [Return(Some(IntLiteral(1)))], use_vars: [("a", false), ("b", true)] }))"
         "\n" R"(Noop)"},
        {"function &($x = 2) use () : ?int {};",
         R"(Expression(Closure { params: [FuncParam { name: "x", default: Some(IntLiteral(2)), by_reference: false }], body: [], use_vars: [] }))"
         "\n" R"(Noop)"},
        {"$x = include \"f.php\";",
         R"(Assign { target: Variable("x"), value: Null })"},
        {"isset($a, $b[1]); empty($a);",
         R"(Expression(Isset([Variable("a"), ArrayAccess(Variable("b"), IntLiteral(1))])))"
         "\n" R"(Expression(EmptyCheck(Variable("a"))))"},
        {"$o->a->b[\"c\"]->d(1)[2];",
         R"(Expression(ArrayAccess(MethodCall { object: ArrayAccess(PropertyAccess { object: PropertyAccess { object: Variable("o"), property: "a" }, property: "b" }, StringLiteral([99])), method: "d", args: [IntLiteral(1)] }, IntLiteral(2))))"},
    });
}

TEST(ParserControlFlow, SourceToTree) {
    check_table({
        {"if ($a) x(); elseif ($b) y(); else if ($c) z(); else w();",
         R"(If { condition: Variable("a"), then_body: [Expression(FunctionCall { name: StringLiteral([120]), args: [] })], elseif_clauses: [(Variable("b"), [Expression(FunctionCall { name: StringLiteral([121]), args: [] })]), (Variable("c"), [Expression(FunctionCall { name: StringLiteral([122]), args: [] })])], else_body: Some([Expression(FunctionCall { name: StringLiteral([119]), args: [] })]) })"},
        {"if ($a): x(); else: y(); endif;",
         R"(If { condition: Variable("a"), then_body: [Expression(FunctionCall { name: StringLiteral([120]), args: [] })], elseif_clauses: [], else_body: Some([Expression(FunctionCall { name: StringLiteral([121]), args: [] })]) })"},
        {"if ($a): x(); else: y();",
         R"(If { condition: Variable("a"), then_body: [Expression(FunctionCall { name: StringLiteral([120]), args: [] })], elseif_clauses: [], else_body: Some([Expression(FunctionCall { name: StringLiteral([121]), args: [] })]) })"},
        {"if ($a): x(); else if ($b): y(); elseif ($c): z(); endif;",
         R"(If { condition: Variable("a"), then_body: [Expression(FunctionCall { name: StringLiteral([120]), args: [] })], elseif_clauses: [(Variable("b"), [Expression(FunctionCall { name: StringLiteral([121]), args: [] })]), (Variable("c"), [Expression(FunctionCall { name: StringLiteral([122]), args: [] })])], else_body: None })"},
        {"while ($i < 3): $i++; endwhile; while (1) { }",
         R"(While { condition: BinaryOp { left: Variable("i"), op: Less, right: IntLiteral(3) }, body: [Expression(PostIncDec { var: "i", is_increment: true })] })"
         "\n" R"(While { condition: IntLiteral(1), body: [] })"},
        {"do echo 1; while (0);",
         "While { condition: IntLiteral(0), body: [Noop] }"},
        {"do { $a--; } while ($a > 0)",
         R"(DoWhile { body: [Expression(PostIncDec { var: "a", is_increment: false })], condition: BinaryOp { left: Variable("a"), op: Greater, right: IntLiteral(0) } })"},
        {"for (;;) {}",
         "For { init: [], condition: [], update: [], body: [] }"},
        {"for ($i = 0, $j = 1; $i < 3; $i++, $j += 2) ;",
         R"(For { init: [Expression(Assign { target: Variable("i"), value: IntLiteral(0) }), Expression(Assign { target: Variable("j"), value: IntLiteral(1) })], condition: [BinaryOp { left: Variable("i"), op: Less, right: IntLiteral(3) }], update: [Expression(PostIncDec { var: "i", is_increment: true }), Expression(CompoundAssign { target: Variable("j"), op: Add, value: IntLiteral(2) })], body: [Noop] })"},
        {"for ($i = 0; $i < 9; $i **= 2): endfor;",
         R"(For { init: [Expression(Assign { target: Variable("i"), value: IntLiteral(0) })], condition: [BinaryOp { left: Variable("i"), op: Less, right: IntLiteral(9) }], update: [Expression(CompoundAssign { target: Variable("i"), op: Pow, value: IntLiteral(2) })], body: [] })"},
        {"foreach ($a as $k => &$v) {}",
         R"(ForEach { iterable: Variable("a"), key_var: Some("k"), value_var: "v", body: [] })"},
        {"foreach ($a as $$n) echo 1;",
         R"(ForEach { iterable: Variable("a"), key_var: None, value_var: "__foreach_tmp__", body: [Assign { target: VariableVariable(Variable("n")), value: Variable("__foreach_tmp__") }, Echo([IntLiteral(1)])] })"},
        {"foreach ($a as $$k => $$v) {} foreach ($a as $$k => $v) {}",
         R"(ForEach { iterable: Variable("a"), key_var: Some("__foreach_key_tmp__"), value_var: "__foreach_tmp__", body: [Assign { target: VariableVariable(Variable("k")), value: Variable("__foreach_key_tmp__") }, Assign { target: VariableVariable(Variable("v")), value: Variable("__foreach_tmp__") }] })"
         "\n" R"(ForEach { iterable: Variable("a"), key_var: Some("__foreach_key_tmp__"), value_var: "v", body: [Assign { target: VariableVariable(Variable("k")), value: Variable("__foreach_key_tmp__") }] })"},
        // Any assignable target: an element, a property, a list.
        {"foreach ($a as $d[$i]) {} foreach ($a as $k => $o->p) {} foreach ($a as $d[0] => [$x, [$y]]) {}"
         " foreach ($a as list(, $z)) {}",
         R"(ForEach { iterable: Variable("a"), key_var: None, value_var: "__foreach_tmp__", body: [Assign { target: ArrayAccess(Variable("d"), Variable("i")), value: Variable("__foreach_tmp__") }] })"
         "\n" R"(ForEach { iterable: Variable("a"), key_var: Some("k"), value_var: "__foreach_tmp__", body: [Assign { target: ObjectProperty(Variable("o"), "p"), value: Variable("__foreach_tmp__") }] })"
         "\n" R"(ForEach { iterable: Variable("a"), key_var: Some("__foreach_key_tmp__"), value_var: "__foreach_tmp__", body: [Assign { target: ArrayAccess(Variable("d"), IntLiteral(0)), value: Variable("__foreach_key_tmp__") }, Assign { target: List([Some(Variable("x")), Some(List([Some(Variable("y"))]))]), value: Variable("__foreach_tmp__") }] })"
         "\n" R"(ForEach { iterable: Variable("a"), key_var: None, value_var: "__foreach_tmp__", body: [Assign { target: List([None, Some(Variable("z"))]), value: Variable("__foreach_tmp__") }] })"},
        {"foreach ($a as $v): echo $v; endforeach;",
         R"(ForEach { iterable: Variable("a"), key_var: None, value_var: "v", body: [Echo([Variable("v")])] })"},
        {"switch ($x) { case 1; echo 1; default: echo 2; }",
         R"(Switch { expr: Variable("x"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [Echo([IntLiteral(1)])] }, SwitchCase { value: None, body: [Echo([IntLiteral(2)])] }] })"},
        {"switch ($x): case 1: endswitch;",
         R"(Switch { expr: Variable("x"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [] }] })"},
        {"break; break 2; return; continue; return $a ?: 1;",
         R"(Break(None))"
         "\n" R"(Break(Some(IntLiteral(2))))"
         "\n" R"(Return(None))"
         "\n" R"(Continue(None))"
         "\n" R"(Return(Some(Ternary { condition: Variable("a"), then_expr: None, else_expr: IntLiteral(1) })))"},
        {"return }",
         "Return(None)"},
        {"goto end; end: echo 1; goto if;",
         R"(Goto("end"))"
         "\n" R"(Label("end"))"
         "\n" R"(Echo([IntLiteral(1)]))"},
    });
}

TEST(ParserDeclarations, SourceToTree) {
    check_table({
        {"function &f(?int $a = 1, string|int ...$rest) : ?array { return $a; }",
         R"(FunctionDecl { name: "f", params: [FuncParam { name: "a", default: Some(IntLiteral(1)), by_reference: false }, FuncParam { name: "rest", default: None, by_reference: false }], body: [Return(Some(Variable("a")))] })"},
        {"function f($a, &$b) {} function f(\\Foo|static|null $x): static|int {}",
         R"(FunctionDecl { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }, FuncParam { name: "b", default: None, by_reference: true }], body: [] })"
         "\n" R"(FunctionDecl { name: "f", params: [FuncParam { name: "x", default: None, by_reference: false }], body: [] })"},
        {"function f();",
         R"(FunctionDecl { name: "f", params: [], body: [] })"},
        {"function () { return 1; };",
         "Expression(Closure { params: [], body: [Return(Some(IntLiteral(1)))], use_vars: [] })\nNoop"},
        {"class A extends \\B\\C implements I, J { const X = 1; public static $p = 2; private function m($x) { } abstract function n(); }",
         R"(ClassDef { name: "A", parent: Some("\\B\\C"), properties: [ClassProperty { name: "p", default: Some(IntLiteral(2)), is_static: true, visibility: Public }], methods: [ClassMethod { name: "m", params: [FuncParam { name: "x", default: None, by_reference: false }], body: [], is_static: false, visibility: Private }, ClassMethod { name: "n", params: [], body: [], is_static: false, visibility: Public }], constants: [ClassConstant { name: "X", value: IntLiteral(1) }] })"},
        {"abstract class A { function k(); protected static function s(): ?\\X\\Y {} final public const C = 2; }",
         R"(ClassDef { name: "A", parent: None, properties: [], methods: [ClassMethod { name: "k", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "s", params: [], body: [], is_static: true, visibility: Protected }], constants: [ClassConstant { name: "C", value: IntLiteral(2) }] })"},
        {"interface I { function f(); } trait T { function g() {} }",
         "Noop\nNoop"},
        {"class A { var $x = 1; private int $y; function list() {} use T { a as b; } }",
         R"(ClassDef { name: "A", parent: None, properties: [ClassProperty { name: "x", default: Some(IntLiteral(1)), is_static: false, visibility: Public }, ClassProperty { name: "y", default: None, is_static: false, visibility: Private }], methods: [ClassMethod { name: "List", params: [], body: [], is_static: false, visibility: Public }], constants: [] })"},
        // Declarations of modern PHP: typed and readonly properties keep their
        // modifiers, return types may be unions, nullable or static, and
        // promoted constructor parameters are properties set on entry.
        {"class A { public static ?int $n = 0; protected readonly A|B $r; public function load(): array|false { return 1; }"
         " static function make(): static {} function f(): ?\\X {} function g(A&B $i, &...$rest,): (A&B)|null {} }",
         R"(ClassDef { name: "A", parent: None, properties: [ClassProperty { name: "n", default: Some(IntLiteral(0)), is_static: true, visibility: Public }, ClassProperty { name: "r", default: None, is_static: false, visibility: Protected }], methods: [ClassMethod { name: "load", params: [], body: [Return(Some(IntLiteral(1)))], is_static: false, visibility: Public }, ClassMethod { name: "make", params: [], body: [], is_static: true, visibility: Public }, ClassMethod { name: "f", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "g", params: [FuncParam { name: "i", default: None, by_reference: false }, FuncParam { name: "rest", default: None, by_reference: true }], body: [], is_static: false, visibility: Public }], constants: [] })"},
        {"class B { public function __construct(private int $x = 0, public readonly ?string $s = null, $plain = 1) { echo 1; } }",
         R"(ClassDef { name: "B", parent: None, properties: [ClassProperty { name: "x", default: None, is_static: false, visibility: Private }, ClassProperty { name: "s", default: None, is_static: false, visibility: Public }], methods: [ClassMethod { name: "__construct", params: [FuncParam { name: "x", default: Some(IntLiteral(0)), by_reference: false }, FuncParam { name: "s", default: Some(Null), by_reference: false }, FuncParam { name: "plain", default: Some(IntLiteral(1)), by_reference: false }], body: [Assign { target: ObjectProperty(Variable("this"), "x"), value: Variable("x") }, Assign { target: ObjectProperty(Variable("this"), "s"), value: Variable("s") }, Echo([IntLiteral(1)])], is_static: false, visibility: Public }], constants: [] })"},
        // A declaration that fails keeps its body to itself: the statements
        // after it are read, none of its own.
        {"class C { function f(): { return 1; } function g() { return 2; } } echo 3; function h(1) { return 4; } echo 5;",
         "Echo([IntLiteral(3)])\nEcho([IntLiteral(5)])"},
        {"if (1) { class D { const X 1; function f() { return 1; } } echo 6; }",
         R"(If { condition: IntLiteral(1), then_body: [Echo([IntLiteral(6)])], elseif_clauses: [], else_body: None })"},
        {"try { } catch (\\Foo\\Bar | Baz $ex) { } finally { }",
         R"(TryCatch { try_body: [], catches: [CatchClause { type_name: Some("Foo"), var_name: "ex", body: [] }], finally_body: Some([]) })"},
        {"try {} catch (Exception) {} catch (A\\B $c) { echo 1; }",
         R"(TryCatch { try_body: [], catches: [CatchClause { type_name: Some("Exception"), var_name: "e", body: [] }, CatchClause { type_name: Some("A"), var_name: "c", body: [Echo([IntLiteral(1)])] }], finally_body: None })"},
        {"global $a, ${\"b\"}; global $$c;",
         R"(Global(["a", "b"]))"
         "\n" R"(Global([]))"},
        {"static $a = 1, $b; static $a; static function f() {}",
         R"(DoWhile { body: [StaticVar("a", Some(IntLiteral(1))), StaticVar("b", None)], condition: False })"
         "\n" R"(StaticVar("a", None))"
         "\n" R"(FunctionDecl { name: "f", params: [], body: [] })"},
        {"namespace A\\B; namespace A { echo 1; } namespace { }",
         "Noop\nDoWhile { body: [Echo([IntLiteral(1)])], condition: False }\nDoWhile { body: [], condition: False }"},
        {"use A\\B as C; echo 2;",
         "Noop\nEcho([IntLiteral(2)])"},
        {"class A implements \\I, \\J\\K {}",
         R"(ClassDef { name: "A", parent: None, properties: [], methods: [], constants: [] })"},
        {"final class A {} abstract class A {}",
         R"(ClassDef { name: "A", parent: None, properties: [], methods: [], constants: [] })"
         "\n" R"(ClassDef { name: "A", parent: None, properties: [], methods: [], constants: [] })"},
        {"throw new E(\"x\");",
         R"(Throw(New { class_name: "E", args: [StringLiteral([120])] }))"},
        {"unset($a, $b[1]);",
         R"(Unset([Variable("a"), ArrayAccess(Variable("b"), IntLiteral(1))]))"},
        {"echo 1, 2; ?>hi<?= 3 ?>",
         "Echo([IntLiteral(1), IntLiteral(2)])\nInlineHtml([104, 105])\nEcho([IntLiteral(3)])"},
    });
}
