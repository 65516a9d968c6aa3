/*
 * Checks signature loading from three sides: small tables written inline, damaged copies of the
 * encoded database, and the real database in the build directory. Inline tables go through
 * parse_tsv_signatures, render flattens the resulting set to one string, and LogLines captures the
 * messages that explain skipped rows. The file tests build each damaged input from the layer they
 * want to break, write it to a per-process directory and load it by path. The built database is
 * compared with the repository table and then run against infected and ordinary samples. Log
 * filter, log capture, the BUILD_PATH_ENV variable and the temporary directory belong to the whole
 * process, so tests reset them when done and two LogLines must not overlap.
 */
#include "remedor/signatures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/log.hpp"
#include "utils/text_file.hpp"

using namespace kestrion;
using namespace kestrion::remedor::signatures;
namespace fs = std::filesystem;

namespace {

// Collects this module's log lines at every level while alive.
class LogLines {
public:
    // The filter mutes the other modules, so a test can count lines as well as search them. The
    // callback keeps a pointer to this object, which therefore must stay where it was built until
    // the destructor unhooks it; a copy would not receive lines.
    LogLines() {
        log::set_filter("off,kestrion::remedor::signatures=trace");
        log::set_capture([this](log::Level level, std::string_view, std::string_view message) {
            // Indexed by the number of the level, so the order must follow log::Level, from trace
            // at 0 to error at 4.
            static const char* NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
            lines.push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(message));
        });
    }
    // The capture goes first, so that nothing logged afterwards can reach the vector that is about
    // to be destroyed. The filter becomes "info" whatever it was before.
    ~LogLines() {
        log::set_capture(nullptr);
        log::set_filter("info");
    }
    // Compares whole lines including the level prefix, so a message logged at the wrong level or
    // with extra text does not count.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::string joined() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::vector<std::string> lines;
};

// There is no default label, which lets compilers warn when a new Kind lacks a case; "?" is left
// for values outside the enumeration.
const char* kind_name(FileMask::Kind k) {
    switch (k) {
        case FileMask::Kind::Any: return "Any";
        case FileMask::Kind::Php: return "Php";
        case FileMask::Kind::Html: return "Html";
        case FileMask::Kind::Js: return "Js";
        case FileMask::Kind::Ss: return "Ss";
        case FileMask::Kind::Custom: return "Custom";
    }
    return "?";
}

// name|type|mask|replacement for every signature, ";"-separated.
std::string render(const SignatureSet& set) {
    std::string out;
    for (const auto& s : set.signatures) {
        if (!out.empty()) out += ";";
        // The quotes keep an empty replacement apart from an absent one: the first prints as ''
        // and the second as none.
        out += fmt::format("{}|{}|{}|{}", s.name, s.sig_type, kind_name(s.file_mask.kind()),
                           s.replacement ? "'" + *s.replacement + "'" : "none");
    }
    return out;
}

std::string source_path(const std::string& rel) { return std::string(MALVORN_SOURCE_DIR) + "/" + rel; }
std::string built_db() { return std::string(MALVORN_BINARY_DIR) + "/" + std::string(DB_FILE_NAME); }

// The process id keeps test programs that run side by side apart. Calls within one process return
// the same directory, and an existing one is accepted, so a test that needs it empty relies on
// earlier tests having removed it.
fs::path temp_dir() {
    fs::path dir = fs::temp_directory_path() / fmt::format("malvorn-sig-{}", ::getpid());
    fs::create_directories(dir);
    return dir;
}

// Truncation lets one path be reused for several inputs, and the stream closes on return, so the
// bytes can be read back by the next statement.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The outer layers of the database file around already-compressed bytes.
std::string wrap_compressed(std::string_view compressed) {
    // Starting from compressed bytes lets a caller damage the deflate stream while the layers
    // around it stay valid, so the loader gets as far as inflating before it fails.
    std::string text = utils::base64::encode(compressed);
    for (char& c : text) {
        // ROT13 on letters; digits and the other base64 characters stay as they are. The else
        // matters: 'a' becomes 'n' in the first branch, and a second independent test would turn
        // it straight back into 'a'.
        if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) c = static_cast<char>(c + 13);
        else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) c = static_cast<char>(c - 13);
    }
    // Reversal comes last here, so the loader has to undo it first. Any base64 padding ends up at
    // the front of the file.
    std::reverse(text.begin(), text.end());
    return text;
}

}  // namespace

