/*
 * Tests the Nimbus client, which looks up clean or patched copies for digests and downloads such a
 * copy by its own digest, again using a test server, captured logs and a fake clock. A download is
 * accepted only if its bytes hash to the digest that was asked for. Requests carry a token, and a
 * refused one is renewed through a callback and tried once more. Lookups and downloads share one
 * back-off but obey it differently: an open window stops lookups only, while a disabled client
 * stops both.
 */
#include "remedor/cloud_clean.hpp"

#include <gtest/gtest.h>

#include "../support/cloud_server.hpp"
#include "../support/log_capture.hpp"
#include "utils/hash.hpp"

using namespace std::chrono_literals;
using kestrion::log::Level;
using kestrion::remedor::cloud_clean::CloudCleanResult;
using kestrion::remedor::cloud_clean::DownloadFailure;
using kestrion::remedor::cloud_clean::MAX_DOWNLOAD_SIZE;
using kestrion::remedor::cloud_clean::NimbusClient;
using kestrion::remedor::cloud_clean::Options;
using kestrion::utils::sha256_hex;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::FakeClock;
using testsupport::StandInServer;

namespace {

constexpr const char* LOOKUP = "POST /api/v2/hashes/clean";
constexpr const char* FILE_ROUTE = "GET /api/v2/hashes/file";
constexpr const char* TARGET = "kestrion::remedor::cloud_clean";
// The distinctive start and the word SECRET are what TokenNeverLogged searches for in the captured
// log, so both have to stay in the value.
constexpr const char* TOKEN = "tok-3b9f-SECRET";

std::string digest(const std::string& s) { return sha256_hex(s); }

using Map = std::unordered_map<std::string, CloudCleanResult>;

}  // namespace

class Nimbus : public testsupport::StandInSuite {
protected:

    // Token renewals answer from `renewed` (none: no token can be read).
    std::shared_ptr<std::optional<std::string>> renewed = std::make_shared<std::optional<std::string>>();
    // Kept in the fixture so that a test can move the time after its client has been built.
    FakeClock clock;

    NimbusClient client(std::string token = TOKEN) {
        // The callback holds its own reference to the shared optional and reads it at each
        // renewal, so a test may change *renewed after the client exists and the next refusal sees
        // the new value.
        auto r = renewed;
        auto c = NimbusClient::create(server->base() + "/", token,
                                      Options{5s, clock.fn(), [r] { return *r; }});
        EXPECT_TRUE(c);
        return std::move(*c);
    }
};

TEST_F(Nimbus, LookupRequestShape) {
    server->plan({});
    LogCapture log("info");
    auto c = client();
    EXPECT_EQ(log.messages(Level::Info, TARGET),
              std::vector<std::string>{"Nimbus client initialized (base: " + server->base() + ")"});
    EXPECT_EQ(c.lookup_url(), server->base() + "/api/v2/hashes/clean");
    EXPECT_EQ(c.file_url(), server->base() + "/api/v2/hashes/file");
    std::vector<std::string> ds = {digest("a"), digest("b")};
    c.lookup_clean_hashes(ds);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/api/v2/hashes/clean");
    EXPECT_EQ(reqs[0]["query"], json::array());
    EXPECT_EQ(reqs[0]["body"], kestrion::remedor::cloud_cas::hashes_request_body(ds));
    // The line before only shows that both clients build the same body; this literal pins what
    // that body is, should the shared function change.
    EXPECT_EQ(reqs[0]["body"], "{\"hashes\":[\"" + ds[0] + "\",\"" + ds[1] + "\"]}");
    EXPECT_EQ(StandInServer::header(reqs[0], "content-type"), "application/json");
    EXPECT_EQ(StandInServer::header(reqs[0], "x-auth"), TOKEN);
    EXPECT_EQ(StandInServer::header(reqs[0], "user-agent"), "<none>");
}

