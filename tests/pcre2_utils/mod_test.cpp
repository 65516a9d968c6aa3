/*
 * Exercises the PCRE2 wrapper from compile to result: a Pcre2Code holds the pattern, a
 * Pcre2MatchContext supplies the limits, and the two meet in single matches (find, captures and
 * the offset variants) or in walks (replace_all, replace_all_str_fast, captures_iter). A single
 * match returns an outer layer for engine errors around an inner one for no match, so the tests
 * look at both. Walks have no way to report an error: they stop and keep what they have so far.
 * The render helpers turn groups and spans into short strings, so that expectations fit in tables.
 */
#include "pcre2_utils/mod.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace kestrion::pcre2_utils;

namespace {

// The default flags turn nothing on, JIT included, so a bare pattern runs in the interpreter. The
// depth limit checks rely on that.
Pcre2Code compile(std::string_view pattern, CompileFlags flags = {}) {
    auto code = Pcre2Code::create(pattern, flags);
    if (!code) ADD_FAILURE() << pattern << ": " << code.error().what();
    return std::move(*code);
}

// An absent group prints as a bare - and a present one in quotes, so an empty group ('') can't be
// mistaken for one that took no part.
std::string render(const Groups& g) {
    std::string out = "[";
    for (size_t i = 0; i < g.size(); ++i) {
        if (i) out += ",";
        out += g[i] ? "'" + *g[i] + "'" : "-";
    }
    return out + "]";
}

// Nothing separates the lists, as each has its own brackets. No matches at all give an empty
// string.
std::string render(const std::vector<Groups>& all) {
    std::string out;
    for (const auto& g : all) out += render(g);
    return out;
}

// Spans are byte offsets with an exclusive end: 0..3 covers bytes 0, 1 and 2, and an empty match
// at 0 is 0..0.
std::string render(const Spans& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) out += ",";
        out += s[i] ? fmt::format("{}..{}", s[i]->first, s[i]->second) : "-";
    }
    return out + "]";
}

std::string xs(size_t n, char c = 'a') { return std::string(n, c); }

}  // namespace

// The walk rules and group shapes, checked through every operation that walks
// or matches once.
TEST(Pcre2Walk, EdgeCases) {
    struct Case {
        const char* what;
        std::string pattern;
        std::string subject;
        std::string replaced;   // replace_all_str_fast with "R"
        std::string iterated;   // captures_iter
        std::string first;      // captures_with_offsets_at(0): groups then spans, or "none"
    } cases[] = {
        {"empty matches before each byte, none at the end", "x*", "ab", "RaRb", "['']['']", "[''] [0..0]"},
        {"empty match right after a non-empty one", "x*", "xxa", "RRa", "['xx']['']", "['xx'] [0..2]"},
        {"empty subject: walks do nothing", "x*", "", "", "", "[''] [0..0]"},
        {"non-participating group is absent", "(a)|(b)", "b", "R", "['b',-,'b']", "['b',-,'b'] [0..1,-,0..1]"},
        {"list stops at the highest group that took part", "(a)|(b)", "a", "R", "['a','a']",
         "['a','a'] [0..1,0..1]"},
        {"empty group is present", "(x?)y", "y", "R", "['y','']", "['y',''] [0..1,0..0]"},
        {"no match", "q", "abc", "abc", "", "none"},
        {"invalid UTF-8: exact spans, U+FFFD texts", "([^z]+)(z)", "a\xff" "z\xc3\xa9z", "RR",
         "['a\xEF\xBF\xBDz','a\xEF\xBF\xBD','z']['\xC3\xA9z','\xC3\xA9','z']",
         "['a\xEF\xBF\xBDz','a\xEF\xBF\xBD','z'] [0..3,0..2,2..3]"},
        {"truncated sequence is one U+FFFD", "(.+)", "\xe2\x82", "R", "['\xEF\xBF\xBD','\xEF\xBF\xBD']",
         "['\xEF\xBF\xBD','\xEF\xBF\xBD'] [0..2,0..2]"},
        {"more groups than match pairs: empty lists end the walks", std::string(300 * 3, '\0'), xs(300),
         xs(300), "", "[] []"},
        {"flags are off unless asked", "A.B$", "a\nb\n", "a\nb\n", "", "none"},
    };
    // Build the 300-group pattern in place (a literal would be unreadable).
    for (auto& c : cases)
        if (c.pattern[0] == '\0') {
            // Without the clear, the groups would follow 900 NUL bytes and the pattern could not
            // match the 300 a's.
            c.pattern.clear();
            for (int i = 0; i < 300; ++i) c.pattern += "(a)";
        }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pcre2Code code = compile(c.pattern, {.jit = true});
        // One context serves every call in the row, so anything a call left behind in it could
        // show up in the next result.
        auto ctx = Pcre2MatchContext::for_scanning();
        EXPECT_EQ(code.replace_all_str_fast(c.subject, ctx, "R"), c.replaced);
        // The callback returns the same text as the fixed replacement above, so both ways of
        // replacing must give the same output.
        EXPECT_EQ(code.replace_all(c.subject, ctx, [](const Groups&) { return std::string("R"); }), c.replaced);
        EXPECT_EQ(render(code.captures_iter(c.subject, ctx)), c.iterated);
        auto m = code.captures_with_offsets_at(c.subject, 0, ctx);
        ASSERT_TRUE(m.has_value());
        // A match whose lists are empty renders as "[] []", which keeps it apart from "none". The
        // row with 300 groups depends on this difference.
        EXPECT_EQ(*m ? render((*m)->groups) + " " + render((*m)->spans) : "none", c.first);
        auto g = code.captures(c.subject, ctx);
        ASSERT_TRUE(g.has_value());
        // captures must agree with the offset variant started at 0, and find below must agree with
        // it on whether there is a match.
        EXPECT_EQ(*g ? render(**g) : "none", *m ? render((*m)->groups) : "none");
        auto f = code.find(c.subject, ctx);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->has_value(), m->has_value());
    }
}

