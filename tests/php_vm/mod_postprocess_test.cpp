// The text-level clean-up of rebuilt code, and the decoding of eval layers
// left in it.

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "php_vm/mod.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"

using namespace kestrion::php_vm;
namespace base64 = kestrion::utils::base64;

namespace {

// Makes a std::string of a view, because a string and a string_view cannot be joined with +
// directly.
std::string str(std::string_view s) { return std::string(s); }

struct Case {
    const char* what;
    std::string in, out;
};

// Runs the whole clean-up, not a single phase, so each input must be shaped so that the other
// phases find nothing to change in it.
void check(const Case& c) { EXPECT_EQ(postprocess_deob_result(c.in), c.out) << c.what; }

// 400 bytes: `pairs` separate "##" pairs, then code.
std::string cluttered(int pairs, std::string_view code) {
    // The padding only fills up to 400 bytes and never cuts, so pairs and code together must stay
    // below that for the size, and with it the density, to hold. Each pair takes 5 bytes: six of
    // them use 30.
    std::string t;
    for (int i = 0; i < pairs; ++i) t += "## x\n";
    t += code;
    // The line break ends a line comment in the code, so that the blanks after it are not part of
    // the comment.
    t += "\n";
    while (t.size() < 400) t += ' ';
    return t;
}

}  // namespace

TEST(PostprocessCommentClutter, StripsCommentsAndJoinsTinyLiterals) {
    // Six comments of 5 bytes each, 30 in all, are enough in a 400-byte text to start this phase.
    // They stand before the open tag and are removed there too, unlike # lines.
    const std::string six = "/*1*//*2*//*3*//*4*//*5*//*6*/";
    // The comments, then the code, padded with blanks to 400 bytes; the
    // result is the rewritten code with the same blanks.
    auto check_padded = [&](const char* what, std::string_view code, std::string_view out) {
        // The code may be at most 370 bytes long; beyond that the unsigned subtraction would wrap
        // round.
        const std::string pad(400 - six.size() - code.size(), ' ');
        check({what, six + str(code) + pad, str(out) + pad});
    };
    // In the second chain 'cde' has 3 bytes and is therefore not joined, and in the third a
    // variable ends the chain after one piece.
    check_padded("joins pieces shorter than 3 bytes",
                 "<?php $a = 'e' . 'v' . 'al'; $b = 'ab' . 'cde'; $c = 'a' . $x; ?>",
                 "<?php $a = 'eval'; $b = 'ab' . 'cde'; $c = 'a' . $x; ?>");
    check_padded("only inside PHP code", "<p>'a' . 'b'</p><?php echo 'c' . 'd'; ?>'e' . 'f'",
                 "<p>'a' . 'b'</p><?php echo 'cd'; ?>'e' . 'f'");
    check_padded("double-quoted strings are not chains", "<?php $x = \"'a'.'b'\";", "<?php $x = \"'a'.'b'\";");
    // The first piece is an escaped quote, two bytes in the source. It is copied with its
    // backslash, since a bare quote would end the joined literal early.
    check_padded("escaped quotes stay in their piece", "<?php $x = '\\'' . 'b';", "<?php $x = '\\'b';");
    // The text is 30 + 32 + 338 = 400 bytes long, just enough for the phase to run. The missing
    // quote is added at the very end, after the blanks, because these belong to the open literal.
    check({"an open literal at the end is closed", six + "<?php $y = 'a' . 'b' . 'unclosed" + std::string(338, ' '),
           "<?php $y = 'ab' . 'unclosed" + std::string(338, ' ') + "'"});
    // Here the open piece comes second, so 'a' has no finished partner and stays alone. The sizes
    // add up to 400 again: 30 + 19 + 351.
    check({"an open second piece ends the chain (and is closed on its own)",
           six + "<?php $y = 'a' . 'b" + std::string(351, ' '), "<?php $y = 'a' . 'b" + std::string(351, ' ') + "'"});

    // Three "##" pairs in 400 bytes are too few (0.0075); six are enough (0.015).
    const std::string three = cluttered(3, "<?php $a = 'e' . 'v'; /* c */");
    // Neither the literals nor the block comment change, which shows that the density check guards
    // the whole phase and not just the removal of comments.
    check({"too sparse", three, three});
    const std::string enough = cluttered(6, "<?php $a = 'e' . 'v'; /* c */");
    EXPECT_TRUE(postprocess_deob_result(enough).starts_with("## x\n## x\n")) << "no PHP code yet: # stays";
    // With the open tag in front, the same ## lines are PHP comments and may go.
    const std::string php_hash = "<?php\n" + cluttered(6, "$a = 'e' . 'v'; /* c */");
    // Only the comments vanish and their line breaks stay: one after the tag and six from the
    // removed lines. With the 10 bytes of the joined assignment this makes 5 + 7 + 10 = 22 bytes;
    // the rest is padding.
    EXPECT_EQ(postprocess_deob_result(php_hash).substr(0, 22), "<?php\n\n\n\n\n\n\n$a = 'ev';");
    // Twenty hashes in 41 bytes are far denser than needed, so only the length keeps this text
    // unchanged.
    const std::string short_text = std::string(20, '#') + "<?php $a = 'e' . 'v';";
    check({"under 400 bytes", short_text, short_text});
}