TEST_F(Nimbus, LookupAnswers) {
    const std::string a = digest("a"), b = digest("b"), c1 = digest("clean"), p1 = digest("patched"),
                      other = digest("not asked");
    // Each Map value holds the clean digest, then the patched one. An empty or null "result" is
    // accepted when the reply still says something: an empty object counts as an answer, and null
    // is fine beside real patches, but empty patches alone are not. One badly typed field discards
    // the whole reply, so a valid "result" beside null patches yields nothing. Digests that were
    // not asked for are kept.
    struct Case {
        const char* what;
        json body;
        Map want;
        std::string warn;  // expected WARN after "Nimbus: ", empty for none
    } cases[] = {
        {"clean and patched", {{"result", {{a, c1}}}, {"patches", {{a, p1}, {b, p1}}}},
         {{a, {c1, p1}}, {b, {std::nullopt, p1}}}, ""},
        {"empty result, no patches", {{"result", json::object()}}, {}, ""},
        {"patches only", {{"patches", {{b, p1}}}}, {{b, {std::nullopt, p1}}}, ""},
        {"null result with patches", {{"result", nullptr}, {"patches", {{b, p1}}}}, {{b, {std::nullopt, p1}}}, ""},
        {"a digest that was not asked", {{"result", {{other, c1}}}}, {{other, {c1, std::nullopt}}}, ""},
        {"unknown keys", {{"result", {{a, c1}}}, {"took_ms", 3}}, {{a, {c1, std::nullopt}}}, ""},
        {"neither result nor patches", {{"patches", json::object()}}, {},
         "API server returned error! Cannot find \"result\" field."},
        {"patches null", {{"result", {{a, c1}}}, {"patches", nullptr}}, {},
         "JSON parse error: invalid type: \"patches\" is not a map of strings"},
        {"non-string in result", {{"result", {{a, 5}}}}, {},
         "JSON parse error: invalid type: \"result\" is not a map of strings"},
        {"error beside a result", {{"result", {{a, c1}}}, {"error", json::object()}}, {}, "API server returned error"},
    };
    for (const auto& c : cases) {
        server->plan({{"script", {{LOOKUP, {{{"json", c.body}}}}}}});
        // Built before the log capture, so the line logged on creation stays out of the checks.
        auto n = client();
        LogCapture log;
        EXPECT_EQ(n.lookup_clean_hashes({a, b}), c.want) << c.what;
        auto warns = log.messages(Level::Warn, TARGET);
        if (c.warn.empty()) {
            EXPECT_TRUE(warns.empty()) << c.what << ": " << log.all_text();
        } else {
            EXPECT_EQ(warns, std::vector<std::string>{"Nimbus: " + c.warn}) << c.what;
        }
        EXPECT_EQ(log.messages(Level::Debug, TARGET),
                  std::vector<std::string>{fmt::format("Nimbus lookup: {} results from 2 hashes", c.want.size())})
            << c.what;
    }
}

TEST_F(Nimbus, LookupFailuresAndDigestForms) {
    const std::string a = digest("a"), c1 = digest("clean");
    // The last case holds three bad entries: a value that is a path, the key "ABC", and a key of
    // 65 characters where a SHA-256 digest has 64. They are dropped one by one, with a single
    // warning giving the count, and the valid patch for the same digest survives.
    struct Case {
        const char* what;
        json response;
        std::string warn;
    } cases[] = {
        {"server error", {{"status", 500}}, "Nimbus: API error: 500 Internal Server Error"},
        {"not JSON", {{"body", "{"}}, "Nimbus: JSON parse error: *"},
        {"duplicate key", {{"body", "{\"result\":{},\"result\":{}}"}}, "Nimbus: JSON parse error: duplicate key \"result\""},
        {"over the limit", {{"fill", {" ", 2 << 20}}, {"no_length", true}},
         "Nimbus: JSON parse error: response body larger than 1052672 bytes"},
        {"no answer", {{"drop", true}}, "Nimbus: HTTP error: *"},
        // Only the exact digest form goes on to download URLs and reports.
        {"malformed digests dropped",
         {{"json", {{"result", {{a, "../../etc/passwd"}, {"ABC", c1}, {a + "0", c1}}}, {"patches", {{a, c1}}}}}},
         "Nimbus lookup: ignored 3 entries that are not SHA-256 digests"},
    };
    for (const auto& c : cases) {
        server->plan({{"script", {{LOOKUP, {c.response}}}}});
        auto n = client();
        LogCapture log;
        auto got = n.lookup_clean_hashes({a});
        auto warns = log.messages(Level::Warn, TARGET);
        ASSERT_EQ(warns.size(), 1u) << c.what << ": " << log.all_text();
        std::string want = c.warn;
        if (want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(warns[0].substr(0, want.size()), want) << c.what;
        } else {
            EXPECT_EQ(warns[0], want) << c.what;
        }
        // Dropped entries do not count as a failure, so the back-off stays at its starting 60
        // seconds; the failures in the other cases double it to 120.
        if (std::string(c.what) == "malformed digests dropped") {
            EXPECT_EQ(got, (Map{{a, {std::nullopt, c1}}}));
            EXPECT_EQ(n.backoff().backoff_secs(), 60u);
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
            EXPECT_EQ(n.backoff().backoff_secs(), 120u) << c.what;
        }
    }
}

