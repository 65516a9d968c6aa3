// Rows of the built-in table that were rewritten for speed find exactly the
// matches of the plain patterns they stand for: the same start, end and
// groups from every start offset, with the JIT and without it.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remedor/signatures.hpp"
#include "utils/text_file.hpp"

using namespace kestrion;
using pcre2_utils::CompileFlags;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;
using remedor::signatures::expand_placeholders;

namespace {

// The plain patterns, as the table held them before.
constexpr const char* PLAIN_INCLUDE_ICO =
    R"(@?(?:include|require)(?:_once)?\s*\(?\s*(@<qq>@)[^'"\r\n]{1,400}?(?:\.|\\x2e|\\056)(?:i|\\x69|\\151))"
    R"((?:c|\\x63|\\143)(?:o|\\x6f|\\157)\1\s*\)?\s*;[ \t]*\r?\n?)";
// The closing .*\z carries a match to the end of the subject, so a subject has at most one match
// even with two loaders in it. Group 1 takes part only when "undefined" is quoted.
constexpr const char* PLAIN_NDSW =
    R"(;?[ \t]*if\s*\(\s*(?:typeof\s+)?nds[jw]\s*===?\s*(?:undefined|(@<qq>@)undefined\1)\s*\)\s*\{.*\z)";

constexpr const char* INCLUDE_ICO = "KST-INJ-1021-php.include.ico";
constexpr const char* NDSW = "KST-INJ-2003-js.appended.ndsw";