TEST(PostprocessPhases, EachPhaseOnItsOwnShape) {
    // Sixty bytes put the second open tag more than 50 bytes behind the first, which is what the
    // rows about repeated tags depend on.
    const std::string code60 = std::string(60, 'x');
    // Rows that stay unchanged mostly guard the meaning of the code. \x22 and \x7b are kept
    // because a decoded quote would end the string and a brace could start an interpolation.
    // Numbers above a byte wrap as in PHP: chr(321) gives 321 - 256 = 65, an A, and \777 gives 511
    // - 256 = 255. A hex2bin result with a quote or backslash moves into an escaped double-quoted
    // literal. The body of a create_function called once takes the place of its assignment, and
    // the later call is removed.
    const Case cases[] = {
        // repeated opening tags
        {"second tag well after the first", "<?php " + code60 + "<?php\nrest", "<?php " + code60 + "rest"},
        {"second tag right after the first", "<?php x; <?php y", "<?php x; <?php y"},
        {"second tag after a close tag", "<?php " + code60 + "?>html<?php\ny", "<?php " + code60 + "?>html<?php\ny"},
        {"second tag within 50 bytes after a semicolon", "<?php a(); bbbbbbbbbbbbbbb<?php c", "<?php a(); bbbbbbbbbbbbbbb<?php c"},
        {"second tag inside a string", "<?php $a = '" + code60 + "<?php';", "<?php $a = '" + code60 + "<?php';"},
        {"CR LF after a dropped tag", "<?php " + code60 + "<?PHP\r\nz", "<?php " + code60 + "z"},
        // escapes in double-quoted strings
        {"hex escape", "$a = \"\\x41\\x22\\x7b\\x01\";", "$a = \"A\\x22\\x7b\x01\";"},
        {"octal escape", "$a = \"\\101\\012\\777\\n\";", "$a = \"A\\012\xff\\n\";"},
        {"single quotes and comments keep escapes", "$a = '\\x41'; // \"\\x41\"\n# \"\\101\"\n/* \"\\x41\" */",
         "$a = '\\x41'; // \"\\x41\"\n# \"\\101\"\n/* \"\\x41\" */"},
        {"escape without digits and a lone backslash", "\"\\xg\\\\x41\\", "\"\\xg\\\\x41\\"},
        // chr calls
        {"chr calls", "$a = chr(65) . chr( 66 ) . CHR(67) . chr(321) . mychr(65);",
         "$a = 'A' . 'B' . 'C' . 'A' . my'A';"},
        {"chr of a quote or backslash stays", "chr(39) chr(92)", "chr(39) chr(92)"},
        {"chr in strings", "\"chr(65) chr(34)\" 'chr(65)'", "\"'A' chr(34)\" 'chr(65)'"},
        {"unfinished chr at the end", "x = chr(65", "x = chr(65"},
        // hex2bin literals
        {"hex2bin literals", "a(hex2bin('414243'), hex2bin( \"41\" ), hex2bin(''));", "a('ABC', 'A', '');"},
        {"hex2bin of a quote", "$q = hex2bin('27');", "$q = \"'\";"},
        {"hex2bin of a backslash and quotes", "$q = hex2bin('5c2722');", "$q = \"\\\\'\\\"\";"},
        {"hex2bin that is not hexadecimal", "hex2bin('123'); hex2bin('zz');", "hex2bin('123'); hex2bin('zz');"},
        // byte-order marks
        {"mark inside a double-quoted string", "\"a\xEF\xBB\xBF\" '\xEF\xBB\xBF' \xEF\xBB\xBF",
         "\"a\\xEF\\xBB\\xBF\" '\xEF\xBB\xBF' \xEF\xBB\xBF"},
        // create_function called once
        {"create_function and its call", "$f = create_function('', 'echo 1;'); foo(); $f(); bar();",
         "eval('echo 1;'); foo();  bar();"},
        {"create_function called too late",
         "$f = create_function('', 'echo 1;');" + std::string(210, ' ') + "$f();",
         "$f = create_function('', 'echo 1;');" + std::string(210, ' ') + "$f();"},
        {"create_function with parameters", "$f = create_function('$a', 'echo $a;'); $f();",
         "$f = create_function('$a', 'echo $a;'); $f();"},
        // the virtual script path
        {"virtual path", "$a = file_get_contents('/tmp/file.php') . \"/tmp/file.php\";",
         "$a = file_get_contents(__FILE__) . __FILE__;"},
        // a dangling opening tag
        {"only an open tag", "  <?php \n", ""},
        {"open tag after a close tag", "<?php x(); ?>  \n<?php  ", "<?php x(); ?>"},
        {"x<? stays", "x<?", "x<?"},
        {"open tag after code stays", "<?php x(); <?", "<?php x(); <?"},
        {"nothing applies", "  \n", "  \n"},
    };
    for (const auto& c : cases) check(c);
}

