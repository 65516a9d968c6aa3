/*
 * Checks the token list on its own first, then the tokenizer that fills it. The list tests cover
 * debug rendering, equality, number ranges and the lifetime of payloads. The tokenizer tests run
 * small sources through lex(), which turns the result into one line of debug text, and check()
 * compares that line with the expected one. Since the expectations use the same rendering, they
 * rest on the rendering test at the top. The tokenizer also records the top-level source in
 * VM_FILE_SOURCE, state shared by the whole process, so tests that depend on it reset it around
 * their runs. The last tests bound the time taken by expired deadlines, huge inputs and repeated
 * failures.
 */
#include "php_vm/tokenizer.hpp"

#include <cmath>

#include <gtest/gtest.h>

using namespace kestrion::php_vm::tokenizer;

// Names are rendered as quoted, escaped text, but string literals and inline HTML as lists of byte
// values, because they may hold any bytes. Many expectations below are compared in this form, so
// changing it breaks them too.
TEST(Token, DebugRendering) {
    TokenList l;
    l.push(TokenKind::Semicolon);
    l.push_int(42);
    l.push_int(INT64_MIN);
    l.push_float(1.5);
    // A whole float keeps its ".0", which tells it apart from an integer in the rendered text.
    l.push_float(1.0);
    l.push_float(1e16);
    l.push(TokenKind::Identifier, "foo");
    l.push(TokenKind::Variable, "a\"b\\");
    l.push(TokenKind::StringLiteral, "hi");
    l.push(TokenKind::StringLiteral, "");
    // The explicit length of 3 keeps the NUL byte; without it the string would end after the
    // newline.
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

// Pins chosen kinds to their numbers. A kind inserted in the middle shifts the ones after it, and
// Eof at 126 catches this wherever the insertion is made before it.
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
    // The store functions return a token that can be compared without being pushed, and equality
    // goes by value: two separately stored 1s are equal.
    EXPECT_EQ(l.store_int(1), l.store_int(1));
    EXPECT_NE(l.store_int(1), l.store_int(2));
    EXPECT_EQ(l.store_int(INT64_MAX), l.store_int(INT64_MAX));
    // A zero payload must not make an integer equal to a token that has none.
    EXPECT_NE(l.store_int(0), Token(TokenKind::Eof));
    EXPECT_EQ(l.store_float(0.5), l.store_float(0.5));
    // Both payloads are empty here, so only the kind can tell the two apart.
    EXPECT_NE(l.store(TokenKind::StringLiteral, ""), l.store(TokenKind::InlineHtml, ""));
    EXPECT_EQ(Token(TokenKind::Comma), Token(TokenKind::Comma));
    EXPECT_EQ(Token(TokenKind::Comma).bytes(), "");
}

TEST(TokenList, IntegersOfEveryRangeRoundTrip) {
    TokenList l;
    // The values sit on both sides of the signed 56-bit range: 2^55 - 1 and -2^55 are its ends,
    // and the next two lie just outside. Each must come back exactly, whichever side it is on.
    const int64_t values[] = {0, 1, -1, 255, -256, (int64_t{1} << 55) - 1, -(int64_t{1} << 55),
                              int64_t{1} << 55, -(int64_t{1} << 55) - 1, INT64_MAX, INT64_MIN};
    for (int64_t v : values) l.push_int(v);
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(l[i].int_value(), values[i]) << values[i];
    l.push_float(-0.0);
    // -0.0 compares equal to 0.0, so only the sign bit shows that it was kept.
    EXPECT_TRUE(std::signbit(l.back().float_value()));
    // Asking this float token for an integer or for bytes gives 0 and an empty view instead of a
    // failure.
    EXPECT_EQ(l.back().int_value(), 0);
    EXPECT_EQ(l.back().bytes(), "");
}

TEST(TokenList, PayloadsSurviveGrowthAndMoves) {
    // Thousands of short payloads, one of 300,000 bytes and a hundred of 5,000 make the storage
    // grow in uneven steps. All are read back only after the move, so a payload lost or
    // overwritten at any step shows up.
    TokenList l;
    std::string big(300000, 'x');
    for (int i = 0; i < 20000; ++i) l.push(TokenKind::Variable, fmt::format("v{}", i));
    l.push(TokenKind::StringLiteral, big);
    for (int i = 0; i < 100; ++i) l.push(TokenKind::Identifier, std::string(5000, 'a' + i % 26));
    TokenList moved = std::move(l);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(moved[i].text(), fmt::format("v{}", i));
    // The 20,000 variables take the indexes 0 to 19999, so the big literal is at 20000 and the
    // identifiers start at 20001.
    EXPECT_EQ(moved[20000].bytes(), big);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[20001 + i].text(), std::string(5000, 'a' + i % 26));
    // A copy into another list owns its payload.
    TokenList other;
    other.push(moved[7]);
    other.push(moved[20000]);
    // Replaces the list the copies were taken from before they are read.
    moved = TokenList();
    EXPECT_EQ(other[0].text(), "v7");
    EXPECT_EQ(other[1].bytes(), big);
}

