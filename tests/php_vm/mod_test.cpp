// The sandbox run state: step and time limits, output buffers, the capture
// list and the two pattern caches.

#include "php_vm/mod.hpp"

#include <memory>

#include <re2/re2.h>

#include <gtest/gtest.h>

using kestrion::php_vm::PhpVm;
using kestrion::php_vm::value::VmError;

TEST(PhpVmTick, InstructionLimitCarriesTheLimitFromTheFirstTickPastIt) {
    PhpVm vm;
    ASSERT_EQ(vm.limits.max_instructions, 5'000'000u);
    for (uint64_t i = 1; i <= 5'000'000; ++i) ASSERT_TRUE(vm.tick().has_value()) << i;
    for (int again = 0; again < 2; ++again) {
        auto r = vm.tick();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), VmError::instruction_limit(5'000'000));
    }
    EXPECT_EQ(vm.instruction_count, 5'000'002u);
}

TEST(PhpVmTick, TheHeldMarkAnswersAsTheHeldCheckUntilTreesOrCapturesChange) {
    using kestrion::php_vm::value::PhpString;
    auto big = std::make_unique<PhpString>(std::string(100'000, 'a'));
    PhpVm vm;
    EXPECT_FALSE(vm.held_within_mark());  // no mark before the first whole check
    vm.push_eval_result(std::string(5'000, 'p'));
    // Around the limit, from below the run's base (values it did not make
    // freed) to above it, and with no room at all.
    for (int freed = 0; freed < 2; ++freed) {
        if (freed) big.reset();
        PhpString made(std::string(20'000, 'b'));
        const uint64_t held = vm.memory_held();
        for (uint64_t limit : {held - 1, held, held + 1, uint64_t{0}, uint64_t{4'999}, UINT64_MAX}) {
            vm.limits.max_memory = limit;
            vm.take_held_mark();
            EXPECT_EQ(vm.held_within_mark(), vm.memory_held() <= limit) << limit << " freed " << freed;
        }
    }
    vm.limits.max_memory = 1 << 30;
    vm.take_held_mark();
    ASSERT_TRUE(vm.held_within_mark());
    vm.push_eval_result("more");
    EXPECT_FALSE(vm.held_within_mark());
    vm.take_held_mark();
    auto tree = vm.parse_code("<?php $x = 1;");
    ASSERT_TRUE(tree.has_value());
    EXPECT_FALSE(vm.held_within_mark());
}

TEST(PhpVmTick, PassedDeadlineIsSeenOnThe1024thTickAndStaysSeen) {
    PhpVm vm;
    vm.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(vm.tick().has_value()) << i;
    auto r = vm.tick();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VmError::timeout());
    EXPECT_TRUE(vm.timed_out);
    for (int i = 1; i < 2048; ++i) {
        auto later = vm.tick();
        ASSERT_FALSE(later.has_value()) << i;
        ASSERT_EQ(later.error(), VmError::timeout()) << i;
    }

    PhpVm later;
    later.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(later.tick().has_value());
}

TEST(PhpVmOutput, TargetIsCutAtTheStringLimit) {
    PhpVm vm;
    const std::string six_mib(6 << 20, 'x');
    vm.write_output(six_mib);
    vm.write_output(six_mib);
    EXPECT_EQ(vm.output.size(), 10'485'760u);
    vm.write_output("y");
    EXPECT_EQ(vm.output.size(), 10'485'760u);
    EXPECT_EQ(vm.output.back(), 'x');

    PhpVm small;
    small.limits.max_string_size = 5;
    small.write_output("abc");
    small.ob_stack.emplace_back();
    small.ob_stack.emplace_back("12");
    small.write_output("defgh");
    EXPECT_EQ(small.output, "abc");
    EXPECT_EQ(small.ob_stack[0], "");
    EXPECT_EQ(small.ob_stack[1], "12def");
    small.ob_stack.pop_back();
    small.write_output("123456");
    EXPECT_EQ(small.ob_stack[0], "12345");
}

TEST(PhpVmCaptures, AFullListKeepsTheNewestAndDropsTheShortestOlder) {
    PhpVm vm;
    for (int i = 0; i < 100; ++i) vm.push_eval_result(std::string(i == 3 || i == 70 ? 5 : 8, char('a' + i % 26)));
    ASSERT_EQ(vm.eval_results.size(), 100u);
    auto expected = vm.eval_results;

    // Not longer than any kept capture, and still kept: the first of the two
    // shortest goes; capture order stays.
    vm.push_eval_result("12345");
    expected.erase(expected.begin() + 3);
    expected.push_back("12345");
    EXPECT_EQ(vm.eval_results, expected);

    vm.push_eval_result("x");  // the other 5-byte capture goes, the older one first
    expected.erase(expected.begin() + 69);
    expected.push_back("x");
    EXPECT_EQ(vm.eval_results, expected);
    vm.push_eval_result("y");  // now "x" is the shortest older capture
    expected.pop_back();
    expected.push_back("y");
    EXPECT_EQ(vm.eval_results, expected);

    // Bodies follow the same rule.
    for (int i = 0; i < 101; ++i) vm.push_create_function_body(std::string(i == 0 ? 30 : 40, 'b'));
    EXPECT_EQ(vm.create_function_bodies.size(), 100u);
    EXPECT_EQ(vm.create_function_bodies.front().size(), 40u);
}

TEST(PhpVmCaptures, PastHalfTheMemoryLimitTheLargestOlderCapturesGo) {
    // Decoys of growing size fill the captures' share; a body and the real
    // payload come last and stay, with the smallest decoys that still fit.
    PhpVm vm;
    vm.limits.max_memory = 2 << 20;
    for (int i = 0; i < 8; ++i) vm.push_eval_result(std::string(300'000 + i, char('a' + i)));
    vm.push_create_function_body(std::string(200'000, 'b'));
    vm.push_eval_result("echo 'real';");
    ASSERT_EQ(vm.eval_results.size(), 3u);
    EXPECT_EQ(vm.eval_results[0].size(), 300'000u);
    EXPECT_EQ(vm.eval_results[1].size(), 300'001u);
    EXPECT_EQ(vm.eval_results[2], "echo 'real';");
    EXPECT_EQ(vm.create_function_bodies.size(), 1u);
    EXPECT_LE(vm.captured_bytes, vm.limits.max_memory / 2);
    uint64_t held = 0;
    for (const auto& c : vm.eval_results) held += c.capacity();
    for (const auto& c : vm.create_function_bodies) held += c.capacity();
    EXPECT_EQ(vm.captured_bytes, held);

    // The newest stays even when it alone is over the limit.
    PhpVm small;
    small.limits.max_memory = 200'000;
    small.push_eval_result(std::string(50'000, 'a'));
    small.push_eval_result(std::string(200'000, 'b'));
    ASSERT_EQ(small.eval_results.size(), 1u);
    EXPECT_EQ(small.eval_results[0].size(), 200'000u);
}

TEST(PhpVmPatterns, PcreCacheIsKeyedByPatternAndFlags) {
    PhpVm vm;
    auto a = vm.get_pcre("a+b", false, false, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(vm.get_pcre("a+b", false, false, false), a);
    auto caseless = vm.get_pcre("a+b", true, false, false);
    ASSERT_TRUE(caseless);
    EXPECT_NE(caseless, a);
    EXPECT_NE(vm.get_pcre("a+b", false, true, false), a);
    EXPECT_NE(vm.get_pcre("a+b", false, false, true), a);
    EXPECT_EQ(vm.pcre_cache.size(), 4u);
    EXPECT_FALSE(a->is_jit());

    auto ctx = kestrion::pcre2_utils::Pcre2MatchContext::for_scanning();
    auto hit = caseless->find("xAAB", ctx);
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(hit->has_value());
    EXPECT_FALSE(a->find("xAAB", ctx)->has_value());

    EXPECT_FALSE(vm.get_pcre("(", false, false, false));
    EXPECT_FALSE(vm.get_pcre("(", false, false, false));
    EXPECT_EQ(vm.pcre_cache.size(), 4u);
}

TEST(PhpVmPatterns, The33rdPatternEmptiesTheCacheFirst) {
    PhpVm vm;
    auto first = vm.get_pcre("p0", false, false, false);
    for (int i = 1; i < 32; ++i) ASSERT_TRUE(vm.get_pcre(fmt::format("p{}", i), false, false, false));
    EXPECT_EQ(vm.pcre_cache.size(), 32u);
    ASSERT_TRUE(vm.get_pcre("p32", false, false, false));
    EXPECT_EQ(vm.pcre_cache.size(), 1u);
    EXPECT_EQ(vm.pcre_cache.count({"p32", false, false, false}), 1u);
    // A handed-out pattern stays usable after the cache let go of it.
    auto ctx = kestrion::pcre2_utils::Pcre2MatchContext::for_scanning();
    EXPECT_TRUE(first->find("xp0", ctx)->has_value());

    for (int i = 0; i < 32; ++i) ASSERT_TRUE(vm.get_regex(fmt::format("r{}", i), false, false));
    EXPECT_EQ(vm.regex_cache.size(), 32u);
    ASSERT_TRUE(vm.get_regex("r32", false, false));
    EXPECT_EQ(vm.regex_cache.size(), 1u);
}

TEST(PhpVmPatterns, RegexCacheHonoursItsTwoFlags) {
    PhpVm vm;
    auto plain = vm.get_regex("a.b", false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(vm.get_regex("a.b", false, false), plain);
    auto ci = vm.get_regex("a.b", true, false);
    auto nl = vm.get_regex("a.b", false, true);
    ASSERT_TRUE(ci && nl);
    EXPECT_NE(ci, plain);
    EXPECT_NE(nl, plain);

    EXPECT_TRUE(re2::RE2::PartialMatch("xa-b", *plain));
    EXPECT_FALSE(re2::RE2::PartialMatch("A-B", *plain));
    EXPECT_TRUE(re2::RE2::PartialMatch("A-B", *ci));
    EXPECT_FALSE(re2::RE2::PartialMatch("a\nb", *plain));
    EXPECT_TRUE(re2::RE2::PartialMatch("a\nb", *nl));
    // Unicode mode: one dot takes one character, not one byte.
    EXPECT_TRUE(re2::RE2::FullMatch("a\xc3\xa9" "b", *plain));

    EXPECT_FALSE(vm.get_regex("(", false, false));
    EXPECT_EQ(vm.regex_cache.size(), 3u);

    // The interpreter's patterns: Unicode classes and named groups.
    auto word = vm.get_regex("^(?<w>\\w+)\\s\\d$", false, false);
    ASSERT_TRUE(word);
    EXPECT_TRUE(re2::RE2::FullMatch("\xc3\xa9t\xc3\xa9\xc2\xa0\xd9\xa3", *word));
    // For ASCII subjects the engine's own classes, cached apart.
    auto ascii_word = vm.get_regex("^(?<w>\\w+)\\s\\d$", false, false, false);
    ASSERT_TRUE(ascii_word);
    EXPECT_NE(ascii_word, word);
    EXPECT_TRUE(re2::RE2::FullMatch("ab\x0b" "1", *ascii_word));
    EXPECT_FALSE(re2::RE2::FullMatch("\xc3\xa9 1", *ascii_word));
}
