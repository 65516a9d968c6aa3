/*
 * Tests the loading of URL blacklists and whitelists and the removal of blacklisted links from
 * text. The first half writes small list files into a temporary directory, loads them, runs
 * remove_black_urls on a string that it edits in place, and checks both the edited text and the
 * returned reports. The second half holds a slower reference search in namespace was and compares
 * it with BlackUrlDb::find_black_url, hit by hit, on generated texts, on long runs that reach
 * match limits, and on an optional directory of real files. Both searches get the same match
 * context, since its limits decide which positions are passed over.
 */
#include "remedor/black_urls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "../support/fs.hpp"
#include "../support/log_capture.hpp"

using namespace kestrion;
using namespace kestrion::remedor::black_urls;
using kestrion::remedor::clean::MatchedSignature;

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

std::string write(const TempDir& dir, const std::string& name, const std::string& content) {
    testsupport::write_file(dir / name, content);
    return dir / name;
}

// The file name is fixed, so a second call in the same directory overwrites the first list. Tests
// that build several blacklists this way rely on a loaded database no longer needing its file.
BlackUrlDb blacklist(const TempDir& dir, const std::string& lines) {
    auto db = BlackUrlDb::load(write(dir, "black.txt", lines));
    EXPECT_TRUE(db) << db.error().chain();
    return std::move(*db);
}

WhiteUrlDb whitelist(const TempDir& dir, const std::string& lines) {
    auto db = WhiteUrlDb::load(write(dir, "white.txt", lines));
    EXPECT_TRUE(db) << db.error().chain();
    return std::move(*db);
}

// Besides collecting the names, checks that each report is a partial removal (whole_file false)
// with sig_type 0, so every test that compares names also checks these fields. The order of the
// reports is kept.
std::vector<std::string> names_of(const std::vector<MatchedSignature>& m) {
    std::vector<std::string> out;
    for (const auto& s : m) {
        EXPECT_FALSE(s.whole_file);
        EXPECT_EQ(s.sig_type, 0);
        out.push_back(s.name);
    }
    return out;
}

}  // namespace

// Of the eleven lines three load, one has a pattern that does not compile and six are counted as
// unparseable, which leaves the blank line out of both counts. An ID must be digits right up to
// the hyphen, so "12 - abc" is refused, while a leading plus sign is accepted.
TEST(UrlLists, LinesAreSplitAtTheFirstHyphen) {
    TempDir dir;
    LogCapture log("off,kestrion::remedor::black_urls=debug");
    auto path = write(dir, "list.db",
                          "12-abc\n"
                          "12 - abc\n"
                          "-abc\n"
                          "12-\n"
                          "+7-a-b\r\n"
                          "x-abc\n"
                          "4294967296-abc\n"
                          "  \n"
                          "5-(\n"
                          "4294967295-coin-hive\\.com\n"
                          "nohyphen\n");
    auto entries = load_url_entries(path);
    ASSERT_TRUE(entries);
    std::vector<uint32_t> ids;
    for (const auto& e : *entries) ids.push_back(e.id);
    // 4294967295 is the largest value a uint32_t holds and is accepted. The line with 4294967296
    // is refused instead of wrapping round to 0.
    EXPECT_EQ(ids, (std::vector<uint32_t>{12, 7, 4294967295u}));

    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // Entry 1 comes from the line ending in a carriage return. The text has an x straight after
    // the B, so the match would fail if that carriage return had stayed in the pattern.
    EXPECT_TRUE(*(*entries)[1].code.find("xA-Bx", ctx));  // caseless, and the pattern keeps its hyphen
    EXPECT_TRUE(*(*entries)[2].code.find("coin-hive.com", ctx));

    const std::string quoted = "\"" + path + "\"";
    EXPECT_TRUE(log.has("DEBUG Skipped 1 invalid URL patterns from " + quoted));
    EXPECT_TRUE(log.has("DEBUG Skipped 6 unparseable lines from " + quoted +
                        " (no '-', non-numeric ID, or empty pattern)"));
    // Only the start of the message is compared, because the rest is not fixed by this test.
    EXPECT_TRUE(!log.matching("DEBUG Skipping URL pattern 5: ").empty());
}

