// Putting a payload back into its source: the eval call, the clean code
// around it, the obfuscator's scaffolding and the open and close tags.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/mod.hpp"

using namespace kestrion::php_vm;

namespace {

// Turns the literals into owned strings, so that expected values have the same type as the
// reconstructed text.
std::string str(std::string_view s) { return std::string(s); }

}  // namespace

// A span is half open: it starts at the e of eval and ends behind the semicolon or, without one,
// behind the closing parenthesis. In the first row the 9 bytes of the call from offset 6 end at
// 15. Parentheses inside strings do not count for the nesting, and a longer name such as myeval or
// eval_x is no match.
TEST(FindEvalSpan, FindsTheFirstCallOutsideStringsAndComments) {
    struct Case {
        std::string text;
        // Empty when no call closes, even if the word eval occurs.
        std::optional<Span> span;
    } cases[] = {
        {"<?php eval($x); echo 1;", Span{6, 15}},
        {"<?php EVAL /* c */ ( $x )", Span{6, 25}},
        {"eval\t\r\n($x)x", Span{0, 11}},
        {"eval\f($x)", std::nullopt},  // form feed is not skipped here
        {"myeval($x); eval_x($y);", std::nullopt},
        {"'eval($a)'; \"eval($b)\"; /* eval($c) */ eval($d);", Span{39, 48}},
        {"# eval($a)\neval($b)", Span{11, 19}},
        {"// eval($a)", std::nullopt},
        {"$s = 'it\\'s'; eval(')' . \"(\\\")\");", Span{14, 33}},
        {"eval($a; eval($b);", Span{9, 18}},  // never closes: the scan goes on
        {"eval;", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_eval_span(c.text), c.span) << c.text;
}

TEST(FindEvalSpan, CallsThatNeverCloseKeepTheSearchLinear) {
    // Each unclosed call used to scan to the end again: 200,000 of them, or
    // a few thousand before a long string, took minutes.
    std::string opens;
    // This makes a megabyte of nested opens, none of which closes. There is no time check; a
    // search that starts over at each call would show as a test that hardly ends.
    for (int i = 0; i < 200000; ++i) opens += "eval(";
    EXPECT_EQ(find_eval_span("<?php " + opens), std::nullopt);
    std::string before_string;
    for (int i = 0; i < 3000; ++i) before_string += "eval(";
    // The string of 4 MiB is never closed either. Scanned anew for each of the 3000 calls, it
    // would cost more than 12 billion steps.
    before_string += "'" + std::string(4 << 20, 's');
    EXPECT_EQ(find_eval_span(before_string), std::nullopt);
    // A later call that closes is still found after a few that do not.
    EXPECT_EQ(find_eval_span("eval(a; eval(b; eval(c);"), (Span{16, 24}));
}

// Block comments go everywhere, even in HTML, while line comments count only in PHP code, so a //
// in page text is kept. A removed // comment leaves its line break behind, and a # comment ends
// before a close tag, which stays. Comment marks inside string literals are copied untouched.
TEST(StripBlockComments, RemovesCommentsButNotStrings) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"x/*y*/z", "xz"},
        {"<b>x/*y*/z</b>", "<b>xz</b>"},
        {"<b>// not a comment</b><?php a(); // gone ?> b\nc();", "<b>// not a comment</b><?php a(); \nc();"},
        {"<?php # a ?> b", "<?php ?> b"},
        {"<?php $a = '/* kept */'; $b = \"# \\\" kept\"; // gone", "<?php $a = '/* kept */'; $b = \"# \\\" kept\"; "},
        {"<?php a(); /* never closed", "<?php a(); "},
        {"<?php a(); ?>html # stays <?php b(); # gone", "<?php a(); ?>html # stays <?php b(); "},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_block_comments(c.in), c.out) << c.in;
}

