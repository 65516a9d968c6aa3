/*
 * Builds PHP syntax trees by hand and checks how they print, copy, count their memory and are
 * freed. Trees are values: copying a list copies its nodes, except for parameter lists and bodies
 * made with share, which the copies hold jointly. The text from debug is tested itself and then
 * used to compare trees. Memory checks measure from a base taken first, as tree_bytes is a running
 * total. The deep trees are handled on a small stack, where recursion per level would overflow.
 */
#include "php_vm/ast.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>

#include "../support/small_stack.hpp"

using namespace kestrion::php_vm::ast;

namespace {

// A named node passed here is copied unless the caller moves it. The loops that grow a tree do
// move it, or each link would copy the whole tree so far.
Box<Expr> bx(Expr e) { return box(std::move(e)); }
Expr var(std::string name) { return expr::Variable{std::move(name)}; }
Expr num(std::int64_t v) { return expr::IntLiteral{v}; }

// A left-deep chain of `links` concatenations: ((($a . 0) . 1) . 2) ...
Expr concat_chain(int links) {
    Expr e = var("a");
    // Each turn puts the tree so far under a new left child, so the depth grows by one per link.
    // The outermost literal is (links - 1) % 10.
    for (int i = 0; i < links; ++i)
        e = expr::BinaryOp{bx(std::move(e)), BinOp::Concat, bx(num(i % 10))};
    return e;
}

}  // namespace

// String literals hold raw bytes and print as numbers ("hi" is [104, 105]), while names print as
// quoted text with escapes.
TEST(AstDebug, RendersEachFieldForm) {
    // The closure row holds these through shared handles, yet they must print in full, like parts
    // the node owns itself.
    auto params = share(ParamList{FuncParam{"x", bx(num(1)), true}});
    auto body = share(StmtList{stmt::Return{std::nullopt}});
    struct {
        Expr node;
        const char* text;
    } cases[] = {
        {num(42), "IntLiteral(42)"},
        {expr::FloatLiteral{1.0}, "FloatLiteral(1.0)"},
        {expr::FloatLiteral{1e16}, "FloatLiteral(1e16)"},
        {expr::FloatLiteral{NAN}, "FloatLiteral(NaN)"},
        {expr::StringLiteral{}, "StringLiteral([])"},
        {expr::StringLiteral{"hi"}, "StringLiteral([104, 105])"},
        {expr::StringLiteral{std::string("\xff\0", 2)}, "StringLiteral([255, 0])"},
        {var("a\"b\\\n"), "Variable(\"a\\\"b\\\\\\n\")"},
        {expr::Die{}, "Die(None)"},
        {expr::Die{bx(num(1))}, "Die(Some(IntLiteral(1)))"},
        {expr::ArrayLiteral{}, "ArrayLiteral([])"},
        {expr::Cast{CastType::Int, bx(expr::This{})}, "Cast(Int, This)"},
        {expr::BinaryOp{bx(num(1)), BinOp::Pow, bx(num(2))},
         "BinaryOp { left: IntLiteral(1), op: Pow, right: IntLiteral(2) }"},
        {expr::ListExpr{[] {
             // A null box is a skipped slot, as in list(, $b). It prints as None and keeps its
             // place, so later targets don't shift.
             Vec<Box<AssignTarget>> items;
             items.emplace_back(nullptr);
             items.push_back(box(AssignTarget(target::Variable{"b"})));
             return items;
         }()},
         "ListExpr([None, Some(Variable(\"b\"))])"},
        {expr::Ternary{bx(var("c")), nullptr, bx(num(2))},
         "Ternary { condition: Variable(\"c\"), then_expr: None, else_expr: IntLiteral(2) }"},
        {expr::Closure{params, body, {{"x", true}, {"y", false}}},
         "Closure { params: [FuncParam { name: \"x\", default: Some(IntLiteral(1)), by_reference: "
         "true }], body: [Return(None)], use_vars: [(\"x\", true), (\"y\", false)] }"},
        {expr::Assign{box(AssignTarget(target::ArrayPush{box(AssignTarget(target::Variable{"a"}))})),
                      bx(expr::Null{})},
         "Assign { target: ArrayPush(Variable(\"a\")), value: Null }"},
    };
    for (auto& c : cases) EXPECT_EQ(debug(c.node), c.text);
}

