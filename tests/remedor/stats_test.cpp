/*
 * Fills RemedorStats objects by hand and pins the exact summary text and the ranking of recorded
 * signatures. Counters are plain fields set directly, while signature counts grow through
 * record_match, and summary and top_signatures read both without ending the collection, so the
 * first test can print, add more and print again.
 */
#include "remedor/stats.hpp"

#include <gtest/gtest.h>

using kestrion::remedor::stats::RemedorStats;

namespace {

TEST(Summary, CountsAndOptionalLines) {
    RemedorStats s;
    s.processed = 12;
    s.cleaned = 3;
    s.deleted = 2;
    s.skipped = 6;
    s.errors = 1;
    EXPECT_EQ(s.summary(),
              "\n=== Cleanup Summary ===\n"
              "Files processed: 12\n"
              "Files cleaned:   3\n"
              "Files deleted:   2\n"
              "Files skipped:   6\n"
              "Files errored:   1\n");
    s.system_owner = 3;
    s.record_match("B");
    // A row is two blanks and a count padded to five places: 2 gets six blanks before it, while
    // 123456 overflows the field and is printed whole.
    for (int i = 0; i < 123456; ++i) s.record_match("A");
    s.record_match("B");
    s.record_match("C");
    EXPECT_EQ(s.summary(),
              "\n=== Cleanup Summary ===\n"
              "Files processed: 12\n"
              "Files cleaned:   3\n"
              "Files deleted:   2\n"
              "Files skipped:   6\n"
              "  refused, system-owned: 3 (manual cleanup required)\n"
              "Files errored:   1\n"
              "\nTop signatures:\n"
              "  123456x  A\n"
              "      2x  B\n"
              "      1x  C\n");
}

TEST(Summary, AtMostTwentySignaturesMostFrequentFirst) {
    RemedorStats s;
    for (int i = 0; i < 25; ++i) {
        // sig0 is recorded once and sig24 25 times, so no counts tie and the cut at twenty falls
        // exactly between sig5, with 6, and sig4, with 5.
        for (int k = 0; k <= i; ++k) s.record_match("sig" + std::to_string(i));
    }
    auto top = s.top_signatures(20);
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top.front(), (std::pair<std::string, uint64_t>{"sig24", 25}));
    EXPECT_EQ(top.back(), (std::pair<std::string, uint64_t>{"sig5", 6}));
    std::string text = s.summary();
    EXPECT_NE(text.find("     25x  sig24\n"), std::string::npos);
    EXPECT_EQ(text.find("sig4\n"), std::string::npos);
    size_t lines = 0;
    for (size_t p = text.find("Top signatures:\n"); (p = text.find("x  sig", p + 1)) != std::string::npos;) ++lines;
    EXPECT_EQ(lines, 20u);
}

}  // namespace
