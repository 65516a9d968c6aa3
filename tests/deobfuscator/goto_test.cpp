#include "deobfuscator/goto.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fs.hpp"
#include "../support/php.hpp"

using namespace kestrion::deobfuscator::goto_;

namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t k = 0; k < n; ++k) out += s;
    return out;
}

// The worked example: a conditional jump with both branches scrambled.
const std::string EXAMPLE =
    "<?php $k = 1; goto a1; b2: echo $k; goto c3; a1: if ($k > 0) goto b2; goto d4; c3: $k--; goto d4; d4: echo "
    "'done';";

}  // namespace

TEST(GotoCount, GotoFollowedByABlankInAnyCase) {
    struct {
        std::string text;
        size_t count;
    } cases[] = {
        {"goto a;", 1},    {"GoTo\ta; goto\nb; goto\fc; goto\rd;", 4},
        {"goto\va;", 0},   // vertical tab is no goto blank
        {"nogoto x", 1},   // no word boundary needed
        {"gotogoto x", 1}, {"goto", 0}, {"goto ", 1}, {"", 0}, {"got o goto", 0},
    };
    for (auto& c : cases) EXPECT_EQ(count_gotos(c.text), c.count) << c.text;
    EXPECT_EQ(get_capture({}), "");
    EXPECT_EQ(get_capture({std::nullopt, std::string("x")}), "");
    EXPECT_EQ(get_capture({std::string("whole"), std::nullopt}), "whole");
}

TEST(GotoUnwrap, GatesReturnTheInputUnchanged) {
    const std::string refused[] = {
        "<?php $v = 1; echo $v;",                            // no goto
        "<?php $v = 1; goto a; Foo::bar(); $x := 1;",        // colons only in :: and :=
        "<?php goto a; a: echo 1;",                          // no variable at all
        "<?php goto a; a: $(x); $= 1; $[0]; $'q';",          // no usable character after any $
        "<?php $v = 1; goto a; a: echo $v; goto nowhere;",  // a reached jump to an undefined label
        "<?php $v = 1; goto nowhere; a: echo $v;",
    };
    for (const std::string& text : refused) EXPECT_EQ(unwrap_goto(text), text) << text;
    // Renaming Ł first also renames the end of ĀŁ:, so the later goto ĀŁ has
    // no label left.
    const std::string nested = "<?php $v = 1; goto Ł; ĀŁ: echo 1; Ł: echo $v; goto ĀŁ;";
    EXPECT_EQ(unwrap_goto(nested), nested);
    const std::string reversed = "<?php $v = 1; goto ĀŁ; ĀŁ: echo 1; goto Ł; Ł: echo $v;";
    EXPECT_EQ(unwrap_goto(reversed), "<?php $v = 1;\necho 1; echo $v; ");

    // Exactly 2,000,000 bytes are processed, one more is refused.
    std::string base = "<?php $v = 1; goto a; a: echo $v;";
    std::string at_limit = base + std::string(MAX_INPUT_BYTES - base.size(), ' ');
    EXPECT_EQ(unwrap_goto(at_limit), "<?php $v = 1;\necho $v; ");
    EXPECT_EQ(unwrap_goto(at_limit + " "), at_limit + " ");

    // 12,000 gotos are processed, 12,001 are refused.
    std::string many = "<?php $v = 1; goto a; a: echo $v; " + repeat("goto a; ", MAX_GOTOS - 1);
    ASSERT_EQ(count_gotos(many), MAX_GOTOS);
    EXPECT_EQ(unwrap_goto(many), "<?php $v = 1;\necho $v; ");
    EXPECT_EQ(unwrap_goto(many + "goto a;"), many + "goto a;");
}

