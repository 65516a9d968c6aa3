/*
 * Drives the VUD hash check against a test HTTP server. Each test gives the server a plan of
 * replies, builds a client on the server's address, passes in digests, and then compares the
 * returned map, the recorded requests and the captured log lines. The server answers with
 * positions inside a batch, which the client has to turn back into digests. Failures yield a
 * warning and feed a back-off, whose windows are tested with a fake clock instead of waiting. A
 * LogCapture sees only what is logged after its construction, so its place in a test matters.
 */
#include "remedor/cloud_cas.hpp"

#include <gtest/gtest.h>

#include "../support/cloud_server.hpp"
#include "../support/log_capture.hpp"
#include "utils/hash.hpp"

using namespace std::chrono_literals;
using kestrion::log::Level;
using kestrion::remedor::cloud_cas::CasResult;
using kestrion::remedor::cloud_cas::Options;
using kestrion::remedor::cloud_cas::ZurOvavoz;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::FakeClock;
using testsupport::StandInServer;

namespace {

constexpr const char* ROUTE = "POST /api/hashes/check";
constexpr const char* TARGET = "kestrion::remedor::cloud_cas";

// The same number gives the same digest on each call, so a test can rebuild an expected key
// without storing it.
std::string digest(int i) { return kestrion::utils::sha256_hex("file " + std::to_string(i)); }

std::vector<std::string> digests(int n, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(digest(i));
    return out;
}

// Replies are handed out in order, one per request to the route; the tests with several failures
// or batches rely on that.
json script(std::vector<json> responses) { return {{"script", {{ROUTE, responses}}}}; }

}  // namespace

class Vud : public testsupport::StandInSuite {
protected:

    // The clock is taken by value, yet the back-off test advances its own object after this call
    // and expects the client to notice, so copies of a FakeClock have to share one time.
    ZurOvavoz client(FakeClock clock = {}) {
        auto c = ZurOvavoz::create(server->base(), Options{5s, clock.fn()});
        EXPECT_TRUE(c);
        return std::move(*c);
    }
};

TEST_F(Vud, RequestShape) {
    LogCapture log("info");
    server->plan({});
    // Trailing slashes of the base are dropped while its path is kept: "/prefix//" leads to
    // "/prefix/api/hashes/check".
    auto c = ZurOvavoz::create(server->base() + "/prefix//");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->check_url(), server->base() + "/prefix/api/hashes/check");
    EXPECT_EQ(log.messages(Level::Info, TARGET),
              std::vector<std::string>{"VUD client initialized (url: " + c->check_url() + ")"});
    auto ds = digests(2);
    c->check_hashes(ds);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/prefix/api/hashes/check");
    EXPECT_EQ(reqs[0]["query"], json::parse(R"([["server_id","QWTBJLOEPC"],["indexed","1"]])"));
    // Comparing text instead of parsed JSON also fixes the order of the digests and the absence of
    // spaces.
    EXPECT_EQ(reqs[0]["body"], "{\"hashes\":[\"" + ds[0] + "\",\"" + ds[1] + "\"]}");
    EXPECT_EQ(StandInServer::header(reqs[0], "content-type"), "application/json");
    for (const char* h : {"x-auth", "user-agent", "accept", "authorization"})
        EXPECT_EQ(StandInServer::header(reqs[0], h), "<none>") << h;
}