// Payloads larger than the next block the arena would grow to (but not large
// enough for a block of their own) must still get all the room they need.
TEST(TokenList, PayloadsLargerThanTheNextBlock) {
    for (size_t size : {5000u, 10000u, 70000u, 200000u, 262144u}) {
        TokenList l;
        // A small payload comes first, so that the large one does not meet an untouched list.
        l.push(TokenKind::Variable, "a");
        std::string big(size, 'q');
        // A last byte that differs from the rest makes a cut or overwritten tail visible.
        big.back() = 'z';
        l.push(TokenKind::StringLiteral, big);
        // Fifty more payloads follow, so that if the large one got too little room, it and its
        // neighbours would overwrite each other.
        for (int i = 0; i < 50; ++i) l.push(TokenKind::Identifier, fmt::format("after{}", i));
        ASSERT_EQ(l[1].bytes(), big) << size;
        for (int i = 0; i < 50; ++i) ASSERT_EQ(l[2 + i].text(), fmt::format("after{}", i)) << size;
    }
    // And through the tokenizer: a script with one long literal.
    std::string src = "<?php $a = '" + std::string(10000, 'p') + "'; $b = 1;";
    auto r = Tokenizer(src).tokenize_with_deadline(std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_GE(r->size(), 4u);
    // The tokens start with Variable("a") and Assign, so the literal is at index 2.
    EXPECT_EQ((*r)[2].bytes(), std::string(10000, 'p'));
}

// ---------------------------------------------------------------------------
// Tokenizer

#include <chrono>
#include <thread>

#include "../support/cpu_time.hpp"
#include "php_vm/builtins.hpp"

namespace {

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::VmError;

// Debug rendering of a byte payload, for readable expectations.
std::string payload(TokenKind kind, std::string_view bytes) {
    // Going through a list gives the payload the same rendering that lex() produces, so expected
    // texts need no hand-written byte lists.
    TokenList l;
    l.push(kind, bytes);
    return l[0].debug();
}
std::string S(std::string_view bytes) { return payload(TokenKind::StringLiteral, bytes); }
std::string H(std::string_view bytes) { return payload(TokenKind::InlineHtml, bytes); }

// The tokens of `src` in debug rendering, separated by blanks, without the
// final Eof; checks that exactly one Eof ends the list and no tag token is in it.
std::string lex(std::string_view src) {
    // Resetting before the run makes each source a top-level one; resetting after it leaves the
    // slot empty for the next test.
    builtins::VM_FILE_SOURCE.reset();
    auto r = Tokenizer(src).tokenize_with_deadline(std::nullopt);
    builtins::VM_FILE_SOURCE.reset();
    // A failure becomes text starting with "error", so a table row that expects tokens fails with
    // the reason in view.
    if (!r) return "error " + r.error().debug();
    std::string out;
    for (std::size_t i = 0; i < r->size(); ++i) {
        const Token& t = (*r)[i];
        // These are EXPECTs because ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(t.is(TokenKind::Eof), i + 1 == r->size()) << src;
        EXPECT_FALSE(t.is(TokenKind::OpenTag) || t.is(TokenKind::CloseTag)) << src;
        if (t.is(TokenKind::Eof)) break;
        if (!out.empty()) out += ' ';
        out += t.debug();
    }
    return out;
}

// Uses the single blank between parts that lex() puts between tokens, so both sides can be
// compared as plain text.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

struct Case {
    std::string src;
    std::string tokens;
};

void check(const std::vector<Case>& cases) {
    // EXPECT goes on after a failure, so one run reports all the wrong rows of a table.
    for (const Case& c : cases) EXPECT_EQ(lex(c.src), c.tokens) << "source: " << c.src;
}

}  // namespace

// Open tags leave no token, except that "<?=" gives Echo. "?>" gives an InlineHtml token if text
// follows it and a Semicolon otherwise: "<?php 1 ?>x" has no Semicolon, while "-1; ?><?= 2" has
// two in a row, one written and one from the tag. A newline right after "?>" stays in the HTML
// text.
TEST(Tokenizer, TagsInlineHtmlAndTaglessInput) {
    // Only the lower-case "<?php" is a long tag; in "<?PHP" the "<?" opens and PHP is read as a
    // name. Without an open tag the start decides: "$x = 1;" is read as code, "1 + 2" gives
    // nothing. For such code a byte order mark, leading blanks, a leading HTML tag and the last
    // closing tag are dropped, which is why "<div>(1)</div></p>" still ends with the tokens of
    // "</div>".
    check({
        {"", ""},
        {"<?php echo 1; ?>\n<p>", join({"Echo", "IntLiteral(1)", "Semicolon", H("\n<p>")})},
        {"<?= $a ?>", "Echo Variable(\"a\") Semicolon"},
        {"<?PHP echo 1;", "Identifier(\"PHP\") Echo IntLiteral(1) Semicolon"},
        {"<?xml version", "Identifier(\"xml\") Identifier(\"version\")"},
        {"<html><?php $a ?><b><?= $b ?>tail", join({"Variable(\"a\")", H("<b>"), "Echo", "Variable(\"b\")", H("tail")})},
        // "?>" ends a statement also with nothing before the next open tag.
        {"<?php $a = 5 ?><?php -1; ?><?= 2 ?>", "Variable(\"a\") Assign IntLiteral(5) Semicolon Minus IntLiteral(1) "
                                               "Semicolon Semicolon Echo IntLiteral(2) Semicolon"},
        {"<?php ?><?php ?>", "Semicolon Semicolon"},
        {"<?php 1 ?>x<?php 2", join({"IntLiteral(1)", H("x"), "IntLiteral(2)"})},
        // Text before the first tag is dropped.
        {"head <?php 1", "IntLiteral(1)"},
        {"<?php 1; <?php 2; <? 3;", "IntLiteral(1) Semicolon IntLiteral(2) Semicolon IntLiteral(3) Semicolon"},
        {"<?php 1 <?=2", "IntLiteral(1) Echo IntLiteral(2)"},
        // No open tag: code-like sources are read as code.
        {"$x = 1;", "Variable(\"x\") Assign IntLiteral(1) Semicolon"},
        {"\xEF\xBB\xBF<script>\n$x = 1;\n</script>\n", "Variable(\"x\") Assign IntLiteral(1) Semicolon"},
        {"  @eval($c);", "At Eval OpenParen Variable(\"c\") CloseParen Semicolon"},
        {"// c\nfoo();", "Identifier(\"foo\") OpenParen CloseParen Semicolon"},
        {"#x\n1", "IntLiteral(1)"},
        {"<div>(1)</div></p>", "OpenParen IntLiteral(1) CloseParen Lt Slash Identifier(\"div\") Gt"},
        {"1 + 2", ""},
        {"-- abc", ""},
        {"  \n\t", ""},
        {"<b> <?", ""},
        {"<", ""},
        {"x</>", "Identifier(\"x\") Lt Slash Gt"},
    });
}

TEST(Tokenizer, Utf16LittleEndianInput) {
    // Builds the source by hand: the mark FF FE, then each character followed by a zero byte. An
    // odd last byte is added to see that half a unit does no harm.
    auto utf16 = [](std::string_view text, bool wide_unit) {
        std::string s = "\xFF\xFE";
        for (char c : text) {
            s += c;
            s += '\0';
        }
        if (wide_unit) s += "\x01\x01";  // U+0101
        s += 'z';                       // odd trailing byte
        return s;
    };
    // The trailing byte leaves no token, so both forms of the script must lex alike.
    EXPECT_EQ(lex(utf16("<?php echo 'a';", false)), lex("<?php echo 'a';"));
    // U+0101 does not fit in one byte and is read as "?", hence the Question at the end.
    EXPECT_EQ(lex(utf16("<?php $a = ", true)), "Variable(\"a\") Assign Question");
    // A big-endian mark is ordinary text.
    EXPECT_EQ(lex("\xFE\xFF<?php 1"), "IntLiteral(1)");
}

// The name __halt_compiler, in any letter case and with or without "();", is the last token: what
// follows may be raw data, so an open quote there has no effect. It keeps the spelling of the
// source.
TEST(Tokenizer, HaltCompilerAndComments) {
    // A line comment ends at "?>", a block comment does not. A lone carriage return also ends a
    // line comment, and an unclosed block comment takes the rest of the source. "\x7f" and "3" are
    // separate literals because the 3 would otherwise become part of the hex escape.
    check({
        {"<?php $a = 1; __halt_compiler(); garbage \"",
         "Variable(\"a\") Assign IntLiteral(1) Semicolon Identifier(\"__halt_compiler\")"},
        {"<?php __halt_compiler /*c*/ ( ) ; 'x", "Identifier(\"__halt_compiler\")"},
        {"<?php __HALT_COMPILER(); 1", "Identifier(\"__HALT_COMPILER\")"},
        {"<?php __Halt_Compiler 1", "Identifier(\"__Halt_Compiler\")"},
        {"<?php // note ?>x", H("x")},
        {"<?php # note ?>x", H("x")},
        {"<?php /* open", ""},
        {"<?php /* ?> */ 1 // x\r2", "IntLiteral(1) IntLiteral(2)"},
        {"<?php 1 /**/ /***/ 2", "IntLiteral(1) IntLiteral(2)"},
        // Vertical tab and other control bytes are skipped as unexpected bytes.
        {"<?php 1\v2\x01\x7f" "3", "IntLiteral(1) IntLiteral(2) IntLiteral(3)"},
    });
}

// Keywords match in any letter case and lose their spelling, and exit and die share one kind.
// Words such as TRUE, null, fn and self stay identifiers and keep theirs.
TEST(Tokenizer, IdentifiersAndKeywords) {
    // A keyword must be the whole name: ifx and if_ are identifiers. Bytes of 0x80 and up belong
    // to names even when they are not valid UTF-8; the rendering then shows them as an escape such
    // as \xFF.
    check({
        {"<?php EXIT Die die exit", "Die Die Die Die"},
        {"<?php Echo TRUE null Array fn var callable self",
         "Echo Identifier(\"TRUE\") Identifier(\"null\") Identifier(\"Array\") Identifier(\"fn\") "
         "Identifier(\"var\") Identifier(\"callable\") Identifier(\"self\")"},
        {"<?php eval assert define create_function isset empty list print unset",
         "Eval Assert Define CreateFunction Isset Empty List Print Unset"},
        {"<?php AND or XoR instanceof INCLUDE_ONCE require_once endforeach",
         "KeywordAnd KeywordOr KeywordXor Instanceof IncludeOnce RequireOnce EndForEach"},
        {"<?php ifx _if if_ \xC3\xA9t\xC3\xA9 a\xFF" "9",
         "Identifier(\"ifx\") Identifier(\"_if\") Identifier(\"if_\") Identifier(\"\xC3\xA9t\xC3\xA9\") "
         "Identifier(\"a\\xFF9\")"},
        {"<?php Foo\\Bar::baz", "Identifier(\"Foo\") Backslash Identifier(\"Bar\") DoubleColon Identifier(\"baz\")"},
    });
}

// A dollar sign takes the name after it into a single Variable token, without the sign, and even a
// digit will do: $1 is Variable("1").
TEST(Tokenizer, Variables) {
    // A dollar sign before another one or before "{" becomes VariableVariable, also with blanks
    // and a comment in between. One that leads to none of these becomes the string "$", so "$$" at
    // the end gives VariableVariable and then that string.
    check({
        {"<?php $a $_b1 $\xC3\xA9 $1", "Variable(\"a\") Variable(\"_b1\") Variable(\"\xC3\xA9\") Variable(\"1\")"},
        // One VariableVariable per extra dollar sign.
        {"<?php $$a", "VariableVariable Variable(\"a\")"},
        {"<?php $$$a", "VariableVariable VariableVariable Variable(\"a\")"},
        {"<?php $$class", "VariableVariable Variable(\"class\")"},
        {"<?php ${'a'}", join({"VariableVariable", "OpenBrace", S("a"), "CloseBrace"})},
        {"<?php $ /* c */ {$b}", "VariableVariable OpenBrace Variable(\"b\") CloseBrace"},
        {"<?php $${'a'}", join({"VariableVariable", "VariableVariable", "OpenBrace", S("a"), "CloseBrace"})},
        {"<?php $", S("$")},
        {"<?php $ + 1", join({S("$"), "Plus", "IntLiteral(1)"})},
        {"<?php $$", join({"VariableVariable", S("$")})},
        {"<?php $this->x", "Variable(\"this\") ObjectOp Identifier(\"x\")"},
    });
}

// A leading 0 means octal only while octal digits follow: 0777 is 511, 019 is 1 and then 9, and 08
// is decimal 8. Before a dot the digits are decimal, so "017." gives 17 and a Dot, not 15. An
// integer too large for 64 signed bits gives 0, and so does a bare prefix: 0B2 is 0 and then 2.
TEST(Tokenizer, Numbers) {
    // A dot belongs to a number only when a digit follows it: "1..2" is 1, Dot and 0.2. An
    // exponent without digits still makes a float, of value 0.0, so "1ex" is 0.0 and then the name
    // x. Too large an exponent gives infinity.
    check({
        {"<?php 0 42 0x1A 0XfF 0b101 0B2 0777 019 08",
         "IntLiteral(0) IntLiteral(42) IntLiteral(26) IntLiteral(255) IntLiteral(5) IntLiteral(0) IntLiteral(2) "
         "IntLiteral(511) IntLiteral(1) IntLiteral(9) IntLiteral(8)"},
        {"<?php 9223372036854775807 9223372036854775808 0x8000000000000000 0x 0b",
         "IntLiteral(9223372036854775807) IntLiteral(0) IntLiteral(0) IntLiteral(0) IntLiteral(0)"},
        {"<?php .5 1.5 1.0 017.5 017. 1e3 1E-2 2.5e+1 0.1",
         "FloatLiteral(0.5) FloatLiteral(1.5) FloatLiteral(1.0) FloatLiteral(17.5) IntLiteral(17) Dot "
         "FloatLiteral(1000.0) FloatLiteral(0.01) FloatLiteral(25.0) FloatLiteral(0.1)"},
        {"<?php 1. 1.x 1..2", "IntLiteral(1) Dot IntLiteral(1) Dot Identifier(\"x\") IntLiteral(1) Dot FloatLiteral(0.2)"},
        {"<?php 1e 2e+ 1ex", "FloatLiteral(0.0) FloatLiteral(0.0) FloatLiteral(0.0) Identifier(\"x\")"},
        {"<?php 1e999 1e-999 1e16", "FloatLiteral(inf) FloatLiteral(0.0) FloatLiteral(1e16)"},
        {"<?php 1_000", "IntLiteral(1) Identifier(\"_000\")"},
    });
}

// Longer operators must be tried before their own beginnings, or "<<=" would come out as "<<" and
// "=". Where no longer operator exists the text falls apart: "<=>" is LtEq and Gt, "?->" is
// Question and ObjectOp, and ".." is two Dots.
TEST(Tokenizer, OperatorsTakeTheLongestMatch) {
    // In "$a<?=1" the open tag wins over the less-than sign. Casts have no token of their own:
    // "(int)" is a name in parentheses.
    check({
        {"<?php <=> <> != !== ! === == => =", "LtEq Gt NotEq NotEq NotIdentical Exclaim Identical Eq Arrow Assign"},
        {"<?php ?\?= ?? ? ?-> : ::", "NullCoalesceAssign DoubleQuestion Question Question ObjectOp Colon DoubleColon"},
        {"<?php **= ** *= * ... .. .= .", "PowerAssign Power StarAssign Star Ellipsis Dot Dot DotAssign Dot"},
        {"<?php <<= << <= < >>= >> >= >", "ShiftLeftAssign ShiftLeft LtEq Lt ShiftRightAssign ShiftRight GtEq Gt"},
        {"<?php ++ += + -- -= -> - /= / %= %",
         "Increment PlusAssign Plus Decrement MinusAssign ObjectOp Minus SlashAssign Slash PercentAssign Percent"},
        {"<?php && &= & || |= | ^= ^ ~ @", "DoubleAmp AmpAssign Amp DoublePipe PipeAssign Pipe CaretAssign Caret Tilde At"},
        {"<?php ( ) [ ] { } ; , \\", "OpenParen CloseParen OpenBracket CloseBracket OpenBrace CloseBrace Semicolon Comma Backslash"},
        {"<?php (int)$a", "OpenParen Identifier(\"int\") CloseParen Variable(\"a\")"},
        {"<?php $a<?=1", "Variable(\"a\") Echo IntLiteral(1)"},
    });
}

// In single quotes a backslash is removed only before a quote or another backslash, so 'a\nb'
// keeps its two characters. A backtick string keeps its escapes as written, even before a
// backtick.
TEST(Tokenizer, SingleQuotedAndBacktickStrings) {
    // An unclosed single quote loses everything from there to the end, a later "?>" included,
    // while an unclosed backtick string is kept. In the second row 'e\' is unclosed, since its
    // last quote is escaped.
    check({
        {"<?php 'it\\'s'", S("it's")},
        {"<?php 'a\\nb' 'c\\\\d' 'e\\'", join({S("a\\nb"), S("c\\d")})},
        {"<?php ''", "StringLiteral([])"},
        {"<?php 'a\"$b'", S("a\"$b")},
        {"<?php `ls -la`", S("ls -la")},
        {"<?php `a\\`b` 1", join({S("a\\`b"), "IntLiteral(1)"})},
        {"<?php `open", S("open")},
        {"<?php 'open", ""},
        {"<?php 1; 'open ?> x", "IntLiteral(1) Semicolon"},
    });
}

// Raw literals pass the backslashes on as written. "\x" takes one or two hex digits and an octal
// escape up to three, of which only the low byte is kept: "\400" is 256 and gives 0. An escape
// that is not known stays in the text with its backslash.
TEST(Tokenizer, EscapeSequences) {
    check({
        {R"(<?php "\x41\x4")", S("A\x04")},
        {R"(<?php "\xZ\X41")", S("\\xZA")},
        {R"(<?php "\101\400\0\7a")", S(std::string("A\0\0\x07" "a", 5))},
        {R"(<?php "\u{1F600}\u{D800}\u{110000}\u{}\u{12g}")",
         S("\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
        // Without a closing brace the digits run to the end: the string is lost.
        {R"(<?php 1; "\u{41" 2;)", "IntLiteral(1) Semicolon"},
        {R"(<?php "\u{41}\u00e9\q\8\'")", S("A\\u00e9\\q\\8\\'")},
        {R"(<?php "\"\$\\\e\f\n\r\t\v")", S("\"$\\\x1b\f\n\r\t\v")},
        {"<?php \"a\\", ""},
    });
}

// A string with several parts becomes a chain joined by Dot in parentheses, so that operators
// around it still apply to the whole. Empty text between parts is left out, and a single part
// needs no parentheses of its own: "$a" is just the variable.
TEST(Tokenizer, Interpolation) {
    const std::string name = "Variable(\"name\")", a = "Variable(\"a\")";
    const std::string o = "Variable(\"o\")";
    // In the simple form an unquoted key is a string unless it is an integer in its shortest form:
    // 0 and -1 become numbers; 01, -0, 0x1 and a value past 64 bits stay strings. Inside "{$...}"
    // normal code rules hold, so there a bare k is an identifier. A start that leads to no
    // expression, such as "$5" or "${ x }", stays text.
    check({
        {R"(<?php "Hi $name!")", join({"OpenParen", S("Hi "), "Dot", name, "Dot", S("!"), "CloseParen"})},
        {R"(<?php "$a")", a},
        {R"(<?php "$a$b")", join({"OpenParen", a, "Dot", "Variable(\"b\")", "CloseParen"})},
        // "$a[...]" takes one key as PHP reads it there, "$o->p" one property.
        {R"(<?php "$a[0]$a[k]")",
         join({"OpenParen", a, "OpenBracket", "IntLiteral(0)", "CloseBracket", "Dot", a, "OpenBracket", S("k"),
               "CloseBracket", "CloseParen"})},
        {R"(<?php "$a[-1]$a[01]$a[-0]$a[0x1]$a[$i]")",
         join({"OpenParen", a, "OpenBracket", "IntLiteral(-1)", "CloseBracket", "Dot", a, "OpenBracket", S("01"),
               "CloseBracket", "Dot", a, "OpenBracket", S("-0"), "CloseBracket", "Dot", a, "OpenBracket", S("0x1"),
               "CloseBracket", "Dot", a, "OpenBracket", "Variable(\"i\")", "CloseBracket", "CloseParen"})},
        {R"(<?php "$a[9223372036854775808]")", join({a, "OpenBracket", S("9223372036854775808"), "CloseBracket"})},
        {R"(<?php "$a[0][1]")", join({"OpenParen", a, "OpenBracket", "IntLiteral(0)", "CloseBracket", "Dot", S("[1]"),
                                       "CloseParen"})},
        {R"(<?php "$a[ 0]$a[]")", join({"OpenParen", a, "Dot", S("[ 0]"), "Dot", a, "Dot", S("[]"), "CloseParen"})},
        {R"(<?php "$o->p->q $o-> $o->1")",
         join({"OpenParen", o, "ObjectOp", "Identifier(\"p\")", "Dot", S("->q "), "Dot", o, "Dot", S("-> "), "Dot", o,
               "Dot", S("->1"), "CloseParen"})},
        // "{$...}" holds any expression that starts with a variable, in parentheses.
        {R"(<?php "{$a['k']}x")",
         join({"OpenParen", "OpenParen", a, "OpenBracket", S("k"), "CloseBracket", "CloseParen", "Dot", S("x"),
               "CloseParen"})},
        {R"(<?php "{$a[$i][ k]["q\x41"]}")",
         join({"OpenParen", a, "OpenBracket", "Variable(\"i\")", "CloseBracket", "OpenBracket", "Identifier(\"k\")",
               "CloseBracket", "OpenBracket", S("qA"), "CloseBracket", "CloseParen"})},
        {R"(<?php "{$o->p}{$o->m(1)}")",
         join({"OpenParen", "OpenParen", o, "ObjectOp", "Identifier(\"p\")", "CloseParen", "Dot", "OpenParen", o,
               "ObjectOp", "Identifier(\"m\")", "OpenParen", "IntLiteral(1)", "CloseParen", "CloseParen",
               "CloseParen"})},
        {R"(<?php "{$f('x')}")", join({"OpenParen", "Variable(\"f\")", "OpenParen", S("x"), "CloseParen", "CloseParen"})},
        {R"(<?php "{$a[{$b}]}")",
         join({"OpenParen", a, "OpenBracket", "OpenBrace", "Variable(\"b\")", "CloseBrace", "CloseBracket",
               "CloseParen"})},
        // A string inside the expression is read whole, "}" and quotes included.
        {R"(<?php "<{$a["}$x"]}>")",
         join({"OpenParen", S("<"), "Dot", "OpenParen", a, "OpenBracket", "OpenParen", S("}"), "Dot", "Variable(\"x\")",
               "CloseParen", "CloseBracket", "CloseParen", "Dot", S(">"), "CloseParen"})},
        {R"(<?php "{$$n}")", "OpenParen VariableVariable Variable(\"n\") CloseParen"},
        // "${name}", "${name[expr]}" and "${expr}".
        {R"(<?php "${x}y")", join({"OpenParen", "Variable(\"x\")", "Dot", S("y"), "CloseParen"})},
        {R"(<?php "${a[1]}")", join({"OpenParen", a, "OpenBracket", "IntLiteral(1)", "CloseBracket", "CloseParen"})},
        {R"(<?php "${$x}")", "VariableVariable OpenBrace Variable(\"x\") CloseBrace"},
        {R"(<?php "${"a\x41"}")", join({"VariableVariable", "OpenBrace", S("aA"), "CloseBrace"})},
        {"<?php \"${'\xFF' . 'b'}\"",
         join({"VariableVariable", "OpenBrace", S("\xFF"), "Dot", S("b"), "CloseBrace"})},
        {R"(<?php "price: $5 ${ x } ${} $" "{$}" "{ $a}")",
         join({S("price: $5 ${ x } ${} $"), S("{$}"), "OpenParen", S("{ "), "Dot", a, "Dot", S("}"), "CloseParen"})},
        {"<?php \"\xC3\xA9$\xC3\xA9\"", join({"OpenParen", S("\xC3\xA9"), "Dot", "Variable(\"\xC3\xA9\")", "CloseParen"})},
        // An expression that does not close before the end loses the string.
        {R"(<?php 1; "{$a['k}" 2;)", "IntLiteral(1) Semicolon"},
        {R"(<?php 1; "{$a[1]" 2;)", "IntLiteral(1) Semicolon"},
        {R"(<?php "open $a)", ""},
        // ... and so does the end of the PHP block, whose text follows.
        {R"(<?php "{$a ?>html)", H("html")},
        // A grouped string keeps its place in an expression.
        {R"(<?php 1 + "a$b";)",
         join({"IntLiteral(1)", "Plus", "OpenParen", S("a"), "Dot", "Variable(\"b\")", "CloseParen", "Semicolon"})},
    });
    // Strings nested in code in strings end as text from some depth on.
    std::string deep = "<?php ";
    // Each round opens a string, an expression and an index without closing any, which gives 200
    // levels. How they are split into tokens is left open; the run only has to end without an
    // error.
    for (int i = 0; i < 200; ++i) deep += "\"{$a[";
    std::string lexed = lex(deep);
    EXPECT_EQ(lexed.find("error"), std::string::npos);
}

// The line break before the closing label is not part of the body: "x\r\n\r\nQ" gives "x\r\n". The
// label must not run on into a name, so the lines EX and E2 stay text. An unclosed body is kept up
// to the end of the source, unlike an unclosed quoted string.
TEST(Tokenizer, HeredocAndNowdoc) {
    const std::string x = "Variable(\"x\")";
    // With a closing label indented by two blanks, each line loses up to two: "    a" keeps two
    // and "  c" keeps none. An expression left open in the body loses the whole string but can't
    // run past the label, so the Semicolon after it and the 1 on the next line are still read.
    check({
        {"<?php $s = <<<EOT\na $x\nb\nEOT;\n1",
         join({"Variable(\"s\")", "Assign", "OpenParen", S("a "), "Dot", x, "Dot", S("\nb"), "CloseParen", "Semicolon",
               "IntLiteral(1)"})},
        {"<?php <<<'N'\nraw\\n {$a} $x\nN\n;", join({S("raw\\n {$a} $x"), "Semicolon"})},
        {"<?php <<<\"Q\"\r\nx\r\n\r\nQ\r\n2", join({S("x\r\n"), "IntLiteral(2)"})},
        // Escapes as in a double-quoted string, but a quote needs none.
        {"<?php <<<E\n\\\"q\" \\$x \\x41\\t{$x}\nE;", join({"OpenParen", S("\\\"q\" $x A\t"), "Dot", "OpenParen", x,
                                                       "CloseParen", "CloseParen", "Semicolon"})},
        {"<?php <<<E\nE", "StringLiteral([])"},
        {"<?php <<<E\nEX\nE2\nE\n", S("EX\nE2")},
        {"<?php <<<E\nno end", S("no end")},
        {"<?php <<<E", "StringLiteral([])"},
        {"<?php <<<E  rest", "StringLiteral([])"},
        // Blanks may stand between "<<<" and the label.
        {"<?php <<< E\nx\nE;", join({S("x"), "Semicolon"})},
        {"<?php <<<\t 'N'\nx\nN;", join({S("x"), "Semicolon"})},
        // The label ends the body when no name byte follows it; the rest of
        // its line is code.
        {"<?php f(<<<E\nx\nE, 1);", join({"Identifier(\"f\")", "OpenParen", S("x"), "Comma", "IntLiteral(1)",
                                          "CloseParen", "Semicolon"})},
        {"<?php [<<<E\nx\nEND\nE];", join({"OpenBracket", S("x\nEND"), "CloseBracket", "Semicolon"})},
        // The closing label's indentation is taken from every line.
        {"<?php <<<E\n    a\n   \tb\n\n  c $x\n  E;",
         join({"OpenParen", S("  a\n \tb\n\nc "), "Dot", x, "CloseParen", "Semicolon"})},
        {"<?php <<<'N'\n    a\n  b\n  N;", join({S("  a\nb"), "Semicolon"})},
        // Code in the body stays inside it.
        {"<?php <<<E\n{$x\nE;\n1", "Semicolon IntLiteral(1)"},
        {"<?php <<<A\n{$f(<<<B\n  b\n  B)}\nA;",
         join({"OpenParen", "Variable(\"f\")", "OpenParen", S("b"), "CloseParen", "CloseParen", "Semicolon"})},
    });
}

TEST(Tokenizer, StoresTheTopLevelSourceOnce) {
    builtins::VM_FILE_SOURCE.reset();
    ASSERT_TRUE(Tokenizer("<?php eval($x);").tokenize_with_deadline(std::nullopt));
    // The slot is already filled, so this source must not replace the first one.
    ASSERT_TRUE(Tokenizer("nested code").tokenize_with_deadline(std::nullopt));
    ASSERT_TRUE(builtins::VM_FILE_SOURCE);
    EXPECT_EQ(builtins::VM_FILE_SOURCE->bytes(), "<?php eval($x);");
    builtins::VM_FILE_SOURCE.reset();
    // The length of 6 is given because the text contains zero bytes: the two-byte mark, then "<"
    // and "?" as two-byte units. The slot must hold the decoded text, without mark and zeros.
    std::string utf16 = std::string("\xFF\xFE<\0?\0", 6);
    ASSERT_TRUE(Tokenizer(utf16).tokenize_with_deadline(std::nullopt));
    EXPECT_EQ(builtins::VM_FILE_SOURCE->bytes(), "<?");
    builtins::VM_FILE_SOURCE.reset();
}

TEST(Tokenizer, PastDeadline) {
    using namespace std::chrono;
    auto past = steady_clock::now() - seconds(1);
    builtins::VM_FILE_SOURCE.reset();
    auto few = Tokenizer("<?php echo 1;").tokenize_with_deadline(past);
    ASSERT_TRUE(few);
    // Echo, IntLiteral, Semicolon and Eof. The deadline is not looked at for every token, so a
    // short script gets through although its time is over.
    EXPECT_EQ(few->size(), 4u);
    std::string many = "<?php ";
    // 2000 rounds make 4000 tokens, enough to reach a look at the clock.
    for (int i = 0; i < 2000; ++i) many += "1;";
    auto r = Tokenizer(many).tokenize_with_deadline(past);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VmError::timeout());
    // Long inline HTML is cut short by the scan's own check.
    std::string html = "<?php ?>" + std::string(100000, 'h') + "<?php 1";
    // This source has hardly any tokens, so a check tied to the number of tokens would not stop
    // it.
    auto h = Tokenizer(html).tokenize_with_deadline(past);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), VmError::timeout());
    builtins::VM_FILE_SOURCE.reset();
}

TEST(Tokenizer, HugeInputStopsAtTheDeadline) {
    using namespace std::chrono;
    // Far more than can be read in the time given: code of the densest kind
    // (seconds to read whole), and inline HTML. The margin is generous because
    // a loaded machine must not fail it; reading to the end takes far longer.
    std::string code = "<?php ";
    while (code.size() < (64u << 20)) code += "1+";
    // The HTML becomes one huge piece of text, where the code gives a token for each byte; the two
    // therefore rely on different deadline checks.
    std::string html = "<?php ?>";
    while (html.size() < (256u << 20)) html += "<b>x</b>";
    for (const std::string* src : {&code, &html}) {
        builtins::VM_FILE_SOURCE.reset();
        auto deadline = steady_clock::now() + milliseconds(30);
        // Measures processor time, so that time spent waiting for other processes does not count
        // against the limit.
        testsupport::CpuTimer cpu;
        auto r = Tokenizer(*src).tokenize_with_deadline(deadline);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), VmError::timeout());
        EXPECT_LT(cpu.elapsed().count(), 1000);
    }
    // Keeps a later test from finding one of these huge sources in the slot.
    builtins::VM_FILE_SOURCE.reset();
}

TEST(Tokenizer, FailedInterpolationsStayLinear) {
    using namespace std::chrono;
    // Each of these fails and is read again from its next byte; without care
    // every attempt scans to the end of the source, and 2 MB take minutes.
    struct {
        const char* head;
        const char* unit;
        std::size_t size;
    } cases[] = {{"<?php \"", "{$a[/*", 2u << 20}, {"<?php \"", "{$a[//", 2u << 20}, {"<?php ", "\"${\"\\u{", 2u << 20},
                 // Code in strings in code in strings, and heredocs in heredocs.
                 {"<?php ", "\"{$a[\"", 512u << 10}, {"<?php ", "\"${$a[\"$", 512u << 10},
                 {"<?php <<<E\n", "{$a[<<<E\n", 512u << 10}, {"<?php <<<E\n", "x\n{$f(<<<E\n", 512u << 10}};
    for (auto& c : cases) {
        std::string src = c.head;
        while (src.size() < c.size) src += c.unit;
        builtins::VM_FILE_SOURCE.reset();
        testsupport::CpuTimer cpu;
        // No deadline is given, so slow growth shows in the measured time and is not cut short as
        // a timeout.
        auto r = Tokenizer(src).tokenize_with_deadline(std::nullopt);
        // Unclosed strings and expressions are not errors: the tokenizer must still return a list.
        EXPECT_TRUE(r) << c.unit;
        EXPECT_LT(cpu.elapsed().count(), 5000) << c.unit;
    }
    builtins::VM_FILE_SOURCE.reset();
}
