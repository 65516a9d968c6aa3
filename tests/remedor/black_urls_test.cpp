#include "remedor/black_urls.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_EQ(ids, (std::vector<uint32_t>{12, 7, 4294967295u}));

    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    EXPECT_TRUE(*(*entries)[1].code.find("xA-Bx", ctx));  // caseless, and the pattern keeps its hyphen
    EXPECT_TRUE(*(*entries)[2].code.find("coin-hive.com", ctx));

    const std::string quoted = "\"" + path + "\"";
    EXPECT_TRUE(log.has("DEBUG Skipped 1 invalid URL patterns from " + quoted));
    EXPECT_TRUE(log.has("DEBUG Skipped 6 unparseable lines from " + quoted +
                        " (no '-', non-numeric ID, or empty pattern)"));
    EXPECT_TRUE(!log.matching("DEBUG Skipping URL pattern 5: ").empty());
}

TEST(UrlLists, DoubleSlashAlsoMatchesTheWwwHost) {
    TempDir dir;
    auto black = blacklist(dir, "3-//evil\\.example\\b\n");
    for (std::string url : {"http://evil.example/a", "https://www.evil.example/a", "//evil.example"}) {
        std::string content = "see " + url + " now";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), std::vector<std::string>{"RVD-URL-3"}) << url;
        EXPECT_EQ(content, "see  now") << url;
    }
    std::string other = "see http://notevil.example/a now";
    EXPECT_TRUE(remove_black_urls(other, black, nullptr).empty());
}

TEST(UrlLists, RemovesWholeElementsLinksAndBareUrls) {
    TempDir dir;
    auto black = blacklist(dir, "1001-//(?:[\\w-]+\\.)*coin-hive\\.com\\b\n1002-//bad\\.example\\b\n");
    struct Case {
        std::string name;
        std::string injected;
        std::string left;  // what stays of the injected text
        std::vector<std::string> reports;
    };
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
    EXPECT_EQ(names_of(remove_black_urls(both, black, &white)), std::vector<std::string>{"RVD-URL-20"});
    EXPECT_EQ(both, "xy");
}

TEST(UrlLists, EvalOfBase64CarryingABlackUrlIsRemovedAsAStatement) {
    TempDir dir;
    auto black = blacklist(dir, "1101-//(?:[\\w-]+\\.)*lovegreenpencils\\.ga\\b\n");
    const std::string payload = R"(echo '<script src="https://js.lovegreenpencils.ga/m.js"></script>';)";
    const std::string encoded = utils::base64::encode(payload);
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
    std::string two = value(filler + link + "a" + link + filler);
    std::string many = value(link + link + link + "b");
    std::string plain = "<p>" + link + "</p>";
    content = "a:3:{" + two + value("keep") + many + "}" + plain;
    auto removed = remove_black_urls(content, black, nullptr);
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
    for (const Closed c : {Closed{700, true}, Closed{850, false}, Closed{900, false}}) {
        std::string content = trap(c.n) + " https://coinhive.com/x </a>\n" + miner + "\n";
        auto removed = remove_black_urls(content, black, nullptr);
        EXPECT_EQ(names_of(removed), (std::vector<std::string>{"RVD-URL-1001", "RVD-URL-1001"})) << c.n;
        EXPECT_EQ(content, c.element_found ? "if(i\n\n" : trap(c.n) + "  </a>\n\n") << c.n;
    }
}

TEST(UrlLists, ListsBesideTheDatabase) {
    TempDir dir;
    const std::string db = dir.path() + "/felmark2.db";
    {
        LogCapture log("off,kestrion::remedor::black_urls=debug");
        auto dbs = load_url_dbs_from_avdb_dir(db);
        EXPECT_FALSE(dbs.blacklist);
        EXPECT_FALSE(dbs.whitelist);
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
        const std::string black_path = write(dir, "blacklistedUrls.db", "1-\xff\xfe\n");
        auto dbs = load_url_dbs_from_avdb_dir(db);
        EXPECT_FALSE(dbs.blacklist);
        EXPECT_TRUE(dbs.whitelist);
        EXPECT_TRUE(log.has("DEBUG Failed to load blacklistedUrls.db: Failed to read URL database: \"" + black_path +
                            "\""));
    }
    EXPECT_FALSE(load_url_dbs_from_avdb_dir("/").blacklist);
}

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