// Field 3 of the named row of the repository's table.
std::string table_pattern(const std::string& name) {
    // Reads the table in the source tree at run time, so an edited row is tested as it stands
    // there.
    auto table = utils::read_file(std::string(MALVORN_SOURCE_DIR) + "/data/signatures.tsv");
    EXPECT_TRUE(table.has_value());
    if (!table) return {};
    // Takes one line per round. A last line without a line end runs to the end of the text, and
    // pos then equals the size and ends the loop.
    for (size_t pos = 0; pos < table->size();) {
        size_t nl = table->find('\n', pos);
        std::string line = table->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? table->size() : nl + 1;
        std::vector<std::string> f;
        // Splits by hand so that empty fields keep their place: two tabs in a row give an empty
        // string, and the pattern stays at index 3.
        for (size_t s = 0;;) {
            size_t tab = line.find('\t', s);
            f.push_back(line.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
            if (tab == std::string::npos) break;
            s = tab + 1;
        }
        // Lines with fewer than four fields, such as blank ones, are passed over before f[3] is
        // read.
        if (f.size() >= 4 && f[0] == name) return f[3];
    }
    ADD_FAILURE() << name << " is not in the table";
    return {};
}

// Placeholders such as @<qq>@ are expanded for the plain pattern and the table's row alike, so
// both get the same quote group. All codes share the first three flags; only the JIT setting
// differs.
Pcre2Code compile(const std::string& field, bool jit) {
    auto code = Pcre2Code::create(expand_placeholders(field), CompileFlags{true, true, true, jit});
    EXPECT_TRUE(code.has_value()) << field;
    return std::move(*code);
}

// The plain pattern is the reference; the table's row runs as the scan runs
// it (JIT, the scanning limits), and on short subjects once more through the
// interpreter (which has none of the JIT's shortcuts over long blank runs).
class Rewrite {
public:
    // The row is compiled twice because the JIT setting is fixed when a code is created.
    Rewrite(const char* plain, const std::string& name)
        : plain_(compile(plain, true)),
          fast_(compile(table_pattern(name), true)),
          interpreted_(compile(table_pattern(name), false)) {}

    // The first match at or after `start`: every group's span, "none", or
    // the match error.
    static std::string first(const Pcre2Code& code, std::string_view s, size_t start, Pcre2MatchContext& ctx) {
        // The result has two layers: the outer one fails on a match error, such as a limit that
        // was reached, and the inner one is empty when nothing matched. As text, an error can't
        // pass for "none".
        auto m = code.captures_with_offsets_at(s, start, ctx);
        if (!m) return fmt::format("error {}", m.error().code);
        if (!*m) return "none";
        std::string out;
        // A group that took no part is "[-]", which keeps it apart from an empty one such as
        // "[7,7)". A row that numbers or fills its groups differently therefore fails even if the
        // whole match agrees.
        for (const auto& span : (*m)->spans)
            out += span ? fmt::format("[{},{})", span->first, span->second) : std::string("[-]");
        return out;
    }

    // All matches from offset 0, the way the cleaner walks them.
    static std::vector<std::string> walk(const Pcre2Code& code, std::string_view s, Pcre2MatchContext& ctx) {
        std::vector<std::string> out;
        // The end of the subject is a valid start as well, since a pattern may match empty there.
        for (size_t start = 0; start <= s.size();) {
            auto m = code.captures_with_offsets_at(s, start, ctx);
            // A match error ends the walk just as "no match" does, so it shows up only as a
            // shorter list; check() compares the error itself through first().
            if (!m || !*m || (*m)->spans.empty() || !(*m)->spans[0]) break;
            out.push_back(first(code, s, start, ctx));
            auto [b, e] = *(*m)->spans[0];
            // Goes on where the match ended. An empty match moves one byte further, or the loop
            // would find it again for ever: [5,9) leads to 9, [5,5) to 6.
            start = e > b ? e : e + 1;
        }
        return out;
    }

    // The walk's matches, after checking that the row agrees with the plain
    // pattern from every start offset (or every `stride`-th one).
    std::vector<std::string> check(std::string_view s, size_t stride = 1) {
        // The walk visits only the ends of matches, so a rewrite that goes wrong when started
        // inside a keyword or a run of blanks would pass it. Hence the search is repeated from
        // each offset.
        for (size_t start = 0; start <= s.size(); start += stride) {
            std::string want = first(plain_, s, start, reference_ctx_);
            // The fast code runs under the scanning limits and the reference without them, so a
            // row that exceeds those limits gives "error" against a real answer and fails.
            EXPECT_EQ(first(fast_, s, start, scan_ctx_), want) << "from " << start << " in " << shown(s);
            if (s.size() <= INTERPRETED_MAX) {
                // Uses the reference's limits, so that a difference here comes from the matching
                // itself and not from the interpreter reaching a limit.
                EXPECT_EQ(first(interpreted_, s, start, reference_ctx_), want) << "from " << start << " in " << shown(s);
            }
        }
        auto want = walk(plain_, s, reference_ctx_);
        EXPECT_EQ(walk(fast_, s, scan_ctx_), want) << shown(s);
        // Returns the plain pattern's matches, so the counts expected by the callers also test the
        // reference and not just the agreement of the two.
        return want;
    }

    // Keeps failure messages readable: at most 120 bytes of the subject, line ends made visible,
    // and the full size when something was cut.
    static std::string shown(std::string_view s) {
        std::string out;
        for (char c : s.substr(0, 120)) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
        return out + (s.size() > 120 ? fmt::format("... ({} bytes)", s.size()) : "");
    }

private:
    // Beyond this many bytes the interpreter is left out, because comparing every offset of a long
    // subject without the JIT would take too long.
    static constexpr size_t INTERPRETED_MAX = 4096;
    Pcre2Code plain_, fast_, interpreted_;
    // Without a limit that could end the reference's search early.
    Pcre2MatchContext reference_ctx_ = Pcre2MatchContext::with_limits(UINT32_MAX, UINT32_MAX);
    // The member functions pass this context to the table's row with the JIT, and the other one to
    // the plain pattern and the interpreter.
    Pcre2MatchContext scan_ctx_ = Pcre2MatchContext::for_scanning();
};

struct Case {
    const char* what;
    std::string subject;
    size_t matches;  // from offset 0
};

std::string times(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Up to 4096 bytes the stride is 1. A subject of 200000 bytes gets a stride of 4000, which is 51
// starts including both ends.
void run_cases(Rewrite& rw, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every offset for small subjects; long ones from a sample of them.
        size_t stride = c.subject.size() <= 4096 ? 1 : c.subject.size() / 50;
        EXPECT_EQ(rw.check(c.subject, stride).size(), c.matches) << Rewrite::shown(c.subject);
    }
}

// Subjects glued from pieces of the pattern and of what surrounds it.
void run_random(Rewrite& rw, const std::vector<std::string>& pieces, unsigned seed, int subjects) {
    // A fixed seed and a plain remainder give the same subjects everywhere; the standard
    // distributions may differ between libraries, which would make a failure hard to repeat.
    std::mt19937 rng(seed);
    // Matches over all subjects. For 4000 subjects the sum has to exceed 200, or the comparison
    // would mostly be "none" against "none" and prove little.
    size_t matching = 0;
    // Stops at the first failure, since one differing subject tends to be followed by many more
    // with the same cause.
    for (int i = 0; i < subjects && !testing::Test::HasFailure(); ++i) {
        std::string s;
        // Between 1 and 12 pieces, with repeats allowed.
        for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % pieces.size()];
        matching += rw.check(s).size();
    }
    // The pieces make real matches often enough to test them.
    EXPECT_GT(matching, static_cast<size_t>(subjects) / 20);
}

}  // namespace

