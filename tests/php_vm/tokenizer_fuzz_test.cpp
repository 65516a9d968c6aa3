// Bounded random test of the tokenizer: random bytes, random PHP fragments
// and mutated fixtures must never crash, hang or break the list's shape.
// MALVORN_FUZZ_CASES and MALVORN_FUZZ_SEED widen or vary a run.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/builtins.hpp"
#include "php_vm/tokenizer.hpp"

using namespace kestrion::php_vm::tokenizer;
namespace builtins = kestrion::php_vm::builtins;

namespace {

// An unset or empty variable gives the fallback. Parsing is decimal and stops at the first other
// character, so text that starts with no digit gives 0, and a case count of 0 runs no case at all.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Pieces are joined without separators, so neighbours merge into new tokens, such as "0x" before
// "017". One entry is spelled "?\?=" because the plain spelling is a trigraph for "#".
const char* const FRAGMENTS[] = {
    "<?php ", "<?=", "<?", "?>", "<?php\n", "<?PHP", "\n", " ", "\t", "\v", "\r\n", "$", "$$", "${", "{$",
    "}", "{", "[", "]", "(", ")", "\"", "'", "`", "\\", "\\\\", "\\x4", "\\u{", "\\u{1F600}", "\\101", "\\'",
    "<<<", "<<<EOT\n", "<<<'N'\n", "<<<\"Q\"\n", "EOT", "EOT;\n", "N\n", "Q;", "/*", "*/", "//", "#", "0x",
    "0b", "017", "1e", "1.5", ".5", "9223372036854775808", "$a", "$b[0]", "->p", "::", "=>", "<=>", "?\?=",
    "**=", "...", "__halt_compiler", "();", "echo", "EXIT", "function", "\xC3\xA9", "\xFF", "\xFF\xFE",
    "\xEF\xBB\xBF", "<script>", "</script>", "@", "_", "abc", ";", ",", "\0",
};

std::string random_bytes(std::mt19937_64& rng) {
    static const std::string alphabet = "<?php$={}[]()\"'`\\/*#\n \t;.0123456789abcxXeE_-+>!&|^~@:,\v\x80\xff";
    std::string s;
    std::size_t len = rng() % 200;
    // Three bytes in four come from the syntax-heavy alphabet; the fourth may be any of the 256
    // values, NUL included.
    for (std::size_t i = 0; i < len; ++i)
        s += rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    return s;
}

std::string random_fragments(std::mt19937_64& rng) {
    std::string s;
    std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) s += FRAGMENTS[rng() % std::size(FRAGMENTS)];
    return s;
}

std::string mutate(std::mt19937_64& rng, std::string s) {
    std::size_t edits = 1 + rng() % 8;
    // An erase or a cut can leave nothing, and the position is taken modulo the size, so an empty
    // string must end the loop.
    for (std::size_t i = 0; i < edits && !s.empty(); ++i) {
        std::size_t at = rng() % s.size();
        switch (rng() % 4) {
            case 0: s.erase(at, 1 + rng() % 16); break;
            case 1: s.insert(at, FRAGMENTS[rng() % std::size(FRAGMENTS)]); break;
            case 2: s[at] = static_cast<char>(rng() % 256); break;
            default: s = s.substr(0, at); break;
        }
    }
    return s;
}

// The list's shape: exactly one Eof, last; no tag tokens; kinds in range;
// payloads no longer than the source could make them.
void check_shape(const std::string& src, const TokenList& list) {
    // An empty list would skip the loop and so hide a missing Eof.
    ASSERT_FALSE(list.empty());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Token& t = list[i];
        ASSERT_LT(static_cast<std::size_t>(t.kind()), TOKEN_KIND_COUNT);
        // Comparing the two conditions catches both an early Eof and a last token that is not one.
        ASSERT_EQ(t.is(TokenKind::Eof), i + 1 == list.size()) << "at " << i;
        ASSERT_FALSE(t.is(TokenKind::OpenTag) || t.is(TokenKind::CloseTag)) << "at " << i;
        // A name byte of 0x80 and up becomes four bytes, a bad UTF-8 byte three.
        ASSERT_LE(t.bytes().size(), 4 * src.size() + 1) << "at " << i;
    }
}

}  // namespace

TEST(TokenizerFuzz, NoCrashNoHangAndAWellFormedList) {
    const uint64_t cases = env_number("MALVORN_FUZZ_CASES", 30000);
    const uint64_t seed = env_number("MALVORN_FUZZ_SEED", 20260101);
    // One generator runs through the whole test, so case n depends on the draws before it:
    // repeating a failure means running from case 0 with the printed seed.
    std::mt19937_64 rng(seed);

    std::vector<std::string> corpus;
    for (auto& e : std::filesystem::directory_iterator(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/php_vm/tokenizer")) {
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        corpus.push_back(ss.str());
    }
    // The corpus size is a divisor in the mutation case below.
    ASSERT_FALSE(corpus.empty());

    for (uint64_t n = 0; n < cases; ++n) {
        std::string src;
        switch (n % 4) {
            case 0: src = random_bytes(rng); break;
            case 1: src = random_fragments(rng); break;
            case 2: src = "<?php " + random_fragments(rng); break;
            default: src = mutate(rng, corpus[rng() % corpus.size()]); break;
        }
        // About one case in 16 gets the UTF-16 little-endian mark, which makes the tokenizer read
        // the bytes after it as two-byte units.
        if (rng() % 16 == 0) src = "\xFF\xFE" + src;
        // The slot keeps the first source it is given, so it is emptied to make each case a
        // top-level script.
        builtins::VM_FILE_SOURCE.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto first = Tokenizer(src).tokenize_with_deadline(deadline);
        ASSERT_TRUE(first) << "case " << n << " (seed " << seed << ") timed out";
        check_shape(src, *first);
        // A failed ASSERT inside check_shape() only leaves that function; the test has to stop
        // itself.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "case " << n << " (seed " << seed << ")";
            return;
        }
        // The same source gives the same tokens.
        auto second = Tokenizer(src).tokenize_with_deadline(std::nullopt);
        ASSERT_TRUE(second);
        // The first pass had an empty source slot and a deadline, the second a filled slot and no
        // deadline. Neither may change the tokens.
        ASSERT_EQ(first->debug(), second->debug()) << "case " << n;
    }
    builtins::VM_FILE_SOURCE.reset();
}
