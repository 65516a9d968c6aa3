/*
 * Checks how a loader, a short run of PHP statements that evaluates hidden code, is located and
 * cut out of a file. Finder runs groups of statements ending in a call through a sandbox and asks
 * a predicate whether the output shows the payload; it returns the span of the statements, the
 * span to cut and whether the file held no other code. statement_cut decides how far a cut may
 * widen. A toy sandbox stands in for PHP and counts its runs, so the search effort is tested too.
 */
#include "remedor/loader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrion;
using namespace kestrion::remedor::loader;
using kestrion::remedor::content::ViewFunctions;

namespace {

// A sandbox stand-in: code that sets $k to 'run' and calls eval shows the
// payload RUN_PAYLOAD(); anything else shows nothing. Counts its runs.
ViewFunctions toy_sandbox(int* runs) {
    // The counter is captured as a pointer, so it has to outlive the Finder that holds these
    // functions.
    return ViewFunctions{
        [runs](std::string_view, std::string_view code, const php_vm::VmLimits&, uint64_t,
               std::optional<std::string_view>)
            -> std::optional<std::string> {
            ++*runs;
            // All three fragments must be in the tried code, in any order, so a group that lacks
            // one of the loader's statements shows nothing.
            if (code.find("$k = 'run';") != std::string_view::npos && code.find("eval(") != std::string_view::npos &&
                code.find("$f = $k;") != std::string_view::npos)
                return std::string("<?php RUN_PAYLOAD();");
            return std::nullopt;
        },
        nullptr,
    };
}

const Produces SHOWS_PAYLOAD = [](std::string_view out) { return out.find("RUN_PAYLOAD") != std::string_view::npos; };

// The span is half-open: cutting {2, 4} from abcdef leaves abef.
std::string cut(std::string_view raw, Span sp) {
    return std::string(raw.substr(0, sp.first)) + std::string(raw.substr(sp.second));
}

}  // namespace

TEST(StatementCut, TheBlockTakesItsLinesOrTheRestOfTheTagLine) {
    struct Case {
        std::string raw;
        std::string block;  // the statements, found by their text
        std::string after;  // the raw bytes once the cut is made
        bool own;
    };
    // A block has its lines to itself when only white space and PHP tags share them. Its indent
    // and line break then go with it, but after an opening tag that stays, the break stays too.
    // With other code or text on the line, the cut is exactly the statements and own is false.
    const std::vector<Case> cases = {
        {"<?php\n$a = 1;\n  $k = 2; eval($k);\n$b = 3;\n", "$k = 2; eval($k);", "<?php\n$a = 1;\n$b = 3;\n", true},
        {"<?php $k = 2; eval($k);\n/** x */\n", "$k = 2; eval($k);", "<?php\n/** x */\n", true},
        {"<?php $k = 2; eval($k);\r\n$b = 3;", "$k = 2; eval($k);", "<?php\r\n$b = 3;", true},
        {"<p>a</p>\n<?php $k = 2; eval($k); ?>\n<p>b</p>\n", "$k = 2; eval($k);", "<p>a</p>\n<p>b</p>\n", true},
        // An empty pair of tags stays for tag removal to drop.
        {"<?php $k = 2; eval($k); ?><?php\n/** x */", "$k = 2; eval($k);", "<?php ?><?php\n/** x */", true},
        {"<?php\n$a = 1;\n$k = 2; eval($k); ?>\n<p>b</p>", "$k = 2; eval($k);", "<?php\n$a = 1;\n?>\n<p>b</p>", true},
        // Sharing a line with other code: only the statements themselves.
        {"<?php\n$a = 1; $k = 2; eval($k);\n", "$k = 2; eval($k);", "<?php\n$a = 1; \n", false},
        {"<?php\n$k = 2; eval($k); $a = 1;\n", "$k = 2; eval($k);", "<?php\n $a = 1;\n", false},
        {"x <?php $k = 2; eval($k); ?>\n", "$k = 2; eval($k);", "x <?php  ?>\n", false},
    };
    for (const auto& c : cases) {
        const size_t s = c.raw.find(c.block);
        ASSERT_NE(s, std::string::npos) << c.raw;
        auto [span, own] = statement_cut(c.raw, s, s + c.block.size());
        EXPECT_EQ(cut(c.raw, span), c.after) << c.raw;
        EXPECT_EQ(own, c.own) << c.raw;
    }
    // Never before the floor.
    const std::string raw = "<?php\n  $k = 2;\n";
    // The statement spans bytes 8 to 15 and its indent is bytes 6 and 7. A floor of 7 bars the
    // line start at 6, so the span falls back to the bare statement.
    auto [span, own] = statement_cut(raw, 8, 15, 7);
    EXPECT_EQ(span, (Span{8, 15}));
    EXPECT_FALSE(own);
}