TEST(SignatureRewrites, IncludeOfIcoFileFindsThePlainPatternsMatches) {
    Rewrite rw(PLAIN_INCLUDE_ICO, INCLUDE_ICO);
    // Longer than INTERPRETED_MAX, so the subjects built from it run with the JIT only and from
    // sampled offsets.
    const std::string blanks(5000, ' ');
    // The two parentheses are optional independently of each other, so unbalanced ones still
    // match, while the closing quote must repeat the opening one. Up to 400 characters may stand
    // between the quote and the extension, hence the pairs with 400 and 401, once with a plain and
    // once with an escaped dot.
    run_cases(rw, {
        {"octal path", "<?php\n@include \"\\057home\\057u\\057public_html\\057.6f1a2b3c\\056ico\";\ndefine('A', 1);", 1},
        {"plain path, its line end", "<?php\ninclude '/tmp/.x.ico';\r\necho 1;", 1},
        {"require_once in parentheses", "require_once('/a/b.ico');\n", 1},
        {"hex escapes, blanks everywhere", "@require ( \"x\\x2e\\x69\\x63\\x6f\" ) ;\t \n", 1},
        {"mixed escapes", "include \"a\\056i\\x63\\157\";", 1},
        {"caseless", "INCLUDE_ONCE '/A.ICO';", 1},
        {"unclosed parenthesis", "include ('/x.ico';", 1},
        {"closing parenthesis only", "include '/x.ico');", 1},
        {"two statements back to back", "include 'a.ico';include 'b.ico';", 2},
        {"two with at-signs back to back", "@include 'a.ico';@require \"b.ico\";", 2},
        {"doubled at-sign", "@@include 'a.ico';", 1},
        {"at-sign after text", "x@include 'a.ico';", 1},
        {"other file", "include 'templates/header.php';", 0},
        {"quotes that differ", "include '/x.ico\";", 0},
        {"no semicolon", "include '/x.ico'\n", 0},
        {"nothing before the extension", "include '.ico';", 0},
        {"extension in the middle", "include 'a.ico.php';", 0},
        {"path built from a constant", "require __DIR__ . '/x.ico';", 0},
        {"line end inside the path", "include '/x\n.ico';", 0},
        {"word that starts like the keyword", "$inclusion = 'x.ico';", 0},
        {"request, not require", "$_REQUEST['x.ico'];", 0},
        {"unterminated string", "include '/x.ico", 0},
        {"400 bytes before the extension", "include '" + std::string(400, 'a') + ".ico';", 1},
        {"401 bytes before the extension", "include '" + std::string(401, 'a') + ".ico';", 0},
        {"400 bytes before an escaped extension", "include '" + std::string(400, 'a') + "\\056ico';", 1},
        {"401 bytes before an escaped extension", "include '" + std::string(401, 'a') + "\\056ico';", 0},
        {"long blank run before the path", "include" + blanks + "'/x.ico';", 1},
        {"long blank run and no path", "include" + blanks + "x;", 0},
        {"long blank run before the semicolon", "include '/x.ico'" + blanks + ";", 1},
        {"long blank run and no semicolon", "include '/x.ico'" + blanks + "x;", 0},
        {"long text without the letter u", std::string(200000, 'x') + "\ninclude '/x.ico';", 1},
        {"many keyword beginnings", times("inclu requ ", 20000) + "@include 'x.ico';", 1},
        {"many at-signs", std::string(100000, '@') + "include 'x.ico';", 1},
        {"many statements", times("include 'a.ico';\n", 2000), 2000},
    });
}