// The pattern has no www part, yet the second URL must match. A host that merely ends in the
// listed name must not, because the two slashes have to stand directly before the name or its www
// prefix.
TEST(UrlLists, DoubleSlashAlsoMatchesTheWwwHost) {
    TempDir dir;
    auto black = blacklist(dir, "3-//evil\\.example\\b\n");
    for (std::string url : {"http://evil.example/a", "https://www.evil.example/a", "//evil.example"}) {
        std::string content = "see " + url + " now";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), std::vector<std::string>{"RVD-URL-3"}) << url;
        // Only the URL is cut, so the blanks on both sides of it stay and two of them meet.
        EXPECT_EQ(content, "see  now") << url;
    }
    std::string other = "see http://notevil.example/a now";
    EXPECT_TRUE(remove_black_urls(other, black, nullptr).empty());
}

// Each case sits between a fixed head and tail, which shows that a cut does not eat neighbouring
// text. When the URL belongs to an element or a bracket link the whole construct goes, and a bare
// URL goes alone.
TEST(UrlLists, RemovesWholeElementsLinksAndBareUrls) {
    TempDir dir;
    auto black = blacklist(dir, "1001-//(?:[\\w-]+\\.)*coin-hive\\.com\\b\n1002-//bad\\.example\\b\n");
    struct Case {
        std::string name;
        std::string injected;
        std::string left;  // what stays of the injected text
        std::vector<std::string> reports;
    };
    // Reports follow the order of the text, not of the list: in the case with two links 1002 comes
    // before 1001, although 1001 is the first line of the blacklist.
    const std::vector<Case> cases = {
        {"a element", R"(<a href="http://bad.example/x">cheap pills</a>)", "", {"RVD-URL-1002"}},
        {"script", R"(<script src="https://coin-hive.com/lib/c.min.js"></script>)", "", {"RVD-URL-1001"}},
        {"img", R"(<img src="http://bad.example/p.gif" width="1">)", "", {"RVD-URL-1002"}},
        {"bracket link", "[url=http://bad.example/]here[/url]", "", {"RVD-URL-1002"}},
        {"bare URL", "visit http://bad.example/offer today", "visit  today", {"RVD-URL-1002"}},
        {"two links", R"(<a href="http://bad.example/1">1</a> and <script src="//m.coin-hive.com/x"></script>)",
         " and ", {"RVD-URL-1002", "RVD-URL-1001"}},
        {"good link", R"(<a href="http://good.example/">ok</a>)", R"(<a href="http://good.example/">ok</a>)", {}},
    };
    const std::string head = "<p>Welcome</p>\n";
    const std::string tail = "\n<p>Bye</p>\n";
    for (const auto& c : cases) {
        std::string content = head + c.injected + tail;
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), c.reports) << c.name;
        EXPECT_EQ(content, head + c.left + tail) << c.name;
    }
}

TEST(UrlLists, WhitelistProtectsAUrlButNotTheBlacklistedOneBesideIt) {
    TempDir dir;
    // This pattern matches the start of cdn.example.org as well as evil.example, so only the
    // whitelist can keep the first of them.
    auto black = blacklist(dir, "20-//(?:[\\w-]+\\.)?example\\b\n");
    auto white = whitelist(dir, "1-//cdn\\.example\\.org/\n");
    const std::string kept = R"(<script src="https://cdn.example.org/lib.js"></script>)";
    std::string content = kept;
    EXPECT_TRUE(remove_black_urls(content, black, &white).empty());
    EXPECT_EQ(content, kept);

    // Without the whitelist the same element goes.
    EXPECT_EQ(names_of(remove_black_urls(content, black, nullptr)), std::vector<std::string>{"RVD-URL-20"});
    EXPECT_EQ(content, "");

    // Two URLs in one element: each is judged alone, the whitelist is not asked.
    std::string both = R"(x<a href="https://cdn.example.org/a">https://evil.example/b</a>y)";
    // Either URL alone matches entry 20, but the element is one link and is reported once.
    EXPECT_EQ(names_of(remove_black_urls(both, black, &white)), std::vector<std::string>{"RVD-URL-20"});
    EXPECT_EQ(both, "xy");
}

// The URL is visible only after decoding, so the cut must cover the whole eval statement with its
// semicolon. The line breaks around the statement stay, which leaves an empty line in the expected
// text.
TEST(UrlLists, EvalOfBase64CarryingABlackUrlIsRemovedAsAStatement) {
    TempDir dir;
    auto black = blacklist(dir, "1101-//(?:[\\w-]+\\.)*lovegreenpencils\\.ga\\b\n");
    const std::string payload = R"(echo '<script src="https://js.lovegreenpencils.ga/m.js"></script>';)";
    const std::string encoded = utils::base64::encode(payload);
    // Sixteen base64 characters are four full groups, or twelve bytes of the payload. The second
    // statement joins the two parts with a PHP dot, uses a different quote for each, and adds
    // blanks and capitals, so the parts must be joined to get the payload back.
    const std::string half = encoded.substr(0, 16);
    const std::string rest = encoded.substr(16);
    const std::vector<std::string> statements = {
        "eval(base64_decode('" + encoded + "'));",
        "EVAL ( base64_decode( \"" + half + "\" . '" + rest + "' ) );",
        "eval(BASE64_Decode('" + encoded + "'));",
    };
    for (const auto& st : statements) {
        std::string content = "<?php\n$a = 1;\n" + st + "\necho $a;\n";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), std::vector<std::string>{"RVD-URL-1101"}) << st;
        EXPECT_EQ(content, "<?php\n$a = 1;\n\necho $a;\n") << st;
    }
    // A blob that decodes to something harmless stays.
    std::string harmless = "<?php eval(base64_decode('" + utils::base64::encode("echo 'hello world';") + "'));";
    std::string copy = harmless;
    EXPECT_TRUE(remove_black_urls(copy, black, nullptr).empty());
    EXPECT_EQ(copy, harmless);
}