// The limit lies at 15 visible bytes outside comments. The first row has 7 for include, 7 for the
// quoted name and 1 for the semicolon, which is just enough; a file name one letter shorter gives
// 14 and fails. Leading closers such as ); are passed over, but a leading brace makes the tail
// count as nothing.
TEST(HasMeaningfulSuffix, CountsCodeOutsideComments) {
    struct Case {
        std::string text;
        bool meaningful;
    } cases[] = {
        {"include 'a.php';", true},
        {"include 'a.ph';", false},
        {")); ?>", false},
        {"  ?>  ", false},
        {"} include 'a.php';", false},
        {"); include 'a.php'; ?>", true},
        {"# include 'a.php'; include 'b.php';", false},
        {"$#include'a.php'", true},  // "#" after "$" counts
        {"// x\ninclude 'a.php';", true},
        {"/* include 'a.php'; */ x", false},
        {"includeaphp; /* unclosed", false},
        {"includeaphp;xy/*", false},
        {"includeaphp;xyz/*", true},  // fewer than two bytes after "/*": only "/*" skipped
    };
    for (const auto& c : cases) EXPECT_EQ(has_meaningful_suffix(c.text), c.meaningful) << c.text;
}

TEST(SmallTextHelpers, TagsCallsAndStatements) {
    // The result holds everything before the tag and the blanks behind it, so it can be put in
    // front of a payload as it is. The tag is matched without regard to case.
    EXPECT_EQ(extract_php_open_tag("<html>\n<?PHP   echo"), "<html>\n<?PHP   ");
    EXPECT_EQ(extract_php_open_tag("a<?= 1"), "a<?");
    EXPECT_EQ(extract_php_open_tag("no tag"), "");

    // A close tag followed by blanks or a tab and an open tag shrinks to one blank. With a line
    // break between them, or nothing at all, the text is left alone.
    EXPECT_EQ(strip_leading_close_open(" ?> \t<?php x"), " <?php x");
    EXPECT_EQ(strip_leading_close_open("?>\n<?php x"), "?>\n<?php x");
    EXPECT_EQ(strip_leading_close_open("?><?php x"), "?><?php x");

    // Three close tags are passed over on the way to offset 40: one in a string, one in a line
    // comment and one in a block comment.
    EXPECT_EQ(find_top_level_close_tag("<?php $a = '?>'; // ?>\n/* ?> */ echo 1; ?>x"), 40u);
    EXPECT_EQ(find_top_level_close_tag("<?php # ?>"), std::nullopt);
    // No open tag is needed first, as the scan starts out in PHP code.
    EXPECT_EQ(find_top_level_close_tag("?>"), 0u);

    // The result starts right behind the semicolon that ends the statement before, with its blank,
    // so it can be appended without a separator. A die inside a braced block brings the whole if
    // statement along.
    EXPECT_EQ(find_pre_close_statement("<?php echo 1; if ($x) { die('no'); }"), " if ($x) { die('no'); }");
    EXPECT_EQ(find_pre_close_statement("<?php a(); exit;"), " exit;");
    // The word must stand alone; an underscore in front makes it another function name.
    EXPECT_EQ(find_pre_close_statement("<?php a(); _die();"), std::nullopt);
    EXPECT_EQ(find_pre_close_statement("exit"), "exit");
    EXPECT_EQ(find_pre_close_statement("die"), std::nullopt);
    // The statement has to be near the end of the text: 30 blanks behind it are too much.
    EXPECT_EQ(find_pre_close_statement("die();" + std::string(30, ' ')), std::nullopt);

    // The offset is that of the statement itself: 6 for the tag, 9 for the eval call and 1 for the
    // blank.
    EXPECT_EQ(find_clean_code_suffix("<?php eval($x); include('wp-config.php');"), 16u);
    EXPECT_EQ(find_clean_code_suffix("<?php eval($x); include('a');"), std::nullopt);  // too little after it
    // The define sits inside a string literal, where neither it nor the semicolon before it counts
    // as code.
    EXPECT_EQ(find_clean_code_suffix("<?php $s = 'a; define(\"X\", 1234567890);'; x();"), std::nullopt);
    EXPECT_EQ(find_clean_code_suffix("<?php x(); /* c */ define('ABSPATH', __DIR__);"), 19u);

    // The second argument is the end of the search window, and it may lie beyond the end of the
    // text.
    EXPECT_EQ(find_var_call("a $f() $f ()", 20, "$f"), 2u);
    // $ff is a different variable, and a blank between the parentheses spoils the match, while
    // blanks before them do not. The first match is therefore the third call, at 7 + 8 = 15.
    EXPECT_EQ(find_var_call("$ff(); $f ( ); $f  ()", 30, "$f"), 15u);
    EXPECT_EQ(find_var_call("x; $f();", 3, "$f"), std::nullopt);
    // The call must fit into the window as a whole: its 4 bytes do not fit into 3.
    EXPECT_EQ(find_var_call("$f()", 3, "$f"), std::nullopt);

    // The insertion goes directly against the close tag, and the line break behind the tag is
    // kept. Without a tag the text is simply appended.
    EXPECT_EQ(insert_before_close_tag("<?php a(); ?>\n", "b();"), "<?php a(); b();?>\n");
    EXPECT_EQ(insert_before_close_tag("<?php a();", " // c"), "<?php a(); // c");

    // The semicolon inside the string does not end the statement, and the comment is returned
    // without the carriage return of its line.
    EXPECT_EQ(find_trailing_comment("echo 'a;b'; // done\r\nmore"), "// done");
    EXPECT_EQ(find_trailing_comment("a(); \n # note"), "# note");
    // Behind the last semicolon there is still code before the comment, so the comment does not
    // directly follow a finished statement.
    EXPECT_EQ(find_trailing_comment("a(); b() // c"), std::nullopt);
    EXPECT_EQ(find_trailing_comment("no statement // c"), std::nullopt);

    // The second value is where to read on. The brace in the string is skipped, the real one
    // closes at 27, and the semicolon after it at 29 is taken along, which gives 30.
    EXPECT_EQ(skip_brace_block("function f() { return '}'; } ; x", 33, 0), (std::pair<bool, std::size_t>{true, 30}));
    // On failure the position tells where the scan gave up: at a semicolon found before any
    // opening brace, or at the end when the block never closes.
    EXPECT_EQ(skip_brace_block("function f(); { }", 17, 0), (std::pair<bool, std::size_t>{false, 12}));
    EXPECT_EQ(skip_brace_block("function f() { {", 16, 0), (std::pair<bool, std::size_t>{false, 16}));
}