TEST(Pcre2Walk, CallbackSeesGroupsAndKeepsTextBetweenMatches) {
    Pcre2Code code = compile(R"((\w)=(\d+)?)", {.jit = true});
    auto ctx = Pcre2MatchContext::for_scanning();
    std::string out = code.replace_all("a=1, b=, c=22.", ctx, [](const Groups& g) {
        // For "b=" the digits take no part and the list stops at group 1, so g has two entries.
        // The size has to be tested before g[2] is read.
        return *g[1] + "<" + (g.size() > 2 && g[2] ? *g[2] : "none") + ">";
    });
    EXPECT_EQ(out, "a<1>, b<none>, c<22>.");
}

// The start offset is a search start, not a slice: lookbehind and anchors see
// the bytes before it.
TEST(Pcre2Match, StartOffsetSeesEarlierBytes) {
    auto ctx = Pcre2MatchContext::for_scanning();
    // The lookbehind reads the a at byte 0 although the search starts at 1. On a slice holding
    // just "b" it would fail.
    auto m = compile("(?<=a)b").captures_with_offsets_at("ab", 1, ctx);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(render((*m)->spans), "[1..2]");
    // The subject still begins at byte 0, so ^ can't match at offset 1. On a slice it would.
    auto anchored = compile("^b").captures_with_offsets_at("ab", 1, ctx);
    ASSERT_TRUE(anchored);
    EXPECT_FALSE(anchored->has_value());
    // Group 1 takes no part but group 2 does, so the gap appears as an absent span in the middle
    // and the list keeps its full length.
    auto spans = compile("(x)?(b)").captures_offsets_at("abc", 1, ctx);
    ASSERT_TRUE(spans && *spans);
    EXPECT_EQ(render(**spans), "[1..2,-,1..2]");
}

// The b at the end of the hopeless subject matters: PCRE2 can reject a subject without a required
// character before it starts matching, and then the limit would never be reached.
TEST(Pcre2Match, ErrorsAreReportedBySingleMatchesAndSwallowedByWalks) {
    // Nested quantifiers backtrack exponentially once the "b" can't be reached.
    std::string hopeless = xs(32) + "c b";
    // The match limit has to stop both engines with the same error.
    for (bool jit : {true, false}) {
        SCOPED_TRACE(jit ? "jit" : "interpreter");
        Pcre2Code code = compile("(a+)+b", {.jit = jit});
        EXPECT_EQ(code.is_jit(), jit);
        auto ctx = Pcre2MatchContext::for_scanning();
        auto f = code.find(hopeless, ctx);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().kind, Pcre2MatchError::Kind::MatchLimit);
        EXPECT_EQ(fmt::format("{}", f.error()), "MatchLimit");
        EXPECT_FALSE(code.captures(hopeless, ctx).has_value());

        std::string subject = "ab ab " + hopeless;
        auto r = [](const Groups&) { return std::string("R"); };
        // The walk replaces the two leading "ab" matches, then hits the limit in the tail. The
        // error ends the walk there and the tail is copied as it was.
        EXPECT_EQ(code.replace_all(subject, ctx, r), "R R " + hopeless);
        EXPECT_EQ(code.replace_all_str_fast(subject, ctx, "R"), "R R " + hopeless);
        EXPECT_EQ(code.captures_iter(subject, ctx).size(), 2u);
    }
    // Interpreter-only: recursion depth is bounded by the depth limit.
    auto shallow = Pcre2MatchContext::try_new(1'000'000, 10);
    ASSERT_TRUE(shallow);
    // Each of the 200 turns of the group adds to the backtracking depth, so the limit of 10 is
    // passed long before the c is reached.
    auto d = compile("(a|b)*c").find(xs(200) + "c", *shallow);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, Pcre2MatchError::Kind::DepthLimit);
    // Any other PCRE2 failure carries its code: a start past the subject.
    auto ctx = Pcre2MatchContext::for_scanning();
    // Offset 3 is the end of the subject and still a legal start. Offset 4 is beyond it, and PCRE2
    // refuses it with code -33, which the formatted error keeps.
    auto other = compile("a").captures_with_offsets_at("abc", 4, ctx);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind, Pcre2MatchError::Kind::Other);
    EXPECT_EQ(fmt::format("{}", other.error()), "Other(-33)");
}