// Each row rule, through the loaded set, its version, its counts and the
// line that explains a skip.
TEST(SignatureTable, RowRules) {
    struct Case {
        const char* what;
        // A line is trimmed before it is split at tabs. "n\t\t0\tabc\t" thus has four fields and
        // no replacement, while in "n\tFELMARK_ANY\t4\tabc\t\tsixth" the sixth field protects the
        // empty fifth, which becomes an empty replacement.
        std::string table;
        bool standard_only;
        std::string signatures;  // render()
        // Only a pattern that does not compile counts as failed: the row with "a(" beside a good
        // one gives "1 1 0". Rows dropped for too few fields, a bad type, a bad mask or no pattern
        // leave the three counts untouched.
        std::string counts;      // "kept failed advanced"
        // The wording tells two type errors apart: 256 is refused while parsing and is "invalid",
        // whereas 2 parses but names no type and is "unknown".
        std::string log_line;    // a line that must be logged ("" for none required)
        // Cases that leave this out expect "n/a", the version of a set for which no row supplied a
        // string version.
        std::string version = "n/a";
    } cases[] = {
        {"too few fields", "a\tFELMARK_PHP\t0\n", false, "", "0 0 0",
         "DEBUG Skipping line 1 with 3 fields (need >=4)"},
        {"line numbers count empty lines", "\n\nn\t\t0\n", false, "", "0 0 0",
         "DEBUG Skipping line 3 with 3 fields (need >=4)"},
        {"white space and CRLF trimmed from the line", "  n\tFELMARK_PHP\t0\tabc \r\n", false, "n|0|Php|none",
         "1 0 0", ""},
        {"a line of tabs is skipped silently", "\t\t\t\t\r\n", false, "", "0 0 0", ""},
        {"trailing tab is trimmed: no replacement", "n\t\t0\tabc\t\n", false, "n|0|Any|none", "1 0 0", ""},
        {"empty fifth field before a sixth", "n\tFELMARK_ANY\t4\tabc\t\tsixth\n", false, "n|4|Any|''", "1 0 0",
         ""},
        {"fields after the fifth ignored", "n\tFELMARK_SS\t5\tabc\tR\tx\ty\n", false, "n|5|Ss|'R'", "1 0 0", ""},
        {"type with a leading space", "n\t\t 1\tabc\n", false, "", "0 0 0", "DEBUG Skipping line 1: invalid sig_type ' 1'"},
        {"type with a plus sign", "n\tFELMARK_JS\t+1\tabc\n", false, "n|1|Js|none", "1 0 0", ""},
        {"type 2 is unknown", "n\t\t2\tabc\n", false, "", "0 0 0", "DEBUG Skipping line 1: unknown sig_type 2"},
        {"type 256 is invalid", "n\t\t256\tabc\n", false, "", "0 0 0", "DEBUG Skipping line 1: invalid sig_type '256'"},
        {"type -0 is invalid", "n\t\t-0\tabc\n", false, "", "0 0 0", "DEBUG Skipping line 1: invalid sig_type '-0'"},
        {"lower-case keyword is a custom mask", "n\t felmark_html \t3\tabc\n", false, "n|3|Custom|none", "1 0 0",
         ""},
        {"custom mask that does not compile", "n\t(\t0\tabc\n", false, "", "0 0 0",
         "WARN Skipping signature: custom file mask '(' failed to compile: "
         "PCRE2 compile error at offset 1: missing closing parenthesis"},
        {"pattern that does not compile", "bad\tFELMARK_HTML\t0\ta(\nok\t\t0\tb\n", false, "ok|0|Any|none", "1 1 0",
         "DEBUG Failed to compile signature bad (line 1): PCRE2 compile error at offset 2: missing closing "
         "parenthesis"},
        {"a lone hyphen is no pattern", "n\t\t1\t-\n", false, "", "0 0 0", "DEBUG Skipping line 1: no pattern '-'"},
        {"an empty pattern is no pattern", "n\t\t1\t\tR\n", false, "", "0 0 0", "DEBUG Skipping line 1: no pattern ''"},
        {"version row", "System-Data\t\t0\t{\"version\":\"v7\"}\nn\t\t0\tabc\n", false, "n|0|Any|none", "1 0 0", "",
         "v7"},
        {"last string version wins", "System-Data\t\t0\t{\"version\":\"v1\"}\nSystem-Data\t\t0\t{\"version\":2}\n",
         false, "", "0 0 0", "", "v1"},
        {"numeric version is ignored", "System-Data\t\t0\t{\"version\":3}\n", false, "", "0 0 0", ""},
        {"version row that is not JSON", "System-Data\t(\tx\tnot json\n", false, "", "0 0 0", ""},
        {"the name match is case-sensitive", "system-data\t\t0\t{\"version\":\"v1\"}\n", false,
         "system-data|0|Any|none", "1 0 0", ""},
        {"advanced rows skipped, one id per distinct pattern",
         "A-B-12-js.inject\t\t0\tsame\nA-B-13-html-2\t\t0\tsame\nC-D-14-iframe\t\t0\tother\nA-B-15-js.php\t\t0\tx\n",
         true, "A-B-15-js.php|0|Any|none", "1 0 2", "DEBUG Skipping advanced signature: A-B-12-js.inject"},
        {"advanced rows kept without the flag", "A-B-12-js.inject\t\t0\tsame\n", false, "A-B-12-js.inject|0|Any|none",
         "1 0 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built before the parse and destroyed at the end of the iteration, so each case sees its
        // own lines and nothing from the case before.
        LogLines log;
        SignatureSet set = parse_tsv_signatures(c.table, c.standard_only);
        EXPECT_EQ(render(set), c.signatures);
        EXPECT_EQ(set.version, c.version);
        int kept, failed, advanced;
        // A malformed counts string ends the test here, before the three integers could be read
        // without a value.
        ASSERT_EQ(std::sscanf(c.counts.c_str(), "%d %d %d", &kept, &failed, &advanced), 3);
        // The summary is expected in every case, even when the table yields no signature at all.
        EXPECT_TRUE(log.has(fmt::format("INFO Loaded {} cleanup signatures ({} failed, {} advanced skipped)", kept,
                                        failed, advanced)))
            << log.joined();
        // The third count is of distinct pattern ids, not of rows. Three rows are skipped in the
        // advanced case, two with the pattern "same" and one with "other", so both the log and the
        // set say 2.
        EXPECT_EQ(set.skipped_advanced_ids.size(), static_cast<size_t>(advanced));
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.has(c.log_line)) << log.joined();
        } else if (c.signatures.empty()) {
            // With no signature kept and no explanation expected, the summary must be the only
            // line, which proves that the row was dropped or consumed without a message. Where a
            // signature is kept, extra lines are not checked.
            EXPECT_EQ(log.lines.size(), 1u) << "skipped silently:\n" << log.joined();
        }
    }
}

