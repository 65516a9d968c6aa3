/*
 * Asks a verdict service about file digests and merges its answers into a map keyed by digest.
 * check_hashes cuts the digests into batches; for each one check_batch posts the lookup, decodes
 * the reply and turns the positions in it back into digests. The first failing batch is recorded
 * in the client's Backoff and ends the call, and that Backoff decides whether later calls send
 * anything. The request, size limit, URL and back-off helpers are also used by the Nimbus client.
 */
#include "remedor/cloud_cas.hpp"

#include <algorithm>

#include "utils/json.hpp"
#include "utils/log.hpp"

namespace kestrion::remedor::cloud_cas {
namespace {

constexpr const char* TARGET = "kestrion::remedor::cloud_cas";

using nlohmann::json;
using Batch = std::vector<std::string>;

// A list of positions: non-negative integers only.
bool read_positions(const json& v, std::vector<uint64_t>& out) {
    // Values are appended as they are read, so out may be partly filled when this returns false;
    // the caller then drops the whole response. Numbers such as -1 and 2.0 are rejected.
    if (!v.is_array()) return false;
    for (const auto& p : v) {
        if (!p.is_number_unsigned()) return false;
        out.push_back(p.get<uint64_t>());
    }
    return true;
}

// A string id is taken without its quotes and any other JSON value as its compact text, so 42 and
// "42" give the same id.
std::string id_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return utils::json::dump_compact(v);
}

// The three number lists hold positions in the batch that was sent. verdicts_black[i] belongs to
// black[i] and vulnerable_ids[i] to vulnerable[i]; the lengths may differ, which check_batch
// allows for.
struct CasResponse {
    std::vector<uint64_t> white, black, vulnerable;
    std::vector<std::string> verdicts_black;
    std::vector<std::vector<std::string>> vulnerable_ids;
};

// Unknown keys are skipped and missing ones leave their list empty, but a known key of the wrong
// type, null included, fails the whole response.
Result<CasResponse> read_cas_response(const json& v) {
    if (!v.is_object()) return fail("invalid type: \"result\" is not an object");
    CasResponse r;
    for (const auto& [key, value] : v.items()) {
        if (key == "white" || key == "black" || key == "vulnerable") {
            auto& list = key == "white" ? r.white : key == "black" ? r.black : r.vulnerable;
            if (!read_positions(value, list))
                return failf("invalid type: \"{}\" is not a list of non-negative integers", key);
        } else if (key == "verdicts_black") {
            if (!value.is_array()) return fail("invalid type: \"verdicts_black\" is not a list");
            for (const auto& name : value) {
                if (!name.is_string()) return fail("invalid type: a verdict is not a string");
                r.verdicts_black.push_back(name.get<std::string>());
            }
        } else if (key == "vulnerable_vulnerability_ids") {
            if (!value.is_array()) return fail("invalid type: \"vulnerable_vulnerability_ids\" is not a list");
            for (const auto& ids : value) {
                if (!ids.is_array()) return fail("invalid type: a vulnerability id list is not a list");
                // The slot is added before it is filled, so an empty id list still takes its place
                // and later lists stay aligned with their positions.
                auto& texts = r.vulnerable_ids.emplace_back();
                for (const auto& id : ids) texts.push_back(id_text(id));
            }
        }
    }
    return r;
}

// One batch; a failure comes back as its message.
std::optional<std::string> check_batch(utils::http::Client& client, const std::string& url, const Batch& batch,
                                       std::unordered_map<std::string, CasResult>& out) {
    // Nothing is written to out until the whole answer has passed its checks, so a failed batch
    // leaves the results of earlier batches as they were.
    auto doc = post_lookup(client, url, {{"server_id", SERVER_ID}, {"indexed", "1"}},
                           {{"Content-Type", "application/json"}}, batch, "API returned ");
    if (!doc) return std::move(doc.error());
    if (!doc->is_object()) return "JSON parse error: invalid type: the answer is not an object";
    std::optional<CasResponse> result;
    bool error = false;
    for (const auto& [key, value] : doc->items()) {
        if (key == "error") {
            // Any value except null counts as an error, even false. It is acted on after the loop,
            // so the order of the keys "error" and "result" doesn't matter.
            error = !value.is_null();
        } else if (key == "result" && !value.is_null()) {
            auto r = read_cas_response(value);
            if (!r) return fmt::format("JSON parse error: {}", r.error());
            result = std::move(*r);
        }
    }
    if (error) return "API server returned error";
    if (!result) return "API server returned error! Cannot find field \"result\".";

    // Positions count from 0 within this batch, not within the caller's full list. In a batch of
    // 3, position 2 is the third digest and position 3 is ignored.
    const uint64_t n = batch.size();
    for (uint64_t p : result->white)
        if (p < n) out[batch[p]].is_white = true;
    for (size_t i = 0; i < result->black.size(); ++i) {
        uint64_t p = result->black[i];
        if (p >= n) continue;
        // Indexing creates the entry on first use and reuses it afterwards, so one digest can
        // carry several flags. A digest that no list mentions gets no entry.
        auto& e = out[batch[p]];
        e.is_black = true;
        // The verdict list may be shorter than the list of positions; the digest is then still
        // black, but without a name.
        e.verdict = i < result->verdicts_black.size() ? std::optional(result->verdicts_black[i]) : std::nullopt;
    }
    for (size_t i = 0; i < result->vulnerable.size(); ++i) {
        uint64_t p = result->vulnerable[i];
        if (p >= n) continue;
        auto& e = out[batch[p]];
        e.is_vulnerable = true;
        e.vulnerability_ids = i < result->vulnerable_ids.size() ? result->vulnerable_ids[i] : std::vector<std::string>{};
    }
    return std::nullopt;
}

}  // namespace