TEST(GotoUnwrap, FollowsTheChainAndEmitsPiecesInExecutionOrder) {
    struct {
        std::string in, out;
    } cases[] = {
        {EXAMPLE, "<?php $k = 1;\nif (!($k > 0)) { echo 'done'; "},
        // The same scrambled with labels of non-ASCII letters, renamed first.
        {"<?php $k = 1; goto ĀĀ; ŁŁ: echo $k; goto ŃŃ; ĀĀ: if ($k > 0) goto ŁŁ; goto ŹŹ; ŃŃ: $k--; goto ŹŹ; "
         "ŹŹ: echo 'done';",
         "<?php $k = 1;\nif (!($k > 0)) { echo 'done'; "},
        // A label used by several gotos, and one that is a piece of another
        // (ĀŁ holds Ł): the renaming goes pair by pair.
        {"<?php $v = 1; goto ŁŁ; ĀĀ: echo 2; goto ŃŃ; ŁŁ: echo $v; goto ĀĀ; ŃŃ: goto ĀĀ;",
         "<?php $v = 1;\necho $v; echo 2; "},
        {"<?php $a = 1; goto c; b: $a *= 3; goto d; c: $a += 2; goto b; d: echo $a;",
         "<?php $a = 1;\n$a += 2; $a *= 3; echo $a; "},
        // A visited label is not followed again; the scan moves on to the next goto.
        {"<?php $v = 1; goto a; a: echo $v; goto a; goto b; b: echo 2;", "<?php $v = 1;\necho $v; echo 2; "},
        // A piece that starts with a goto emits nothing.
        {"<?php $v = 1; goto a; a: goto b; b: echo $v;", "<?php $v = 1;\necho $v; "},
        // A target that is no identifier ends the walk.
        {"<?php $v = 1; goto a; a: echo $v; goto 9x; b: echo 2;", "<?php $v = 1;\necho $v; "},
        // A digit does not start a word, so "9abc:" defines abc.
        {"<?php $v = 1; goto abc; 9abc: echo $v;", "<?php $v = 1;\necho $v; "},
        // A label at the very end has an empty piece.
        {"<?php $v=1; goto a; a: echo 1; goto b; b:", "<?php $v=1;\necho 1; "},
        // "} goto" gets a label before the brace (two blanks stay where it is
        // removed again); after "L9: " the brace is already labelled.
        {"<?php $a = 1; goto x; x: if ($a) { echo 1; } goto y; y: echo 2;",
         "<?php $a = 1;\nif ($a) { echo 1;  } echo 2; "},
        {"<?php $a = 1; goto x; x: if ($a) { echo 1; abcdefghijklmnopqrstuvwxyz: } goto y; y: echo 2;",
         "<?php $a = 1;\nif ($a) { echo 1; abcdef } echo 2; "},
        {"<?php $a = 1; goto x; x: if ($a) { echo 1; ; } goto y; y: echo 2;",
         "<?php $a = 1;\nif ($a) { echo 1; ;  } echo 2; "},
        // The prefix line is everything before the first goto or label, trimmed.
        {"  <?php   $v = 1;  goto a;a:echo $v;", "<?php   $v = 1;\necho $v; "},
        {"goto a; a: echo $v;", "\necho $v; "},
    };
    for (auto& c : cases) EXPECT_EQ(unwrap_goto(c.in), c.out) << c.in;
}

TEST(GotoUnwrap, FinalCleanupFoldsHexLiteralsAndDropsLabels) {
    struct {
        std::string piece, out;
    } cases[] = {
        {"echo hex2bin('41');", "echo 'A';"},
        {"echo hex2bin(\"27\");", "echo '\\'';"},  // the quote is escaped
        // The pattern allows blanks before "(", the literal test does not.
        {"echo hex2bin (\"41\");", "echo hex2bin (\"41\");"},
        {"echo hex2bin (\"41\"), hex2bin('42');", "echo 'A', 'B';"},
        {"echo hex2bin( '41' );", "echo hex2bin( '41' );"},  // no blanks inside the parentheses
        {"echo hex2bin('4');", "echo hex2bin('4');"},  // odd digits: left as it was
        {"echo pack(\"H*\", '4142');", "echo 'AB';"},
        {"echo pack(\"h*\", '41');", "echo pack(\"h*\", '41');"},
        {"echo pack('H*', '41');", "echo pack('H*', '41');"},  // the format must be double-quoted
        // The literal tests are case-sensitive, the patterns are not.
        {"echo HEX2BIN('41');", "echo HEX2BIN('41');"},
        {"echo HEX2BIN('41'), hex2bin('42');", "echo 'A', 'B';"},
        // Labels of up to 20 word characters go, a longer word loses its last
        // 20 and the colon; a colon before // stays.
        {"$u = 'a://b'; abcdefghijklmnopqrstuvwxyz: echo 1; c: //x", "$u = 'a://b'; abcdef echo 1;  //x"},
        // C escapes are interpreted, every byte as one Latin-1 character.
        {"echo \"\\x41\\101\";", "echo \"AA\";"},
        {"echo 'é';", "echo '\xC3\x83\xC2\xA9';"},
    };
    for (auto& c : cases) {
        std::string in = "<?php $v = 1; goto a; a: " + c.piece;
        EXPECT_EQ(unwrap_goto(in), "<?php $v = 1;\n" + c.out + " ") << c.piece;
    }
}