TEST(SignatureRewrites, AppendedNdswLoaderFindsThePlainPatternsMatches) {
    Rewrite rw(PLAIN_NDSW, NDSW);
    const std::string blanks(100000, ' ');
    // Short enough that subjects with two of these runs stay below 4096 bytes, where every offset
    // is compared and the interpreter takes part too.
    const std::string short_run(300, ' ');
    // No count exceeds 1 because a match reaches to the end. The check may start in the middle of
    // a word, so "wif(" matches from its "i", but typeof needs white space after it.
    run_cases(rw, {
        {"after a statement", "function ok(){}\n;if(ndsw===undefined){var a=1;}", 1},
        {"typeof and a quoted undefined", "x();\nif(typeof ndsj==\"undefined\"){(function(){})();}", 1},
        {"blanks and tabs around a semicolon", "a();  \t ;  \tif ( typeof NDSW === 'undefined' ) {x}", 1},
        {"caseless", "IF(NDSW===UNDEFINED){", 1},
        {"line ends", "x;\r\nif(ndsw===undefined){\r\n}", 1},
        {"brace on the next line", "\r\n\t;\tif(ndsj == \"undefined\")\n{", 1},
        {"two loaders", "if(ndsw===undefined){} if(ndsj===undefined){}", 1},
        {"nested check", "if(if(ndsw===undefined){", 1},
        {"letters j and w right before", "w;if(ndsw===undefined){", 1},
        {"j and blanks right before", "jj  if(ndsj===undefined){", 1},
        {"w glued to the check", "wif(ndsw===undefined){", 1},
        {"two semicolons", ";;if(ndsw===undefined){", 1},
        {"semicolon, blank, semicolon", "; ;if(ndsw===undefined){", 1},
        {"endsWith before the loader", "s.endsWith('x') && f(); if(ndsw===undefined){}", 1},
        {"endsWith alone", "s.endsWith('x');", 0},
        {"no brace", "if(ndsw===undefined)x{", 0},
        {"other variable", "if(ndsx===undefined){", 0},
        {"quotes that differ", "if(ndsw==='undefined\"){", 0},
        {"assignment", "if(ndsw=undefined){", 0},
        {"typeof without a blank", "if(typeofndsw===undefined){", 0},
        {"unterminated", "if(ndsw===undefined", 0},
        {"check at the very end", "x\nif(ndsw===undefined){", 1},
        {"long blank run before", blanks + "if(ndsw===undefined){}", 1},
        {"text and a long blank run before", "x" + blanks + "if(ndsw===undefined){}", 1},
        {"long blank runs inside", "if(" + blanks + "typeof" + blanks + "ndsj" + blanks + "==" + blanks +
                                       "undefined)" + blanks + "{",
         1},
        {"long blank run and no check", blanks + "ndsw", 0},
        {"many semicolons", std::string(100000, ';') + "if(ndsj===undefined){", 1},
        {"i and blanks", times("i ", 50000) + "ndsw", 0},
        {"many checks that fail", times("if(ndsw", 20000), 0},
        {"many endsWith", times("endsWith ", 20000), 0},
        {"long text without j or w", std::string(200000, 'x') + "\n;if(ndsw===undefined){var a=1;}\n", 1},
        // Tries inside a blank run that fail after it (every offset is compared).
        {"blank run, then a semicolon and the check", ";" + short_run + short_run + ";if(ndsw===undefined){", 1},
        {"blank run, then a check that fails", std::string("x") + std::string(600, '\t') + "if(ndsw===x){", 0},
        {"blank run after a w whose next w is the name", "w" + short_run + short_run + "ndsw===undefined){", 0},
        {"blank run, then if and more blanks", ";" + short_run + "if(" + short_run + "x", 0},
        {"mixed blanks, then the check", "x \t \t" + short_run + "\tif (typeof ndsj == 'undefined') {", 1},
    });
}

