/*
 * Finds replacement digests for files through the Nimbus service and downloads the replacement
 * contents. lookup_clean_hashes maps each reported digest to a clean or patched copy, and
 * download_file fetches a copy by its digest and hands it back only if its hash matches. Both send
 * the same token and report to the same Backoff. A token renewed during a download therefore
 * serves later lookups too, and failures of either kind add up towards disabling the client.
 */
#include "remedor/cloud_clean.hpp"

#include "remedor/mod.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"

namespace kestrion::remedor::cloud_clean {
namespace {

constexpr const char* TARGET = "kestrion::remedor::cloud_clean";

using nlohmann::json;
using StringMap = std::vector<std::pair<std::string, std::string>>;

// Entries are appended until one is not a string, so out may be partly filled on false; the caller
// then rejects the whole answer.
bool read_string_map(const json& v, StringMap& out) {
    if (!v.is_object()) return false;
    for (const auto& [k, value] : v.items()) {
        if (!value.is_string()) return false;
        out.emplace_back(k, value.get<std::string>());
    }
    return true;
}

// result is optional so that an empty map differs from a missing one: with no patches, an empty
// map means nothing was found, while a missing one is an error.
struct CleanResponseMaps {
    std::optional<StringMap> result;
    StringMap patches;
    bool error = false;
};

// A null "result" is treated as missing, but a null "patches" fails because it is not a map.
// Unknown keys are ignored.
Result<CleanResponseMaps> read_clean_response(const json& doc) {
    if (!doc.is_object()) return fail("invalid type: the answer is not an object");
    CleanResponseMaps m;
    for (const auto& [key, value] : doc.items()) {
        if (key == "result") {
            if (value.is_null()) continue;
            StringMap r;
            if (!read_string_map(value, r)) return fail("invalid type: \"result\" is not a map of strings");
            m.result = std::move(r);
        } else if (key == "patches") {
            if (!read_string_map(value, m.patches)) return fail("invalid type: \"patches\" is not a map of strings");
        } else if (key == "error") {
            m.error = !value.is_null();
        }
    }
    return m;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

NimbusClient::NimbusClient(std::string base, std::string token, utils::http::Client client, Options options)
    : token_(std::move(token)),
      lookup_url_(base + LOOKUP_PATH),
      file_url_(base + FILE_PATH),
      client_(std::move(client)),
      backoff_(std::move(options.clock)),
      read_token_(std::move(options.read_token)) {
    // A caller may supply its own token source; otherwise renewal goes through read_cloud_token.
    if (!read_token_) read_token_ = [] { return read_cloud_token(); };
}

std::optional<NimbusClient> NimbusClient::create(std::string_view base_url, std::string token, Options options) {
    std::string base = cloud_cas::trim_base(base_url);
    // Checking the lookup URL also covers downloads, because both URLs are built from the same
    // base.
    if (auto ok = utils::http::check_url(base + LOOKUP_PATH); !ok) {
        KLOG_WARN(TARGET, "Nimbus client not created: {}", ok.error());
        return std::nullopt;
    }
    auto client = utils::http::Client::create(options.timeout);
    if (!client) return std::nullopt;
    KLOG_INFO(TARGET, "Nimbus client initialized (base: {})", base);
    return NimbusClient(std::move(base), std::move(token), std::move(*client), std::move(options));
}

// Each call counts as a failure in the shared Backoff, and the fourth one disables the client.
// Problems that concern a single file are logged directly instead.
void NimbusClient::handle_error(std::string_view message) {
    backoff_.record_failure(TARGET, fmt::format("Nimbus: {}", message), "Nimbus");
}

std::unordered_map<std::string, CloudCleanResult> NimbusClient::lookup_clean_hashes(
    const std::vector<std::string>& digests) {
    std::unordered_map<std::string, CloudCleanResult> out;
    if (digests.empty() || !backoff_.ready()) return out;

    // The lambda is called on the spot, so each early return yields a message and the failure is
    // recorded in a single place below. An empty optional means success.
    auto failure = [&]() -> std::optional<std::string> {
        // Unlike the verdict lookup, this sends the digests in a single request; the accepted
        // answer size grows with their number.
        auto doc = cloud_cas::post_lookup(client_, lookup_url_, {},
                                          {{"Content-Type", "application/json"}, {TOKEN_HEADER, token_}}, digests,
                                          "API error: ");
        if (!doc) return std::move(doc.error());
        auto maps = read_clean_response(*doc);
        if (!maps) return fmt::format("JSON parse error: {}", maps.error());
        if (maps->error) return "API server returned error";
        if (!maps->result && maps->patches.empty()) return "API server returned error! Cannot find \"result\" field.";
        // Digests go into download URLs and reports: only the exact form is taken.
        size_t dropped = 0;
        // The member pointer chooses which field is filled, so both maps share one check. A digest
        // present in both ends up as one entry with both hashes. The entry is created only after
        // key and value pass, so a dropped pair leaves no empty result.
        auto take = [&](const StringMap& m, std::optional<std::string> CloudCleanResult::*field) {
            for (const auto& [digest, replacement] : m) {
                if (!utils::is_sha256_hex(digest) || !utils::is_sha256_hex(replacement)) {
                    ++dropped;
                    continue;
                }
                out[digest].*field = replacement;
            }
        };
        if (maps->result) take(*maps->result, &CloudCleanResult::clean_hash);
        take(maps->patches, &CloudCleanResult::patch_hash);
        // Malformed entries cost only themselves: the others are kept and the back-off is not
        // touched.
        if (dropped) KLOG_WARN(TARGET, "Nimbus lookup: ignored {} entries that are not SHA-256 digests", dropped);
        return std::nullopt;
    }();
    if (failure) handle_error(*failure);
    KLOG_DEBUG(TARGET, "Nimbus lookup: {} results from {} hashes", out.size(), digests.size());
    return out;
}

// Reads token_ at the time of the call, which is what lets download_file repeat the request with a
// renewed token.
Result<utils::http::Response> NimbusClient::get_file(const std::string& url) {
    utils::http::Request req;
    req.method = utils::http::Method::Get;
    req.url = url;
    req.headers = {{TOKEN_HEADER, token_}};
    req.body_limit = MAX_DOWNLOAD_SIZE;
    return client_.send(req);
}

std::expected<std::string, DownloadFailure> NimbusClient::download_file(std::string_view digest) {
    using utils::http::BodyState;
    const auto unavailable = std::unexpected(DownloadFailure::Unavailable);
    // Tests disabled() and not ready(), so downloads go on during a back-off window and stop only
    // once the client is disabled.
    if (backoff_.disabled()) return unavailable;
    // The digest becomes part of the URL path, so its form is checked before the URL is built.
    if (!utils::is_sha256_hex(digest)) {
        KLOG_WARN(TARGET, "Nimbus download refused: not a SHA-256 digest");
        return unavailable;
    }
    const std::string url = file_url_ + "/" + std::string(digest);
    auto resp = get_file(url);
    if (!resp) {
        handle_error(fmt::format("download error for {}: {}", digest, resp.error()));
        return unavailable;
    }
    // The token is renewed and the request repeated at most once. A second 401, or the first one
    // when no new token could be read, falls through to the status check below and ends as
    // Unavailable.
    if (resp->status == 401) {
        if (auto renewed = read_token_()) {
            token_ = std::move(*renewed);
            resp = get_file(url);
            if (!resp) {
                handle_error(fmt::format("download error for {}: {}", digest, resp.error()));
                return unavailable;
            }
        } else {
            KLOG_WARN(TARGET,
                      "Nimbus token refresh failed (file may be unreadable after privilege drop); keeping existing "
                      "token");
        }
    }
    if (!is_success(resp->status)) {
        std::string status = utils::http::status_text(resp->status);
        // Server errors count towards the back-off. Other statuses, such as 404, are only logged,
        // so a missing file doesn't help to disable the client.
        if (resp->status >= 500 && resp->status <= 599)
            handle_error(fmt::format("download failed for {}: {}", digest, status));
        else
            KLOG_WARN(TARGET, "Nimbus download failed for {}: {}", digest, status);
        return unavailable;
    }
    // The body is complete only in the last case; the other states must leave here before the
    // content is hashed.
    switch (resp->body_state) {
        case BodyState::DeclaredTooLarge:
            KLOG_WARN(TARGET, "Nimbus file too large: {} bytes (limit {})", resp->content_length.value_or(0),
                      MAX_DOWNLOAD_SIZE);
            return unavailable;
        case BodyState::Failed:
            return unavailable;
        case BodyState::TooLarge:
            KLOG_WARN(TARGET, "Nimbus download exceeded size limit: {} bytes", resp->received);
            return unavailable;
        case BodyState::Complete:
            break;
    }
    // A copy is only as good as its digest: anything else is not written.
    if (std::string got = utils::sha256_hex(resp->body); got != digest) {
        KLOG_WARN(TARGET, "Nimbus download for {} does not match its digest (got {})", digest, got);
        return std::unexpected(DownloadFailure::DigestMismatch);
    }
    return std::move(resp->body);
}

}  // namespace kestrion::remedor::cloud_clean