TEST(ObfuscationPrefix, PatternsBoundariesAndObfuscationOnlyText) {
    // Function names match in any case, but the variable in the $_F row has to be in capitals, as
    // the next list shows with $_f. That list also shows that a blank before or inside the
    // parentheses is enough to miss the pattern.
    for (std::string_view t : {"x = EVAL", "Base64_Decode", "chr(1)", "$OoO0", "$_F=__FILE__", "FILE(__file__)",
                               "'\\x41'", "\\X", "StrRev"})
        EXPECT_TRUE(contains_obfuscation_pattern(t)) << t;
    for (std::string_view t : {"echo 1;", "$_f=__FILE__", "file( __FILE__ )", "chr (1)", "evil"})
        EXPECT_FALSE(contains_obfuscation_pattern(t)) << t;

    const std::string clean = "<?php $a = 1; $b = 2; ";
    // The boundary is the offset behind the last clean semicolon, here 6 + 7 + 1 + 7 = 21. The
    // last argument is the number of statements required: two are there, so asking for three gives
    // 0, which means no clean prefix.
    EXPECT_EQ(find_clean_prefix_boundary_inner(clean + "eval($c);", 2), 21u);
    EXPECT_EQ(find_clean_prefix_boundary_inner(clean + "eval($c);", 3), 0u);
    // The same two statements without the open tag have only 10 visible bytes, while with the tag
    // they have 15 and pass.
    EXPECT_EQ(find_clean_prefix_boundary_inner("$a=1;$b=2;eval($c);", 1), 0u);  // 10 visible bytes
    // The long run of letters ends the clean part before its own statement, so the harmless x();
    // behind it is not counted either.
    EXPECT_EQ(find_clean_prefix_boundary_inner(clean + "$d = '" + std::string(70, 'A') + "'; x(); eval($c);", 1),
              21u);
    // One suspicious call in the prefix gives up all of it, including the clean statement after
    // it.
    EXPECT_EQ(find_clean_prefix_boundary_inner("<?php $a = chr(1); $b = 2; eval($c);", 1), 0u);
    // Without an eval call there is nothing for a prefix to lead up to, and 0 is returned.
    EXPECT_EQ(find_clean_prefix_boundary_inner(clean + "echo 1;", 1), 0u);
    EXPECT_EQ(find_clean_prefix_boundary_inner("eval($x); $a = 1;", 1), 0u);

    // Comments may come first, then a function must follow, and after it only further assignments.
    // The eval( inside the string is plain data to this check.
    EXPECT_TRUE(is_obfuscation_only_prefix(" // c\nfunction O0($a){return $a;} $x = 'eval(';\n$y .= \"ab\"; "));
    EXPECT_TRUE(is_obfuscation_only_prefix("/* c */ FUNCTION f(){}"));
    EXPECT_FALSE(is_obfuscation_only_prefix("$x = 1; function f(){}"));  // assignment before any function
    EXPECT_FALSE(is_obfuscation_only_prefix("function f(){} echo 1;"));
    EXPECT_FALSE(is_obfuscation_only_prefix("function f(){"));
    // At least one function is required, so comments alone or an empty text do not qualify.
    EXPECT_FALSE(is_obfuscation_only_prefix("# only a comment"));
    EXPECT_FALSE(is_obfuscation_only_prefix(""));
}