// A layer is decoded only if its literal is valid base64 with full padding, and an unusable
// candidate stays in the text while the search goes on behind it. Kinds are tried in a fixed order
// rather than by position, so a gzinflate layer goes before a base64 one that stands earlier.
TEST(InlineDecodeRemainingEvals, DecodesLiteralLayersInPlace) {
    // For a variable argument the assignment must stand before the call. It is removed with its
    // semicolon and a directly following line break, while a following blank stays. The spelling
    // with blanks around the equals sign is tried before the one without, so in the row with three
    // assignments the middle one is used although a later one exists.
    const Case cases[] = {
        {"base64", "eval(base64_decode('ZWNobyAxOw=='));", "echo 1;"},
        {"base64 without the semicolon", "eval(base64_decode('ZWNobyAxOw=='))", "echo 1;"},
        {"rot13", "eval(str_rot13(base64_decode('cnB1YiAxOw==')));", "echo 1;"},
        {"gzinflate", "eval(gzinflate(base64_decode('S03OyFcwtAYA')));", "echo 1;"},
        {"gzuncompress", "eval(gzuncompress(base64_decode(\"eJxLTc7IVzCyBgAJ3wIt\")));", "echo 2;"},
        {"gzinflate of rot13", "eval(gzinflate(str_rot13(base64_decode('WFrOyEowtgYA'))));", "echo 3;"},
        {"padding is required", "eval(base64_decode('ZWNobyAxOw'));", "eval(base64_decode('ZWNobyAxOw'));"},
        {"line breaks are filtered out", "eval(base64_decode('ZWNo\nbyAx\r\nOw=='));", "echo 1;"},
        {"inside a string", "$s = 'eval(base64_decode(\"ZWNobyAxOw==\"));';", "$s = 'eval(base64_decode(\"ZWNobyAxOw==\"));';"},
        {"blank inside the closer", "eval(base64_decode('ZWNobyAxOw==') );", "eval(base64_decode('ZWNobyAxOw==') );"},
        {"extra parenthesis after the closer", "eval(base64_decode('ZWNobyAxOw==')))", "echo 1;)"},
        {"variable argument", "$x = 'ZWNobyAxOw==';\neval(base64_decode($x));", "echo 1;"},
        {"variable argument, code kept around it", "a(); $x='ZWNobyAxOw=='; b();\neval(base64_decode($x)); c();",
         "a();  b();\necho 1; c();"},
        {"variable argument needs the semicolon", "$x = 'ZWNobyAxOw==';\neval(base64_decode($x))",
         "$x = 'ZWNobyAxOw==';\neval(base64_decode($x))"},
        {"variable assigned after the call", "eval(base64_decode($x)); $x = 'ZWNobyAxOw==';",
         "eval(base64_decode($x)); $x = 'ZWNobyAxOw==';"},
        {"the last assignment before the call", "$x = 'ZWNobyAxOw==';\n$x = 'ZWNobyAyOw==';\neval(base64_decode($x));",
         "$x = 'ZWNobyAxOw==';\necho 2;"},
        {"spellings in their order, not by position", "$x='ZWNobyAxOw==';\n$x = 'ZWNobyAyOw==';\n$x='!';\neval(base64_decode($x));",
         "$x='ZWNobyAxOw==';\n$x='!';\necho 2;"},
        {"a last assignment without a literal blocks its spelling", "$x = 'ZWNobyAxOw==';\n$x = f();\neval(base64_decode($x));",
         "$x = 'ZWNobyAxOw==';\n$x = f();\neval(base64_decode($x));"},
        {"a longer name is another variable", "$xy = 'ZWNobyAxOw==';\neval(base64_decode($x));",
         "$xy = 'ZWNobyAxOw==';\neval(base64_decode($x));"},
        {"a second $ before the name", "$$x = 'ZWNobyAxOw==';\neval(base64_decode($x));", "$echo 1;"},
        // Decoded first, the base64 layer would open a string around the other.
        {"an earlier kind does not win by position",
         "eval(base64_decode('ZWNobyAn')); eval(gzinflate(base64_decode('S03OyFcwtAYA')));", "echo ' echo 1;"},
        {"a failing candidate is passed over", "eval(base64_decode('!!!!')); eval(base64_decode('ZWNobyAxOw=='));",
         "eval(base64_decode('!!!!')); echo 1;"},
        {"19 bytes", "eval(base64_decode(", "eval(base64_decode("},
        {"no eval", "echo base64_decode('ZWNobyAxOw==');", "echo base64_decode('ZWNobyAxOw==');"},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_decode_remaining_evals(c.in), c.out) << c.what;
    // Phase 9 of the post-processing is this decoding.
    EXPECT_EQ(postprocess_deob_result("<?php eval(base64_decode('ZWNobyAxOw=='));"), "<?php echo 1;");
}