TEST_F(Vud, AnswersByPosition) {
    auto ds = digests(5);
    // The CasResult initialisers hold the vulnerability ids, the verdict, and then the black,
    // white and vulnerable marks. Parallel lists are matched by index, not by position value: with
    // black [2, 0] and one verdict, ds[2] gets "PHP.Shell" and ds[0] is black without a verdict. A
    // short list is therefore no error. With five digests the valid positions are 0 to 4, so 7 is
    // skipped, and marks from several lists for one digest meet in one entry.
    struct Case {
        const char* what;
        json result;
        std::unordered_map<std::string, CasResult> want;
    } cases[] = {
        {"positions past the batch are ignored", {{"white", {0, 7}}}, {{ds[0], {{}, {}, false, true, false}}}},
        {"verdicts parallel to black",
         {{"black", {2, 0}}, {"verdicts_black", {"PHP.Shell"}}},
         {{ds[2], {{}, "PHP.Shell", true, false, false}}, {ds[0], {{}, std::nullopt, true, false, false}}}},
        {"white and vulnerable in one entry",
         {{"white", {1}}, {"vulnerable", {1}}, {"vulnerable_vulnerability_ids", {{"CVE-1"}}}},
         {{ds[1], {{"CVE-1"}, {}, false, true, true}}}},
        {"ids of any JSON type become text",
         {{"vulnerable", {3, 4}}, {"vulnerable_vulnerability_ids", {{"a\"b", 17, nullptr, 2.5, {1, 2}, {{"k", true}}}}}},
         {{ds[3], {{"a\"b", "17", "null", "2.5", "[1,2]", "{\"k\":true}"}, {}, false, false, true}},
          {ds[4], {{}, {}, false, false, true}}}},
        {"a later position replaces an earlier verdict",
         {{"black", {1, 1}}, {"verdicts_black", {"first", "second"}}},
         {{ds[1], {{}, "second", true, false, false}}}},
        {"unknown keys at both levels", {{"white", {4}}, {"other", {{"x", 1}}}}, {{ds[4], {{}, {}, false, true, false}}}},
        {"empty result", json::object(), {}},
    };
    for (const auto& c : cases) {
        // The "extra" key goes into every case, so unknown top-level keys are shown to be harmless
        // beside each kind of result.
        json body = {{"result", c.result}, {"extra", "ignored"}};
        server->plan(script({{{"json", body}}}));
        LogCapture log;
        auto vud = client();
        EXPECT_EQ(vud.check_hashes(ds), c.want) << c.what;
        EXPECT_TRUE(log.messages(Level::Warn).empty()) << c.what << ": " << log.all_text();
        // The count is of distinct digests, not of positions: black [1, 1] is logged as 1 result.
        EXPECT_EQ(log.messages(Level::Debug, TARGET),
                  std::vector<std::string>{fmt::format("VUD check: {} results from 5 hashes", c.want.size())})
            << c.what;
    }
}