TEST_F(Nimbus, Downloads) {
    const std::string content = "<?php echo 'clean';\n";
    const std::string d = digest(content), empty = digest("");
    // Exactly MAX_DOWNLOAD_SIZE bytes must still be accepted; the cases with one byte more must
    // not.
    const std::string big(MAX_DOWNLOAD_SIZE, 'z'), big_d = digest(big);
    // An empty warn means that no warning may appear, a trailing star matches any rest, and
    // failure is looked at only when want is empty. Only the 503 and the dropped connection
    // lengthen the back-off, from 60 to 120. A 403, a 404, a wrong digest, a size over the limit
    // or a body cut short concern one file and leave it alone.
    struct Case {
        const char* what;
        std::string digest;
        json response;  // none: the file plan answers
        std::optional<std::string> want;
        DownloadFailure failure;
        std::string warn;
        uint64_t backoff;
    } cases[] = {
        {"copy", d, nullptr, content, {}, "", 60},
        {"empty copy of the empty digest", empty, nullptr, "", {}, "", 60},
        {"exactly the limit", big_d, {{"fill", {"z", MAX_DOWNLOAD_SIZE}}}, big, {}, "", 60},
        {"bytes that are not the named copy", d, {{"body", "<?php evil();"}}, std::nullopt,
         DownloadFailure::DigestMismatch,
         "Nimbus download for " + d + " does not match its digest (got " + digest("<?php evil();") + ")", 60},
        {"empty body for another digest", d, {{"body", ""}}, std::nullopt, DownloadFailure::DigestMismatch, "*", 60},
        {"not found", digest("unknown"), nullptr, std::nullopt, DownloadFailure::Unavailable,
         "Nimbus download failed for " + digest("unknown") + ": 404 Not Found", 60},
        {"forbidden", d, {{"status", 403}}, std::nullopt, DownloadFailure::Unavailable,
         "Nimbus download failed for " + d + ": 403 Forbidden", 60},
        {"service unavailable", d, {{"status", 503}}, std::nullopt, DownloadFailure::Unavailable,
         "Nimbus: download failed for " + d + ": 503 Service Unavailable", 120},
        {"declared too large", d, {{"body", "x"}, {"declare_length", MAX_DOWNLOAD_SIZE + 1}}, std::nullopt,
         DownloadFailure::Unavailable, "Nimbus file too large: 15728641 bytes (limit 15728640)", 60},
        {"longer than the limit", d, {{"fill", {"z", MAX_DOWNLOAD_SIZE + 1}}, {"no_length", true}}, std::nullopt,
         DownloadFailure::Unavailable, "Nimbus download exceeded size limit: *", 60},
        {"cut short", d, {{"body", "x"}, {"declare_length", 10}}, std::nullopt, DownloadFailure::Unavailable, "", 60},
        {"no answer", d, {{"drop", true}}, std::nullopt, DownloadFailure::Unavailable,
         "Nimbus: download error for " + d + ": *", 120},
        {"not a digest", "../../../etc/passwd", nullptr, std::nullopt, DownloadFailure::Unavailable,
         "Nimbus download refused: not a SHA-256 digest", 60},
    };
    for (const auto& c : cases) {
        json plan = {{"files", {{d, content}, {empty, ""}}}};
        // A scripted reply takes precedence over the files; with a null response the server serves
        // d and the empty copy and answers 404 for other digests.
        if (!c.response.is_null()) plan["script"] = {{FILE_ROUTE, {c.response}}};
        server->plan(plan);
        auto n = client();
        LogCapture log;
        auto got = n.download_file(c.digest);
        if (c.want) {
            ASSERT_TRUE(got) << c.what;
            // Written as a plain comparison because EXPECT_EQ would print both strings on a
            // mismatch, and the largest has 15728640 bytes.
            EXPECT_TRUE(*got == *c.want) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.failure) << c.what;
        }
        auto warns = log.messages(Level::Warn, TARGET);
        if (c.warn.empty()) {
            EXPECT_TRUE(warns.empty()) << c.what << ": " << log.all_text();
        } else if (c.warn.back() == '*') {
            ASSERT_EQ(warns.size(), 1u) << c.what << ": " << log.all_text();
            // For a warn of just "*" both prefixes are empty, so the count of one is all that is
            // checked.
            EXPECT_EQ(warns[0].substr(0, c.warn.size() - 1), c.warn.substr(0, c.warn.size() - 1)) << c.what;
        } else {
            EXPECT_EQ(warns, std::vector<std::string>{c.warn}) << c.what;
        }
        EXPECT_EQ(n.backoff().backoff_secs(), c.backoff) << c.what;
        auto reqs = server->requests();
        // A malformed digest is refused before a URL is built from it, so nothing reaches the
        // server.
        if (std::string(c.what) == "not a digest") {
            EXPECT_TRUE(reqs.empty());
        } else {
            ASSERT_EQ(reqs.size(), 1u) << c.what;
            EXPECT_EQ(reqs[0]["method"], "GET");
            EXPECT_EQ(reqs[0]["path"], "/api/v2/hashes/file/" + c.digest) << c.what;
            EXPECT_EQ(StandInServer::header(reqs[0], "x-auth"), TOKEN) << c.what;
        }
    }
}

