#include "scanner/php_tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>

#include "utils/utf8.hpp"

using namespace kestrion::scanner::php_tokenizer;
using namespace std::string_literals;

namespace {

// Tokens rendered as [K:text], K one of C (code), S (string), M (comment),
// W (white space); also checks that the tokens cover the input without gaps.
std::string render(std::string_view content) {
    std::string out;
    std::size_t covered = 0;
    for (const ScanToken& t : PhpTokenizer::tokenize(content)) {
        EXPECT_EQ(static_cast<std::size_t>(t.text.data() - content.data()), covered) << "gap or overlap";
        covered += t.text.size();
        char k = t.kind == ScanTokenKind::Code      ? 'C'
                 : t.kind == ScanTokenKind::String  ? 'S'
                 : t.kind == ScanTokenKind::Comment ? 'M'
                                                    : 'W';
        out += "[";
        out += k;
        out += ":";
        out += t.text;
        out += "]";
    }
    EXPECT_EQ(covered, content.size());
    return out;
}

std::string normalized(std::string_view s) { return std::string(PhpTokenizer::normalize(s).view()); }
std::string stripped(std::string_view s) { return std::string(PhpTokenizer::strip_comments_fast(s).view()); }

}  // namespace

TEST(ScanTokenize, OpenTags) {
    struct {
        std::string in, tokens;
    } cases[] = {
        {"<?php echo 1;", "[C:<?php ][C:echo][W: ][C:1;]"},
        {"<?PHP\necho", "[C:<?PHP\n][C:echo]"},
        {"<?php", "[C:<?php]"},
        {"<?php#c", "[C:<?php][M:#c]"},
        {"a<?=$x?>b", "[C:a][C:<?=][C:$x][C:?>][C:b]"},
        {"<?xml version", "[C:<?xml version]"},
        {"<?phpinfo();", "[C:<?phpinfo();]"},
        {"x<?", "[C:x][C:<?]"},
        {"<? echo", "[C:<?][W: ][C:echo]"},
        {"plain text only", "[C:plain text only]"},
    };
    for (auto& c : cases) EXPECT_EQ(render(c.in), c.tokens) << c.in;
}

TEST(ScanTokenize, StringsCommentsHeredocs) {
    struct {
        std::string in, tokens;
    } cases[] = {
        {"<?php # [x]", "[C:<?php ][M:# [x]]"},
        {"<?php #[x]", "[C:<?php ][C:#[x]]"},
        {"<?php /*/ x */y", "[C:<?php ][M:/*/ x */][C:y]"},
        {"<?php // c\r\nx", "[C:<?php ][M:// c][W:\r\n][C:x]"},
        {"<?php // c ?>html", "[C:<?php ][M:// c ][C:?>][C:html]"},
        {"<?php 'a\\'b\\\\'c", "[C:<?php ][S:'a\\'b\\\\'][C:c]"},
        {"<?php \"a\\\"b\"c", "[C:<?php ][S:\"a\\\"b\"][C:c]"},
        {"<?php \"a # b\" // c", "[C:<?php ][S:\"a # b\"][W: ][M:// c]"},
        {"<?php <<<EOT\nx\nEOT;\n", "[C:<?php ][S:<<<EOT\nx\nEOT;][W:\n]"},
        {"<?php <<<'EOT'\nx\nEOT\n", "[C:<?php ][S:<<<'EOT'\nx\nEOT][W:\n]"},
        {"<?php <<<EOT\n  EOT;\nEOT\nx", "[C:<?php ][S:<<<EOT\n  EOT;\nEOT][W:\n][C:x]"},  // indented label does not close
        {"<?php <<< EOT\nx\n\ny", "[C:<?php ][S:<<< EOT\nx\n][W:\n][C:y]"},  // empty label: first empty line
        {"<?php <<< EOT\nx\n;y", "[C:<?php ][S:<<< EOT\nx\n;][C:y]"},
        {"<?php 'open", "[C:<?php ][S:'open]"},
        {"<?php /* open", "[C:<?php ][M:/* open]"},
        {"<?php a\x0B b", "[C:<?php ][C:a\x0B][W: ][C:b]"},  // vertical tab is code
    };
    for (auto& c : cases) EXPECT_EQ(render(c.in), c.tokens) << c.in;
}