TEST_F(Vud, FailuresAreOneWarningAndNoAnswers) {
    // A reply is accepted or refused as a whole. A duplicate key is an error rather than a
    // last-one-wins, and an "error" key counts even when it is false, unless its value is null.
    // The oversized body has 2 << 20 = 2097152 bytes and no announced length, so the limit of
    // 1052672 has to be applied to the bytes as they arrive.
    struct Case {
        const char* what;
        json response;
        std::string message;  // after "VUD API error: "; a trailing '*' matches any rest
    } cases[] = {
        {"server error", {{"status", 503}, {"body", "busy"}}, "API returned 503 Service Unavailable"},
        {"redirect", {{"status", 301}, {"headers", {{"Location", "/elsewhere"}}}}, "API returned 301 Moved Permanently"},
        {"not JSON", {{"body", "<html>"}}, "JSON parse error: *"},
        {"not an object", {{"body", "[1]"}}, "JSON parse error: invalid type: the answer is not an object"},
        {"duplicate key", {{"body", R"({"result":{"white":[0],"white":[1]}})"}},
         "JSON parse error: duplicate key \"white\""},
        {"duplicate top-level key", {{"body", R"({"result":{},"result":{}})"}},
         "JSON parse error: duplicate key \"result\""},
        {"negative position", {{"json", {{"result", {{"black", {-1}}}}}}}, "JSON parse error: invalid type: *"},
        {"fractional position", {{"json", {{"result", {{"white", {1.5}}}}}}}, "JSON parse error: invalid type: *"},
        {"verdict not a string", {{"json", {{"result", {{"black", {0}}, {"verdicts_black", {3}}}}}}},
         "JSON parse error: invalid type: a verdict is not a string"},
        {"null list", {{"json", {{"result", {{"white", nullptr}}}}}}, "JSON parse error: invalid type: *"},
        {"error and no result", {{"json", {{"error", "quota"}}}}, "API server returned error"},
        {"error false beside a result", {{"json", {{"error", false}, {"result", json::object()}}}},
         "API server returned error"},
        {"result and error null", {{"json", {{"error", nullptr}, {"result", nullptr}}}},
         "API server returned error! Cannot find field \"result\"."},
        {"empty object", {{"json", json::object()}}, "API server returned error! Cannot find field \"result\"."},
        {"body over the limit", {{"fill", {" ", 2 << 20}}, {"no_length", true}},
         "JSON parse error: response body larger than 1052672 bytes"},
        {"connection dropped", {{"drop", true}}, "HTTP error: *"},
    };
    for (const auto& c : cases) {
        server->plan(script({c.response}));
        LogCapture log;
        // A new client per case starts with a fresh back-off; otherwise the failure of one case
        // would keep the next from sending its request.
        auto vud = client();
        EXPECT_TRUE(vud.check_hashes(digests(1)).empty()) << c.what;
        auto warns = log.messages(Level::Warn, TARGET);
        ASSERT_EQ(warns.size(), 1u) << c.what << ": " << log.all_text();
        std::string want = "VUD API error: " + c.message;
        // For "HTTP error: *" the star is removed and the rest compared as a prefix; the size
        // check then demands that some detail follows it.
        if (want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(warns[0].substr(0, want.size()), want) << c.what;
            EXPECT_GT(warns[0].size(), want.size()) << c.what;
        } else {
            EXPECT_EQ(warns[0], want) << c.what;
        }
        EXPECT_EQ(log.messages(Level::Debug, TARGET), std::vector<std::string>{"VUD check: 0 results from 1 hashes"})
            << c.what;
        // One request also means that the 301 was not followed and the dropped connection was not
        // retried.
        EXPECT_EQ(server->requests().size(), 1u) << c.what;
    }
}

TEST_F(Vud, BatchesOfFiveThousand) {
    struct Case {
        int n;
        std::vector<size_t> sizes;
    } cases[] = {{0, {}}, {1, {1}}, {5000, {5000}}, {5001, {5000, 1}}, {10001, {5000, 5000, 1}}};
    for (const auto& c : cases) {
        auto ds = digests(c.n);
        // The first digest of every batch is white: positions count from each batch's start.
        std::vector<std::string> white;
        // For 10001 digests this picks indexes 0, 5000 and 10000. Each comes back as position 0 of
        // its batch, so a client that forgot the batch offset would report ds[0] three times and
        // return one entry instead of three.
        for (size_t i = 0; i < ds.size(); i += 5000) white.push_back(ds[i]);
        server->plan({{"vud", {{"white", white}}}});
        LogCapture log;
        auto vud = client();
        auto got = vud.check_hashes(ds);
        auto reqs = server->requests();
        // Fatal, because the loop below indexes c.sizes by request number.
        ASSERT_EQ(reqs.size(), c.sizes.size()) << c.n;
        size_t offset = 0;
        for (size_t i = 0; i < reqs.size(); ++i) {
            auto sent = json::parse(reqs[i]["body"].get<std::string>())["hashes"].get<std::vector<std::string>>();
            EXPECT_EQ(sent.size(), c.sizes[i]) << c.n;
            // The running offset proves that the batches are consecutive slices in input order,
            // with nothing skipped or sent twice.
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), ds.begin() + static_cast<long>(offset))) << c.n;
            offset += sent.size();
        }
        EXPECT_EQ(got.size(), white.size()) << c.n;
        for (const auto& w : white) EXPECT_TRUE(got.count(w) && got[w].is_white) << c.n;
        // No request, no line for an empty list.
        EXPECT_EQ(log.messages(Level::Debug, TARGET).size(), c.n == 0 ? 0u : 1u) << c.n;
    }
}

