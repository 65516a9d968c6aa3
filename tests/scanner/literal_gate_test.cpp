/*
 * Tests the shortcut that skips a regular expression when a text lacks literals the pattern cannot
 * match without. It goes from the bottom up: the literal read from a pattern's start, then the
 * search for many literals at once, then the built-in signatures with their patterns run even
 * where the gate says no, and last whole cleanups with and without the gate. The last two stages
 * share one stock of texts, made from fixed seeds, long runs and the fixtures, so a failure there
 * can be repeated.
 */
#include "scanner/literal_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>

#include "remedor/clean.hpp"
#include "remedor/encoding.hpp"
#include "remedor/signatures.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/bytes.hpp"
#include "utils/text_file.hpp"

using namespace kestrion;
using scanner::literal_gate::leading_literal;
using scanner::literal_gate::LiteralSet;
using scanner::literal_gate::Presence;

// Literals come back in lower case, and an empty one means that nothing is claimed, which is the
// answer whenever the pattern's start is in doubt. Two bytes are too few: "ab" gives nothing,
// "abc" is kept. A byte that may be absent ends the literal before it, so "abcd*e" gives "abc",
// while "abc+d" keeps its c because one is certain. An alternation at the top level voids the
// claim, but a bar that is escaped, in a class or inside a group does not.
TEST(LeadingLiteral, WhatEveryMatchBeginsWith) {
    struct {
        std::string_view pattern, literal;
    } cases[] = {
        {R"(<script\b[^>]{0,200}>)", "<script"},
        {R"(<\?php\s+@?eval)", "<?php"},
        {R"(\A<\?php\K\s*)", "<?php"},
        {R"(^</HTML>\s*)", "</html>"},
        {R"(@?preg_replace\s*\()", "preg_replace"},
        {R"(\$default_action\s*=)", "$default_action"},
        {"@?+x?y??abc", "abc"},
        {"a?b?c?d?efg", ""},  // too many ways to begin
        {"abc+d", "abc"},     // the repeated byte once, nothing after it
        {"abcd*e", "abc"},
        {"abcd?e", "abc"},
        {"abcd{2}e", "abc"},
        {R"(ABC\.d\ e)", "abc.d e"},
        {"ab", ""},
        {"abc|xyz", ""},
        {"abc[|]x|y", ""},
        {"abc[|]def", "abc"},
        {R"(abc[\]|]def)", "abc"},
        {"abc[[:alpha:]|]d", "abc"},
        {R"(abc\|def)", "abc|def"},
        {"abc(?:d|e)f", "abc"},
        {"abc(?<n>d|e)(?=x|y)(?<!z|w)f", "abc"},
        {"(?:abc)def", ""},
        {"(*UTF)abc", ""},
        {"(?i)abc", ""},
        {"abc(?x) # )|\n", ""},
        {"abc(?-i)x", ""},
        {R"(abc\Qx|y\E)", ""},
        {"abc(?#)|)", ""},
        {"abc(*SKIP)(*F)|x", ""},
        {R"(\d+abc)", ""},
        {R"(\x41bc)", ""},
        {".abc", ""},
        {"abc)", ""},
        {"abc[", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(leading_literal(c.pattern), c.literal) << c.pattern;
}

namespace {

// Joins between zero and max_pieces pieces, so the empty text occurs too. The standard fixes the
// output of mt19937, and plain modulo, unlike the library's distributions, keeps the texts the
// same with every standard library. pieces must not be empty, or the modulo divides by zero.
std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
    std::string s;
    const std::size_t count = rng() % (max_pieces + 1);
    for (std::size_t k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
    return s;
}

// Several share their first bytes, and "<scr" is even a prefix of "<script", so finding one must
// not hide or imply another. Others begin with a byte that is no letter, such as a backslash or a
// vertical tab.
constexpr std::string_view LITERALS[] = {"<script", "</html>", "<iframe", "<div",  "<?php", "preg_replace",
                                         "$default_action", "abc", "<scr", "ndsj", "ndsw", "include",
                                         "require", ".ico", "\\x", "\\0", "(ndsw", "\vndsj"};

// Mostly fragments in mixed case, so that hits also form across joins: "NdS" then "j" makes ndsj.
// The bytes C5 BF are the long s, which Unicode folds to s but an ASCII-only comparison must not.
constexpr std::string_view PRESENCE_PIECES[] = {
    "<", "<S", "<sCrIpT", "<scrip", "</", "</HTML>", "</htm", "<IFRAME", "<di", "<DIV", "<?", "<?PhP", "preg",
    "PREG_REPLACE", "preg_replac", "_", "$", "$DEFAULT_ACTION", "$default_actio", "a", "b", "c", "AbC", "x", " ",
    "\n", "\xC5\xBF", "\xFF", "<<", "$$", "nds", "NdS", "j", "W", "inclu", "DE", "requ", "IRE", ".", "ICO", "\\",
    "X", "0", "(", "\v", "ndsW",
};

}  // namespace

TEST(LiteralPresence, AgreesWithASearchOfEachLiteral) {
    LiteralSet set;
    std::vector<std::size_t> index;
    for (auto l : LITERALS) index.push_back(set.add(l));
    // Adding a literal again returns its first index and does not grow the set, which lets
    // signatures share literals.
    EXPECT_EQ(set.add("<script"), index[0]);
    EXPECT_EQ(set.size(), std::size(LITERALS));
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds stay at six pieces or fewer, where most literals are absent; even rounds go
        // up to forty, where many are present.
        const std::string text = random_text(rng, PRESENCE_PIECES, round % 2 ? 6 : 40);
        // Presence remembers what it has found, so each text needs a new one; answers for one text
        // say nothing about the next.
        Presence presence(set);
        // Asked in varying order: a group is looked for once, for all.
        const std::size_t first = rng() % std::size(LITERALS);
        for (std::size_t j = 0; j < std::size(LITERALS); ++j) {
            const std::size_t k = (first + j) % std::size(LITERALS);
            ASSERT_EQ(presence.has(text, index[k]), utils::bytes::contains_ascii_caseless(text, LITERALS[k]))
                << LITERALS[k] << " in " << testing::PrintToString(text);
        }
    }
}

namespace {

// Near misses and hits of the built-in signatures, long blank runs and
// obfuscations that only the normalised view decodes.
constexpr std::string_view SIGNATURE_PIECES[] = {
    "<?php ", "<?php\n", "?>\n", "eval(", "@eval(", "base64_decode(", "'", "\"", "ZXZhbCgkX1BPU1RbeF0pOw==",
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB",
    "));", ");", "$_POST['x']", "$_GET[\"a\"]", "preg_replace(", "'/x/e'", "\"#a#e\"", ",", "$default_action",
    " = ", "'FilesMan';", "include", "require_once", "(", "\"/tmp/x.ico\"", "'\\x2e\\151co'", ";", "<script>",
    "<SCRIPT type=\"text/javascript\">", "</script>", "document.write(", "unescape(",
    "'%3c%61%62%63%64%65%66%67%68%69%6a%6b%6c%6d%6e%6f%70%71%72%73%74'",
    "String.fromCharCode(", "97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116,117",
    "src=\"http://45.9.20.1/x.js\"", "</html>", "<iframe src=\"//8.8.8.8/\" width=\"0\">", "</iframe>",
    "<div style=\"position:absolute;left:-999px\">", "<a href=\"http://x.example/\">x</a>", "</div>",
    "if(typeof ndsw===\"undefined\"){", "\\x3cscript", "chr(60).chr(115)", "&lt;div", "'<scr' . 'ipt>'",
    "<scr", "<di", "/* c */", "// c\n", "#", " ", "\n", "\t", std::string_view("        \n\n\n\t\t\t   "),
    "if(", "if (typeof ", "nds", "nd", "s", "j", "w", "u", "inclu", "requ", "_once", "\\x2e", ".ico", "undefined",
    "boundsWidth", "s.endsWith(", "(ndsw", "\vndsj", "typeof\fndsw", "if(xndsw===undefined){",
};

std::string blanks_of(std::size_t n) { return std::string(n, ' '); }

// Files of a real site outside the repository, when $MALVORN_CORPUS names one.
std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    const char* dir = std::getenv("MALVORN_CORPUS");
    // Without a usable directory the list is empty, and the tests then rest on the generated texts
    // and the fixtures alone.
    if (!dir || !std::filesystem::is_directory(dir)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (!e.is_regular_file() || !(p.ends_with(".php") || p.ends_with(".js"))) continue;
        if (auto bytes = utils::read_file(p)) files.push_back(std::move(*bytes));
    }
    return files;
}

std::vector<std::string> subjects() {
    std::vector<std::string> out;
    std::mt19937 rng(5);
    // One text in three may have up to 60 pieces, the others up to 12.
    for (int round = 0; round < 3000; ++round) out.push_back(random_text(rng, SIGNATURE_PIECES, round % 3 ? 12 : 60));
    // Long runs where a pattern's blanks or repeats could go far: with the
    // small limit below, a try that counted steps along a run would fail.
    for (std::string_view head : {"<?php", ";", "<script", "preg_replace(", "<div style=\"", "include", "if",
                                  "if(", "if (typeof", ";\tif", "@"})
        out.push_back(std::string(head) + blanks_of(20'000) + "x");
    // Each byte of the literals after a run, so that no search for a byte
    // every match needs ends the try before the run is walked.
    const std::string tail = "n d s j w undefined === ) { incl ude requ ire _once ( '. i c o' ; u";
    for (std::string_view run : {"\t", "\n", "\r\n", "\f\v"}) {
        std::string t = "if(";
        while (t.size() < 20'000) t += run;
        // substr(3) drops the "if(", so the text is "if(", a run of at least 19,997 bytes,
        // "typeof", the same run again and then the tail.
        out.push_back(t + "typeof" + t.substr(3) + tail);
    }
    for (std::string_view head : {"if(", "if(typeof", ";", "@"})
        out.push_back(std::string(head) + blanks_of(20'000) + tail);
    for (std::string_view head : {"j", "w", "u", "inclu", "requ"})
        out.push_back(std::string(head) + std::string(20'000, 'x') + std::string(head) + tail);
    for (std::string_view head : {"if(nds", "if(typeof nds ", "if(", "include('", "require_once ( \"", "@include '"}) {
        // Some of these runs are near misses themselves: "if(xndsj" has eight bytes and so repeats
        // about 2,500 times, and each copy is a new place where a match could seem to begin.
        for (std::string_view run : {" ", "x", ".", ".ic", "x'include('", "endsWith", "if(xndsj"}) {
            std::string t(head);
            while (t.size() < 20'000) t += run;
            out.push_back(t + "'" + tail);
        }
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures")) {
        // Files above 4 MiB are left out, since each text is later searched by all gated patterns,
        // up to three times each, both raw and normalised.
        if (!e.is_regular_file() || e.file_size() > (4u << 20)) continue;
        if (auto bytes = utils::read_file(e.path().string())) out.push_back(std::move(*bytes));
    }
    return out;
}

remedor::signatures::SignatureSet built_in() {
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    // gtest's ASSERT macros return without a value and cannot stand in a function that returns
    // one. A failed load is therefore recorded here and an empty set returned, which the callers'
    // minimum counts then reject.
    EXPECT_TRUE(set) << set.error().chain();
    return set ? std::move(*set) : remedor::signatures::SignatureSet{};
}

}  // namespace

// A text the gate turns away gets no match and no error from the pattern,
// over raw texts and their normalised views; there a try fails within a
// bounded number of steps at every place, so a small match limit, counted
// afresh at each place by the JIT and by the interpreter, is never reached.
TEST(LiteralGate, PatternsFindNothingInTextsWithoutTheirLiteral) {
    const auto set = built_in();
    LiteralSet literals;
    // Per signature, its sets of literals.
    std::vector<std::vector<std::vector<std::size_t>>> index;
    for (const auto& sig : set.signatures) {
        auto& sets = index.emplace_back();
        for (const auto& ls : sig.gate_literals) {
            auto& ks = sets.emplace_back();
            for (const auto& l : ls) ks.push_back(literals.add(l));
        }
    }
    // Guards against an empty success: with no literals known, the loops below would skip every
    // signature and prove nothing.
    ASSERT_GE(literals.size(), 5u);
    // The table's two that skip ahead to where a match could begin are known.
    std::size_t later = 0;
    const auto table = utils::read_file(MALVORN_SOURCE_DIR "/data/signatures.tsv");
    ASSERT_TRUE(table);
    for (std::string_view rest = *table; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::vector<std::string_view> f;
        // Splits at tabs and keeps empty fields. For "a\tb", b is 1 and then 3, the line's length;
        // a then becomes 4 and the loop ends with two fields.
        for (std::size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = std::min(line.find('\t', a), line.size());
            f.push_back(line.substr(a, b - a));
        }
        if (f.size() < 4) continue;
        const std::string p = remedor::signatures::expand_placeholders(f[3]);
        // Counts patterns whose start yields no literal but for which gate_literals still finds
        // some further on. The count is exact, so a change to the table that adds or removes such
        // a pattern has to change the expected number too.
        later += leading_literal(p).empty() && !scanner::literal_gate::gate_literals(p).empty();
    }
    EXPECT_EQ(later, 2u);
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // Above what a bounded repeat before a literal takes, below any run's length.
    auto tiny = pcre2_utils::Pcre2MatchContext::with_limits(8'192, 1'024);
    std::size_t turned_away = 0, matched = 0;
    // An ASSERT inside this lambda leaves only the lambda, so after a failure the remaining texts
    // are still checked.
    auto check = [&](std::string_view text) {
        Presence presence(literals);
        for (std::size_t i = 0; i < set.signatures.size(); ++i) {
            // A signature without literals is never turned away. all_of over its empty list would
            // be true and its hits would inflate matched.
            if (index[i].empty()) continue;
            const auto& pattern = set.signatures[i].pattern;
            auto r = pattern.find(text, ctx);
            ASSERT_TRUE(r) << set.signatures[i].name;
            auto has_one = [&](const auto& ks) {
                return std::any_of(ks.begin(), ks.end(), [&](std::size_t k) { return presence.has(text, k); });
            };
            // Each set needs at least one of its literals in the text. With the sets {include,
            // require} and {.ico}, a text holding "include" but no ".ico" would be turned away.
            if (std::all_of(index[i].begin(), index[i].end(), has_one)) {
                matched += r->has_value();
                continue;
            }
            ++turned_away;
            ASSERT_FALSE(r->has_value()) << set.signatures[i].name << " in " << testing::PrintToString(text);
            for (bool interpreted : {false, true}) {
                auto t = pattern.captures_offsets_at(text, 0, tiny, {.interpreted = interpreted});
                // Both an error and a match fail here. The runs from subjects have about 20,000
                // bytes, well over the limit of 8,192, so a pattern that spent a step on each byte
                // of a run would show up as an error.
                ASSERT_TRUE(t && !t->has_value()) << set.signatures[i].name << (interpreted ? " interpreted" : " JIT")
                                                  << " in " << testing::PrintToString(text.substr(0, 200));
            }
        }
    };
    std::vector<std::string> texts = subjects();
    for (auto& f : corpus_files()) texts.push_back(std::move(f));
    for (const auto& t : texts) {
        check(t);
        // The normalised text is a temporary that lives until check returns, which is long enough
        // for the view it takes.
        check(scanner::php_tokenizer::PhpTokenizer::normalize_for_scanning(
            remedor::encoding::bytes_to_string_byte_preserving(t)));
    }
    // These floors show that both branches were really used; a gate that turned nothing away, or
    // patterns that matched nothing, would otherwise pass.
    EXPECT_GT(turned_away, 1000u);
    EXPECT_GT(matched, 20u);
}

// Whole cleanups with the gate and without it (no literals known) agree.
TEST(LiteralGate, CleaningGivesWhatItGaveWithoutTheGate) {
    auto gated = built_in();
    auto plain = built_in();
    // Loading the set twice lets the literals be cleared here while the gated set keeps its own.
    // With none left, nothing can rule a pattern out beforehand.
    for (auto& sig : plain.signatures) sig.gate_literals.clear();
    std::size_t with_matches = 0;
    auto compare = [&](std::string_view text, std::string_view path) {
        auto a = remedor::clean::clean_content(text, path, gated.signatures, false, false);
        auto b = remedor::clean::clean_content(text, path, plain.signatures, false, false);
        // What was found, what could not be removed and the resulting bytes must all agree,
        // because the gate may save work but not alter a result.
        ASSERT_EQ(a.matches, b.matches) << testing::PrintToString(text);
        ASSERT_EQ(a.unremoved, b.unremoved) << testing::PrintToString(text);
        ASSERT_EQ(a.content, b.content) << testing::PrintToString(text);
        ASSERT_EQ(a.empty, b.empty);
        ASSERT_EQ(a.uncleanable, b.uncleanable);
        with_matches += !a.matches.empty() || !a.unremoved.empty();
    };
    std::vector<std::string> texts = subjects();
    for (auto& f : corpus_files()) texts.push_back(std::move(f));
    for (const auto& t : texts) {
        compare(t, "/site/a.php");
        compare(t, "/site/a.js");
    }
    // A text can count twice, once under each path, so the floor may be met by little more than
    // fifty texts.
    EXPECT_GT(with_matches, 100u);
}