TEST(Pcre2Compile, FlagsErrorsAndJitFallback) {
    auto ctx = Pcre2MatchContext::for_scanning();
    Pcre2Code all = compile("^b.c$", ALL_FLAGS);
    EXPECT_TRUE(all.is_jit());
    // The match needs ^ and $ to work at inner line ends, the letters to ignore case and the dot
    // to take a newline. B, newline and C are bytes 2 to 4, hence 2..5.
    EXPECT_EQ(all.find("x\nB\nC\ny", ctx).value(), (Span{2, 5}));
    // With JIT alone the same search finds nothing, so asking for JIT must not bring the matching
    // flags along.
    EXPECT_FALSE(compile("^b.c$", {.jit = true}).find("x\nB\nC\ny", ctx).value().has_value());
    // Inline flags work as PCRE2 defines them.
    EXPECT_TRUE(compile("(?i)ABC").find("xabc", ctx).value().has_value());

    auto bad = Pcre2Code::create("a(b", ALL_FLAGS);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().what(), "PCRE2 compile error at offset 3: missing closing parenthesis");

    // Too much private data for the JIT: it refuses, the interpreter matches.
    std::string big;
    for (int i = 0; i < 10000; ++i) big += "a*?b";
    // A refusal by the JIT is no compile error: create still succeeds, and is_jit tells which
    // engine will run.
    Pcre2Code refused = compile(big, {.jit = true});
    EXPECT_FALSE(refused.is_jit());
    // Each of the 10000 copies needs one b, and a*? may take nothing. Once byte 0 becomes x,
    // exactly 10000 b's remain, so the match starts at 1 and ends at 10001.
    std::string subject = xs(10001, 'b');
    subject[0] = 'x';
    EXPECT_EQ(refused.find(subject, ctx).value(), (Span{1, 10001}));
}

