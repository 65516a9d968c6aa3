/*
 * Performs one blocking HTTP exchange at a time on a libcurl handle that the client keeps between
 * requests. A URL is first parsed and vetted by parse_target; send then adds query and headers,
 * sets the handle's options anew and runs the transfer. During the transfer libcurl calls
 * on_header, on_body and on_progress, which share a Transfer on send's stack and stop the exchange
 * through their return values. The flags they leave there tell send afterwards why it stopped, and
 * whether a response head arrived decides between an error and a Response.
 */
#include "utils/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "utils/log.hpp"

namespace kestrion::utils::http {
namespace {

constexpr const char* TARGET = "kestrion::utils::http";

void global_init() {
    static std::once_flag once;
    // Client::create calls this before it makes a handle; call_once keeps clients created on
    // several threads from initializing libcurl twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_loopback_host(std::string host) {
    // libcurl gives an IPv6 host in brackets, which inet_pton rejects.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // No name is resolved here: apart from "localhost" in any letter case, a name that points to a
    // loopback address does not count as one.
    std::string lower;
    for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lower == "localhost";
}

struct Target {
    UrlPtr url;
    bool loopback = false;
};

// The parsed URL is returned along with the verdict, and send builds its request from it, so the
// host that was checked is the host that is contacted.
Result<Target> parse_target(std::string_view text) {
    UrlPtr u(curl_url());
    if (!u) return fail("out of memory");
    std::string s(text);
    // c_str() ends at the first NUL, so without the search only the text before it would be parsed
    // and checked.
    if (s.find('\0') != std::string::npos || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK)
        return failf("invalid URL: {}", text);
    CurlString scheme, host;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return failf("invalid URL: {}", text);
    std::string_view sch = scheme.p;
    if (sch != "https" && sch != "http") return failf("unsupported URL scheme {}: {}", sch, text);
    if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return failf("invalid URL: {}", text);
    Target t;
    t.loopback = is_loopback_host(host.p);
    if (sch == "http" && !t.loopback) return failf("plain http is allowed only for loopback addresses: {}", text);
    t.url = std::move(u);
    return t;
}

// 7000 ms reads "7 seconds", 1000 ms "1 second" and 1500 ms stays "1500 ms".
std::string timeout_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) {
        auto n = t.count() / 1000;
        return fmt::format("operation timed out after {} second{}", n, n == 1 ? "" : "s");
    }
    return fmt::format("operation timed out after {} ms", t.count());
}

// NUL counts as well, because header lines go to libcurl as C strings and would be cut off there.
bool has_control(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

}  // namespace

Result<void> check_url(std::string_view url) {
    auto t = parse_target(url);
    if (!t) return std::unexpected(std::move(t.error()));
    return {};
}

std::string status_text(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return fmt::format("{} {}", code, phrase);
    return std::to_string(status);
}

struct Client::Impl {
    CURL* curl = nullptr;
    std::chrono::milliseconds timeout;
    ~Impl() {
        // Null when curl_easy_init failed in create and the half-built Impl is dropped.
        if (curl) curl_easy_cleanup(curl);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// The state of one transfer, seen by the callbacks.
struct Transfer {
    CURL* curl = nullptr;
    std::chrono::milliseconds timeout{0};
    uint64_t limit = 0;
    // Covers connecting and the response head at first; on_header then moves it a full timeout
    // ahead for the body. With a timeout of 7 s, a send can thus take about 14 s.
    Clock::time_point deadline;
    bool head_done = false;
    bool timed_out = false;
    bool declared_too_large = false;
    bool too_large = false;
    Response response;
};

// libcurl calls this for each header line, and the blank line closes a head. Once the final head
// is done, further lines (trailers after a chunked body) are let through without effect. Returning
// anything but len aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank || t->head_done) return len;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;  // an interim response; the real head follows
    t->head_done = true;
    t->response.status = status;
    t->deadline = Clock::now() + t->timeout;
    // Stays -1 when the server declares no length; on_body alone then enforces the limit.
    curl_off_t cl = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
        t->response.content_length = static_cast<uint64_t>(cl);
        if (static_cast<uint64_t>(cl) > t->limit) {
            t->declared_too_large = true;
            return 0;  // stop before any body byte is read
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->response.received += len;
    // With a limit of 10 and 8 bytes held, a chunk of 5 raises received to 13 and stops the
    // transfer, and nothing of that chunk is stored. A limit of 0 refuses the first body byte.
    if (t->response.body.size() + len > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, len);
    return len;
}

// Returning nonzero aborts the transfer. libcurl may call this only about once a second while
// nothing moves, so a timeout can be noticed a little late.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (Clock::now() > t->deadline) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

}  // namespace

// The constructors, move assignment and destructor are defined here because unique_ptr needs the
// complete Impl to delete it, and the header only declares that type.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::optional<Client> Client::create(std::chrono::milliseconds timeout) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return std::nullopt;
    impl->timeout = timeout;
    return Client(std::move(impl));
}