TEST(InlineDecodeRemainingEvals, NoDecodingPastTheDeadline) {
    const std::string layer = "eval(base64_decode('ZWNobyAxOw=='));";
    // The deadline is a point on the steady clock, so a change of the system time does not move
    // it.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(inline_decode_remaining_evals(layer, past), layer);
    // Apart from the layer there is nothing here for the other phases to change, so an equal
    // result shows that the deadline reaches the decoding through the post-processing too.
    EXPECT_EQ(postprocess_deob_result("<?php " + layer, past), "<?php " + layer);
    // A deadline still ahead changes nothing, which rules out that passing one simply switches the
    // decoding off.
    EXPECT_EQ(inline_decode_remaining_evals(layer, std::chrono::steady_clock::now() + std::chrono::hours(1)), "echo 1;");
}

TEST(PostprocessBounds, CraftedTextsStayLinear) {
    // Each text makes a search that is repeated at every candidate cost the
    // square of its length (minutes); one pass over each costs milliseconds.
    auto times = [](std::string_view piece, int n) {
        std::string s;
        s.reserve(piece.size() * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    // Each call and each function gets a name of its own, so remembering the answer for one name
    // does not help with the next; the search itself has to be cheap.
    std::string numbered_calls, numbered_names;
    for (int i = 0; i < 100000; ++i) {
        numbered_calls += "eval(base64_decode($x" + std::to_string(i) + "));";
        numbered_names += "$f" + std::to_string(i) + "=create_function('','x');";
    }
    // The row with one long literal shows the scale: decoding 200,001 bytes afresh for 20,000
    // calls would touch about four billion bytes. That length is no multiple of four, so the
    // literal is not valid base64 and every one of the calls stays in the text as a candidate.
    const std::string texts[] = {
        // remaining layers: an assignment looked for backwards from every call
        "<?php " + times("eval(base64_decode($x));", 100000),
        "<?php " + numbered_calls,
        // the same literal decoded for every call
        "<?php $x = '" + std::string(200001, 'A') + "';\n" + times("eval(base64_decode($x));", 20000),
        // create_function bodies that never close, and calls looked for
        // past their window
        "<?php " + times("$f = create_function('', (", 50000),
        "<?php " + numbered_names,
        // line comments that look for a close tag to the end of the text
        "<?php " + times("## x\n", 600000),
    };
    for (const std::string& text : texts) {
        timespec t0{}, t1{};
        // Processor time of the process is measured instead of elapsed time, so that other load on
        // the machine does not fail the test.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        (void)postprocess_deob_result(text);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 2.1
        // s it is 1 - 0.8 = 0.2.
        const double cpu = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
        // The limit is wide enough for slow builds and still far below the minutes of a quadratic
        // search. Only the first 60 bytes are printed, because the texts run to megabytes.
        EXPECT_LT(cpu, 5.0) << text.substr(0, 60);
    }
}

TEST(InlineDecodeRemainingEvals, BoundedByCountAndSize) {
    std::string code = "echo 'done';";
    // Each round wraps the text of the round before, so the layers are nested and not side by
    // side. The size goes from 12 bytes to 16 in base64, 40 with the call around it, then 80, and
    // so on.
    for (int i = 0; i < 21; ++i) code = "eval(base64_decode('" + base64::encode(code) + "'));";
    const std::string once = inline_decode_remaining_evals(code);
    // One call stops before the innermost layer and returns what is left as a valid eval call, so
    // a second call can take up from there.
    EXPECT_TRUE(once.starts_with("eval(base64_decode('")) << once;
    EXPECT_EQ(inline_decode_remaining_evals(once), "echo 'done';");

    // One byte more than 10 MiB once inflated. Blanks compress so well that the layer itself stays
    // small, so only the inflated size can be the reason for the refusal.
    const std::string bomb = base64::encode(kestrion::utils::deflate::deflate_raw(std::string(10'485'761, ' ')));
    const std::string layer = "eval(gzinflate(base64_decode('" + bomb + "')));";
    // A layer over the limit is left whole and not cut to size, since half a script would be
    // misleading.
    EXPECT_EQ(inline_decode_remaining_evals(layer), layer);
    // Exactly 10 MiB is still accepted, so the limit is inclusive.
    const std::string fits = base64::encode(kestrion::utils::deflate::deflate_raw(std::string(10'485'760, ' ')));
    EXPECT_EQ(inline_decode_remaining_evals("eval(gzinflate(base64_decode('" + fits + "')));").size(), 10'485'760u);
    // A stream cut short is no valid stream.
    const std::string cut = base64::encode(kestrion::utils::deflate::deflate_raw("echo 'a longer text';").substr(0, 8));
    const std::string truncated = "eval(gzinflate(base64_decode('" + cut + "')));";
    EXPECT_EQ(inline_decode_remaining_evals(truncated), truncated);
    EXPECT_EQ(str(""), inline_decode_remaining_evals(""));
}
