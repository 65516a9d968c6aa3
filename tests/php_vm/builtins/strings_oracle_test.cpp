// Seeded random differential test of the string builtins against PHP, on
// short strings over a small alphabet (so that searches hit), kept inside the
// domain where the emulation means to agree with PHP: each generator names
// what it leaves out.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"

using kestrion::php_vm::value::PhpValue;
using testsupport::CaseRow;
using testsupport::I;
using testsupport::L;
using testsupport::M;
using testsupport::S;

namespace {

class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}

    int64_t num(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    std::string text(std::size_t max_len, std::string_view alphabet = "abAB, .-\n\t\xff") {
        std::string s(static_cast<std::size_t>(num(0, static_cast<int64_t>(max_len))), ' ');
        for (char& c : s) c = alphabet[static_cast<std::size_t>(num(0, static_cast<int64_t>(alphabet.size()) - 1))];
        return s;
    }
    std::string nonempty(std::size_t max_len, std::string_view alphabet = "abAB, .-\n\t\xff") {
        std::string s;
        while (s.empty()) s = text(max_len, alphabet);
        return s;
    }
    // Distinct bytes, so that no byte's first and last position differ.
    std::string distinct(std::size_t max_len) {
        std::string pool = "abAB,.- ";
        std::shuffle(pool.begin(), pool.end(), rng_);
        return pool.substr(0, static_cast<std::size_t>(num(0, static_cast<int64_t>(std::min(max_len, pool.size())))));
    }

private:
    std::mt19937 rng_;
};

std::vector<CaseRow> random_cases(Gen& g) {
    std::vector<CaseRow> rows;
    auto add = [&](std::string name, std::vector<PhpValue> args) {
        rows.push_back({std::move(name), std::move(args), {}, true});
    };
    for (int round = 0; round < 60; ++round) {
        std::string h = g.text(12), n = g.nonempty(3);
        const int64_t len = static_cast<int64_t>(h.size());
        // Offsets within the string (php rejects larger ones).
        add("strpos", {S(h), S(n), I(g.num(0, len))});
        add("stripos", {S(h), S(n), I(g.num(0, len))});
        add("strrpos", {S(h), S(n)});
        // php 8.2's strripos never finds the one-byte needle 0xFF.
        add("strripos", {S(h), S(g.nonempty(3, "abAB, .-\n\t"))});
        add("strstr", {S(h), S(n), PhpValue(g.num(0, 1) == 1)});
        add("stristr", {S(h), S(n), PhpValue(g.num(0, 1) == 1)});
        add("strrchr", {S(h), S(n)});
        add("substr_count", {S(h), S(n)});
        add("str_contains", {S(h), S(g.text(2))});
        add("str_starts_with", {S(h), S(g.text(2))});
        add("str_ends_with", {S(h), S(g.text(2))});
        // Lengths given as integers (a Null length differs on purpose).
        add("substr", {S(h), I(g.num(-15, 15)), I(g.num(-15, 15))});
        add("substr", {S(h), I(g.num(-15, 15))});
        // Starts inside the subject (php counts others differently).
        if (len > 0) add("strspn", {S(h), S(g.text(4)), I(g.num(0, len - 1))});
        if (len > 0) add("strcspn", {S(h), S(g.text(4)), I(g.num(0, len - 1))});
        add("ctype_alpha", {S(g.text(3, "aZ1 "))});
        add("ctype_digit", {S(g.text(3, "09a "))});
        add("ctype_alnum", {S(g.text(3, "aZ1 "))});
        add("ord", {S(h)});
        add("chr", {I(g.num(-600, 600))});

        add("str_replace", {S(n), S(g.text(4)), S(h)});
        add("str_replace", {L({S(g.nonempty(2)), S(g.nonempty(2))}), L({S(g.text(3))}), S(h)});
        add("str_ireplace", {S(n), S(g.text(4)), S(h)});
        add("strtr", {S(h), S(g.distinct(5)), S(g.text(5))});
        add("strtr",
            {S(h), M({{"a", S(g.text(3))}, {"ab", S(g.text(3))}, {"B,", S(g.text(3))}, {"\n", S(g.text(2))}})});
        add("substr_replace", {S(h), S(g.text(3)), I(g.num(-15, 15)), I(g.num(-15, 15))});

        add("str_pad", {S(g.text(5)), I(g.num(-2, 14)), S(g.nonempty(3)), I(g.num(0, 2))});
        add("str_repeat", {S(g.text(3)), I(g.num(0, 5))});
        if (len > 0) add("str_split", {S(h), I(g.num(1, 5))});
        if (len > 0) add("chunk_split", {S(h), I(g.num(1, 5)), S(g.text(2))});
        // Limits other than 0 (php reads 0 as 1).
        int64_t limit = g.num(-4, 4);
        add("explode", {S(n), S(h), I(limit == 0 ? 1 : limit)});
        add("implode", {S(g.text(2)), L({S(g.text(3)), I(g.num(-9, 99)), S(g.text(3))})});
        // Sets without ".." (php reads it as a range).
        add("trim", {S(h), S(g.text(3, "ab ,\n"))});
        add("ltrim", {S(h)});
        add("rtrim", {S(h), S(g.text(3, "ab ,\n"))});
        add("strtolower", {S(h)});
        add("strtoupper", {S(h)});
        add("ucfirst", {S(h)});
        add("lcfirst", {S(h)});
        // No form feed (php's default delimiters include it).
        add("ucwords", {S(h)});
        add("ucwords", {S(h), S(g.text(2, "-, "))});
        add("strrev", {S(h)});
        // No carriage returns (php puts the tag before a CR LF pair).
        add("nl2br", {S(g.text(8, "ab\n "))});
    }
    return rows;
}

}  // namespace

TEST(StringsAgainstPhp, SeededRandomCases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        Gen g(seed);
        testsupport::check_builtin_cases(random_cases(g));
    }
}