TEST(Pcre2Context, LimitsAndAllocationMessages) {
    auto ctx = Pcre2MatchContext::try_new(4'000'000, 40'000);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->match_limit(), 4'000'000u);
    EXPECT_EQ(ctx->depth_limit(), 40'000u);
    EXPECT_TRUE(ctx->has_jit_stack());
    auto scan = Pcre2MatchContext::for_scanning();
    // The scanning limits are written out here, so a change to either default fails this test.
    EXPECT_EQ(scan.match_limit(), 1'000'000u);
    EXPECT_EQ(scan.depth_limit(), 200'000u);
    // A moved-from context is empty; the moved-to one still matches.
    Pcre2MatchContext moved = std::move(scan);
    EXPECT_TRUE(compile("a").find("a", moved).value().has_value());

    AllocationPanic panic(Pcre2AllocationError::MatchDataAllocationFailed);
    EXPECT_STREQ(panic.what(), "PCRE2 allocation failed - system may be out of memory: MatchDataAllocationFailed");
    EXPECT_EQ(fmt::format("{}", Pcre2AllocationError::MatchContextAllocationFailed),
              "MatchContextAllocationFailed");
}

TEST(Pcre2Match, ModesSelectTheInterpreterAndTheStartOffset) {
    // The depth limit binds the interpreter only: a JIT pattern asked to use
    // the interpreter meets it as a pattern without JIT does.
    auto shallow = Pcre2MatchContext::try_new(1'000'000, 10);
    ASSERT_TRUE(shallow);
    const std::string subject = xs(200) + "c";
    Pcre2Code jit = compile("(a|b)*c", {.jit = true});
    ASSERT_TRUE(jit.is_jit());
    // The JIT ignores the depth limit of 10 and matches all 201 bytes. Group 1 keeps its last
    // turn, the byte at 199.
    auto fast = jit.captures_offsets_at(subject, 0, *shallow);
    ASSERT_TRUE(fast && *fast);
    EXPECT_EQ(render(**fast), "[0..201,199..200]");
    // Adding anchored must not undo the choice of the interpreter, so both modes have to fail in
    // the same way.
    for (MatchMode mode : {MatchMode{.interpreted = true}, MatchMode{.anchored = true, .interpreted = true}}) {
        auto slow = jit.captures_with_offsets_at(subject, 0, *shallow, mode);
        ASSERT_FALSE(slow.has_value());
        EXPECT_EQ(slow.error().kind, Pcre2MatchError::Kind::DepthLimit);
    }
    // Anchored: the start offset or nothing, with the earlier bytes still seen.
    auto ctx = Pcre2MatchContext::for_scanning();
    for (bool with_jit : {true, false}) {
        Pcre2Code b = compile("(?<=a)b", {.jit = with_jit});
        const MatchMode at_start{.anchored = true, .interpreted = !with_jit};
        // The b is at byte 2, and an anchored match from 0 may not move ahead to it.
        EXPECT_FALSE(b.captures_with_offsets_at("xab", 0, ctx, at_start).value().has_value());
        auto m = b.captures_with_offsets_at("xab", 2, ctx, at_start);
        ASSERT_TRUE(m && *m);
        EXPECT_EQ(render((*m)->spans), "[2..3]");
        // Without the mode, the same code searches on from 0 and finds the b.
        EXPECT_EQ(render(**b.captures_offsets_at("xab", 0, ctx)), "[2..3]");
    }
}

TEST(Pcre2Context, DroppedContextsAreReusedWithTheNewLimits) {
    const std::string deep = xs(200) + "c";
    Pcre2Code interpreted = compile("(a|b)*c");
    {
        auto shallow = Pcre2MatchContext::try_new(1'000'000, 10);
        ASSERT_TRUE(shallow);
        // The failure proves that the limit of 10 was in force before the context is dropped.
        ASSERT_FALSE(interpreted.find(deep, *shallow).has_value());
    }
    // The shallow context became idle when its block ended. Earlier tests in this thread may have
    // left others, so the count is only known to be at least one.
    const size_t idle = Pcre2MatchContext::idle_in_thread();
    EXPECT_GE(idle, 1u);
    // The next context takes the dropped one's handles, with its own limits.
    auto scan = Pcre2MatchContext::for_scanning();
    EXPECT_EQ(Pcre2MatchContext::idle_in_thread(), idle - 1);
    EXPECT_EQ(scan.depth_limit(), Pcre2MatchContext::SCAN_DEPTH_LIMIT);
    EXPECT_TRUE(scan.has_jit_stack());
    // The same pattern and subject failed under the depth limit of 10, so a match here shows that
    // no old limit stayed in the reused handles.
    EXPECT_EQ(interpreted.find(deep, scan).value(), (Span{0, 201}));
    auto tight = Pcre2MatchContext::with_limits(10, 200'000);
    auto hopeless = compile("(a+)+b", {.jit = true}).find(xs(32) + "c b", tight);
    ASSERT_FALSE(hopeless.has_value());
    EXPECT_EQ(hopeless.error().kind, Pcre2MatchError::Kind::MatchLimit);

    // A thread keeps a bounded number; contexts of other threads are their own.
    {
        std::vector<Pcre2MatchContext> many;
        // The contexts are all held until the block ends. Made and dropped one at a time, they
        // would keep reusing idle ones and never test the bound.
        for (size_t i = 0; i < 3 * Pcre2MatchContext::MAX_IDLE_PER_THREAD; ++i)
            many.push_back(Pcre2MatchContext::for_scanning());
    }
    EXPECT_EQ(Pcre2MatchContext::idle_in_thread(), Pcre2MatchContext::MAX_IDLE_PER_THREAD);
    // The start value differs from the expected 1, so the check fails if the thread never stores
    // its count.
    size_t other_thread_idle = 99;
    std::thread([&] {
        { auto ctx = Pcre2MatchContext::for_scanning(); }
        other_thread_idle = Pcre2MatchContext::idle_in_thread();
    }).join();
    // A new thread starts with no idle contexts, so the one it dropped is all it has, however many
    // this thread keeps.
    EXPECT_EQ(other_thread_idle, 1u);
}