TEST(SignatureTable, PlaceholdersIdsAndCompiledFlags) {
    // Neighbouring placeholders do not share an "@": in "@<qq>@@<d>@" the first ends before the
    // second begins, giving ['"] followed by \d+. The parentheses and other plain text pass
    // through unescaped.
    EXPECT_EQ(expand_placeholders("@<v>@=@<qq>@@<d>@@<q>@;@<id>@(@<v>@)"),
              R"(\$[a-zA-Z0-9_]+=['"]\d+['"]{0,1};[a-zA-Z0-9_]+(\$[a-zA-Z0-9_]+))");
    // An unknown name and an unclosed placeholder are left exactly as written.
    EXPECT_EQ(expand_placeholders("@<vv>@ @<q@"), "@<vv>@ @<q@");
    // The values agree with CRC-32, printed as eight lower-case hex digits with leading zeros
    // kept, hence "00000000" for empty text.
    EXPECT_EQ(signature_id("abc"), "352441c2");
    EXPECT_EQ(signature_id(""), "00000000");

    // Placeholders expand before compiling; the id is of the text as written;
    // the pattern is caseless, multiline and dotall.
    const std::string field = "^EVAL\\(@<v>@.x";
    // The fourth part of the name is "js", so with the standard-only flag the row is skipped and
    // just its id remains. The id matches signature_id of the unexpanded field, so changing the
    // expansion of a placeholder does not change ids.
    SignatureSet set = parse_tsv_signatures("A-B-1-js\t\t0\t" + field + "\n", true);
    EXPECT_TRUE(set.skipped_advanced_ids.contains(signature_id(field)));
    set = parse_tsv_signatures("n\t\t0\t" + field + "\n", false);
    ASSERT_EQ(set.signatures.size(), 1u);
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // Each flag is needed for this match: "^" must hold after the first newline, "EVAL" must match
    // "eval", and "." must match the newline after "$a_1". The outer value() rejects a match
    // error; the inner has_value() says whether something was found.
    EXPECT_TRUE(set.signatures[0].pattern.find("<?php\neval($a_1\nx", ctx).value().has_value());
}

// The cases fix how a name is read: two non-empty parts, a part of digits, then the rest as a
// fourth part that may hold hyphens. A final hyphen with digits is cut off, case is folded and the
// remainder is split at dots. "rvd-inj-100-JS-42" therefore reduces to the word "js" and is
// advanced. One of js, html or iframe must be a whole word, and words such as php, phish, bkdr or
// wshll veto it: "js.php" is not advanced.
TEST(SignatureTable, AdvancedNames) {
    struct Case {
        const char* name;
        bool advanced;
    } cases[] = {
        {"RVD-INJ-100-js", true},
        {"RVD-INJ-100-html.spam", true},
        {"RVD-INJ-100-a.iframe.b", true},
        {"rvd-inj-100-JS-42", true},          // trailing revision cut off, upper case folded
        {"RVD-INJ-100-js-4a", false},        // "js-4a" is one word
        {"RVD-INJ-100-js.php", false},
        {"RVD-INJ-100-iframe.phish", false},
        {"RVD-INJ-100-js.bkdr", false},
        {"RVD-INJ-100-js.b\xE2\x84\xAA" "dr", false},  // KELVIN SIGN lower-cases to "k"
        {"RVD-INJ-100-html.wshll", false},
        {"RVD-INJ-10a-js", false},           // third part must be digits
        {"RVD--100-js", false},
        {"RVD-INJ--js", false},
        {"RVD-INJ-100-", false},
        {"RVD-INJ-100", false},
        {"RVD-INJ-100--7", false},           // the cut leaves nothing
        {"RVD-INJ-100-x-y-js", false},       // fourth part "x-y-js" keeps its hyphens
        {"RVD-INJ-100-x.y-js.html", true},
        {"RVD-INJ-100-javascript", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_advanced_signature(c.name), c.advanced) << c.name;
}

// Keyword masks judge the end of the file name, so "/site.php5/index" is no PHP file although a
// directory looks like one. The PHP mask also takes .vir, .txt and .suspected names but refuses
// .phps and .php.bak. Custom masks are searched in the whole path, which is how "/uploads/"
// accepts a file inside that directory.
TEST(FileMasks, WhichPathsEachMaskAccepts) {
    struct Case {
        std::string mask;
        std::string path;
        bool accepted;
    } cases[] = {
        {"", "/x/anything.bin", true},
        {"FELMARK_SS", "/x/anything.bin", true},
        {"FELMARK_PHP", "/site/INDEX.PHP", true},
        {"FELMARK_PHP", "/site/a.php7", true},
        {"FELMARK_PHP", "/site/a.php81", true},
        {"FELMARK_PHP", "/site/a.phtml", true},
        {"FELMARK_PHP", "/site/a.pht", true},
        {"FELMARK_PHP", "/site/a.PHP.suspected", true},
        {"FELMARK_PHP", "/site/a.vir", true},
        {"FELMARK_PHP", "/site/readme.txt", true},
        {"FELMARK_PHP", "/site/a.phps", false},
        {"FELMARK_PHP", "/site/a.php.bak", false},
        {"FELMARK_PHP", "/site/a.php-old", false},
        {"FELMARK_PHP", "/site.php5/index", false},
        {"FELMARK_HTML", "page.html", true},
        {"FELMARK_HTML", "page.htm", true},
        {"FELMARK_HTML", "theme.TPL", true},
        {"FELMARK_HTML", "db.inc", true},
        {"FELMARK_HTML", ".htm", true},
        {"FELMARK_HTML", "htm", false},
        {"FELMARK_HTML", "page.xhtml5", false},
        {"FELMARK_JS", "app.JS", true},
        {"FELMARK_JS", ".js", true},
        {"FELMARK_JS", "app.json", false},
        {"FELMARK_JS", "a.jsx", false},
        {"/uploads/", "/site/UPLOADS/x.gif", true},   // custom masks are caseless
        {"^b", "a\nb", false},                        // ... without multiline
        {"a.b", "a\nb", false},                       // ... and without dotall
        {"(a+)+b", std::string(40, 'a') + "c b", false},  // a match error is no match
    };
    // The context matters to the "(a+)+b" case: the nested repeat can split forty a's in an
    // exponential number of ways, and the match ends in an error instead of an answer. The subject
    // ends in "b" because PCRE2 can reject at once a subject that lacks a character the pattern
    // requires.
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (const auto& c : cases) {
        auto mask = FileMask::parse(c.mask);
        ASSERT_TRUE(mask.has_value()) << c.mask;
        EXPECT_EQ(mask->matches(c.path, ctx), c.accepted) << c.mask << " on " << c.path;
    }
    // Digits may follow "php", as in php5 and php81, but a letter or a hyphen may not. A bare
    // "php" has no dot and so no extension, and a dot in a directory name does not count.
    struct Ext {
        const char* path;
        bool php;
    } exts[] = {{"a.php", true}, {"a.php5", true}, {"a.php81", true}, {"a.phps", false},
                {"a.php-old", false}, {"php", false}, {"a.ph", false}, {"/d.php/file", false}};
    for (const auto& e : exts) EXPECT_EQ(has_php_extension(e.path), e.php) << e.path;
}

// Of seven rows three survive: the version row, whose JSON text is taken as a pattern, the row
// with a broken mask and an unknown type, and the one with a placeholder. The row without a fourth
// field, the hyphen and the empty pattern drop out uncounted; "a(" is the one failure.
TEST(RescanPatterns, EveryPatternFieldWithoutFiltering) {
    LogLines log;
    auto patterns = parse_rescan_patterns_from_tsv(
        "System-Data\t\t0\t{\"version\":\"v1\"}\n"
        "A-B-1-js\t(\t9\tabc\n"      // mask, type and name are not looked at
        "short\t\t0\n"
        "dash\t\t0\t-\n"
        "empty\t\t0\t\tR\n"
        "bad\t\t0\ta(\n"
        "q\t\t0\t@<qq>@x\n");
    ASSERT_EQ(patterns.size(), 3u);
    EXPECT_EQ(patterns[0].id, signature_id("{\"version\":\"v1\"}"));
    EXPECT_EQ(patterns[1].id, "352441c2");
    // The id is taken from the text before expansion, as for skipped_advanced_ids, so ids from
    // both loaders can be compared.
    EXPECT_EQ(patterns[2].id, signature_id("@<qq>@x"));
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // The placeholder became a quote of either kind, and "X" matches "x" because these patterns
    // are caseless too.
    EXPECT_TRUE(patterns[2].pattern.find("a'X", ctx).value().has_value());
    EXPECT_TRUE(log.has("DEBUG Failed to compile rescan pattern (line 6): PCRE2 compile error at offset 2: missing "
                        "closing parenthesis"))
        << log.joined();
    EXPECT_TRUE(log.has("INFO Loaded 3 rescan patterns (1 failed)")) << log.joined();
}

// The database that the build wrote beside the binary is the repository's
// table, and every row of it loads.
TEST(BuiltinDatabase, RoundTripsTheRepositoryTable) {
    auto table = utils::read_file(source_path("data/signatures.tsv"));
    ASSERT_TRUE(table.has_value());
    auto file = utils::read_file(built_db());
    ASSERT_TRUE(file.has_value()) << built_db();
    // Comparing decoded text and not encoded bytes means that a different but equivalent
    // compression still passes.
    EXPECT_EQ(decode_database(*file).value(), *table);
    EXPECT_EQ(decode_database(encode_database(*table)).value(), *table);

    // These counts are made with plain string operations, independently of the loader, so that its
    // results can be checked against them.
    size_t rows = 0, version_rows = 0, advanced = 0;
    std::vector<std::string> names;
    for (size_t pos = 0; pos < table->size();) {
        size_t nl = table->find('\n', pos);
        std::string line = table->substr(pos, nl - pos);
        // Without a final newline nl is npos: substr has then stopped at the end of the text, and
        // pos must be set to the size, since npos + 1 wraps to 0 and the loop would start over for
        // ever.
        pos = nl == std::string::npos ? table->size() : nl + 1;
        if (line.empty()) continue;
        ++rows;
        std::string name = line.substr(0, line.find('\t'));
        // Version rows count in rows but not in names, because they yield no signature yet do
        // yield a rescan pattern.
        if (name == "System-Data") ++version_rows;
        else names.push_back(name);
        if (is_advanced_signature(name)) ++advanced;
    }
    EXPECT_EQ(version_rows, 1u);
    // With no advanced row in the table, the standard-only checks further down would pass without
    // proving anything.
    EXPECT_GT(advanced, 0u);

    LogLines log;
    auto set = load_signatures(built_db(), false);
    ASSERT_TRUE(set.has_value()) << set.error().chain();
    std::vector<std::string> loaded;
    for (const auto& s : set->signatures) loaded.push_back(s.name);
    // Equality of the two lists shows that no row was dropped and that signatures keep the order
    // of the table.
    EXPECT_EQ(loaded, names);
    EXPECT_NE(set->version, NO_VERSION);
    EXPECT_TRUE(log.has("INFO Loading cleanup signatures from \"" + built_db() + "\""));
    EXPECT_TRUE(log.has(fmt::format("INFO Loaded {} cleanup signatures (0 failed, 0 advanced skipped)", names.size())));

    auto standard = load_signatures(built_db(), true);
    ASSERT_TRUE(standard.has_value());
    EXPECT_EQ(standard->signatures.size(), names.size() - advanced);
    // The ids form a set, so this also requires that no two advanced rows in the table share the
    // same pattern text.
    EXPECT_EQ(standard->skipped_advanced_ids.size(), advanced);

    auto rescan = load_rescan_patterns(built_db());
    ASSERT_TRUE(rescan.has_value());
    // The version row is included, so its JSON has to compile as a pattern as well.
    EXPECT_EQ(rescan->size(), rows);

    // Custom signatures: the same table as plain base64, white space around it.
    auto custom = load_from_base64("\n  " + utils::base64::encode(*table) + "\r\n", false);
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->signatures.size(), names.size());
    EXPECT_EQ(load_rescan_patterns_from_base64(utils::base64::encode(*table))->size(), rows);
}

// Each encoding layer damaged on its own gives its own message, with the
// cause behind it; signatures and rescan patterns load alike.
TEST(DatabaseFile, DamagedLayersNameTheirLayer) {
    const std::string table = "n\t\t0\tabc\n";
    std::string good = encode_database(table);
    std::string packed = utils::deflate::deflate_raw(table);
    std::string bad_block = packed;
    // The lowest three bits of the first byte are the deflate block header. With 0xFF they select
    // block type 3, which the format reserves, so inflating fails at the very first block.
    bad_block[0] = static_cast<char>(0xFF);

    fs::path dir = temp_dir();
    struct Case {
        const char* what;
        std::string file;  // written to disk unless "missing"
        // Just the outermost message. The table with byte 0xFF, which valid UTF-8 never contains,
        // is expected under the inflate message, because the check for text belongs to that layer.
        std::string outer;
    } cases[] = {
        {"missing file", "missing", "Failed to read database file: \"" + (dir / "missing.db").string() + "\""},
        {"not reversed", std::string(good.rbegin(), good.rend()), "Base64 decode failed"},
        {"a byte outside the alphabet", good.substr(0, 4) + "!" + good.substr(5), "Base64 decode failed"},
        {"corrupt deflate block", wrap_compressed(bad_block), "Deflate inflate failed"},
        {"truncated deflate stream", wrap_compressed(packed.substr(0, packed.size() - 2)), "Deflate inflate failed"},
        {"table not UTF-8", wrap_compressed(utils::deflate::deflate_raw("n\t\t0\t\xff\n")), "Deflate inflate failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing is written for the missing file; the other cases overwrite the same db.db in
        // turn.
        fs::path path = dir / (c.file == "missing" ? "missing.db" : "db.db");
        if (c.file != "missing") write_file(path, c.file);
        auto sigs = load_signatures(path.string(), false);
        ASSERT_FALSE(sigs.has_value());
        EXPECT_EQ(sigs.error().what(), c.outer);
        // At least two messages means that the underlying cause was kept behind the layer's own
        // message.
        EXPECT_GE(sigs.error().messages().size(), 2u) << sigs.error().chain();
        auto rescan = load_rescan_patterns(path.string());
        ASSERT_FALSE(rescan.has_value());
        EXPECT_EQ(rescan.error().chain(), sigs.error().chain());
    }
    auto missing = load_signatures((dir / "missing.db").string(), false);
    EXPECT_EQ(missing.error().chain(), "Failed to read database file: \"" + (dir / "missing.db").string() +
                                           "\": No such file or directory (os error 2)");
    // A device or a FIFO given as the database is neither read without end nor waited on.
    ::alarm(60);
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end.
    // If a load hangs, the alarm kills the process after 60 seconds; it is cancelled after the
    // loop so that it cannot strike a later test. mkfifo fails on an existing path, so the
    // directory must not hold one already.
    ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0644), 0);
    for (std::string special : {std::string("/dev/zero"), (dir / "fifo.db").string()}) {
        auto refused = load_signatures(special, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().chain(),
                  "Failed to read database file: \"" + special + "\": not a regular file (" +
                      (special == "/dev/zero" ? "character device" : "FIFO") + ")");
    }
    ::alarm(0);
    // Leading and trailing white space around the encoded text is ignored.
    write_file(dir / "db.db", " \n" + good + "\n\t");
    EXPECT_EQ(load_signatures((dir / "db.db").string(), false)->signatures.size(), 1u);

    // White space is accepted around custom text but not within it, hence the tab in the first
    // case. Bad UTF-8 has its own message here, as there is no inflate layer to report it.
    struct Custom {
        std::string text;
        std::string outer;
    } customs[] = {
        {"bi\tx", "Failed to decode base64 signature"},
        {utils::base64::encode("n\t\t0\t\xff\n"), "Decoded signature is not valid UTF-8"},
    };
    for (const auto& c : customs) {
        auto sigs = load_from_base64(c.text, false);
        ASSERT_FALSE(sigs.has_value());
        EXPECT_EQ(sigs.error().what(), c.outer);
        auto rescan = load_rescan_patterns_from_base64(c.text);
        ASSERT_FALSE(rescan.has_value());
        EXPECT_EQ(rescan.error().what(), c.outer);
    }
    fs::remove_all(dir);
}

