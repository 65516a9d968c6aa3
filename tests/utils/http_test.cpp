#include "utils/http.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>

#include "../support/cloud_server.hpp"
#include "../support/env.hpp"
#include "../support/fs.hpp"

using namespace std::chrono_literals;
using kestrion::utils::http::BodyState;
using kestrion::utils::http::Client;
using kestrion::utils::http::Method;
using kestrion::utils::http::Request;
using nlohmann::json;
using testsupport::StandInServer;

namespace {

// The script key leaves out the file name, so requests for a, b or x under this path share the
// scripted answers.
const char* const FILE_ROUTE = "GET /api/v2/hashes/file";

Request get(const std::string& url, uint64_t limit = 1 << 20) {
    Request r;
    r.method = Method::Get;
    r.url = url;
    r.body_limit = limit;
    return r;
}

// Returns an empty string on success, otherwise the output after a marker. The braces make the
// redirection cover the whole chain of commands, so an error from an early one is kept too. Output
// is read to its end before pclose waits, as a command could otherwise block on a full pipe.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(("{ " + cmd + "; } 2>&1").c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "<failed> " + out;
    return "";
}

}  // namespace

TEST(HttpUrl, HttpsAnywherePlainHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://vud.example.com/api", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.8.9.10/x", true},
        {"http://[::1]:9/x", true},
        {"http://LocalHost/x", true},
        {"http://example.com/x", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://[::2]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"gopher://127.0.0.1/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrion::utils::http::check_url(c.url).has_value(), c.ok) << c.url;
    auto client = Client::create(5s);
    ASSERT_TRUE(client);
    // Sending must apply the scheme rule itself, for callers that did not check the URL first.
    auto r = client->send(get("ftp://127.0.0.1/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "unsupported URL scheme ftp: ftp://127.0.0.1/x");
}

TEST(HttpStatus, StandardReasonPhrases) {
    EXPECT_EQ(kestrion::utils::http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(kestrion::utils::http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(kestrion::utils::http::status_text(200), "200 OK");
    // A code without a standard phrase gives the bare number, with no trailing space.
    EXPECT_EQ(kestrion::utils::http::status_text(599), "599");
}

class HttpClient : public testsupport::StandInSuite {
protected:
    std::string file_url(const std::string& name) const { return server->base() + "/api/v2/hashes/file/" + name; }
};

TEST_F(HttpClient, SendsOnlyTheGivenHeadersAndEncodedQuery) {
    server->plan({{"script", {{"POST /api/hashes/check", {{{"body", "ok"}}}}}}});
    auto client = Client::create(5s);
    Request r;
    r.method = Method::Post;
    r.url = server->base() + "/p/api/hashes/check";
    // The space and the ampersand must be escaped, or the value would break the request line or
    // split into a second parameter.
    r.query = {{"server_id", "A B&C"}, {"indexed", "1"}};
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::string(2 << 20, 'x');  // big enough for libcurl to want "Expect: 100-continue"
    r.body_limit = 100;
    auto resp = client->send(r);
    ASSERT_TRUE(resp) << resp.error().what();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(resp->body_state, BodyState::Complete);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/p/api/hashes/check");
    EXPECT_EQ(reqs[0]["query"], json::parse(R"([["server_id","A B&C"],["indexed","1"]])"));
    EXPECT_EQ(reqs[0]["body"].get<std::string>().size(), r.body.size());
    // The whole list is compared, so a header libcurl adds on its own, such as Accept or Expect,
    // fails the test. Sorting makes the order on the wire irrelevant.
    std::vector<std::string> names;
    for (const auto& h : reqs[0]["headers"]) names.push_back(h[0]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
}

TEST_F(HttpClient, RedirectsAreNotFollowed) {
    server->plan({{"script",
                   {{FILE_ROUTE,
                     {{{"status", 302}, {"headers", {{"Location", server->base() + "/api/v2/hashes/file/b"}}}}}}}},
                  {"files", {{"b", "moved"}}}});
    auto client = Client::create(5s);
    Request r = get(file_url("a"));
    r.headers = {{"X-Auth", "secret"}};
    // The target b would answer "moved", so a followed redirect would show both in the status and
    // in a second request, which could carry X-Auth along. The caller gets the 302 as an ordinary
    // response.
    auto resp = client->send(r);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpClient, HeaderValuesCannotCarryLineBreaks) {
    server->plan({});
    auto client = Client::create(5s);
    Request r = get(file_url("a"));
    // Sent as it stands, this value would end its line and add a second header, X-Evil. The empty
    // request list below shows that the refusal comes before anything is sent.
    r.headers = {{"X-Auth", "tok\r\nX-Evil: 1"}};
    auto resp = client->send(r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().what(), "header X-Auth holds a forbidden character");
    EXPECT_TRUE(server->requests().empty());
}

// The limit is inclusive: 10 bytes pass a limit of 10. A declared length of 11 is refused from the
// header, while an undeclared body is found too large only as it arrives. With 8 bytes declared
// and 5 sent, the body counts as failed. A body that is not complete is handed over empty, never
// as a part.
TEST_F(HttpClient, BodiesAreBounded) {
    struct Case {
        const char* what;
        json response;
        uint64_t limit;
        BodyState state;
        std::string body;
    } cases[] = {
        {"exactly the limit", {{"fill", {"a", 10}}}, 10, BodyState::Complete, "aaaaaaaaaa"},
        {"empty", {{"body", ""}}, 10, BodyState::Complete, ""},
        {"declared above the limit", {{"fill", {"a", 5}}, {"declare_length", 11}}, 10, BodyState::DeclaredTooLarge,
         ""},
        {"undeclared, one byte over", {{"fill", {"a", 11}}, {"no_length", true}}, 10, BodyState::TooLarge, ""},
        {"undeclared, far over", {{"fill", {"a", 4 << 20}}, {"no_length", true}}, 1000, BodyState::TooLarge, ""},
        {"cut short", {{"fill", {"a", 5}}, {"declare_length", 8}}, 10, BodyState::Failed, ""},
        {"error status, body over", {{"status", 500}, {"fill", {"a", 50}}, {"no_length", true}}, 10, BodyState::TooLarge, ""},
    };
    for (const auto& c : cases) {
        server->plan({{"script", {{FILE_ROUTE, {c.response}}}}});
        auto client = Client::create(5s);
        auto resp = client->send(get(file_url("x"), c.limit));
        // A response is expected even when its body fails, so the caller can still read the
        // status, such as the 500 in the last case.
        ASSERT_TRUE(resp) << c.what << ": " << resp.error().what();
        EXPECT_EQ(resp->status, c.response.value("status", 200)) << c.what;
        EXPECT_EQ(resp->body_state, c.state) << c.what;
        EXPECT_EQ(resp->body, c.body) << c.what;
        if (c.state == BodyState::DeclaredTooLarge) {
            EXPECT_EQ(resp->content_length, 11u) << c.what;
        }
        // The count may pass the limit by what one read delivers. With 4 MiB on offer and a limit
        // of 1000, staying under 1 MiB shows that the transfer was broken off.
        if (c.state == BodyState::TooLarge) {
            EXPECT_GT(resp->received, c.limit) << c.what;
            EXPECT_LT(resp->received, 1u << 20) << c.what << ": reading goes on past the limit";
        }
        if (c.state == BodyState::Failed) {
            EXPECT_FALSE(resp->body_error.empty()) << c.what;
        }
    }
}

TEST_F(HttpClient, NoAnswerWithinTheTimeOutAndRefusedConnections) {
    // The answer comes far later than the time-out, so that a loaded machine
    // can't blur the two.
    server->plan({{"script", {{FILE_ROUTE, {{{"delay", 10}, {"body", "late"}}}}}}});
    auto client = Client::create(1s);
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client->send(get(file_url("x")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().what(), "operation timed out after 1 second");
    // The bound of 8 s lies between the time-out of 1 s and the answer at 10 s, so a client that
    // waited for the answer fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    // The same handle serves the next request.
    server->plan({{"files", {{"x", "now"}}}});
    resp = client->send(get(file_url("x")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "now");

    // Nothing is expected to listen on port 1, so the connection is refused at once; the error
    // must name the address.
    auto refused = client->send(get("http://127.0.0.1:1/x"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().what().find("127.0.0.1"), std::string::npos) << refused.error().what();
}

TEST_F(HttpClient, LoopbackIsNeverReachedThroughAProxy) {
    server->plan({{"files", {{"x", "direct"}}}});
    // Both variables point at a port where a connection fails, so a request that went through the
    // proxy could not return the file. They are set before the client is created, which covers
    // settings read then or at sending.
    testsupport::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
    testsupport::ScopedEnv b("all_proxy", "http://127.0.0.1:1");
    auto client = Client::create(5s);
    auto resp = client->send(get(file_url("x")));
    ASSERT_TRUE(resp) << resp.error().what();
    EXPECT_EQ(resp->body, "direct");
}

// The client trusts the system's roots: a server whose certificate a CA in
// the system bundle signed is accepted, a self-signed one is refused. The
// test CA goes into the bundle only inside a private mount namespace.
TEST(HttpsClient, SystemRootsAreTrustedSelfSignedRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (::access(bundle, R_OK) != 0) GTEST_SKIP() << "no system certificate bundle (package ca-certificates)";
    testsupport::TempDir dir;
    const std::string d = dir.path();
    // The keys are left unencrypted by -nodes, so openssl does not stop to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a CA, a server certificate signed by it, and a self-signed one, then a bundle of the
    // system's roots plus the CA. Both server certificates name the IP address as subject
    // alternative name, so a refusal is down to the signer and not to a host mismatch.
    std::string out = run("cd " + d + " && openssl req -x509 " + ec +
                          " -keyout ca.key -out ca.pem -days 2 -subj '/CN=malvorn test CA'"
                          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                          " && openssl req " + ec + " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
                          " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext"
                          " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                          " -extfile ext -out srv.pem"
                          " && openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 2"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " && cat " + bundle + " ca.pem > bundle.pem");
    ASSERT_EQ(out, "");
    StandInServer signed_server(dir / "srv.pem", dir / "srv.key");
    StandInServer self_signed(dir / "self.pem", dir / "self.key");
    signed_server.plan({{"files", {{"x", "trusted"}}}});
    self_signed.plan({{"files", {{"x", "never"}}}});
    const std::string path = "/api/v2/hashes/file/x";

    std::string seen = testsupport::run_in_mount_namespace([&]() -> std::string {
        // The bind mount puts the extended bundle over the system's path before the client is
        // created, so the client finds the test CA in the usual place.
        if (::mount((dir / "bundle.pem").c_str(), bundle, nullptr, MS_BIND, nullptr) != 0) return "mount failed";
        auto client = Client::create(5s);
        auto ok = client->send(get(signed_server.base("https") + path));
        auto refused = client->send(get(self_signed.base("https") + path));
        // Both outcomes travel in one string, split at the first bar: "trusted|refused: " and the
        // reason is the good case.
        return (ok ? ok->body : "error: " + ok.error().what()) + "|" +
               (refused ? "accepted" : "refused: " + refused.error().what());
    });
    EXPECT_EQ(seen.substr(0, seen.find('|')), "trusted") << seen;
    EXPECT_NE(seen.find("|refused: "), std::string::npos) << seen;
    // The certificate is rejected during the TLS handshake, before a request could be sent.
    EXPECT_TRUE(self_signed.requests().empty());

    // Outside the namespace the test CA is unknown.
    auto client = Client::create(5s);
    // The same server is now refused, which shows that the bundle made the difference; its request
    // count stays at the one from inside the namespace.
    auto outside = client->send(get(signed_server.base("https") + path));
    ASSERT_FALSE(outside);
    EXPECT_TRUE(signed_server.requests().size() == 1u);
}