TEST(ScanTokenize, MultiByteLeadsAdvanceWithoutChecking) {
    // A lead byte claims its length even over a following quote, so the
    // string does not start there.
    EXPECT_EQ(render("<?php \xE0'ab"), "[C:<?php ][C:\xE0'ab]");
    // Truncated at the end: the step past the end just ends the walk.
    EXPECT_EQ(render("<?php \"\\\xF0"), "[C:<?php ][S:\"\\\xF0]");
    EXPECT_EQ(render(""), "");
}

TEST(ScanTokenize, RunsOfEveryLengthEndAtTheirClosingByte) {
    // Runs are skipped several bytes at a time: the byte that ends them
    // must be found at any offset, and a lead byte still swallows the
    // bytes it claims (here the closing byte right after it).
    for (std::size_t len = 0; len < 20; ++len) {
        const std::string r(len, 'a');
        struct {
            std::string in, tokens;
        } cases[] = {
            {r + "<?php x", (len ? "[C:" + r + "]" : "") + "[C:<?php ][C:x]"},
            {"<?php '" + r + "'x", "[C:<?php ][S:'" + r + "'][C:x]"},
            {"<?php '" + r + "\\\\'x", "[C:<?php ][S:'" + r + "\\\\'][C:x]"},
            {"<?php \"" + r + "\"x", "[C:<?php ][S:\"" + r + "\"][C:x]"},
            {"<?php \"" + r + "\\\"\"x", "[C:<?php ][S:\"" + r + "\\\"\"][C:x]"},
            {"<?php //" + r + "\nx", "[C:<?php ][M://" + r + "][W:\n][C:x]"},
            {"<?php #" + r + "?>x", "[C:<?php ][M:#" + r + "][C:?>][C:x]"},
            {"<?php #" + r + "\rx", "[C:<?php ][M:#" + r + "][W:\r][C:x]"},
            {"<?php '" + r + "\xC3''x", "[C:<?php ][S:'" + r + "\xC3''][C:x]"},
            {"<?php //" + r + "\xE2\n?>x", "[C:<?php ][M://" + r + "\xE2\n?>x]"},
            {r + "\xC3<?php x", "[C:" + r + "\xC3<?php x]"},
        };
        for (auto& c : cases) EXPECT_EQ(render(c.in), c.tokens) << testing::PrintToString(c.in);
    }
}