// Shows the lookup order when no installed database exists: the directory in BUILD_PATH_ENV if it
// holds the file, otherwise the directory of the executable. The variable is cleared first, since
// a value inherited from the caller could change the first answer.
TEST(BuiltinDatabase, FoundBesideTheExecutable) {
    if (fs::exists(fs::path(INSTALL_DIR) / DB_FILE_NAME)) GTEST_SKIP() << "an installed database takes precedence";
    // On Linux /proc/self/exe links to the running program, so the result does not depend on the
    // working directory.
    std::string beside = (fs::read_symlink("/proc/self/exe").parent_path() / DB_FILE_NAME).string();
    ASSERT_TRUE(fs::exists(beside)) << "the build writes " << beside;

    ::unsetenv(BUILD_PATH_ENV);
    EXPECT_EQ(resolve_internal_db_path().value(), beside);

    fs::path dir = temp_dir();
    ::setenv(BUILD_PATH_ENV, dir.c_str(), 1);
    EXPECT_EQ(resolve_internal_db_path().value(), beside);  // the variable's directory holds no database
    // One byte is enough because resolving a path does not decode the file. It must be written
    // after the check above, which needs the directory to lack a database.
    write_file(dir / DB_FILE_NAME, "x");
    EXPECT_EQ(resolve_internal_db_path().value(), (dir / DB_FILE_NAME).string());
    ::unsetenv(BUILD_PATH_ENV);
    fs::remove_all(dir);
}