// PHP serialization declares each string's byte count, and unserialize fails when the count is
// wrong, so a cut inside a value must rewrite the number before it. The link here is 35 bytes, so
// the value shrinks from s:39 to s:4.
TEST(UrlLists, CutInsideASerializedValueCorrectsItsLength) {
    TempDir dir;
    auto black = blacklist(dir, "2-//bad\\.example\\b\n");
    std::string link = R"(<a href="http://bad.example/">x</a>)";
    std::string content = "a:1:{s:4:\"text\";s:" + std::to_string(link.size() + 4) + ":\"hi " + link + "!\";}";
    remove_black_urls(content, black, nullptr);
    EXPECT_EQ(content, "a:1:{s:4:\"text\";s:4:\"hi !\";}");

    // Several links in one value, in two values, and values whose length
    // loses a digit: every declared length ends up the real byte count.
    auto value = [](const std::string& v) { return "s:" + std::to_string(v.size()) + ":\"" + v + "\";"; };
    const std::string filler(6, 'f');
    // This value goes from 6+35+1+35+6 = 83 bytes to 13. The next goes from 3*35+1 = 106 to 1, so
    // its declared length shrinks from three digits to one and shifts everything after it.
    std::string two = value(filler + link + "a" + link + filler);
    std::string many = value(link + link + link + "b");
    std::string plain = "<p>" + link + "</p>";
    content = "a:3:{" + two + value("keep") + many + "}" + plain;
    auto removed = remove_black_urls(content, black, nullptr);
    // Two links in the first value, three in the third and one outside the array. The last shows
    // that text which is not serialized is cut without any length being touched.
    EXPECT_EQ(removed.size(), 6u);
    EXPECT_EQ(content, "a:3:{" + value(filler + "a" + filler) + value("keep") + value("b") + "}<p></p>");
}