TEST_F(Vud, FailureInSecondBatchKeepsFirstAndSendsNoThird) {
    auto ds = digests(10001);
    // 10001 digests make three batches. The first reply marks ds[0] white and the second fails, so
    // the third batch must stay unsent while the first answer is still returned.
    server->plan(script({{{"json", {{"result", {{"white", {0}}}}}}}, {{"status", 500}}}));
    auto vud = client();
    LogCapture log("debug");
    auto got = vud.check_hashes(ds);
    EXPECT_EQ(got, (std::unordered_map<std::string, CasResult>{{ds[0], {{}, {}, false, true, false}}}));
    EXPECT_EQ(server->requests().size(), 2u);
    std::vector<std::string> lines;
    for (const auto& e : log.events())
        if (e.target == TARGET) lines.push_back(e.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"VUD API error: API returned 500 Internal Server Error",
                                               "VUD check: 1 results from 10001 hashes"}));
    EXPECT_EQ(vud.backoff().backoff_secs(), 120u);
}

TEST_F(Vud, BackOffWindowsThenDisabled) {
    FakeClock clock;
    server->plan(script({{{"status", 502}}, {{"status", 502}}, {{"status", 502}}, {{"status", 502}}}));
    LogCapture log;
    auto vud = client(clock);
    auto ds = digests(1);
    // The window doubles with each failure, 120, 240, 480, and the fourth one stops at 600 instead
    // of 960 and disables the client.
    const std::pair<uint64_t, bool> after[] = {{120, false}, {240, false}, {480, false}, {600, true}};
    size_t sent = 0;
    for (const auto& [window, disabled] : after) {
        vud.check_hashes(ds);
        EXPECT_EQ(server->requests().size(), ++sent);
        EXPECT_EQ(vud.backoff().backoff_secs(), window);
        EXPECT_EQ(vud.backoff().disabled(), disabled);
        if (disabled) break;
        // Inside the window nothing is sent; one second short still counts as inside.
        clock.advance(std::chrono::seconds(window - 1));
        // At window - 1 seconds the call must be swallowed without a request. The last second is
        // added afterwards, so the next round of the loop sends exactly at the end of the window.
        vud.check_hashes(ds);
        EXPECT_EQ(server->requests().size(), sent);
        clock.advance(1s);
    }
    // 10000 seconds is far beyond the longest window, which shows that a disabled client does not
    // come back with time.
    clock.advance(10000s);
    vud.check_hashes(ds);
    EXPECT_EQ(server->requests().size(), sent);
    auto warns = log.messages(Level::Warn, TARGET);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "VUD disabled due to repeated errors"), 1);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "VUD API error: API returned 502 Bad Gateway"), 4);
    EXPECT_EQ(warns.back(), "VUD disabled due to repeated errors");
}

TEST_F(Vud, BaseUrlMustBeHttpsOrLoopback) {
    LogCapture log;
    // A refused base gives no client at all, and the warning names the complete check URL rather
    // than the base that was passed in.
    EXPECT_FALSE(ZurOvavoz::create("http://vud.example.com"));
    EXPECT_EQ(log.messages(Level::Warn, TARGET),
              std::vector<std::string>{"VUD client not created: plain http is allowed only for loopback addresses: "
                                       "http://vud.example.com/api/hashes/check"});
    log.clear();
    EXPECT_FALSE(ZurOvavoz::create("file:///tmp"));
    EXPECT_EQ(log.messages(Level::Warn, TARGET),
              std::vector<std::string>{"VUD client not created: unsupported URL scheme file: file:///tmp/api/hashes/check"});
    // Creating a client contacts nobody, so an https address without a server behind it is enough
    // here.
    EXPECT_TRUE(ZurOvavoz::create("https://vud.example.com///"));
    EXPECT_EQ(ZurOvavoz::create("https://vud.example.com///")->check_url(), "https://vud.example.com/api/hashes/check");
}