// A try that starts inside a run of blanks crosses the rest of the run
// before it can fail, so trying each place of a long run one after another
// would take time quadratic in its length (hours for a few MiB).
TEST(SignatureRewrites, AppendedNdswLoaderIsLinearOverLongBlankRuns) {
    // 4 MiB, or 4194304 blanks. Trying each place and crossing the rest of the run every time
    // would take about 8.8 million million steps.
    const std::string run(4u << 20, ' ');
    const std::string tabs(4u << 20, '\t');
    const std::vector<Case> cases = {
        {"blanks between text", "x" + run + "x", 0},
        {"tabs after the open parenthesis", "if(" + tabs + "x", 0},
        {"blanks after a w whose next w is the name", "w" + run + "ndsw===x", 0},
        {"blanks, then the check", "x" + run + "if(ndsw===undefined){}", 1},
    };
    auto ctx = Pcre2MatchContext::for_scanning();
    // The interpreter is timed as well because the JIT can hide a slow pattern behind its
    // shortcuts over blanks.
    for (bool jit : {true, false}) {
        const Pcre2Code code = compile(table_pattern(NDSW), jit);
        // Measures processor time, so a busy machine doesn't fail the test. It starts after the
        // compilation and covers the four cases together.
        const std::clock_t begin = std::clock();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Also checks the result, as a pattern that gave up early on a long run would be fast
            // but wrong.
            EXPECT_EQ(Rewrite::walk(code, c.subject, ctx).size(), c.matches);
        }
        // Linear work is a few milliseconds here.
        EXPECT_LT(double(std::clock() - begin) / CLOCKS_PER_SEC, 20.0) << (jit ? "JIT" : "interpreter");
    }
}

TEST(SignatureRewrites, RandomSubjectsFromThePatternsPieces) {
    {
        // Each table row has its own block, so the name in the trace and the compiled codes are
        // gone before the next one starts.
        SCOPED_TRACE(INCLUDE_ICO);
        Rewrite rw(PLAIN_INCLUDE_ICO, INCLUDE_ICO);
        // Half keywords such as "inclu" and "requ" make near misses, escapes mix with plain
        // letters, and the two whole statements keep the share of matching subjects high enough.
        run_random(rw,
                   {"@", "include", "INCLUDE", "require", "Require", "_once", "inclu", "requ", "u", "U", "incl", "req",
                    "(", ")", " ", "\t", "\n", "\r", "'", "\"", ".", "ico", ".ico", "\\x2e", "\\056", "\\x69", "\\151",
                    "\\x63", "\\143", "\\x6f", "\\157", "i", "c", "o", ";", "x", "/", "include '/a.ico';",
                    "@require_once(\"x\\056ico\");"},
                   20261227, 4000);
    }
    {
        SCOPED_TRACE(NDSW);
        Rewrite rw(PLAIN_NDSW, NDSW);
        // The blanks, semicolons and single letters i, w and j form the places just before a
        // check, where a rewritten row could pick another start than the plain pattern; the whole
        // checks provide the matches.
        run_random(rw,
                   {";", " ", "\t", "\n", "\r", "i", "I", "if", "IF", "f", "(", ")", "typeof", "TypeOf", " typeof ",
                    "nds", "NDS", "ndsw", "ndsj", "NDSW", "w", "j", "=", "==", "===", "undefined", "'undefined'",
                    "\"undefined\"", "'", "\"", "{", "}", "x", "endsWith", "if(ndsw===undefined){",
                    ";if(typeof ndsj==\"undefined\"){", " if (ndsw == 'undefined') {"},
                   20261228, 4000);
    }
}