TEST(AstDebug, RendersStatementsAndRecords) {
    ClassDef def;
    def.name = "A";
    def.parent = "\\B";
    def.properties.push_back(ClassProperty{"p", nullptr, true, Visibility::Private});
    def.methods.push_back(ClassMethod{"m", share(ParamList{}), share(StmtList{}), false,
                                      Visibility::Protected});
    def.constants.push_back(ClassConstant{"X", num(1)});
    StmtList stmts;
    stmts.push_back(stmt::ClassDef(share(std::move(def))));
    // The else body is present but empty, so it has to print as Some([]) and not as None.
    stmts.push_back(stmt::If{var("a"), {}, {}, StmtList{}});
    stmts.push_back(stmt::StaticVar{"s", std::nullopt});
    stmts.push_back(stmt::InlineHtml{"<b>"});
    stmts.push_back(stmt::Noop{});
    EXPECT_EQ(debug(stmts),
              "[ClassDef { name: \"A\", parent: Some(\"\\\\B\"), properties: [ClassProperty { name: "
              "\"p\", default: None, is_static: true, visibility: Private }], methods: [ClassMethod "
              "{ name: \"m\", params: [], body: [], is_static: false, visibility: Protected }], "
              "constants: [ClassConstant { name: \"X\", value: IntLiteral(1) }] }, If { condition: "
              "Variable(\"a\"), then_body: [], elseif_clauses: [], else_body: Some([]) }, "
              "StaticVar(\"s\", None), InlineHtml([60, 98, 62]), Noop]");
    // The fmt debug form must give the same text for a single statement as debug does within the
    // list.
    EXPECT_EQ(fmt::format("{:?}", stmts[2]), "StaticVar(\"s\", None)");
}

TEST(AstCopy, CopyIsIndependentAndSharesBodies) {
    auto body = share(StmtList{stmt::Echo{{num(1)}}});
    StmtList original;
    original.push_back(stmt::FunctionDecl{"f", share(ParamList{}), body});
    original.push_back(stmt::Assign{target::Variable{"a"}, num(1)});
    StmtList copy = original;
    // Only the copy changes. If the two lists shared their nodes, the original would print
    // IntLiteral(2) below.
    std::get<stmt::Assign>(copy[1].node).value = num(2);
    copy.push_back(stmt::Noop{});
    EXPECT_EQ(debug(original[1]), "Assign { target: Variable(\"a\"), value: IntLiteral(1) }");
    EXPECT_EQ(original.size(), 2u);
    // The function body is one immutable node held by both trees.
    EXPECT_EQ(std::get<stmt::FunctionDecl>(copy[0].node).body.get(), body.get());
}

TEST(AstCopy, ChildMovedOverItsParentSurvives) {
    Expr e = expr::BinaryOp{bx(expr::UnaryOp{UnaryOp::Not, bx(var("x"))}), BinOp::Add, bx(num(1))};
    // The source lies inside the tree that is being overwritten. The assignment has to take the
    // child out before it frees the old parent, or it would read freed memory.
    e = std::move(*std::get<expr::BinaryOp>(e.node).left);
    EXPECT_EQ(debug(e), "UnaryOp { op: Not, operand: Variable(\"x\") }");
    // Assignment targets are a node type of their own with their own boxes, so the same case is
    // tried again for them.
    AssignTarget t = target::ArrayPush{box(AssignTarget(target::Variable{"a"}))};
    t = std::move(*std::get<target::ArrayPush>(t.node).base);
    EXPECT_EQ(debug(t), "Variable(\"a\")");
}

TEST(AstCopy, SharedBodyOutlivesItsTree) {
    Shared<StmtList> kept;
    {
        StmtList tree;
        tree.push_back(stmt::Expression{
            expr::Closure{share(ParamList{}), share(StmtList{stmt::Echo{{var("x")}}}), {}}});
        // Copying the handle makes kept a further owner, so the body stays alive when the tree
        // goes at the end of the block.
        kept = std::get<stmt::Expression>(tree[0].node).expr.get_if<expr::Closure>()->body;
    }
    EXPECT_EQ(debug(*kept), "[Echo([Variable(\"x\")])]");
}