// The first function removes leading literal assignments, and an eval call only when
// __halt_compiler follows it. The second goes further and also drops what is left of a cut
// wrapper: closing parentheses, the tail of a function body, or a lone brace before a close tag.
// Both leave a tail alone when real code follows, as with the brace before echo.
TEST(StripObfuscation, CleanupAssignmentsHaltsAndFunctions) {
    struct Case {
        // Both expectations belong to the same untouched tail; the second function is not run on
        // the result of the first.
        std::string tail, cleanup, wrapper;
    } cases[] = {
        {"$a='x';$b=null; eval($c); __halt_compiler();DATA", "__halt_compiler();DATA", ""},
        {"$a='x';$b=null; eval($c); echo 1;", "eval($c); echo 1;", "eval($c); echo 1;"},
        {"$f=function(){return 1;}; echo 1;", "echo 1;", "echo 1;"},
        {"  echo 1;", "  echo 1;", "  echo 1;"},
        {"", "", ""},
        {" \n ", " \n ", " \n "},
        {"$a=0123; x", "123; x", "123; x"},
        {"$a = 0; x", "$a = 0; x", "$a = 0; x"},
        {"$a='open", "", ""},
        {"eval($a;", "eval($a;", "eval($a;"},
        {"eval($a); __halt_compiler();\n$x = 1;", "__halt_compiler();\n$x = 1;", "__halt_compiler();\n$x = 1;"},
        {"__halt_compiler();\x01\x02\x03", "__halt_compiler();\x01\x02\x03", ""},
        {")); echo 1;", ")); echo 1;", ""},
        {"; return 'x'; } function f(){ } ?>\n<p>html</p>", "; return 'x'; } function f(){ } ?>\n<p>html</p>",
         "?>\n<p>html</p>"},
        {"; return 'x'; } function f(){ }", "; return 'x'; } function f(){ }", ""},
        {"; return 'x'; } ?> <b>", "; return 'x'; } ?> <b>", "; return 'x'; } ?> <b>"},
        {"\n} ?>  ", "\n} ?>  ", " ?>  "},
        {"}\n", "}\n", "\n"},
        {"} echo 1;", "} echo 1;", "} echo 1;"},
    };
    for (const auto& c : cases) {
        // Rows with equal columns show where the second function adds nothing, and rows with a
        // shorter last column show what it removes in addition.
        EXPECT_EQ(strip_obfuscation_cleanup(c.tail), c.cleanup) << c.tail;
        EXPECT_EQ(strip_obfuscation_wrapper(c.tail), c.wrapper) << c.tail;
    }
}