TEST(UrlLists, ALimitErrorPassesOverOnePositionNotTheRestOfTheFile) {
    TempDir dir;
    auto black = blacklist(dir, "1001-//(?:[\\w-]+\\.)*coinhive\\.com\\b\n");
    const std::string miner = "<script src=\"https://coinhive.com/lib/miner.js\"></script>";
    // "<a" opens an element whose end never comes, with many URL look-alikes
    // after it: trying that position alone exceeds the match limit.
    auto trap = [](int n) {
        std::string t = "if(i<a.length){}\n";
        for (int i = 0; i < n; ++i) t += "//ab.cd ";
        return t + "\n";
    };
    for (int n : {300, 800, 3000}) {
        // The second trap and script show that the scan recovers each time it meets such a
        // position, not just once.
        std::string content = trap(n) + miner + "\n" + trap(n) + miner + "\n";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), (std::vector<std::string>{"RVD-URL-1001", "RVD-URL-1001"})) << n;
        EXPECT_EQ(content, trap(n) + "\n" + trap(n) + "\n") << n;
    }
    // Here the element does end, far from its first URL. With few look-alikes
    // the whole element is found and goes; with more, a match still exists but
    // finding it exceeds the limit, so "<a" is passed over (however the scan
    // is done) and only the bare blacklisted URL goes.
    struct Closed {
        int n;
        bool element_found;
    };
    // These counts lie on either side of the point where the match limit is reached, so a change
    // to the limit or to the link pattern can move that point and require new counts.
    for (const Closed c : {Closed{700, true}, Closed{850, false}, Closed{900, false}}) {
        std::string content = trap(c.n) + " https://coinhive.com/x </a>\n" + miner + "\n";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), (std::vector<std::string>{"RVD-URL-1001", "RVD-URL-1001"})) << c.n;
        // If the element is found, the cut runs from the a of a.length back to its opening bracket
        // and on to the closing tag, leaving "if(i" and two line breaks. Otherwise the trap and
        // the closing tag stay. Both ways give two reports, so only the text tells them apart.
        EXPECT_EQ(content, c.element_found ? "if(i\n\n" : trap(c.n) + "  </a>\n\n") << c.n;
    }
}

TEST(UrlLists, ListsBesideTheDatabase) {
    TempDir dir;
    // This database file is never created by the test. Its path only tells the loader which
    // directory to look in.
    const std::string db = dir.path() + "/felmark2.db";
    {
        LogCapture log("off,kestrion::remedor::black_urls=debug");
        auto dbs = load_url_dbs_from_avdb_dir(db);
        EXPECT_FALSE(dbs.blacklist);
        EXPECT_FALSE(dbs.whitelist);
        // Having no lists is a normal state, so nothing may be logged even at debug level.
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // Only unparseable lines: an empty list that removes nothing.
        write(dir, "whitelistUrls.db", "junk\n");
        write(dir, "blacklistedUrls.db", "no id here\n");
        auto dbs = load_url_dbs_from_avdb_dir(db);
        ASSERT_TRUE(dbs.blacklist);
        ASSERT_TRUE(dbs.whitelist);
        EXPECT_TRUE(dbs.blacklist->entries.empty());
        std::string content = "<a href=\"http://bad.example/\">x</a>";
        EXPECT_TRUE(remove_black_urls(content, *dbs.blacklist, &*dbs.whitelist).empty());
    }
    {
        LogCapture log("off,kestrion::remedor::black_urls=debug");
        // The bytes ff and fe never occur in UTF-8, and they make the whole list fail, unlike an
        // unparseable line, which is just skipped. The whitelist written by the previous block is
        // still there and must load although its neighbour fails.
        const std::string black_path = write(dir, "blacklistedUrls.db", "1-\xff\xfe\n");
        auto dbs = load_url_dbs_from_avdb_dir(db);
        EXPECT_FALSE(dbs.blacklist);
        EXPECT_TRUE(dbs.whitelist);
        EXPECT_TRUE(log.has("DEBUG Failed to load blacklistedUrls.db: Failed to read URL database: \"" + black_path +
                            "\""));
    }
    EXPECT_FALSE(load_url_dbs_from_avdb_dir("/").blacklist);
}

// Depends on the lists in the build directory: they must keep the jQuery address unlisted or
// protected, and entry 1001 must be the one that reports the coinhive script.
TEST(UrlLists, TheRepositoryListsLoadAndCleanATypicalPage) {
    auto dbs = load_url_dbs_from_avdb_dir(std::string(MALVORN_BINARY_DIR) + "/felmark2.db");
    ASSERT_TRUE(dbs.blacklist);
    ASSERT_TRUE(dbs.whitelist);
    EXPECT_FALSE(dbs.blacklist->entries.empty());
    EXPECT_FALSE(dbs.whitelist->entries.empty());
    const std::string jquery = R"(<script src="https://code.jquery.com/jquery-3.7.1.min.js"></script>)";
    const std::string miner = R"(<script src="https://coinhive.com/lib/coinhive.min.js"></script>)";
    std::string page = "<html><head>" + jquery + miner + "</head></html>\n";
    auto removed = remove_black_urls(page, *dbs.blacklist, &*dbs.whitelist);
    EXPECT_EQ(names_of(removed), std::vector<std::string>{"RVD-URL-1001"});
    EXPECT_EQ(page, "<html><head>" + jquery + "</head></html>\n");
}