// What the starter table is for: each sample of a known injection hits the
// signature written for it, and ordinary code hits none.
TEST(BuiltinDatabase, SamplesHitTheirSignatureAndCleanCodeHitsNone) {
    auto set = load_signatures(built_db(), false);
    ASSERT_TRUE(set.has_value());
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // Works in two steps, mask first and then pattern, and returns the names that hit in table
    // order. A match error is reported as a test failure; otherwise it would look like a miss and
    // let a clean sample pass.
    auto hits = [&](const std::string& path, const std::string& content) {
        std::vector<std::string> names;
        for (const auto& s : set->signatures) {
            if (!s.file_mask.matches(path, ctx)) continue;
            auto m = s.pattern.find(content, ctx);
            EXPECT_TRUE(m.has_value()) << s.name << " ran into a match error on " << path;
            if (m && *m) names.push_back(s.name);
        }
        return names;
    };
    // The text is 12 + 28 + 80 = 120 bytes, which encodes to 160 base64 characters without
    // padding. Samples are merely matched as text, so the same blob can stand inside gzinflate
    // although it is not deflate data.
    const std::string blob = utils::base64::encode(std::string(12, 'x') + "<?php system($_GET['c']); ?>" +
                                                   std::string(80, 'y'));
    // This gives 31 character codes, and the loop below gives 30 escapes or 90 characters. Length
    // is what separates them from ordinary use: the clean list has the same String.fromCharCode
    // call with two codes.
    std::string codes = "118";
    for (int i = 0; i < 30; ++i) codes += ", 97";
    std::string escapes;
    for (int i = 0; i < 30; ++i) escapes += "%3C";

    struct Sample {
        std::string path, content, signature;
    } infected[] = {
        {"/s/index.php", "<?php eval(gzinflate(base64_decode('" + blob + "'))); ?>\n<?php echo 1;",
         "KST-INJ-1001-php.eval.base64.block"},
        {"/s/index.php", "<?php @eval(base64_decode(\"" + blob + "\"));\n$x = 1;\n", "KST-INJ-1002-php.eval.base64.head"},
        {"/s/page.php", "<html><?php @eval($_POST['cmd']); ?></html>", "KST-BKD-1010-php.bkdr.request.block"},
        {"/s/wp-content/uploads/favicon_2a1f.ico", "<?php @eval($_POST['x']);?>\n",
         "KST-BKD-1011-php.bkdr.request.file"},
        {"/s/x.php", "<?php\n@preg_replace('/.*/e', $_REQUEST['c'], '');\necho 1;",
         "KST-BKD-1012-php.bkdr.preg.eval"},
        {"/s/about.php", "<?php\n$color = '#df5';\n$default_action = 'FilesMan';\n", "KST-SHL-1020-php.wshll.filesman"},
        {"/s/wp-config.php",
         "<?php\n@include \"\\057home\\057u\\057public_html\\057wp-includes\\057.6f1a2b3c\\056ico\";\ndefine('A', 1);",
         "KST-INJ-1021-php.include.ico"},
        {"/s/footer.html", "<p>x</p><script type=\"text/javascript\">eval(String.fromCharCode(" + codes + "));</script>",
         "KST-INJ-2001-js.script.fromcharcode"},
        {"/s/index.htm", "<script>document.write(unescape('" + escapes + "'));</script>", "KST-INJ-2002-js.script.unescape"},
        {"/s/js/app.js", "function ok(){}\n;if(ndsw===undefined){var a=1;}", "KST-INJ-2003-js.appended.ndsw"},
        {"/s/js/app.js", "x();\nif(typeof ndsj==\"undefined\"){(function(){})();}", "KST-INJ-2003-js.appended.ndsw"},
        {"/s/index.php", "<script src=\"http://185.12.34.56/js/x.js\"></script>\n<?php echo 1;",
         "KST-INJ-2004-js.script.src.ip"},
        {"/s/index.html", "</body>\n</html>\n<iframe src=\"http://x.example/\" width=\"1\" height=\"1\"></iframe>",
         "KST-INJ-3001-html.iframe.after.end"},
        {"/s/index.html", "<iframe src=\"http://91.200.1.2/in.cgi?3\" width=\"0\" height=\"0\" frameborder=\"0\"></iframe>",
         "KST-INJ-3002-html.iframe.hidden.ip"},
        {"/s/index.html",
         "<div style=\"position:absolute;left:-9999px\"><a href=\"http://a.example/\">a</a> "
         "<a href=\"http://b.example/\">b</a> <a href=\"http://c.example/\">c</a></div>",
         "KST-INJ-3003-html.hidden.links"},
    };
    for (const auto& s : infected) {
        auto names = hits(s.path, s.content);
        // The expected name has to be among the hits; other signatures may match the same sample.
        EXPECT_NE(std::find(names.begin(), names.end(), s.signature), names.end()) << s.signature;
    }

    // Many of these are near misses of the infected samples: an iframe from a bare address but 640
    // by 480 in size, a tiny iframe from a private address, a script from the local host, or a
    // short fromCharCode call. Loosening a pattern is likely to show up here first.
    struct Clean {
        std::string path, content;
    } clean[] = {
        {"/s/index.html",
         "<noscript><iframe src=\"https://www.googletagmanager.com/ns.html?id=GTM-ABCD\" height=\"0\" width=\"0\" "
         "style=\"display:none;visibility:hidden\"></iframe></noscript>"},
        {"/s/index.html", "<iframe src=\"http://91.200.1.2/cam\" width=\"640\" height=\"480\"></iframe>"},
        {"/s/index.html", "<iframe src=\"http://192.168.1.10/\" width=\"1\" height=\"1\"></iframe>"},
        {"/s/dev.html", "<script src=\"http://127.0.0.1:35729/livereload.js\"></script>"},
        {"/s/index.html", "<script src=\"https://code.jquery.com/jquery-3.7.1.min.js\"></script>"},
        {"/s/index.html", "<script>var hi = String.fromCharCode(72, 105);</script>"},
        {"/s/a.php", "<?php $data = base64_decode($row['payload']); echo esc_html($data);"},
        {"/s/a.php", "<?php if (isset($_POST['submit'])) { echo htmlspecialchars($_POST['name']); } ?>"},
        {"/s/a.php", "<?php eval('?>' . $template); include 'templates/header.php'; require_once __DIR__ . '/favicon.php';"},
        {"/s/a.php", "<?php echo preg_replace('/\\s+/', ' ', $_POST['q']);"},
        {"/s/a.js", "if (typeof jQuery === 'undefined') { throw new Error('needs jQuery'); }"},
        {"/s/a.php", "<?php $default_action = 'view'; ?>"},
    };
    for (const auto& c : clean) {
        auto names = hits(c.path, c.content);
        EXPECT_TRUE(names.empty()) << c.content << " hit " << fmt::format("{}", fmt::join(names, ", "));
    }
}