// Growth is checked against lower bounds, but a return to an earlier level must be exact, so a
// single byte not given back fails.
TEST(AstMemory, TreesCountWhatTheyHoldAndGiveItBack) {
    // Nodes, lists and shared parts count themselves as they are made, copied
    // and freed; texts count while a TreeTexts or a shared node holds them.
    const std::int64_t base = tree_bytes();
    {
        StmtList list;
        for (int i = 0; i < 1000; ++i) list.push_back(stmt::Echo{{Expr(expr::StringLiteral{std::string(100, 'x')})}});
        // This covers the nodes and the list but not the characters of the strings, which nothing
        // has counted yet.
        const std::int64_t nodes = tree_bytes() - base;
        EXPECT_GE(nodes, static_cast<std::int64_t>(1000 * (sizeof(Stmt) + sizeof(Expr))));
        {
            TreeTexts texts(list);
            EXPECT_GE(tree_bytes() - base - nodes, 1000 * 100);
            // The move must hand the count over. If both objects gave it back, the total would end
            // below nodes after the block.
            TreeTexts moved = std::move(texts);
        }
        EXPECT_EQ(tree_bytes() - base, nodes);

        StmtList copy = list;
        EXPECT_GE(tree_bytes() - base, nodes + static_cast<std::int64_t>(1000 * (sizeof(Stmt) + sizeof(Expr))));
        // Assigning an empty list frees the copied nodes at once, without waiting for the end of
        // the scope.
        copy = StmtList();
        EXPECT_EQ(tree_bytes() - base, nodes);

        // The list is moved in, so its nodes aren't duplicated, and the shared node now adds the
        // 1000 * 100 bytes of text.
        Shared<StmtList> body = share(std::move(list));
        Shared<StmtList> again = body;
        EXPECT_GE(tree_bytes() - base, nodes + 1000 * 100);

        Expr chain = concat_chain(10000);
        // A chain of 10000 links has 20001 nodes. The root is the local variable itself, which
        // leaves 20000 in boxes, two for each link.
        EXPECT_GE(tree_bytes() - base, nodes + 1000 * 100 + 20000 * static_cast<std::int64_t>(sizeof(Expr)));
    }
    EXPECT_EQ(tree_bytes(), base);
}

TEST(AstDeep, LongChainsRenderCopyAndFree) {
    testsupport::on_small_stack([] {
        constexpr int LINKS = 100000;
        Expr chain = concat_chain(LINKS);
        std::string text = debug(chain);
        EXPECT_TRUE(text.starts_with("BinaryOp { left: BinaryOp { left: BinaryOp"));
        // The last link is number 99999, so its literal is 9.
        EXPECT_TRUE(text.ends_with("op: Concat, right: IntLiteral(9) }"));
        // Comparing sizes instead of texts keeps a failure from printing megabytes.
        EXPECT_EQ(text.size(), debug(Expr(chain)).size());

        // Element chains and statement nesting of the same length.
        Expr elements = var("a");
        for (int i = 0; i < LINKS; ++i)
            elements = expr::ArrayAccess{bx(std::move(elements)), bx(num(0))};
        Stmt nested = stmt::Noop{};
        for (int i = 0; i < LINKS; ++i) {
            StmtList body;
            body.push_back(std::move(nested));
            // The old statement has already been moved into body, so assigning over nested loses
            // nothing and each turn wraps it one level deeper.
            nested = stmt::DoWhile{std::move(body), expr::False{}};
        }
        Stmt copied = nested;
        EXPECT_EQ(debug(copied).size(), debug(nested).size());
        // Moving over a deep tree frees the old one without recursion too.
        chain = std::move(elements);
        // Getting here at all shows that the old chain was freed within the small stack. The check
        // confirms that chain now holds the other tree.
        EXPECT_TRUE(chain.is<expr::ArrayAccess>());
    });
}