TEST(GotoShapes, EachShapeWithItsFixUps) {
    struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain if, branches swapped", "a1: if ($k > 0) { goto b2; tmp_spec_label1: } goto d4;",
         "a1: if (!($k > 0)) { goto d4; tmp_spec_label1: } goto b2;"},
        {"swapped if, the label before A now jumps to T",
         "a1: if ($k) { goto b2; tmp_spec_label1: } goto d4; x9: b2: goto e5;",
         "a1: if (!($k)) { goto d4; tmp_spec_label1: } goto b2; x9: goto tmp_spec_label1; b2: goto e5;"},
        {"do-while: B is followed by a label and a goto",
         "a1: if ($n < 3) { goto b2; tmp_spec_label1: } goto d4; d4: e5: goto f6; x0: b2: goto a1;",
         "a1: } while ($n < 3); goto d4; d4: e5: goto f6; x0: do { goto b2; b2: goto a1;"},
        {"while: a label jumping back to L is itself a jump target",
         "p0: y1: goto a1; a1: if ($i < 3) { goto b2; tmp_spec_label1: } goto d4; ay1: goto y1; goto z9;",
         "p0: y1: goto a1; a1: while ((!($i < 3))) {goto d4; tmp_spec_label1: } goto b2; atmp_spec_label1: goto "
         "tmp_spec_label1; goto z9;"},
        {"if-else: a label chain from A loops elsewhere",
         "a1: if ($x) { goto b2; tmp_spec_label1: } goto c3; x5: b2: goto e6; v7: goto w8; goto x5; u9: w8: goto "
         "z0;",
         "a1: if ($x) { goto b2; tmp_spec_label1: } else { goto c3; x5: b2: goto e6; v7: goto w8; goto x5; u9: goto "
         "tmp_spec_label1; w8: } goto z0;"},
        {"the same chain back to L exactly is no if-else",
         "a1: if ($x) { goto b2; tmp_spec_label1: } goto c3; x5: b2: goto e6; v7: goto w8; goto x5; u9: w8: goto "
         "a1;",
         "a1: while ((!($x))) {goto c3; tmp_spec_label1: } goto b2; x5: b2: goto e6; v7: goto tmp_spec_label1; goto "
         "x5; u9: w8: goto a1;"},
        {"back to L in another case still counts as elsewhere",
         "a1: if ($x) { goto b2; tmp_spec_label1: } goto c3; x5: b2: goto e6; v7: goto w8; goto x5; u9: w8: goto "
         "A1;",
         "a1: if ($x) { goto b2; tmp_spec_label1: } else { goto c3; x5: b2: goto e6; v7: goto w8; goto x5; u9: goto "
         "tmp_spec_label1; w8: } goto A1;"},
        {"labels match in any case", "A1: IF ($k) { GOTO b2; tmp_spec_label7: } GoTo d4;",
         "A1: if (!($k)) { goto d4; tmp_spec_label7: } goto b2;"},
        {"nested parentheses in the condition", "a: if (f($x, g($y))) { goto b; tmp_spec_label2: } goto c;",
         "a: if (!(f($x, g($y)))) { goto c; tmp_spec_label2: } goto b;"},
        {"no invented inner label, no shape", "a1: if ($k) { goto b2; my_label1: } goto d4;",
         "a1: if ($k) { goto b2; my_label1: } goto d4;"},
    };
    for (auto& c : cases) EXPECT_EQ(rewrite_conditional_shapes(c.in), c.out) << c.name;
    EXPECT_EQ(rewrite_conditional_shapes(""), "");
}

