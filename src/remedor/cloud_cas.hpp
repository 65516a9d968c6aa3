#pragma once
// The VUD hash-verdict client, and the back-off and self-disabling policy
// that both cloud clients follow.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/http.hpp"

namespace kestrion::remedor::cloud_cas {

inline constexpr const char* DEFAULT_BASE_URL = "https://vud.corvanta360.com";
inline constexpr const char* CHECK_PATH = "/api/hashes/check";
inline constexpr const char* SERVER_ID = "QWTBJLOEPC";
inline constexpr size_t BATCH_SIZE = 5000;
inline constexpr std::chrono::seconds TIMEOUT{60};
inline constexpr uint64_t INITIAL_BACKOFF_SECS = 60;
inline constexpr uint64_t MAX_BACKOFF_SECS = 600;
// A lookup answer may take this much plus so much per digest asked.
inline constexpr uint64_t RESPONSE_BASE_BYTES = 1 << 20;
inline constexpr uint64_t RESPONSE_BYTES_PER_DIGEST = 4096;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Ready, backing off after a failure (the window doubles from 60 seconds at
// each failure), or disabled for good once the doubled window reaches 600.
class Backoff {
public:
    explicit Backoff(MonotonicClock clock = {});

    // False when disabled or within the window of the last failure (whole
    // seconds of the monotonic clock).
    bool ready() const;
    bool disabled() const { return disabled_; }
    uint64_t backoff_secs() const { return backoff_secs_; }

    // Logs `message` at WARN under `target`, records the instant and doubles
    // the window; the failure that disables also logs
    // "<service> disabled due to repeated errors".
    void record_failure(std::string_view target, std::string_view message, std::string_view service);

private:
    std::chrono::steady_clock::time_point now() const;

    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_error_;
    uint64_t backoff_secs_ = INITIAL_BACKOFF_SECS;
    bool disabled_ = false;
};

struct CasResult {
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    bool is_black = false;
    bool is_white = false;
    bool is_vulnerable = false;

    bool operator==(const CasResult&) const = default;
};

struct Options {
    std::chrono::milliseconds timeout = TIMEOUT;
    MonotonicClock clock;  // empty: std::chrono::steady_clock
};

// {"hashes":[…]} written compactly: the body of both services' lookups.
std::string hashes_request_body(const std::vector<std::string>& digests);
// The largest lookup answer accepted for `digests` digests.
uint64_t response_limit(size_t digests);
// The base without its trailing slashes.
std::string trim_base(std::string_view base);

// POSTs a lookup of `digests` and reads the JSON answer. A failure comes back
// as the message the back-off step logs: "HTTP error: …", `status_prefix`
// with the status, or "JSON parse error: …".
std::expected<nlohmann::json, std::string> post_lookup(utils::http::Client& client, std::string url,
                                                       std::vector<std::pair<std::string, std::string>> query,
                                                       std::vector<std::pair<std::string, std::string>> headers,
                                                       const std::vector<std::string>& digests,
                                                       std::string_view status_prefix);

class ZurOvavoz {
public:
    // None when the HTTP client can't be built, or (with a WARN) when the
    // base URL is not https or plain http to a loopback address.
    static std::optional<ZurOvavoz> create(std::string_view base_url, Options options = {});

    // Verdicts for the named digests (lower-case SHA-256 hex, distinct), asked
    // in batches of BATCH_SIZE. Never fails: a failure ends the batches and
    // what the earlier batches gave is returned.
    std::unordered_map<std::string, CasResult> check_hashes(const std::vector<std::string>& digests);

    const std::string& check_url() const { return check_url_; }
    const Backoff& backoff() const { return backoff_; }

private:
    ZurOvavoz(std::string check_url, utils::http::Client client, MonotonicClock clock)
        : check_url_(std::move(check_url)), client_(std::move(client)), backoff_(std::move(clock)) {}

    std::string check_url_;
    utils::http::Client client_;
    Backoff backoff_;
};

}  // namespace kestrion::remedor::cloud_cas