TEST(LoaderFinder, FindsTheFewestStatementsThatShowThePayload) {
    const std::string head = "<?php\n/* Plugin */\n$x = 1;\n";
    const std::string loader = "$k = 'run';\n$f = $k;\neval($f);\n";
    const std::string tail = "function keep() { return 2; }\n";
    int runs = 0;
    Finder finder(toy_sandbox(&runs));
    const std::string raw = head + loader + tail;
    // The search grows backwards from eval($f). The third run, with all three statements, shows
    // the payload; the fourth leaves out $f = $k and shows nothing, so that statement stays in the
    // result.
    auto found = finder.find("/x.php", raw, SHOWS_PAYLOAD);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->only_code);
    EXPECT_EQ(raw.substr(found->code.first, found->code.second - found->code.first), "$k = 'run';\n$f = $k;\neval($f);");
    EXPECT_EQ(cut(raw, found->cut), head + tail);
    // The call alone, with one, then two statements before it, and the one
    // between them left out once.
    EXPECT_EQ(runs, 4);
}

TEST(LoaderFinder, WholeFileLoaderAndBlocksThatAreNotOnTheirOwn) {
    struct Case {
        std::string name;
        std::string raw;
        bool found;
        bool only_code;
    };
    // The texts whose eval is not a call still hold all three fragments the toy sandbox looks for,
    // so the refusal has to come from how the finder reads PHP. For only_code, comments do not
    // count as other content, but page text outside the tags does.
    const std::vector<Case> cases = {
        {"only the loader", "<?php\n// dropped\n$k = 'run'; $f = $k; eval($f);\n?>\n", true, true},
        {"only the loader, no close tag", "<?php $k = 'run'; $f = $k; eval($f);", true, true},
        {"text after the loader", "<?php $k = 'run'; $f = $k; eval($f); ?>\n<p>page</p>\n", true, false},
        // An ordinary statement among the loader's statements would go with them.
        {"interleaved", "<?php\n$x = 1;\n$k = 'run';\n$y = 2;\n$f = $k;\neval($f);\necho $x;\n", false, false},
        {"on a line with other code", "<?php\n$x = 1; $k = 'run'; $f = $k; eval($f);\necho $x;\n", false, false},
        // Not calls: inside strings and comments, methods, declarations.
        {"eval in a string", "<?php\n$k = 'run'; $f = $k; $s = 'eval($f)';\necho 1;\n", false, false},
        {"eval in a comment", "<?php\n$k = 'run'; $f = $k; // eval($f);\necho 1;\n", false, false},
        {"a method", "<?php\n$k = 'run'; $f = $k; $o->eval($f);\necho 1;\n", false, false},
        {"no PHP at all", "<p>$k = 'run'; $f = $k; eval($f);</p>\n", false, false},
    };
    for (const auto& c : cases) {
        int runs = 0;
        Finder finder(toy_sandbox(&runs));
        auto found = finder.find("/x.php", c.raw, SHOWS_PAYLOAD);
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        if (found) {
            EXPECT_EQ(found->only_code, c.only_code) << c.name;
        }
    }
}

TEST(LoaderFinder, BesideOnlyACommentTheCutStillKeepsTheComment) {
    int runs = 0;
    Finder finder(toy_sandbox(&runs));
    const std::string silence = "<?php\n// Silence is golden.\n";
    const std::string raw = "<?php $k = 'run'; $f = $k; eval($f); ?>\n" + silence;
    auto found = finder.find("/x.php", raw, SHOWS_PAYLOAD);
    ASSERT_TRUE(found);
    // True means that no other code exists, not that the cut leaves an empty file: the comment
    // must survive it.
    EXPECT_TRUE(found->only_code);
    EXPECT_EQ(cut(raw, found->cut), silence);
}

TEST(LoaderFinder, AssertAndBlocksInBracesAreCalls) {
    int runs = 0;
    Finder finder(toy_sandbox(&runs));
    const std::string raw =
        "<?php\necho 1;\nif (!defined('X')) { $k = 'run'; $f = $k; @eval($f); }\necho 2;\n";
    // The leading @ does not hide the call, and the cut takes the whole if statement instead of
    // leaving an empty block.
    auto found = finder.find("/x.php", raw, SHOWS_PAYLOAD);
    ASSERT_TRUE(found);
    EXPECT_EQ(cut(raw, found->cut), "<?php\necho 1;\necho 2;\n");
    EXPECT_FALSE(finder.find("/x.php", "<?php\necho 1;\n$k = 'run'; $f = $k;\nassert($f);\n", [](std::string_view) {
        return false;
    }));
}

TEST(LoaderFinder, SandboxRunsAreBounded) {
    // Many calls, none of which ever shows anything.
    std::string raw = "<?php\n";
    // No pair sets $k, so the toy sandbox never shows the payload and no success can end the
    // search early.
    for (int i = 0; i < 200; ++i) raw += "$a" + std::to_string(i) + " = 1;\neval($a" + std::to_string(i) + ");\n";
    int runs = 0;
    Finder finder(toy_sandbox(&runs));
    EXPECT_FALSE(finder.find("/x.php", raw, SHOWS_PAYLOAD));
    EXPECT_LE(runs, static_cast<int>(MAX_RUNS));
    EXPECT_EQ(runs, static_cast<int>(finder.runs()));
    // The bounds hold for the whole file: a second search runs nothing more.
    EXPECT_FALSE(finder.find("/x.php", raw, SHOWS_PAYLOAD));
    // The counter is not reset between the searches, so this bounds their total.
    EXPECT_LE(runs, static_cast<int>(MAX_RUNS));
}