// The URL lists beside the database: every line an id, a "-" and a pattern
// that compiles the way the lists are compiled; ids unique per list.
TEST(BuiltinDatabase, UrlListsAreWellFormed) {
    for (const char* name : {"blacklistedUrls.db", "whitelistUrls.db"}) {
        SCOPED_TRACE(name);
        auto text = utils::read_file(std::string(MALVORN_BINARY_DIR) + "/" + name);
        ASSERT_TRUE(text.has_value());
        std::set<unsigned long> ids;
        size_t lines = 0;
        for (size_t pos = 0; pos < text->size();) {
            size_t nl = text->find('\n', pos);
            std::string line = text->substr(pos, nl - pos);
            pos = nl == std::string::npos ? text->size() : nl + 1;
            if (line.empty()) continue;
            ++lines;
            // Only the first hyphen separates the id, so a pattern may contain hyphens of its own.
            size_t dash = line.find('-');
            ASSERT_NE(dash, std::string::npos) << line;
            std::string id = line.substr(0, dash), pattern = line.substr(dash + 1);
            // Must come before std::stoul, which throws when the text does not start with a
            // number.
            ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << line;
            // Ids are compared as numbers, so "7" and "07" count as duplicates.
            EXPECT_TRUE(ids.insert(std::stoul(id)).second) << "duplicate id " << id;
            ASSERT_TRUE(pattern.starts_with("//")) << line;
            pattern = "//(www\\.)?" + pattern.substr(2);
            EXPECT_TRUE(pcre2_utils::Pcre2Code::create(pattern, {true, true, true, false}).has_value()) << line;
        }
        // An empty list would otherwise pass, since the checks above run per line.
        EXPECT_GT(lines, 0u);
    }
}