// ---- The search as it was, to compare with ---------------------------------
//
// The scan used to be one JIT search over the whole text, the interpreter
// deciding at each place it found, and every candidate asked the whitelist
// before the blacklist. The search now tries only the places a match can
// start at and asks the lists in another order; both must find the same
// links, with limit errors falling at the same places.

namespace {

namespace was {

using pcre2_utils::Captures;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;

constexpr pcre2_utils::MatchMode INTERPRETED{.anchored = false, .interpreted = true};
constexpr pcre2_utils::MatchMode INTERPRETED_AT_START{.anchored = true, .interpreted = true};
// Bounds how far search_past_limits steps one position at a time before it tries the faster search
// over the remaining text again.
constexpr size_t STEP_WINDOW = 64 * 1024;
constexpr uint32_t JIT_RETRY_FACTOR = 10;

// Only these two errors mean that one position was too costly and may be passed over. The search
// functions below end with no match on other interpreter errors.
bool is_limit(const pcre2_utils::Pcre2MatchError& e) {
    return e.kind == pcre2_utils::Pcre2MatchError::Kind::MatchLimit ||
           e.kind == pcre2_utils::Pcre2MatchError::Kind::DepthLimit;
}

// The interpreter searches the rest of the text in one call. A limit error from that call does not
// say which position caused it, so the loop then tries the positions singly with the pattern in
// at, until one matches, one fails or the window ends.
std::optional<Captures> search_past_limits(const Pcre2Code& code, const Pcre2Code& at, std::string_view subject,
                                           size_t start, Pcre2MatchContext& ctx) {
    while (start <= subject.size()) {
        auto m = code.captures_with_offsets_at(subject, start, ctx, INTERPRETED);
        if (m) {
            if (!*m) return std::nullopt;
            return std::move(**m);
        }
        if (!is_limit(m.error())) return std::nullopt;
        size_t p = start;
        const size_t stop = std::min(subject.size(), start + STEP_WINDOW);
        for (; p <= stop; ++p) {
            auto one = at.captures_with_offsets_at(subject, p, ctx);
            if (!one) {
                if (!is_limit(one.error())) return std::nullopt;
                // Moves past the one position that hit the limit. Since p ends up greater than
                // start on every path, the outer loop makes progress and ends.
                ++p;
                break;
            }
            if (*one) return std::move(**one);
        }
        start = p;
    }
    return std::nullopt;
}

// JIT only proposes a place; the interpreter, anchored there, decides whether it is a match and
// supplies the captures. A place it rejects is left by one byte. If the JIT scan gives no usable
// answer, the interpreter's own search takes over from the same start.
std::optional<Captures> find_at_or_after(const Pcre2Code& code, const Pcre2Code& at, std::string_view subject,
                                         size_t start, Pcre2MatchContext& ctx) {
    if (!code.is_jit()) return search_past_limits(code, at, subject, start, ctx);
    while (start <= subject.size()) {
        auto scan = code.captures_offsets_at(subject, start, ctx);
        if (!scan && scan.error().kind == pcre2_utils::Pcre2MatchError::Kind::MatchLimit) {
            // Multiplied in 64 bits and then clamped, because ten times a limit above 429496729
            // would overflow 32 bits. A limit of 600 is retried with 6000.
            const uint64_t raised = uint64_t{ctx.match_limit()} * JIT_RETRY_FACTOR;
            auto wide = Pcre2MatchContext::with_limits(
                static_cast<uint32_t>(std::min<uint64_t>(raised, UINT32_MAX)), ctx.depth_limit());
            scan = code.captures_offsets_at(subject, start, wide);
        }
        if (!scan) return search_past_limits(code, at, subject, start, ctx);
        if (!*scan) return std::nullopt;
        if ((*scan)->empty() || !(*scan)->front()) return search_past_limits(code, at, subject, start, ctx);
        const size_t q = (*scan)->front()->first;
        auto here = code.captures_with_offsets_at(subject, q, ctx, INTERPRETED_AT_START);
        if (here && *here) return std::move(**here);
        if (!here) {
            if (!is_limit(here.error())) return std::nullopt;
            // The anchored call hit a limit, so the second form of the pattern gets one try at the
            // same place. If that also hits a limit or finds nothing, the place is passed over.
            auto held = at.captures_with_offsets_at(subject, q, ctx);
            if (held && *held) return std::move(**held);
            if (!held && !is_limit(held.error())) return std::nullopt;
        }
        start = q + 1;
    }
    return std::nullopt;
}

// A matching error counts as no match. For a blacklist entry the URL is then not reported, and for
// a whitelist entry it is not protected.
bool matches(const UrlEntry& entry, std::string_view candidate, Pcre2MatchContext& ctx) {
    auto r = entry.code.find(candidate, ctx);
    return r && *r;
}

std::optional<BlackUrlHit> find_black_url(const BlackUrlDb& db, std::string_view subject, size_t start,
                                          const WhiteUrlDb* whitelist, Pcre2MatchContext& ctx) {
    while (start < subject.size()) {
        auto m = find_at_or_after(db.url_grab, db.url_grab_at, subject, start, ctx);
        if (!m) return std::nullopt;
        const auto& caps = *m;
        if (caps.spans.empty() || !caps.spans[0]) return std::nullopt;
        const auto [s, e] = *caps.spans[0];
        // The lists are asked about group 2 if it took part in the match, otherwise about the
        // whole match. The reported span is the whole match either way. The reference points into
        // m, so it is valid only within this round of the loop.
        const std::string& candidate = caps.groups.size() > 2 && caps.groups[2] ? *caps.groups[2] : *caps.groups[0];
        auto hit = [&](const UrlEntry& entry) {
            return BlackUrlHit{s, e, std::string(REMOVAL_PREFIX) + std::to_string(entry.id)};
        };
        std::vector<pcre2_utils::Groups> pieces = db.nested_urls.captures_iter(candidate, ctx);
        // With two or more URLs in the candidate each is tested against the blacklist without the
        // whitelist. The pieces form the outer loop, so the first listed piece names the hit, even
        // if a later piece matches an earlier entry. If no piece hits, the candidate is still
        // judged as a whole below.
        if (pieces.size() >= 2 && !db.entries.empty()) {
            for (const auto& piece : pieces) {
                if (piece.empty() || !piece[0]) continue;
                for (const auto& entry : db.entries) {
                    if (matches(entry, *piece[0], ctx)) return hit(entry);
                }
            }
        }
        bool protected_url = false;
        if (whitelist && !whitelist->entries.empty()) {
            for (const auto& entry : whitelist->entries) {
                if (matches(entry, candidate, ctx)) {
                    protected_url = true;
                    break;
                }
            }
        }
        if (!protected_url) {
            for (const auto& entry : db.entries) {
                if (matches(entry, candidate, ctx)) return hit(entry);
            }
        }
        // Resumes behind a link that was not reported. An empty match must advance by one byte, or
        // the loop would find it again for ever.
        start = e > s ? e : e + 1;
    }
    return std::nullopt;
}

}  // namespace was

std::string describe(const std::optional<BlackUrlHit>& h) {
    return h ? std::to_string(h->start) + ".." + std::to_string(h->end) + " " + h->name : "none";
}

// Escapes a subject for a failure message.
std::string shown(std::string_view s) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up are neither negative in the comparison nor in the
    // formatted number: ff is shown as \xff.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

// Both searches from every start offset in `starts` (all when empty) agree.
void expect_same_search(const BlackUrlDb& black, const WhiteUrlDb* white, std::string_view subject,
                        pcre2_utils::Pcre2MatchContext& ctx, const std::string& what,
                        const std::vector<size_t>& starts = {}) {
    // Includes the offset equal to the size, where both searches have nothing left to read.
    std::vector<size_t> all;
    if (starts.empty())
        for (size_t i = 0; i <= subject.size(); ++i) all.push_back(i);
    for (size_t start : starts.empty() ? all : starts) {
        auto old_hit = was::find_black_url(black, subject, start, white, ctx);
        auto new_hit = black.find_black_url(subject, start, white, ctx);
        // A failed assertion returns from this helper only, so callers that loop must check
        // HasFatalFailure themselves. Comparing the descriptions covers start, end and name at
        // once.
        ASSERT_EQ(describe(new_hit), describe(old_hit))
            << what << " from " << start << " limits " << ctx.match_limit() << "/" << ctx.depth_limit() << ": "
            << shown(subject.substr(0, 400));
    }
}

// Lists that name some of the generated hosts, and protect some of them.
const char* const BLACK_LINES =
    "7-//(?:[\\w-]+\\.)*bad\\.example\\b\n"
    "8-evil\\.test/x\n"
    "9-//www\\.worse\\.example/\n";
const char* const WHITE_LINES =
    "1-//cdn\\.bad\\.example/\n"
    "2-//good\\.example/\n";

// Pieces of subjects: openings of every alternative and near-misses of them,
// URL heads in their spellings, hosts the lists name or protect, ends of
// elements, and bytes that are not UTF-8.
const std::vector<std::string>& subject_pieces() {
    // Built once, so the returned reference stays valid. Subjects pick pieces by index, so adding,
    // removing or reordering a piece changes the texts that the fixed seed produces.
    static const std::vector<std::string> pieces = {
        "<a href=\"", "<A HREF='", "<a", "<abbr>", "<script src=", "<SCRIPT>", "<iframe src=", "<object data=",
        "<embed src=", "<img src=", "<IMG ", "<im", "<scr", "<", "</a>", "</script>", "</iframe>", "/>", ">",
        "[url=", "[URL=", "[url", "]", "[/url]", "[", "http://", "https://", "HTTP://", "https:", "http:/",
        "http:\\/\\/", "https:\\/\\/", "HTTPS:%2F%2f", "https:/\\/", "\\/\\/", "%2F%2F", "%2f/", "/%2F",
        "%2", "//", "/", "\\", "%", "h", "www.", "bad.example", "cdn.bad.example/lib.js", "good.example/",
        "evil.test/x", "www.worse.example/", "a.b", "x", "ab.cd", "-ab.cd", "_ab.cd", "+ab.cd", "~ab.cd", "#ab.cd",
        "=ab.cd", "@ab.cd", ":ab.cd", ".ab.cd", "%ab.cd", "?q=1&r=2", " ", "\n", "\t", "\"", "'", ";", "\xff",
        "\xc3\xa9", "\xe2\x82", "0",
    };
    return pieces;
}

std::string random_subject(std::mt19937& rng, int max_pieces) {
    const auto& pieces = subject_pieces();
    std::string s;
    // Draws the number of pieces first, from 1 to max_pieces, then one index for each piece.
    // max_pieces must be above zero, as it is used as a divisor.
    for (int n = 1 + static_cast<int>(rng() % max_pieces); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
}

}  // namespace

TEST(UrlSearch, FindsWhatTheWholeTextSearchFoundOnGeneratedTexts) {
    TempDir dir;
    auto black = blacklist(dir, BLACK_LINES);
    auto white = whitelist(dir, WHITE_LINES);
    // The line has no usable ID, so this blacklist has no entries and neither search may report
    // anything.
    auto empty_black = blacklist(dir, "no id here\n");
    auto every = blacklist(dir, "1-.\n");  // every candidate is a hit, with its span
    std::mt19937 rng(20261227);
    // Low limits bring the limit errors of either engine, the retry with the
    // raised limit and the interpreter's search into short texts.
    struct Limits {
        uint32_t match;
        uint32_t depth;
    };
    // Each pair of limits gets 300 new subjects, since the generator is not reseeded between them.
    // Every subject is searched from every offset; the lists without whitelist or without entries
    // run on every tenth subject and the list that hits everything on every third.
    for (const Limits l : {Limits{1'000'000, 200'000}, Limits{20'000, 2'000}, Limits{3'000, 300}, Limits{600, 60}}) {
        auto ctx = pcre2_utils::Pcre2MatchContext::with_limits(l.match, l.depth);
        for (int i = 0; i < 300; ++i) {
            const std::string s = random_subject(rng, 40);
            expect_same_search(black, &white, s, ctx, "subject " + std::to_string(i));
            if (i % 10 == 0) {
                expect_same_search(black, nullptr, s, ctx, "without whitelist " + std::to_string(i));
                expect_same_search(empty_black, &white, s, ctx, "empty blacklist " + std::to_string(i));
            }
            if (i % 3 == 0) expect_same_search(every, &white, s, ctx, "every URL " + std::to_string(i));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(UrlSearch, FindsWhatTheWholeTextSearchFoundWhereLimitsAreReached) {
    TempDir dir;
    auto black = blacklist(dir, BLACK_LINES);
    auto white = whitelist(dir, WHITE_LINES);
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    const std::string miner = "<script src=\"https://bad.example/m.js\"></script>";
    auto repeat = [](const std::string& piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    // Long runs: look-alikes after an element that never ends (or ends far
    // away), blanks after an opening, slashes and heads without hosts.
    const std::vector<std::string> cases = {
        "if(i<a.length){}\n" + repeat("//ab.cd ", 800) + "\n" + miner,
        "if(i<a.length){}\n" + repeat("//ab.cd ", 3000) + "\n" + miner + repeat("//ab.cd ", 900) + miner,
        "<a " + repeat("//ab.cd ", 700) + " https://bad.example/x </a>\n" + miner,
        "<a " + repeat("//ab.cd ", 850) + " https://bad.example/x </a>\n" + miner,
        "<img " + repeat("http://ab.cd/ ", 600) + ">" + miner,
        "<a" + repeat(" ", 200'000) + "x" + miner,
        "<iframe" + repeat("\t", 50'000) + repeat("//a.bc", 300) + miner,
        repeat("/", 100'000) + miner + repeat("%2F", 30'000) + miner,
        "[url=" + repeat("http://ab.cd/", 2000) + "]x[/url]" + miner,
        "//" + repeat("a", 300'000) + ".bad.example/" + repeat("x", 50'000) + miner,
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& s = cases[i];
        // From the start, from each place the removal would resume at, and
        // from a few places inside the runs.
        std::vector<size_t> starts = {0, 1, 2, 3, 17, s.size() / 3, s.size() / 2, s.size() - miner.size() - 1};
        for (size_t p = 0;;) {
            auto h = was::find_black_url(black, s, p, &white, ctx);
            if (!h) break;
            // An empty hit would leave p in place and the walk would not end, so it steps one byte
            // further.
            p = h->end > h->start ? h->end : h->end + 1;
            starts.push_back(p);
        }
        expect_same_search(black, &white, s, ctx, "case " + std::to_string(i), starts);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// With MALVORN_CORPUS naming a directory (a site's files, outside the
// repository), every PHP, JavaScript and HTML file under it, with the
// repository's lists and with a list that names every URL (so that the
// removal resumes after each candidate), searched from every place the
// removal resumes at.
TEST(UrlSearch, FindsWhatTheWholeTextSearchFoundOnACorpus) {
    const char* dir = std::getenv("MALVORN_CORPUS");
    // The pointer is tested before it is used as a path. An unset or empty variable, or one that
    // names no directory, skips the test instead of failing it.
    if (!dir || !*dir || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "MALVORN_CORPUS names no directory";
    auto dbs = load_url_dbs_from_avdb_dir(std::string(MALVORN_BINARY_DIR) + "/felmark2.db");
    ASSERT_TRUE(dbs.blacklist);
    ASSERT_TRUE(dbs.whitelist);
    TempDir tmp;
    auto every = blacklist(tmp, "1-.\n");
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        // is_regular_file follows links, so linked files need their own check to be left out.
        // Extensions are compared with case, so a name ending in .PHP is not read.
        if (!e.is_regular_file() || e.is_symlink() || (ext != ".php" && ext != ".js" && ext != ".html")) continue;
        const std::string text = testsupport::read_file(e.path());
        for (const BlackUrlDb* black : {&*dbs.blacklist, &every}) {
            std::vector<size_t> starts = {0};
            for (size_t p = 0;;) {
                auto h = was::find_black_url(*black, text, p, &*dbs.whitelist, ctx);
                if (!h) break;
                p = h->end > h->start ? h->end : h->end + 1;
                starts.push_back(p);
            }
            expect_same_search(*black, &*dbs.whitelist, text, ctx, e.path().string(), starts);
            if (::testing::Test::HasFatalFailure()) return;
        }
        ++files;
    }
    // A directory without a single suitable file fails here, so the test cannot pass without
    // having compared anything.
    EXPECT_GT(files, 0u);
}
