// Which payload of a sandbox run is shown, and how it becomes a PHP text.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/mod.hpp"

using namespace kestrion::php_vm;

namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }
// Builds a filler script of exactly n bytes: the 7 bytes of "echo 1;" and then n - 7 times x. The
// subtraction is unsigned, so n must be at least 7; a smaller value would wrap round to a huge
// length.
std::string script(std::size_t n) { return std::string("echo 1;") + rep('x', n - 7); }

}  // namespace

// Captures are listed oldest first, so the search starts from the last element and the rows check
// what makes it step back to an older one. Several rows come in pairs that differ by one byte or
// one repeat, which pins both sides of a limit.
TEST(FindLeafEvalResult, ChoosesTheInnermostMeaningfulCapture) {
    const std::string leaf300 = script(300);
    const std::string leaf100 = script(100);
    // This text is long enough to be a candidate and passes nothing to eval, so in its two rows
    // only the number of repeats decides: four copies rule it out, three do not.
    const std::string stub = std::string("$a=base64_decode($b);") + rep(' ', 19);  // 40 bytes
    // Five ## pairs, 12 blanks and 35 bytes of filler make 57 bytes. The pairs are dense enough
    // for the capture to be passed over as comment junk, although it is the newest.
    const std::string hashes = std::string("##") + rep(' ', 3) + std::string("##") + rep(' ', 3) + std::string("##") + rep(' ', 3) + std::string("##") + rep(' ', 3) +
                               std::string("##") + rep('y', 35);  // 5 pairs in 60 bytes
    // For the size rows, a 60-byte leaf yields to an older capture of 350 bytes but not to one of
    // 300, which is exactly five times its size. A 20-byte leaf holds against 100 bytes and yields
    // to 101. A 1000-byte leaf holds against 200,000 and yields to 200,001. For the literal evals,
    // 109 bytes around a 100-byte leaf are taken in place of the leaf, while the same call padded
    // to 130 bytes is not.
    struct Case {
        const char* what;
        std::vector<std::string> captures;
        // Empty means that no capture qualifies, not even for the fallback, which needs 10 bytes.
        std::optional<std::string> leaf;
    } cases[] = {
        {"nothing captured", {}, std::nullopt},
        {"decoded script after its eval call", {"eval(base64_decode('ZWNobyAxOw=='));", leaf300}, leaf300},
        {"newer wrapper skipped", {leaf300, std::string("  eval($x);") + rep(' ', 20)}, leaf300},
        {"assert wrapper skipped", {leaf300, "assert($code_in_a_var);"}, leaf300},
        {"stub seen four times loses to a one-off", {stub, "echo 'one-off';", stub, stub, stub}, "echo 'one-off';"},
        {"stub seen three times stays a candidate", {"echo 'one-off';", stub, stub, stub}, stub},
        {"9 bytes is too short, also for the fallback", {"echo 1;;;"}, std::nullopt},
        {"fallback: newest capture of 10 bytes", {"eval($a);;", "eval($b); "}, "eval($b); "},
        {"comment junk skipped", {leaf100, hashes}, leaf100},
        {"short unset( is no candidate", {leaf100, "unset($a,$b)"}, leaf100},
        {"long unset( is one", {leaf100, std::string("unset($a);") + rep('z', 240)}, std::string("unset($a);") + rep('z', 240)},
        {"much longer older stage replaces a small leaf", {script(350), script(60)}, script(350)},
        {"not longer than five times the leaf", {script(300), script(60)}, script(60)},
        {"not above the floor", {script(100), script(20)}, script(20)},
        {"above the floor", {script(101), script(20)}, script(101)},
        {"ten times a 1000-byte leaf is not enough", {script(200'000), script(1000)}, script(1000)},
        {"but 200 times is", {script(200'001), script(1000)}, script(200'001)},
        {"longest of equal length is the newest", {std::string("A") + script(350), std::string("B") + script(350), script(60)},
         std::string("B") + script(350)},
        {"eval of a literal that holds the leaf", {std::string("eval('") + leaf100 + "');", leaf100}, std::string("eval('") + leaf100 + "');"},
        {"eval (with a space) of a literal", {std::string("eval ( \"") + leaf100 + "\");", leaf100}, std::string("eval ( \"") + leaf100 + "\");"},
        {"literal eval too long", {std::string("eval('") + leaf100 + rep(' ', 21) + "');", leaf100}, leaf100},
        {"literal eval of a variable is no literal", {std::string("eval($") + leaf100 + ");", leaf100}, leaf100},
    };
    for (const auto& c : cases) {
        auto got = PhpVm::find_leaf_eval_result(c.captures);
        // The result is copied into an optional string, so that a missing leaf and a present one
        // compare by content in a single check.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.leaf) << c.what;
    }
}

// The three sources are tried against each other: the leaf of the captures, the longest
// create_function body and, when neither gives anything, the output. A 30-byte leaf holds against
// a body of 1000 bytes and loses to one of 1001, but a 500-byte leaf holds even against 9000.
TEST(BestDeobfuscationResult, WeighsLeafBodiesAndOutput) {
    const std::string leaf30 = script(30);
    struct Case {
        const char* what;
        std::vector<std::string> captures, bodies;
        // The output needs more than 20 bytes, counted before trimming and unwrapping. The 19-byte
        // wrapper around $_GET[x] passes because three blanks bring it to 22, and the result is
        // then only 8 bytes long.
        std::string output;
        std::optional<std::string> best;
    } cases[] = {
        {"leaf over a 1000-byte body", {leaf30}, {script(1000)}, "", leaf30},
        {"1001-byte body over a 30-byte leaf", {leaf30}, {script(1001)}, "", script(1001)},
        {"longest body, the last of equal ones", {}, {std::string("A") + script(40), std::string("B") + script(40), "C"}, "", std::string("B") + script(40)},
        {"a body under 20 bytes leaves the choice to the output", {}, {"return 1;"}, "{${eval($_GET[x])}}   ", "$_GET[x]"},
        {"leaf of 500 bytes is kept over any body", {script(500)}, {script(9000)}, "", script(500)},
        {"output wrapper of 21 bytes", {}, {}, "{${eval(0123456789)}}", "0123456789"},
        {"output without the wrapper comes whole", {}, {}, "hello world, and more", "hello world, and more"},
        {"output of 20 bytes is nothing", {}, {}, "{${eval(012345678)}}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row gets its own VM, since the choice depends on fields that would otherwise carry
        // over from the row before.
        PhpVm vm;
        // The fields are filled by hand in place of a sandbox run, so no PHP is executed here.
        vm.eval_results = c.captures;
        vm.create_function_bodies = c.bodies;
        vm.output = c.output;
        auto got = vm.best_deobfuscation_result();
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.best) << c.what;
    }
}

// Blanks between the tokens and around the wrapper are accepted, but any other byte outside it
// leaves the text as it is. The inner text runs to the last closing parenthesis and is not
// trimmed, which is why a(b) comes back with its blanks.
TEST(StripOutputEvalWrapper, OnlyTheExactShapeIsUnwrapped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" {${ eval ( a(b) ) } } \n", " a(b) "},
        {"{${eval(x)}}", "x"},
        {"{${evalx(x)}}", "{${evalx(x)}}"},
        {"{${eval(x)}", "{${eval(x)}"},
        {"{${eval(x)}}y", "{${eval(x)}}y"},
        {"{$eval(x)}}", "{$eval(x)}}"},
        {"{${eval)}}", "{${eval)}}"},
        {"{${eval}}", "{${eval}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_output_eval_wrapper(c.in), c.out) << c.in;
}

// A short open tag counts as a tag, and a close tag counts even with blanks behind it. A leading
// ?> is dropped only at the very start of a payload that goes on to open PHP again; after blanks
// it stays and an open tag is put in front.
TEST(WrapRawPayload, AddsTagsOnlyWhereMissing) {
    struct Case {
        std::string payload;
        // Asks for a close tag at the end; a payload that already has one does not get a second.
        bool closing;
        std::string out;
    } cases[] = {
        {"echo 1;", false, "<?php echo 1;"},
        {"echo 1;", true, "<?php echo 1;?>"},
        {"", false, "<?php "},
        {"<?php echo 1; ?>  ", true, "<?php echo 1; ?>  "},
        {"<? echo 1;", false, "<? echo 1;"},
        {"<?php echo 1;\n", true, "<?php echo 1;\n?>"},
        {"?>\n<?php echo 1;", false, "\n<?php echo 1;"},
        {"  ?> <b>", false, "<?php   ?> <b>"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_raw_payload(c.payload, c.closing), c.out) << c.payload;
}

// Every other capture follows the view, newest first, unless the view holds
// it, it only hands code over to eval or assert, it is shorter than 10 bytes
// or it would pass the bound.
TEST(AppendOtherCaptures, KeepsEveryPayloadInSight) {
    const std::string view = "<?php echo 'chosen';";
    const std::string a = "echo 'first payload';", b = "system($_GET['b']);";
    struct Case {
        const char* what;
        std::vector<std::string> captures;
        // The largest size in bytes the whole result may reach, with the limit itself allowed. The
        // last row sets it to 20 for the view, 4 for the close tag with its line breaks, 6 for the
        // open tag and 19 for b, 49 in all, so b just fits and a is left out.
        std::size_t bound;
        // Each added capture closes the PHP section before it and opens its own, so an unfinished
        // statement in one does not run into the next.
        std::string want;
    } cases[] = {
        {"newest first", {a, b}, 1000, view + "\n?>\n<?php " + b + "\n?>\n<?php " + a},
        {"repeats once, the view's own not at all", {a, "echo 'chosen';", a, a}, 1000, view + "\n?>\n<?php " + a},
        {"hand-overs to eval and assert left out",
         {"eval(base64_decode('ZWNobyAxOw=='));", "$k = 1; eval($code);", "assert($code_in_a_var);", a}, 1000,
         view + "\n?>\n<?php " + a},
        {"but not an eval of request input", {"@eval($_POST['x']);"}, 1000, view + "\n?>\n<?php @eval($_POST['x']);"},
        {"shorter than 10 bytes", {"echo 1;;;", "  "}, 1000, view},
        {"its own open tag kept", {"<?php " + a}, 1000, view + "\n?>\n<?php " + a},
        {"post-processed like the view", {"echo \"\\x41\\x42\";  // xx"}, 1000, view + "\n?>\n<?php echo \"AB\";  // xx"},
        {"past the bound", {a, b}, view.size() + 4 + 6 + b.size(), view + "\n?>\n<?php " + b},
    };
    for (const auto& c : cases) EXPECT_EQ(append_other_captures(view, c.captures, c.bound), c.want) << c.what;
}