// The payload takes over the way its source opens and closes PHP. A source that ends in a close
// tag gives one on a line of its own, after CR LF, unless the payload brings one already; blanks
// after the tag in the source do not matter. A short tag is followed by a line break, so that it
// does not run into the first word.
TEST(WrapPayload, FollowsTheSourceTagStyle) {
    struct Case {
        std::string payload, source, out;
    } cases[] = {
        {"echo 1;", "<?php eval($x);", "<?php echo 1;"},
        {"echo 1;", "<?php eval($x); ?>\n", "<?php echo 1;\r\n?>"},
        {"echo 1;", "<?eval($x);", "<?\necho 1;"},
        {"echo 1;", "eval($x);", "<?php echo 1;"},
        {"<?php echo 1;", "<?php eval($x);", "<?php echo 1;"},
        {" ?> <?php echo 1;", "<html><?php eval($x);", "<html><?php  <?php echo 1;"},
        {"echo 1; ?>", "<?php eval($x); ?>", "<?php echo 1; ?>"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_payload(c.payload, c.source), c.out) << c.payload << " | " << c.source;

    // The source's opening is put in front only if the second argument has a tag of its own and
    // the source has HTML before its first tag. The next two checks each take away one of these
    // conditions and get the first argument back unchanged.
    EXPECT_EQ(maybe_prepend_php_tag("<?php x();", "<?php x();", "<p><?php eval($a);"), "<p><?php <?php x();");
    EXPECT_EQ(maybe_prepend_php_tag("<?php x();", "x();", "<p><?php eval($a);"), "<?php x();");
    EXPECT_EQ(maybe_prepend_php_tag("<?php x();", "<?php x();", "eval($a);"), "<?php x();");
}

// With an eval call in the source, the call is replaced and the clean code on both sides stays.
// Without one, the payload is put behind the source's open tag, and of the rest only a closing
// part survives: a meaningful suffix, a final die, or trailing code such as the require. Code
// judged to be scaffolding, such as a read of the own file, goes together with the call.
TEST(ReplaceEvalIn, KeepsTheCleanCodeAroundThePayload) {
    struct Case {
        const char* what;
        std::string source, payload, out;
    } cases[] = {
        {"plain code before and a trailing define",
         "<?php\n$version = '1.0';\neval(base64_decode('ZWNobyAxOw=='));\ndefine('X', 1);\n", "echo 1;",
         "<?php\n$version = '1.0';\necho 1;\ndefine('X', 1);\n"},
        {"inline HTML payload joins the clean prefix without its ?>",
         "<?php $a = 1; eval($x); ?>", "?><p>hi</p>", "<?php $a = 1; <p>hi</p> ?>"},
        {"inline HTML between close and open tags", "<?php eval($x);", " ?>\n<p>HTML</p>\n?><?",
         "<p>HTML</p>\n?>"},
        {"file read of the own file is cut", "<?php echo 1; $f = file(__FILE__);\neval($x);", "PAYLOAD",
         "<?php echo 1; PAYLOAD"},
        {"file read right after the tag stays", "<?php $f = file(__FILE__);\neval($x);", "PAYLOAD",
         "<?php $f = file(__FILE__);\nPAYLOAD"},
        {"obfuscation-only prefix keeps only the tag",
         "<?php function O0($s){return base64_decode($s);} $o = 'x'; eval(O0($o)); ?>\n<?php echo 2;",
         "echo 1;", "<?php echo 1; ?> ?>\n<?php echo 2;"},
        {"an eval before the open tag gives the payload alone", "eval($x); <?php echo 1;", "P", "P"},
        {"no eval, no tag: an open tag in front", "echo $x;", "echo 1;", "<?php echo 1;"},
        {"no eval, close tag and meaningful suffix",
         "<?php $a = 1; ?>\n<?php include 'footer.php'; ?>", "echo 1;",
         "<?php echo 1;\r\n?>\n<?php include 'footer.php'; ?>"},
        {"no eval, die before the close tag", "<?php $a = f($b); die(); ?>", "echo 1;",
         "<?php echo 1;\r\n die(); ?>"},
        {"no eval, plain close", "<?php $a = f($b); ?>", "echo 1;", "<?php echo 1;\r\n?>"},
        {"no eval, trailing clean code", "<?php $a = f($b); require_once('wp-load.php');", "echo 1;",
         "<?php echo 1; require_once('wp-load.php');"},
    };
    // The source comes first and the payload second; swapping them would still compile, since both
    // are strings.
    for (const auto& c : cases) EXPECT_EQ(replace_eval_in(c.source, c.payload), c.out) << c.what;
}

TEST(ReconstructSource, SplicesTheBestPayload) {
    PhpVm none;
    // With no captures, bodies or output there is no payload, and the caller gets an empty result
    // instead of the unchanged source.
    EXPECT_EQ(none.reconstruct_source("<?php eval($x);"), std::nullopt);

    PhpVm one;
    one.eval_results = {"echo 'hello world';"};
    // The header comment and the final line break come from the source; only the eval call with
    // its semicolon is exchanged.
    EXPECT_EQ(one.reconstruct_source("<?php\n// header\neval(base64_decode($x));\n"),
              str("<?php\n// header\necho 'hello world';\n"));

    // An intermediate layer's trailing comment follows the payload.
    PhpVm layered;
    layered.eval_results = {"$a = 'ZWNobyAxOw=='; x($a); // layer note\n", "echo 'the real payload';"};
    // The comment comes from the older capture, which is not itself shown. It is joined without a
    // separator and without the line break that followed it.
    EXPECT_EQ(layered.reconstruct_source("<?php eval($x);"), str("<?php echo 'the real payload';// layer note"));

    // Clean code after an intermediate layer's own eval call.
    PhpVm after_eval;
    after_eval.eval_results = {"eval(gzinflate($z)); echo 'tail';  ", "echo 'the real payload';"};
    // Everything behind the inner eval call is taken over, including the leading blank and the two
    // trailing ones.
    EXPECT_EQ(after_eval.reconstruct_source("<?php eval($x);"), str("<?php echo 'the real payload'; echo 'tail';  "));

    // A dangling brace after die; whose block opened outside the payload.
    PhpVm dangling;
    dangling.eval_results = {"if ($x) { echo 'no'; die; }\n"};
    EXPECT_EQ(dangling.reconstruct_source("<?php $y();"), str("<?php if ($x) { echo 'no'; die; "));
    // When the source has an eval call the payload is spliced in as it stands, so the brace and
    // the line break stay.
    EXPECT_EQ(dangling.reconstruct_source("<?php eval($y);"), str("<?php if ($x) { echo 'no'; die; }\n"));
    PhpVm balanced;
    balanced.eval_results = {"echo 'no'; die; }"};
    EXPECT_EQ(balanced.reconstruct_source("<?php $y();"), str("<?php echo 'no'; die; }"));

    // A doubled close tag is cut once.
    PhpVm doubled;
    // The body is 111 bytes long and ends in a close tag, just as the source does, so a plain
    // splice would give two in a row.
    const std::string body = "echo 'x';" + std::string(100, ' ') + "?>";
    doubled.eval_results = {"short one capture", body};
    EXPECT_EQ(doubled.reconstruct_source("<?php eval($x);?>"), "<?php " + body);
}

// The rows run the same chain as a caller would: choose the best payload, wrap it in tags, then
// add what the source or an older capture has to offer. A tail longer than the payload is not
// added. If plain code is added behind a payload that ends in a close tag, that tag is taken out
// first, because the code would otherwise be printed as HTML.
TEST(BuildRawWithSuffix, AddsTheCleanCodeAfterTheObfuscatedPart) {
    struct Case {
        const char* what;
        std::vector<std::string> captures;
        std::string source, out;
    } cases[] = {
        {"HTML footer after the eval call",
         {"echo 'a long enough payload to beat the tail of the source';"},
         "<?php eval($x); ?>\n<footer>forty bytes of footer here</footer>",
         "<?php echo 'a long enough payload to beat the tail of the source'; ?>\n<footer>forty bytes of footer "
         "here</footer>"},
        {"only a comment after the eval call", {"echo 'payload';"}, "<?php eval($x); // x\n",
         "<?php echo 'payload';"},
        {"tail longer than the payload", {"echo 1234;"}, "<?php eval($x); include 'a-very-long-file-name.php';",
         "<?php echo 1234;"},
        {"payload with its own tag after an HTML line", {"<?php echo 'payload';"}, "<html>\n<?php eval($x);",
         "<html>\n<?php <?php echo 'payload';"},
        {"raw text with ?> and a meaningful tail of plain code", {"echo 'payload'; ?>  "},
         "<?php eval($x); include 'footer.php';", "<?php echo 'payload';  include 'footer.php';"},
        {"exit before the close tag", {"first capture, long enough", "echo 'payload'; ?>"},
         "<?php eval($x);\nexit;\n?>", "<?php echo 'payload'; exit;?>"},
        {"an intermediate comment before the close tag",
         {"$a = 'some layer'; run($a); // by layer", "echo 'payload';"}, "<?php eval($x); ?>",
         "<?php echo 'payload';// by layer?>"},
        {"an intermediate comment at the end", {"$a = 'some layer'; run($a); // by layer", "echo 'payload';"},
         "<?php eval($x);", "<?php echo 'payload';// by layer"},
    };
    for (const auto& c : cases) {
        PhpVm vm;
        vm.eval_results = c.captures;
        auto best = vm.best_deobfuscation_result();
        // Stops the test when no payload was found, since the next step dereferences the result.
        ASSERT_TRUE(best) << c.what;
        // Only the last two bytes of the source count, so a line break behind the close tag makes
        // this false.
        const bool closing = c.source.ends_with("?>");
        // The VM is passed along because a trailing comment may come from an older capture, which
        // is not in the wrapped text or in the source.
        EXPECT_EQ(build_raw_with_suffix(wrap_raw_payload(*best, closing), c.source, vm), c.out) << c.what;
    }

    // Without an eval call in the source.
    PhpVm vm;
    vm.eval_results = {"echo 'payload';"};
    EXPECT_EQ(build_raw_with_suffix("<?php echo 'payload';", "<?php $a(); include_once 'footer.php';", vm),
              "<?php echo 'payload'; include_once 'footer.php';");
    // The raw text already ends in a close tag, so only what follows the tag in the source is
    // added and the tag is not doubled.
    EXPECT_EQ(build_raw_with_suffix("<?php echo 'payload';?>", "<?php $a(); ?>\n<p>a footer of some size</p>", vm),
              "<?php echo 'payload';?>\n<p>a footer of some size</p>");
    // The source has neither clean code nor HTML to offer behind its call, so the text comes back
    // unchanged.
    EXPECT_EQ(build_raw_with_suffix("<?php echo 'payload';", "$a();", vm), "<?php echo 'payload';");
}