// The handle can serve only one transfer at a time, so calls on the same Client must not overlap.
// A moved-from Client has no Impl left and must not send.
Result<Response> Client::send(const Request& request) {
    auto target = parse_target(request.url);
    if (!target) return std::unexpected(std::move(target.error()));
    for (const auto& [k, v] : request.query) {
        // libcurl leaves the first "=" of an appended pair alone and encodes the rest: key q with
        // value a&b becomes q=a%26b, joined to an existing query with "&".
        std::string pair = k + "=" + v;
        if (curl_url_set(target->url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
            CURLUE_OK)
            return failf("invalid query pair {}", k);
    }
    CurlString full;
    if (curl_url_get(target->url.get(), CURLUPART_URL, &full.p, 0) != CURLUE_OK)
        return failf("invalid URL: {}", request.url);

    SlistPtr headers;
    auto add_header = [&](const std::string& line) {
        // On failure the old list is untouched and still owned by headers. On success the returned
        // head is usually the same pointer, so it must be released before the reset, which would
        // otherwise free the list just extended.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        // A line break in a value would smuggle further headers into the request.
        if (has_control(name) || has_control(value) || name.find(':') != std::string::npos)
            return failf("header {} holds a forbidden character", has_control(name) ? "name" : name);
        if (!add_header(name + ": " + value)) return fail("out of memory");
    }
    // Headers libcurl would add of its own.
    if (!add_header("Accept:") || !add_header("Expect:")) return fail("out of memory");

    CURL* c = impl_->curl;
    // Clears the previous request's options, including its pointers to a Transfer that is gone,
    // but keeps open connections for reuse.
    curl_easy_reset(c);
    Transfer t;
    t.curl = c;
    t.timeout = impl_->timeout;
    t.limit = request.body_limit;
    t.deadline = Clock::now() + impl_->timeout;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, full.p);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    // Keeps a proxy's reply to CONNECT away from on_header, which is meant to see only the heads
    // of the target server.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A loopback service is never reached through a proxy.
    if (target->loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets the body hold NUL bytes. libcurl does not copy the body, so it
        // has to stay unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    // Nothing of this request may outlive it inside the reused handle.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

    std::string why;
    if (rc != CURLE_OK) {
        // A stop by on_progress reaches libcurl as a mere callback abort, so the flag comes first
        // to give the timeout its own text. Next comes the detailed message in errbuf, if one was
        // written, then the general text for the code.
        if (t.timed_out) why = timeout_text(impl_->timeout);
        else if (errbuf[0]) why = errbuf;
        else why = curl_easy_strerror(rc);
    }
    const char* method = request.method == Method::Post ? "POST" : "GET";
    // Without a final head there is no status to return, so this is an error. From here on,
    // trouble with the body only changes body_state.
    if (!t.head_done) {
        KLOG_TRACE(TARGET, "{} {}: no response: {}", method, full.p, why);
        return fail(why.empty() ? std::string("no response") : why);
    }
    Response r = std::move(t.response);
    // The size flags are tested before rc because the callbacks' own stops also make rc an error
    // and would otherwise be reported as Failed.
    if (t.declared_too_large) r.body_state = BodyState::DeclaredTooLarge;
    else if (t.too_large) r.body_state = BodyState::TooLarge;
    else if (rc != CURLE_OK) {
        r.body_state = BodyState::Failed;
        r.body_error = why;
    }
    // Drops the part of a body that did arrive, so it can't be taken for a whole one; received
    // still tells how much came.
    if (r.body_state != BodyState::Complete) r.body.clear();
    KLOG_TRACE(TARGET, "{} {}: {}, {} body bytes", method, full.p, r.status, r.received);
    return r;
}

}  // namespace kestrion::utils::http