TEST(ScanNormalize, FoldsCommentsAndWhitespace) {
    struct {
        std::string in, out;
    } cases[] = {
        {"<?php\n//c\n$a = 1;", "<?php\n $a = 1;"},
        {"<?php $a/*x*/=1;", "<?php $a=1;"},
        {"<?php  echo  1 ;  ", "<?php echo 1 ;"},
        {"<?php echo \"a  b\"; # x\n", "<?php echo \"a  b\";"},
        {"<?php\t\t\techo", "<?php\t echo"},
        {"x\n<?php a();\n?>\n\ny", "x\n<?php a(); ?>\n\ny"},
        {"<?php a();  __halt_compiler(); /* x */  DATA", "<?php a();__halt_compiler(); /* x */  DATA"},
        {"<?php a();__HALT_COMPILER ( ) ;\n\n  raw", "<?php a();__HALT_COMPILER ( ) ;\n\n  raw"},
        {"<?php $x__halt_compiler();  b();", "<?php $x__halt_compiler(); b();"},
        {"<?php '__halt_compiler();'  b();", "<?php '__halt_compiler();' b();"},  // inside a string
        {"<?php __halt_compiler();", "<?php__halt_compiler();"},                  // the head's last space goes
        // Blanks before the first token that folds fold as well.
        {"<?php a\tb;  c", "<?php a b; c"},
        {"<?php  a;\n", "<?php a;"},
        {"<?php a; b; c;//x", "<?php a; b; c;"},
    };
    for (auto& c : cases) EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

TEST(ScanNormalize, ReturnsTheInputWhenNothingFolds) {
    for (std::string in : {"<?php echo 1;"s, "<?php\t\techo\t1;"s, "no php at all  \n\n  here"s, ""s}) {
        MaybeCopied r = PhpTokenizer::normalize(in);
        EXPECT_TRUE(r.is_borrowed()) << in;
        EXPECT_EQ(r.view().data(), in.data());
    }
    // A single line feed between tokens does fold.
    EXPECT_FALSE(PhpTokenizer::normalize("<?php a\nb").is_borrowed());
    EXPECT_EQ(normalized("<?php a\nb"), "<?php a b");
}

TEST(ScanStripCommentsFast, KeepsLineEndsOfLineComments) {
    struct {
        std::string in, out;
    } cases[] = {
        {"<?php $a=1; // c\r\n$b=2;", "<?php $a=1; \n$b=2;"},
        {"<?php $x = $#; # c", "<?php $x = $#; "},
        {"// a # b\n<?php // c\nx", "// a # b\n<?php \nx"},
        {"<?php a(); /* one\ntwo */ b();", "<?php a();  b();"},
        {"<?php a(); // c ?> // html", "<?php a(); ?> // html"},
        {"<?php $s = '// no' . \"# no \\\" // no\";", "<?php $s = '// no' . \"# no \\\" // no\";"},
        {"<?php $h = <<<EOT\n// kept\nEOT;\n// gone\n", "<?php $h = <<<EOT\n// kept\nEOT;\n\n"},
        {"<?php a(); # x\rb();", "<?php a(); \nb();"},
        {"<?php a(); /* open", "<?php a(); "},
        {"<?php/x", "<?php/x"},
    };
    for (auto& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
    std::string unchanged = "<?php echo 'a/b';";
    MaybeCopied r = PhpTokenizer::strip_comments_fast(unchanged);
    EXPECT_TRUE(r.is_borrowed());
    EXPECT_TRUE(PhpTokenizer::strip_comments_fast("<?php echo 1;").is_borrowed());
}

TEST(ScanNormalizeForScanning, CanonicalText) {
    struct {
        std::string in, out;
    } cases[] = {
        {"echo chr(72).chr(105);", "echo 'Hi';"},
        {"chr(0x41^0x20)", "'a'"},
        {"chr(200)", "chr(200)"},
        {"chr (65)", "chr(65)"},                 // the "chr(" gate is exact
        {"chr (65).chr(66)", "'AB'"},            // the pattern itself allows the blank
        {"CHR(66)chr(67)", "'B''C'"},
        {"%2541", "A"},                          // doubly encoded, one round
        {"\\x41\\101", "AA"},
        {"\\xC3", "\\xC3"},
        {"\\x5cx41", "A"},                       // a decoded backslash starts the next round
        {"&#x41;&lt;&LT;", "A<&LT;"},
        {"&#233;&nbsp;x", "\xC3\xA9 x"},
        {"a = b", "a=b"},
        {"a  b", "a b"},
        {"$x = @$y;", "$x=$y;"},
        {"f( @ $a , $b )", "f($a,$b)"},
        {"a\x0B\tb", "a b"},                     // folding counts the vertical tab
        {"'a' . 'b' + \"c\"", "'abc\""},
        {"a\xEF\xBB\xBF=b", "a=b"},              // U+FEFF next to an operator leaves nothing
        {"a\xEF\xBB\xBF" "b", "a b"},
        {"x\xE9\x85\x8Dy\xE5\x86\x85z", "x y z"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"<?php\necho 1;", "<?php echo 1;"},
        {"<?php /* c */ $a = 'x' . 'y';", "<?php $a='xy';"},
        {"<?php", "<?php "},
        {"x<?phpy<?php\n<?php", "x<?php y<?php <?php "},
        {"<?php  echo 1;", "<?php echo 1;"},
        {"<?php<?php <?php", "<?php <?php <?php "},
        {"<?php 'a ' . ' b';", "<?php 'a b';"},  // a join brings two blanks together
        {"a&#32; &#9;b<?php", "a b<?php "},      // so do decoded entities
        {"", ""},
        {"  ", " "},
    };
    for (auto& c : cases) EXPECT_EQ(PhpTokenizer::normalize_for_scanning(c.in), c.out) << c.in;
}

// The edges of the decoding, entity and join patterns (case, repeat
// counts, word borders, leftmost matches, rounds), with the texts their
// regex walks give; runs long enough to bring a regex near its match limit
// are left to the regex itself.
TEST(ScanNormalizeForScanning, PatternEdges) {
    const std::string blanks(300, ' '), dots(300, '.');
    struct {
        std::string in, out;
    } cases[] = {
        {"\\X41\\x4a\\x4\\x", "AJ\x04\\x"},
        {"\\\\x41", "\\A"},
        {"\\101\\1\\18\\777\\400\\0101", "A\\1\\18\\777\\400\x08" "1"},
        {"\\x80\\xff\\200", "\\x80\\xff\\200"},
        {"%41%4%4G%7e%80%%2541", "A%4%4G~%80%A"},
        {"&#65;&#0000065;&#00000065;&#x41;&#X42;&#x0000041;&#x;&#;", "AA&#00000065;AB&#x0000041;&#x;&#;"},
        {"&amp;&Amp;&abcdefghijabcdefghij;&abcdefghijabcdefghijk;&foo;<?php x",
         "&&Amp;&abcdefghijabcdefghij;&abcdefghijabcdefghijk;&foo;<?php x"},
        {"&#1114111;&#1114112;&#55296;&#x10FFFF;&#9;x", "\xF4\x8F\xBF\xBF&#1114112;&#55296;\xF4\x8F\xBF\xBF\tx"},
        {"xchr(65)_chr(66)$chr(67).chr(68)", "xchr(65)_chr(66)$'CD'"},
        {"CHR(65)", "CHR(65)"},
        {"CHR(65)chr(", "'A'chr("},
        {"chr(0X41)chr(0101)chr(+65)chr(65^1^2)", "'A''A'chr(+65)chr(65^1^2)"},
        {"chr ( \t65 \n)", "chr(65)"},
        {"chr(1x2)chr()chr(65", "chr(1x2)chr()chr(65"},
        {"chr(0x41^0x20)chr(0x61 ^ 0x20)", "'a'chr(0x61^0x20)"},
        {"'a'..'b'", "'ab'"},
        {"'a'.+.'b'", "'ab'"},
        {"'a'. .'b'", "'ab'"},
        {"''..''..''", "''"},
        {"'''.'''", "''''"},
        {"'.'", ""},
        {"'a'.", "'a'."},
        {"'a'\t.\n'b'", "'ab'"},
        {"'a'" + dots + "'b' 'c'.'d'", "'ab' 'cd'"},
        {"chr(" + blanks + "65) chr(66)", "'A' 'B'"},
        // Blanks and at-signs around the 16-byte blocks that fusing takes at once.
        {std::string(15, 'a') + " =" + std::string(14, 'b') + " " + std::string(15, 'c') + "  @d",
         std::string(15, 'a') + "=" + std::string(14, 'b') + " " + std::string(15, 'c') + " d"},
        {std::string(31, 'x') + " y" + std::string(15, 'z') + "\n\t\t\t=" + std::string(20, 'q') + " @ @ w",
         std::string(31, 'x') + " y" + std::string(15, 'z') + "=" + std::string(20, 'q') + " w"},
        {std::string(16, 'k') + " " + std::string(15, 'm') + " (" + std::string(16, 'n') + "\x01 o",
         std::string(16, 'k') + " " + std::string(15, 'm') + "(" + std::string(16, 'n') + "\x01 o"},
    };
    for (auto& c : cases) EXPECT_EQ(PhpTokenizer::normalize_for_scanning(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ScanNormalizeForScanning, AtMostTenDecodingRounds) {
    // Each "x5c" needs one more round before "\x41" is reached.
    auto layered = [](int extra) {
        std::string s = "\\x5c";
        for (int i = 0; i < extra; ++i) s += "x5c";
        return s + "x41";
    };
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning(layered(8)), "A");
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning(layered(9)), "\\x41");
}

namespace {

// The blank folding written the plain way, one byte at a time: what the
// word-at-a-time passes must give, byte for byte.
bool ref_fold_ws(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

std::string ref_replace(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

// normalize_for_scanning of a text that holds no open tag and nothing any
// decoding step looks for.
std::string ref_folded_for_scanning(std::string_view in) {
    std::string s = kestrion::utils::utf8::to_string_lossy(in);
    s = ref_replace(s, "\xE9\x85\x8D", " ");
    s = ref_replace(s, "\xE5\x86\x85", " ");
    s = ref_replace(s, "\xEF\xBB\xBF", "   ");
    std::string f;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '@') {
            ++i;
        } else if (!ref_fold_ws(s[i])) {
            f += s[i++];
        } else {
            std::size_t k = i;
            while (k < s.size() && (ref_fold_ws(s[k]) || s[k] == '@')) ++k;
            bool next_op = k < s.size() && is_operator_byte(s[k]);
            bool prev_op = !f.empty() && is_operator_byte(f.back());
            if (!next_op && !prev_op) f += ' ';
            i = k;
        }
    }
    bool adjacent = false;
    for (std::size_t i = 1; i < f.size(); ++i) adjacent |= ref_fold_ws(f[i]) && ref_fold_ws(f[i - 1]);
    if (!adjacent) return f;
    std::string c;
    for (std::size_t i = 0; i < f.size();) {
        if (!ref_fold_ws(f[i])) {
            c += f[i++];
            continue;
        }
        c += ' ';
        while (i < f.size() && ref_fold_ws(f[i])) ++i;
    }
    return c;
}

// Random texts from pieces that exercise the folding: operator bytes, every
// kind of blank, at-signs, control bytes, the three replaced characters,
// other multi-byte characters and invalid bytes, in runs long enough to
// cross word borders.
std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
    std::string s;
    const std::size_t count = rng() % (max_pieces + 1);
    for (std::size_t k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
    return s;
}

constexpr std::string_view FOLD_PIECES[] = {
    "a", "b", "xyz", "abcdefghij", "_", "$", "(", ")", "{", "}", ";", "=", ".", ",", "!", "^", "#", ">", "<",
    "+", "-", "*", "/", "[", "]", " ", " ", "  ", "\t", "\n", "\x0B", "\x0C", "\r", "\r\n", "@", "@@", " @ ",
    "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xE9\x85\x8D", "\xE5\x86\x85", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xFF",
    "\xC3", "\x80", "0123456789ABCDEF",
};

// PHP-like texts: tags, comments, strings, heredocs, escapes and entities,
// all valid UTF-8.
constexpr std::string_view PHP_PIECES[] = {
    "<?php ", "<?php\n", "<?=", "<?", "?>", "// c\n", "# c\r\n", "#[A]", "/* c */", "/*/ x */", "'s'", "\"d\"",
    "'a\\'b'", "\"\\\"\"", "<<<EOT\nx\nEOT;\n", "<<<'N'\ny\nN\n", "__halt_compiler();", " ", "  ", "\t", "\n",
    "\x0B", "@", "$a", "=", ".", "+", "echo", "chr(65)", "chr (66)", "\\x41", "\\101", "%41", "%2541", "&lt;",
    "&#x41;", "&nbsp;", "\xC3\xA9", "\xE9\x85\x8D", "\xEF\xBB\xBF", ";", "(", ")", "{", "}",
};

}  // namespace

TEST(ScanNormalizeForScanning, WordAtATimeFoldingMatchesPlainFolding) {
    std::mt19937 rng(20240607);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_text(rng, FOLD_PIECES, round % 2 ? 12 : 80);
        ASSERT_EQ(PhpTokenizer::normalize_for_scanning(in), ref_folded_for_scanning(in)) << testing::PrintToString(in);
    }
}

// Escapes that decode to a letter, among the folding pieces: the decoding
// makes the first copy of a text that folding left as it was, and the
// fusing then works on that copy instead of on the input.
TEST(ScanNormalizeForScanning, EscapesDecodedBeforeFoldingMatchPlainFolding) {
    constexpr std::string_view ESCAPES[] = {"\\x41", "\\101", "%41"};
    std::vector<std::string_view> pieces(std::begin(FOLD_PIECES), std::end(FOLD_PIECES));
    pieces.insert(pieces.end(), std::begin(ESCAPES), std::end(ESCAPES));
    std::mt19937 rng(31);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_text(rng, pieces, round % 2 ? 12 : 80);
        std::string decoded = kestrion::utils::utf8::to_string_lossy(in);
        for (std::string_view e : ESCAPES) decoded = ref_replace(decoded, e, "A");
        ASSERT_EQ(PhpTokenizer::normalize_for_scanning(in), ref_folded_for_scanning(decoded))
            << testing::PrintToString(in);
    }
}

