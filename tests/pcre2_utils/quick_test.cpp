#include "pcre2_utils/quick.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace kestrion::pcre2_utils;

TEST(Quick, BadPatternGivesFallbacksAndCompilesOncePerThread) {
    const std::string bad = "(unclosed";
    auto before = quick::stats().compilations;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(quick::replace_all(bad, "keep (unclosed", [](const Groups&) { return std::string("X"); }),
                  "keep (unclosed");
        EXPECT_EQ(quick::replace_all_str(bad, "keep", "X"), "keep");
        EXPECT_FALSE(quick::is_match(bad, "(unclosed"));
        EXPECT_FALSE(quick::captures(bad, "(unclosed").has_value());
        EXPECT_FALSE(quick::captures_with_offsets(bad, "(unclosed").has_value());
        EXPECT_TRUE(quick::captures_iter(bad, "(unclosed").empty());
    }
    EXPECT_EQ(quick::stats().compilations, before + 1);

    // Another thread has a cache of its own.
    uint64_t other = 0;
    std::thread([&] {
        quick::is_match(bad, "x");
        other = quick::stats().compilations;
    }).join();
    EXPECT_EQ(other, 1u);
}

TEST(Quick, PatternsAreCaselessMultilineDotall) {
    EXPECT_TRUE(quick::is_match("^b.c$", "x\nB\nC\ny"));
    auto c = quick::captures_with_offsets("(B)(x)?", "abc");
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->spans.size(), 2u);
    EXPECT_EQ(*c->spans[1], (Span{1, 2}));
    EXPECT_EQ(quick::replace_all_str("['\"]\\s*?[.+]+\\s*?['\"]", "'ab' . 'cd' + \"e\"", ""), "'abcde\"");
    auto all = quick::captures_iter("(\\d)", "a1b2");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(*all[1][1], "2");
}

TEST(Quick, MatchLimitCountsAsNoMatch) {
    std::string hopeless = std::string(40, 'a') + "c b";
    EXPECT_FALSE(quick::is_match("(a+)+b", hopeless));
    EXPECT_FALSE(quick::captures("(a+)+b", hopeless).has_value());
    EXPECT_EQ(quick::replace_all_str("(a+)+b", "ab " + hopeless, "R"), "R " + hopeless);
}

TEST(Quick, NestedUseReturnsEveryContextAndKeepsFour) {
    // Each level of the callback calls the helper again, so six contexts are
    // out at once at the deepest point.
    std::function<std::string(const std::string&, int)> nest = [&](const std::string& s, int depth) {
        if (depth == 0) return s;
        return quick::replace_all("(\\w+)", s, [&](const Groups& g) { return nest(*g[1] + "x", depth - 1); });
    };
    EXPECT_EQ(nest("a", 6), "axxxxxx");
    EXPECT_EQ(quick::stats().idle_contexts, quick::POOL_MAX_IDLE);
}

TEST(Quick, CacheIsBoundedAndKeepsPatternsInUse) {
    const std::string fixed = "fixed-(\\d+)";
    quick::is_match(fixed, "fixed-1");
    auto start = quick::stats().compilations;
    const size_t distinct = quick::CACHE_MAX_ENTRIES + 200;
    for (size_t i = 0; i < distinct; ++i) {
        quick::is_match(fmt::format("label_{}:", i), "label_1:");
        EXPECT_TRUE(quick::is_match(fixed, "fixed-22"));
    }
    auto s = quick::stats();
    EXPECT_EQ(s.cached_patterns, quick::CACHE_MAX_ENTRIES);
    EXPECT_EQ(s.compilations, start + distinct);  // the fixed pattern was never compiled again
    // The oldest labels were forgotten: asking again compiles again.
    quick::is_match("label_0:", "");
    EXPECT_EQ(quick::stats().compilations, start + distinct + 1);

    // A pattern pushed out of the cache while its own walk is still running
    // (the callback floods the cache) stays alive until the walk ends.
    std::string walked = quick::replace_all("outer(\\d)", "outer1 outer2 outer3", [&](const Groups& g) {
        for (size_t i = 0; i < quick::CACHE_MAX_ENTRIES + 10; ++i) quick::is_match(fmt::format("flood_{}_{}", *g[1], i), "");
        return "<" + *g[1] + ">";
    });
    EXPECT_EQ(walked, "<1> <2> <3>");

    // Byte bound: long pattern texts (too long for PCRE2, so remembered as
    // failures) push each other out; one above the whole bound is never kept.
    for (int i = 0; i < 12; ++i) quick::is_match(fmt::format("{}{}", i, std::string(2 << 20, 'q')), "q");
    EXPECT_LE(quick::stats().cached_bytes, quick::CACHE_MAX_BYTES);
    EXPECT_GE(quick::stats().cached_bytes, quick::CACHE_MAX_BYTES / 2);
    size_t before = quick::stats().cached_patterns;
    quick::is_match(std::string(quick::CACHE_MAX_BYTES, 'z'), "z");
    EXPECT_EQ(quick::stats().cached_patterns, before);
}
