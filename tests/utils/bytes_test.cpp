/*
 * Compares find, rfind and contains with the std::string_view searches, and the caseless search
 * with answers written in its table. PairIndex is tested as a filter that may let an absent needle
 * through but must not reject one that occurs. The last test bounds the CPU time on inputs that
 * are costly for a naive search.
 */
#include "utils/bytes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/cpu_time.hpp"

namespace bytes = kestrion::utils::bytes;

TEST(BytesSearch, AgreesWithTheStandardSearch) {
    const std::string long_a(100, 'a');
    struct Row {
        std::string hay, needle;
        // Used by find only. An empty needle in "abc" is found at 3 when starting from 3, but from
        // 4, past the end, the answer is npos.
        std::size_t from;
    } rows[] = {
        {"", "", 0},
        {"abc", "", 0},
        {"abc", "", 3},
        {"abc", "", 4},
        {"abc", "c", 2},
        {"abc", "c", 3},
        {"abcabc", "bc", 0},
        {"abcabc", "bc", 2},
        {"abcabc", "abcd", 0},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 0},
        {long_a + "b" + long_a, long_a, 0},
        {long_a + "b" + long_a, long_a + "b", 0},
        {long_a + "b" + long_a, "b" + long_a, 1},
        {long_a + "b" + long_a, long_a, 50},
        {long_a, long_a + "a", 0},
    };
    for (const Row& r : rows) {
        const std::string_view h = r.hay, n = r.needle;
        EXPECT_EQ(bytes::find(h, n, r.from), h.find(n, r.from)) << r.hay.size() << " " << r.needle.size() << " " << r.from;
        EXPECT_EQ(bytes::rfind(h, n), h.rfind(n)) << r.hay.size() << " " << r.needle.size();
        EXPECT_EQ(bytes::contains(h, n), h.find(n) != std::string_view::npos);
        // The pair index never rules out a needle that occurs.
        if (bytes::contains(h, n)) {
            EXPECT_TRUE(bytes::PairIndex(h).may_contain(n));
        }
    }
    // Passing proves nothing: "abz" is let through although "bz" doesn't occur, and "z" is too
    // short to form a pair. "ba" is rejected because the order within a pair counts.
    const bytes::PairIndex pairs("abcdefgh");
    EXPECT_TRUE(pairs.may_contain("abz"));
    EXPECT_TRUE(pairs.may_contain("z"));
    EXPECT_FALSE(pairs.may_contain("zz12"));
    EXPECT_FALSE(pairs.may_contain("ba"));
}

TEST(BytesSearch, CaselessContainsFoldsAsciiLettersOnly) {
    const std::string long_needle = "Base64_Decode" + std::string(40, 'x');
    struct Row {
        std::string hay, needle;
        bool found;
    } rows[] = {
        {"", "", true},
        {"abc", "", true},
        {"", "a", false},
        {"eval(BASE64_decode('x'))", "base64_decode", true},
        {"base64_decod", "base64_decode", false},
        {"Bbase64_decodE", "base64_decode", true},
        {"BASE64_DECODE", "base64_decode", true},
        {"64_decode base64_decod", "base64_decode", false},
        {"6_decode xbase64_decode", "base64_decode", true},
        {"bASE64-decode", "base64_decode", false},
        {"x\xC0", "X\xE0", false},  // bytes past ASCII compare as they are
        {"@[`{", "@[`{", true},
        {"@[`{", "`{@[", false},
        {"..." + long_needle, "base64_decode" + std::string(40, 'X'), true},
        {"..." + long_needle.substr(1), "base64_decode" + std::string(40, 'X'), false},
    };
    // The punctuation rows catch folding by bit 0x20 alone, which would turn "@[" into "`{" and
    // make "`{@[" match.
    for (const Row& r : rows) EXPECT_EQ(bytes::contains_ascii_caseless(r.hay, r.needle), r.found) << r.hay;
}

// A needle that almost matches at every position: linear, where comparing
// the whole needle at each position costs the product of the lengths.
TEST(BytesSearch, AlmostMatchingNeedlesStayLinear) {
    const std::string hay(2 << 20, 'a');
    // One needle differs from the run of a's only at its last byte, the other only at its first,
    // so comparing from either end meets a late mismatch. Naively that is about 2^20 positions
    // times 2^20 bytes.
    const std::string tail_b = std::string(1 << 20, 'a') + "b", head_b = "b" + std::string(1 << 20, 'a');
    std::size_t found = 0;
    const testsupport::CpuTimer cpu;
    found += bytes::find(hay, tail_b) != bytes::npos;
    found += bytes::rfind(hay, tail_b) != bytes::npos;
    found += bytes::rfind(hay, head_b) != bytes::npos;
    found += bytes::find(hay, head_b) != bytes::npos;
    EXPECT_EQ(found, 0u);
    // Milliseconds, even under the sanitizers; the quadratic search took
    // minutes.
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(5));
    // The haystack holds a single b, so the only match starts right after the first 2 MiB.
    EXPECT_EQ(bytes::rfind(hay + tail_b + hay, tail_b), hay.size());
}