TEST(ScanNormalizeForScanning, KnownValidInputGivesTheSameText) {
    std::mt19937 rng(7);
    auto check = [](std::string_view in) {
        ASSERT_TRUE(kestrion::utils::utf8::is_valid(in));
        ASSERT_EQ(PhpTokenizer::normalize_for_scanning_valid(in), PhpTokenizer::normalize_for_scanning(in))
            << testing::PrintToString(in);
    };
    for (int round = 0; round < 5000; ++round) check(random_text(rng, PHP_PIECES, round % 2 ? 10 : 60));
    for (const auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures")) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (kestrion::utils::utf8::is_valid(bytes)) check(bytes);
    }
}

TEST(ScanNormalizeForScanning, TriggersAreFoundAtAnyOffset) {
    // Near misses before the trigger, the trigger at every offset around
    // the blocks that the searches test at once.
    for (std::size_t at = 0; at < 140; ++at) {
        std::string filler;
        while (filler.size() < at) filler += "ch.c;hr.C;"[filler.size() % 10];
        filler.resize(at);
        filler += ';';
        EXPECT_EQ(PhpTokenizer::normalize_for_scanning(filler + "chr(65)"), filler + "'A'") << at;
        EXPECT_EQ(PhpTokenizer::normalize_for_scanning(filler + "cHr(66)x;chr("), filler + "'B'x;chr(") << at;
        EXPECT_EQ(PhpTokenizer::normalize_for_scanning(filler + "cHr(66)x;chr"), filler + "cHr(66)x;chr") << at;
        EXPECT_EQ(PhpTokenizer::normalize(("<?php " + filler + "  __HALT_Compiler();  x").c_str()).view(),
                  "<?php " + filler + "__HALT_Compiler();  x")
            << at;
        std::string near;  // beginnings of the keyword
        while (near.size() < at) near += "__h;_H__;__halT;"[near.size() % 16];
        near.resize(at);
        EXPECT_EQ(PhpTokenizer::normalize(("<?php " + near + ";  __HALT_Compiler();  x").c_str()).view(),
                  "<?php " + near + ";__HALT_Compiler();  x")
            << at;
    }
}