TEST(GotoShapes, NegationLooksAtTheFirstTwoBytesAndTheLast) {
    struct {
        std::string cond, negated;
    } cases[] = {
        {"(!$x)", "($x)"}, {"($x)", "(!($x))"}, {"(!$a && $b)", "($a && $b)"}, {"(!f($a) || !$b)", "(f($a) || !$b)"},
        {"(!)", "()"},
    };
    for (auto& c : cases) {
        std::string in = "a: if " + c.cond + " { goto b; tmp_spec_label1: } goto c;";
        EXPECT_EQ(rewrite_conditional_shapes(in), "a: if " + c.negated + " { goto c; tmp_spec_label1: } goto b;")
            << c.cond;
    }
}

TEST(GotoShapes, CollectionLimitsRepeatsAndStaleShapes) {
    std::string many, want;
    for (int k = 1; k <= 201; ++k) {
        auto n = std::to_string(k);
        many += "l" + n + ": if ($v) { goto a" + n + "; tmp_spec_label" + n + ": } goto b" + n + "; ";
        if (k <= 200) want += "l" + n + ": if (!($v)) { goto b" + n + "; tmp_spec_label" + n + ": } goto a" + n + "; ";
        else want += "l" + n + ": if ($v) { goto a" + n + "; tmp_spec_label" + n + ": } goto b" + n + "; ";
    }
    EXPECT_EQ(rewrite_conditional_shapes(many), want);

    // Two identical shapes: each rewrite takes the first occurrence left.
    const std::string shape = "a: if ($x) { goto b; tmp_spec_label1: } goto c; ";
    const std::string swapped = "a: if (!($x)) { goto c; tmp_spec_label1: } goto b; ";
    EXPECT_EQ(rewrite_conditional_shapes(shape + shape), swapped + swapped);

    // The first rewrite's fix-up (the label before b2) changes the second
    // shape's text, which is then skipped.
    const std::string stale = "a1: if ($x) { goto b2; tmp_spec_label1: } goto c3; q: if ($s == 'x: b2: goto z') { goto "
                              "e5; tmp_spec_label2: } goto f6;";
    EXPECT_EQ(rewrite_conditional_shapes(stale),
              "a1: if (!($x)) { goto c3; tmp_spec_label1: } goto b2; q: if ($s == 'x: goto tmp_spec_label1; b2: goto "
              "z') { goto e5; tmp_spec_label2: } goto f6;");
}

TEST(GotoFunctions, BodiesFirstThenTheWholeText) {
    const std::string scrambled_body = " goto x1; y2: return $n * 2; x1: $n = $n + 1; goto z3; z3: $n = $n * 10; goto y2; ";
    const std::string unwrapped_body = "\n$n = $n + 1; $n = $n * 10; return $n * 2;  $n = $n + 1; ";
    struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"each scrambled body, the rest as it stands",
         "<?php\nfunction f($n) {" + scrambled_body + "}\nfunction g($n) {" + scrambled_body + "}\necho f(4);",
         "<?php\nfunction f($n) {" + unwrapped_body + "}\nfunction g($n) {" + unwrapped_body + "}\necho f(4);"},
        {"braces inside strings do not count",
         "<?php function f($n) { $s = '}'; $t = \"{\";" + scrambled_body + "} echo f(4);",
         "<?php function f($n) {$s = '}'; $t = \"{\";\n$n = $n + 1; $n = $n * 10; return $n * 2;  $n = $n + 1; } "
         "echo f(4);"},
        {"a body without a closing brace: the rest is copied",
         "<?php function f($n) {" + scrambled_body + "} function g() { $s = 'open; goto q;",
         "<?php function f($n) {" + unwrapped_body + "} function g() { $s = 'open; goto q;"},
        {"fewer than three gotos in total", "<?php function f($n) { goto a; a: return $n; } goto b; b: $v = 1;",
         "<?php function f($n) { goto a; a: return $n; } goto b; b: $v = 1;"},
        {"case matters for the gate", "<?php $v = 1; GOTO a; a: goto b; b: goto c; c: echo $v;",
         "<?php $v = 1; GOTO a; a: goto b; b: goto c; c: echo $v;"},
    };
    for (auto& c : cases) EXPECT_EQ(unwrap_goto_in_functions(c.in), c.out) << c.name;

    // Bodies with fewer than three gotos stay; then the whole text is unwrapped.
    const std::string flat = "<?php function f($n) { goto a; a: return $n; } $v = 1; goto x; x: goto y; y: echo $v;";
    EXPECT_EQ(unwrap_goto_in_functions(flat), unwrap_goto(flat));
    // "myfunction " is no function header.
    const std::string word = "<?php myfunction (); $v = 1; goto x; x: goto y; y: goto z; z: echo $v;";
    EXPECT_EQ(unwrap_goto_in_functions(word), unwrap_goto(word));
    // After the bodies, three gotos left outside send the whole text through again.
    const std::string both = "<?php\nfunction f($n) {" + scrambled_body + "}\n$v = 1; goto p; q: echo f($v); goto r; "
                             "p: $v++; goto q; r: echo 'end';";
    EXPECT_EQ(unwrap_goto_in_functions(both),
              "<?php\nfunction f($n) {" + unwrapped_body + "}\n$v = 1;\n$v++; echo f($v); echo 'end'; ");
    const std::string huge = "<?php $v = 1; goto a; a: goto b; b: goto c; c: echo $v;" + std::string(MAX_INPUT_BYTES, ' ');
    EXPECT_EQ(unwrap_goto_in_functions(huge), huge);
}