TEST_F(Nimbus, RefusedTokenIsRenewedOnce) {
    const std::string content = "fresh copy", d = digest(content);
    // The server accepts only the listed tokens and answers 401 to others, which is what starts a
    // renewal.
    server->plan({{"tokens", {"renewed-token"}}, {"files", {{d, content}}}});
    *renewed = "renewed-token";
    auto n = client("stale-token");
    LogCapture log;
    auto got = n.download_file(d);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, content);
    auto reqs = server->requests();
    // The first request is refused and the second repeats it with the new token, so the caller
    // sees one successful download.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(StandInServer::header(reqs[0], "x-auth"), "stale-token");
    EXPECT_EQ(StandInServer::header(reqs[1], "x-auth"), "renewed-token");
    EXPECT_TRUE(log.messages(Level::Warn).empty()) << log.all_text();
    // Later requests carry the new token.
    n.lookup_clean_hashes({d});
    reqs = server->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(StandInServer::header(reqs[2], "x-auth"), "renewed-token");

    // A second refusal is not renewed again.
    *renewed = "still-wrong";
    // Setting a new plan also clears the recorded requests, so the count of 2 below covers this
    // download alone: one try with the token in use and one with "still-wrong". Renewing after
    // every refusal would loop for as long as the server says no.
    server->plan({{"tokens", {"other"}}, {"files", {{d, content}}}});
    log.clear();
    EXPECT_FALSE(n.download_file(d));
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(log.messages(Level::Warn, TARGET),
              std::vector<std::string>{"Nimbus download failed for " + d + ": 401 Unauthorized"});
}

TEST_F(Nimbus, RefusedTokenWithoutRenewalKeepsTheOldOne) {
    const std::string d = digest("x");
    server->plan({{"tokens", {"never"}}, {"files", {{d, "x"}}}});
    auto n = client();
    LogCapture log;
    // *renewed is empty here, so the callback delivers no token. There is then nothing new to try,
    // which is why only one request is sent and both warnings appear.
    EXPECT_EQ(n.download_file(d).error(), DownloadFailure::Unavailable);
    EXPECT_EQ(log.messages(Level::Warn, TARGET),
              (std::vector<std::string>{"Nimbus token refresh failed (file may be unreadable after privilege drop); "
                                        "keeping existing token",
                                        "Nimbus download failed for " + d + ": 401 Unauthorized"}));
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(n.backoff().backoff_secs(), 60u);
    n.download_file(d);
    // The failed renewal must not have blanked the token: the next download still sends the old
    // one.
    EXPECT_EQ(StandInServer::header(server->requests().back(), "x-auth"), TOKEN);
}

