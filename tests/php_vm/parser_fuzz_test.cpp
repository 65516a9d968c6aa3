// Bounded random testing of the parser: random token streams and mutated
// PHP sources must parse (a parse only fails with Timeout) without crashing,
// hanging or growing the tree out of proportion to the input.

#include "php_vm/parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../support/cpu_time.hpp"

using namespace kestrion::php_vm;
using tokenizer::TokenKind;
using tokenizer::TokenList;
using K = TokenKind;

namespace {

using Clock = parser::Parser::Clock;

// Kinds weighted towards the ones that nest or change how a statement ends.
K random_kind(std::mt19937& rng) {
    static const K hot[] = {K::OpenParen, K::CloseParen, K::OpenBracket, K::CloseBracket,
                            K::OpenBrace, K::CloseBrace, K::Semicolon,  K::Variable,
                            K::Assign,    K::NullCoalesceAssign, K::Question, K::Colon,
                            K::Comma,     K::ObjectOp,  K::DoubleColon, K::VariableVariable,
                            K::Minus,     K::Function,  K::New,        K::Identifier};
    std::uniform_int_distribution<int> coin(0, 2);
    if (coin(rng) == 0) return hot[std::uniform_int_distribution<size_t>(0, std::size(hot) - 1)(rng)];
    return static_cast<K>(std::uniform_int_distribution<int>(0, 125)(rng));
}

TokenList random_tokens(std::mt19937& rng, size_t n) {
    static const char* names[] = {"a", "x", "array", "list", "true", "null", "defined", "var",
                                  "int", "this", "GLOBALS", "self", "static", "e"};
    TokenList t;
    for (size_t i = 0; i < n; ++i) {
        K k = random_kind(rng);
        std::string_view name = names[rng() % std::size(names)];
        switch (k) {
            case K::IntLiteral: t.push_int(rng() % 100); break;
            case K::FloatLiteral: t.push_float(0.5); break;
            case K::Identifier:
            case K::Variable:
            case K::StringLiteral:
            case K::InlineHtml: t.push(k, name); break;
            default: t.push(k); break;
        }
    }
    t.push(K::Eof);
    return t;
}

// Parses and renders; the rendering is a measure of the tree's size.
size_t parse_and_render(const TokenList& tokens) {
    auto r = parser::parse(tokens, Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return r ? ast::debug(*r).size() : 0;
}

std::string mutate(std::mt19937& rng, std::string src) {
    static const char* pieces[] = {"(", ")", "[", "]", "{", "}", ";", ",", "$", "$$", "?", ":",
                                   "?\?=", "=", "->", "::", "'", "\"", "<<<E\n", "?>", "<?php ",
                                   "function", "class", "if", "else", "**", "-", "!", "\\", "#",
                                   "/*", "*/", "new ", "static ", "list(", "array(", "=>"};
    int edits = 1 + rng() % 8;
    for (int k = 0; k < edits && !src.empty(); ++k) {
        size_t at = rng() % src.size();
        switch (rng() % 4) {
            case 0: src.insert(at, pieces[rng() % std::size(pieces)]); break;
            case 1: src.erase(at, 1 + rng() % 16); break;
            case 2: src.insert(at, src.substr(rng() % src.size(), 1 + rng() % 64)); break;
            default: src[at] = static_cast<char>(rng()); break;
        }
    }
    return src;
}

}  // namespace

TEST(ParserFuzz, RandomTokenStreams) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        TokenList t = random_tokens(rng, 1 + rng() % 300);
        size_t rendered = parse_and_render(t);
        // A linear bound: exponential growth would break it at once.
        EXPECT_LT(rendered, 600 * t.size() + (64u << 20)) << t.debug();
        if (HasFailure()) break;
    }
}

TEST(ParserFuzz, MutatedSources) {
    std::vector<std::string> seeds = {
        "<?php function f($a = [1, 2], &$b) { static $s = 0; return $a[$b] ?\?= $s++; }",
        "<?php class A extends B { public function m() { return $this->x->{'y'}(1); } }",
        "<?php if ($a): foreach ($b as $k => $$v): echo \"x{$k}y\"; endforeach; endif;",
        "<?php $x = <<<EOT\nabc $y\nEOT;\n[$a, [$b]] = $c; list(, $d) = $e; goto end; end:",
        "<?php switch ($x) { case 1: try { throw new E; } catch (E $e) {} default: }",
    };
    for (auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures")) {
        if (!e.is_regular_file() || e.path().extension() != ".php") continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().size() < 20000) seeds.push_back(ss.str());
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        std::string src = mutate(rng, seeds[rng() % seeds.size()]);
        auto tokens = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
        ASSERT_TRUE(tokens.has_value());
        size_t rendered = parse_and_render(*tokens);
        EXPECT_LT(rendered, 600 * tokens->size() + (64u << 20));
        if (HasFailure()) break;
    }
}

TEST(ParserFuzz, DeadlineStopsALargeParse) {
    std::mt19937 rng(5);
    TokenList big = random_tokens(rng, 3'000'000);
    auto start = Clock::now();
    testsupport::CpuTimer cpu;  // the work done: on a loaded machine wall time says little
    parser::Parser p(big.tokens(), start + std::chrono::milliseconds(20));
    auto r = p.parse();
    auto elapsed = cpu.elapsed();
    EXPECT_TRUE(p.timed_out());
    // A deadline inside a construct that drops its errors leaves only the
    // flag, and the statements so far come back.
    if (!r) {
        EXPECT_EQ(r.error().debug(), "Timeout");
    }
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}