namespace {

// Scrambles straight-line PHP the way goto obfuscators do: every few
// statements become a labelled piece, the pieces are shuffled and chained
// with gotos, and the chain ends at a label placed last. Labels are ASCII
// words or made of non-ASCII letters only (those are renamed); a label that
// mixes both is left to patterns whose \w is ASCII, which miss it.
class Scrambler {
public:
    explicit Scrambler(uint32_t seed) : rng_(seed) {}

    std::string label() {
        static const char* const LETTERS[] = {"Ā", "ā", "Ł", "ł", "Ń", "ń", "Ź", "ź", "Ő", "ő"};
        std::string s;
        switch (rng_() % 3) {
            case 0:  // non-ASCII letters only
                for (int k = 0; k < 3; ++k) s += LETTERS[rng_() % 10];
                break;
            case 1: s = "_L" + std::to_string(rng_() % 1000) + "x"; break;
            default: s = "lbl" + std::to_string(rng_() % 100000);
        }
        if (!used_.insert(s).second) return label();
        return s;
    }

    std::string chain(const std::vector<std::string>& statements) {
        std::vector<std::string> pieces;
        for (size_t k = 0; k < statements.size();) {
            size_t take = 1 + rng_() % 2;
            std::string piece;
            for (size_t j = 0; j < take && k < statements.size(); ++j, ++k) piece += statements[k] + " ";
            pieces.push_back(piece);
        }
        std::vector<std::string> labels;
        for (size_t k = 0; k <= pieces.size(); ++k) labels.push_back(label());
        std::vector<size_t> order(pieces.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng_);
        std::string out = "goto " + labels[0] + ";\n";
        for (size_t k : order) out += labels[k] + ": " + pieces[k] + "goto " + labels[k + 1] + ";\n";
        return out + labels.back() + ":\n";
    }

    std::vector<std::string> statements(size_t n) {
        static const char* const POOL[] = {
            "$a = $a + 3;",
            "$b = $b * 2 + $a;",
            "echo $a, \" \", $b, \"\\n\";",
            "$s .= chr(65 + $a % 26);",
            "if ($a % 2 == 0) { $b++; } else { $b--; }",
            "for ($i = 0; $i < 3; $i++) { $a += $i; }",
            "$arr[] = $a - $b;",
            "echo implode(',', $arr), \"\\n\";",
            "echo strlen($s), \"\\t\", $s, \"\\n\";",
            "$a = f($a) % 1000;",
            "echo g($b), \"\\n\";",
            "while ($b > 500) { $b = intdiv($b, 3); }",
        };
        std::vector<std::string> out;
        for (size_t k = 0; k < n; ++k) out.push_back(POOL[rng_() % std::size(POOL)]);
        return out;
    }

    // f's body is scrambled, g's is not; the top level is.
    std::string program() {
        std::string body = chain({"$x = $x * 3;", "$x = $x + 7;", "$y = $x % 5;", "$x -= $y;"});
        return "<?php\n$a = 1; $b = 2; $s = ''; $arr = [];\n"
               "function f($x) {\n" +
               body + "return $x;\n}\nfunction g($x) { return $x * 2 + 1; }\n" + chain(statements(8 + rng_() % 10)) +
               "echo 'end ', $a, ' ', $b, \"\\n\";\n";
    }

private:
    std::mt19937 rng_;
    std::set<std::string> used_;
};

struct PhpRun {
    std::string output;
    int status = 0;
};

PhpRun run_php(const std::string& options, const std::string& path) {
    PhpRun r;
    r.output = testsupport::run_output("php -n " + options + " " + testsupport::shell_quote(path) + " 2>&1", &r.status);
    return r;
}

}  // namespace