TEST_F(Nimbus, BackingOffRefusesLookupsNotDownloads) {
    const std::string d = digest("x");
    server->plan({{"script", {{LOOKUP, {{{"status", 500}}}}}}, {"files", {{d, "x"}}}});
    auto n = client();
    n.lookup_clean_hashes({d});
    EXPECT_EQ(server->requests().size(), 1u);
    LogCapture log;
    // The 500 above opened a window of 120 seconds. Inside it a lookup returns an empty map
    // without a request and even without the usual debug line, so callers cannot tell it from a
    // lookup that found nothing.
    EXPECT_TRUE(n.lookup_clean_hashes({d}).empty());
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_TRUE(log.events().empty()) << "a refused lookup logs nothing: " << log.all_text();
    // The same open window does not hold back downloads.
    EXPECT_EQ(n.download_file(d).value(), "x");
    EXPECT_EQ(server->requests().size(), 2u);
    clock.advance(120s);
    n.lookup_clean_hashes({d});
    EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(Nimbus, FourServerErrorsDisableWithOneWarning) {
    const std::string d = digest("x");
    server->plan({{"script", {{FILE_ROUTE, std::vector<json>(4, {{"status", 500}})}}}, {"files", {{d, "x"}}}});
    auto n = client();
    LogCapture log;
    // No clock steps are needed between the failures, because downloads ignore the windows. The
    // window still grows with each one, 120, 240, 480 and then 600, and the fourth disables the
    // client.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(n.download_file(d));
    EXPECT_TRUE(n.backoff().disabled());
    EXPECT_EQ(n.backoff().backoff_secs(), 600u);
    clock.advance(100000s);
    // The file plan could serve this digest by now, and the time is far past any window, so only
    // the disabled state can explain the refusal.
    EXPECT_FALSE(n.download_file(d));
    EXPECT_TRUE(n.lookup_clean_hashes({d}).empty());
    EXPECT_EQ(server->requests().size(), 4u);
    auto warns = log.messages(Level::Warn, TARGET);
    // Four download failures and the one line about disabling; the two refused calls afterwards
    // add none.
    ASSERT_EQ(warns.size(), 5u);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "Nimbus disabled due to repeated errors"), 1);
    EXPECT_EQ(warns.back(), "Nimbus disabled due to repeated errors");
}

// The token travels in its header and nowhere else, whatever the log level
// and whatever goes wrong.
TEST_F(Nimbus, TokenNeverLogged) {
    const std::string d = digest("x");
    // Started before the client is built and at the lowest level, so creation and the HTTP layer's
    // trace lines are covered as well.
    LogCapture log("trace");
    // The first token is not on the list, so the lookup below has to go through a renewal, and
    // both tokens have been in use by the time the log is read.
    server->plan({{"tokens", {"second-SECRET-token"}}, {"files", {{d, "x"}}}});
    *renewed = "second-SECRET-token";
    {
        auto n = client();
        n.lookup_clean_hashes({d});
        n.download_file(d);
        // The next two downloads meet a dropped connection and then a 503, whose messages are
        // built on different paths; the last one asks for a digest the plan does not know.
        server->plan({{"script", {{FILE_ROUTE, {{{"drop", true}}, {{"status", 503}}}}}}});
        n.download_file(d);
        n.download_file(d);
        n.download_file(digest("y"));
    }
    // A line break cannot be part of a header value. The test accepts either outcome, no client or
    // a client whose download fails, as long as the text of the token stays out of the log.
    auto bad = NimbusClient::create(server->base(), "tok\r\nX: SECRET", Options{1s, {}, [] {
                                        return std::optional<std::string>("SECRET again");
                                    }});
    if (bad) bad->download_file(d);
    EXPECT_GT(server->requests().size(), 0u);
    std::string text = log.all_text();
    // Without trace lines from the HTTP layer, the searches below would succeed simply because
    // nothing had been captured.
    EXPECT_NE(text.find("kestrion::utils::http"), std::string::npos) << "trace lines expected";
    // Every token used in this test contains SECRET, including the one the last callback returns.
    // The search for "tok-3b9f" also catches the first token if it were logged in shortened form.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-3b9f"), std::string::npos) << text;
}