Backoff::Backoff(MonotonicClock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Backoff::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Whole seconds are compared, so 119.9 seconds do not satisfy a window of 120. A negative
// difference must be ruled out before the cast, which would turn it into a huge unsigned number
// and open the window.
bool Backoff::ready() const {
    if (disabled_) return false;
    if (!last_error_) return true;
    auto passed = std::chrono::duration_cast<std::chrono::seconds>(now() - *last_error_).count();
    return passed >= 0 && static_cast<uint64_t>(passed) >= backoff_secs_;
}

// The window is doubled before its first use, so the waits are 120, 240 and 480 seconds. The
// fourth failure doubles 480 to 960, which reaches the maximum: the window is capped at 600 and
// the client is disabled. Nothing here shrinks the window again after a success.
void Backoff::record_failure(std::string_view target, std::string_view message, std::string_view service) {
    KLOG_WARN(target, "{}", message);
    last_error_ = now();
    uint64_t doubled = backoff_secs_ > UINT64_MAX / 2 ? UINT64_MAX : backoff_secs_ * 2;
    backoff_secs_ = std::min(doubled, MAX_BACKOFF_SECS);
    if (doubled >= MAX_BACKOFF_SECS && !disabled_) {
        KLOG_WARN(target, "{} disabled due to repeated errors", service);
        disabled_ = true;
    }
}

std::string hashes_request_body(const std::vector<std::string>& digests) {
    return utils::json::dump_compact(json{{"hashes", digests}});
}

// A full batch of 5000 digests allows 1048576 + 4096 * 5000 = 21528576 bytes.
uint64_t response_limit(size_t digests) { return RESPONSE_BASE_BYTES + RESPONSE_BYTES_PER_DIGEST * digests; }

// The paths appended to a base start with a slash, so "a//" has to become "a" to avoid doubled
// slashes.
std::string trim_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

std::expected<nlohmann::json, std::string> post_lookup(utils::http::Client& client, std::string url,
                                                       std::vector<std::pair<std::string, std::string>> query,
                                                       std::vector<std::pair<std::string, std::string>> headers,
                                                       const std::vector<std::string>& digests,
                                                       std::string_view status_prefix) {
    // Neither logs nor touches a Backoff; the caller has to record the returned message. The
    // status is tested before the body, so a refused request is reported by its status even if its
    // body was cut off.
    utils::http::Request req;
    req.method = utils::http::Method::Post;
    req.url = std::move(url);
    req.query = std::move(query);
    req.headers = std::move(headers);
    req.body = hashes_request_body(digests);
    req.body_limit = response_limit(digests.size());
    auto resp = client.send(req);
    if (!resp) return std::unexpected(fmt::format("HTTP error: {}", resp.error()));
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected(fmt::format("{}{}", status_prefix, utils::http::status_text(resp->status)));
    if (resp->body_state == utils::http::BodyState::Failed)
        return std::unexpected(fmt::format("JSON parse error: {}", resp->body_error));
    // Both oversize states end here. Only a complete body may be parsed, since a truncated one
    // would look like bad JSON.
    if (resp->body_state != utils::http::BodyState::Complete)
        return std::unexpected(fmt::format("JSON parse error: response body larger than {} bytes", req.body_limit));
    auto doc = utils::json::parse_strict(resp->body);
    if (!doc) return std::unexpected(fmt::format("JSON parse error: {}", doc.error()));
    return std::move(*doc);
}

std::optional<ZurOvavoz> ZurOvavoz::create(std::string_view base_url, Options options) {
    // The full URL is checked before an HTTP client is built, so an object that exists always has
    // an accepted check_url_.
    std::string url = trim_base(base_url) + CHECK_PATH;
    if (auto ok = utils::http::check_url(url); !ok) {
        KLOG_WARN(TARGET, "VUD client not created: {}", ok.error());
        return std::nullopt;
    }
    auto client = utils::http::Client::create(options.timeout);
    if (!client) return std::nullopt;
    KLOG_INFO(TARGET, "VUD client initialized (url: {})", url);
    return ZurOvavoz(std::move(url), std::move(*client), std::move(options.clock));
}

std::unordered_map<std::string, CasResult> ZurOvavoz::check_hashes(const std::vector<std::string>& digests) {
    std::unordered_map<std::string, CasResult> out;
    // The back-off is consulted once per call, before the first batch. An empty result can
    // therefore mean that nothing was known or that nothing was asked.
    if (digests.empty() || !backoff_.ready()) return out;
    // 12000 digests go out as 5000, 5000 and 2000.
    for (size_t start = 0; start < digests.size(); start += BATCH_SIZE) {
        size_t end = std::min(digests.size(), start + BATCH_SIZE);
        Batch batch(digests.begin() + static_cast<std::ptrdiff_t>(start),
                    digests.begin() + static_cast<std::ptrdiff_t>(end));
        // Stopping at the first failure means one call records at most one, so the window doubles
        // at most once per call.
        if (auto failure = check_batch(client_, check_url_, batch, out)) {
            backoff_.record_failure(TARGET, fmt::format("VUD API error: {}", *failure), "VUD");
            break;
        }
    }
    KLOG_DEBUG(TARGET, "VUD check: {} results from {} hashes", out.size(), digests.size());
    return out;
}

}  // namespace kestrion::remedor::cloud_cas