TEST(GotoBehaviour, UnwrappedScriptsRunLikeTheScrambledOnes) {
    ASSERT_TRUE(testsupport::php_available()) << "php8.2-cli is needed (./test.sh installs it)";
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, std::string>> scripts;  // name, source
    for (uint32_t seed = 1; seed <= 24; ++seed) scripts.push_back({"gen" + std::to_string(seed), Scrambler(seed).program()});
    const std::string fixtures = std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/goto";
    for (auto& e : std::filesystem::directory_iterator(fixtures))
        if (e.path().extension() == ".php") scripts.push_back({e.path().stem().string(), testsupport::read_file(e.path().string())});
    ASSERT_GT(scripts.size(), 24u);

    for (auto& [name, source] : scripts) {
        SCOPED_TRACE(name);
        const std::string unwrapped = unwrap_goto_in_functions(source);
        EXPECT_EQ(unwrapped.find("goto"), std::string::npos) << unwrapped;
        testsupport::write_file(dir / (name + ".php"), source);
        testsupport::write_file(dir / (name + ".unwrapped.php"), unwrapped);
        PhpRun lint = run_php("-l", dir / (name + ".unwrapped.php"));
        EXPECT_EQ(lint.status, 0) << lint.output << unwrapped;
        PhpRun before = run_php("", dir / (name + ".php"));
        PhpRun after = run_php("", dir / (name + ".unwrapped.php"));
        ASSERT_EQ(before.status, 0) << before.output;
        EXPECT_FALSE(before.output.empty());
        EXPECT_EQ(after.output, before.output) << unwrapped;
    }
}

TEST(GotoRandom, BoundedRandomInputsNeitherCrashNorHang) {
    std::mt19937 rng(99);
    const char* const TOKENS[] = {"goto ", "a1", "b2", ":", ";", " ", "if (", ")", "(", "{", "}", "$x", "tmp_spec_label",
                                  "1", "::", ":=", "'", "\"", "\\", "hex2bin('41')", "pack(\"H*\", '4')", "function ",
                                  "\n", "Ā", "\xFF", "goto\t", "//", "!"};
    for (int round = 0; round < 3000; ++round) {
        std::string s = "<?php ";
        size_t n = 1 + rng() % 80;
        for (size_t k = 0; k < n; ++k) s += TOKENS[rng() % std::size(TOKENS)];
        (void)unwrap_goto_in_functions(s);
        (void)unwrap_goto(s);
    }
    // Deep parentheses and long chains stay within the match limits.
    std::string deep = "<?php $x = 1; goto a; a: if " + std::string(5000, '(') + "$x" + std::string(5000, ')') +
                       " goto b; goto c; b: echo 1; goto c; c: echo 2;";
    (void)unwrap_goto(deep);
    // Labels defined one after another make every piece hold all the later
    // ones: the flat text stops at 2,000,000 bytes instead of growing with
    // the square of the input.
    std::string nested = "<?php $x = 1; ";
    for (int k = 0; k < 3000; ++k) nested += fmt::format("a{}: ", k);
    nested += "$x = strlen('" + std::string(50000, 'y') + "'); ";
    for (int k = 0; k < 3000; ++k) nested += fmt::format("goto a{}; ", k);
    std::string capped = unwrap_goto(nested);
    EXPECT_GT(capped.size(), 1'000'000u);
    EXPECT_LE(capped.size(), MAX_INPUT_BYTES);
    std::string chain = "<?php $x = 1; goto l0; ";
    for (int k = 0; k < 3000; ++k) {
        const std::string here = std::to_string(k), next = std::to_string(k + 1);
        chain += fmt::format("l{}: if ($x) goto l{}; goto l{}; ", here, next, next);
    }
    chain += "l3000: echo $x;";
    EXPECT_NE(unwrap_goto(chain), chain);
}
