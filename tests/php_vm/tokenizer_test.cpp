#include "php_vm/tokenizer.hpp"

#include <gtest/gtest.h>

using namespace kestrion::php_vm::tokenizer;

TEST(Token, DebugRendering) {
    TokenList l;
    l.push(TokenKind::Semicolon);
    l.push(Token::int_literal(42));
    l.push(Token::int_literal(INT64_MIN));
    l.push(Token::float_literal(1.5));
    l.push(Token::float_literal(1.0));
    l.push(Token::float_literal(1e16));
    l.push(TokenKind::Identifier, "foo");
    l.push(TokenKind::Variable, "a\"b\\");
    l.push(TokenKind::StringLiteral, "hi");
    l.push(TokenKind::StringLiteral, "");
    l.push(TokenKind::InlineHtml, std::string("\n\0\xff", 3));
    l.push(TokenKind::VariableVariable);
    l.push(TokenKind::Eof);
    EXPECT_EQ(l.debug(),
              "[Semicolon, IntLiteral(42), IntLiteral(-9223372036854775808), FloatLiteral(1.5), "
              "FloatLiteral(1.0), FloatLiteral(1e16), Identifier(\"foo\"), Variable(\"a\\\"b\\\\\"), "
              "StringLiteral([104, 105]), StringLiteral([]), InlineHtml([10, 0, 255]), VariableVariable, Eof]");
    EXPECT_EQ(fmt::format("expected {:?}, got {:?}", Token(TokenKind::Semicolon), l[6]),
              "expected Semicolon, got Identifier(\"foo\")");
}

TEST(Token, KindNamesFollowTheNumbering) {
    struct {
        int n;
        const char* name;
    } cases[] = {{0, "IntLiteral"}, {5, "VariableVariable"}, {6, "If"}, {33, "Die"}, {65, "KeywordXor"},
                 {66, "InlineHtml"}, {67, "Backslash"}, {87, "NotEq"}, {95, "PlusAssign"},
                 {107, "NullCoalesceAssign"}, {123, "DoubleQuestion"}, {124, "OpenTag"}, {126, "Eof"}};
    for (auto& c : cases) EXPECT_EQ(kind_name(static_cast<TokenKind>(c.n)), c.name);
    EXPECT_EQ(fmt::format("{}", TokenKind::ObjectOp), "ObjectOp");
}

TEST(Token, EqualityComparesKindAndPayload) {
    TokenList l;
    l.push(TokenKind::Identifier, "a");
    l.push(TokenKind::Variable, "a");
    l.push(TokenKind::Identifier, "a");
    EXPECT_EQ(l[0], l[2]);
    EXPECT_NE(l[0], l[1]);
    EXPECT_EQ(Token::int_literal(1), Token::int_literal(1));
    EXPECT_NE(Token::int_literal(1), Token::int_literal(2));
    EXPECT_NE(Token::int_literal(0), Token(TokenKind::Eof));
    EXPECT_EQ(Token(TokenKind::Comma), Token(TokenKind::Comma));
    EXPECT_EQ(Token(TokenKind::Comma).bytes(), "");
}

TEST(TokenList, PayloadsSurviveGrowthAndMoves) {
    TokenList l;
    std::string big(300000, 'x');
    for (int i = 0; i < 20000; ++i) l.push(TokenKind::Variable, fmt::format("v{}", i));
    l.push(TokenKind::StringLiteral, big);
    for (int i = 0; i < 100; ++i) l.push(TokenKind::Identifier, std::string(5000, 'a' + i % 26));
    TokenList moved = std::move(l);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(moved[i].text(), fmt::format("v{}", i));
    EXPECT_EQ(moved[20000].bytes(), big);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[20001 + i].text(), std::string(5000, 'a' + i % 26));
}
