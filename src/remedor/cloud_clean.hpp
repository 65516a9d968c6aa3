#pragma once
// The Nimbus clean-copy client: which digests have a clean or a patched
// replacement, and the download of a replacement by its digest.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remedor/cloud_cas.hpp"
#include "utils/http.hpp"

namespace kestrion::remedor::cloud_clean {

inline constexpr const char* DEFAULT_BASE_URL = "https://nimbus.corvanta360.com";
inline constexpr const char* LOOKUP_PATH = "/api/v2/hashes/clean";
inline constexpr const char* FILE_PATH = "/api/v2/hashes/file";
inline constexpr const char* TOKEN_HEADER = "X-Auth";
inline constexpr uint64_t MAX_DOWNLOAD_SIZE = 15728640;

struct CloudCleanResult {
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;

    bool operator==(const CloudCleanResult&) const = default;
};

using TokenReader = std::function<std::optional<std::string>()>;

struct Options {
    std::chrono::milliseconds timeout = cloud_cas::TIMEOUT;
    cloud_cas::MonotonicClock clock;  // empty: std::chrono::steady_clock
    TokenReader read_token;           // empty: remedor::read_cloud_token
};

enum class DownloadFailure {
    Unavailable,     // disabled, refused, failed or too large (logged as it happened)
    DigestMismatch,  // the bytes are not the copy that was asked for
};

class NimbusClient {
public:
    // None when the HTTP client can't be built, or (with a WARN) when the
    // base URL is not https or plain http to a loopback address.
    static std::optional<NimbusClient> create(std::string_view base_url, std::string token, Options options = {});

    // Replacement digests for the asked digests, in one request. Never fails:
    // a failure gives an empty map. Entries whose digests are not lower-case
    // SHA-256 hex are dropped.
    std::unordered_map<std::string, CloudCleanResult> lookup_clean_hashes(const std::vector<std::string>& digests);

    // The copy whose SHA-256 is `digest`, at most MAX_DOWNLOAD_SIZE bytes. A
    // 401 renews the token once. Tried also while backing off, never when
    // disabled.
    std::expected<std::string, DownloadFailure> download_file(std::string_view digest);

    // WARN "Nimbus: <message>" and one back-off step.
    void handle_error(std::string_view message);

    const std::string& lookup_url() const { return lookup_url_; }
    const std::string& file_url() const { return file_url_; }
    const cloud_cas::Backoff& backoff() const { return backoff_; }

private:
    NimbusClient(std::string base, std::string token, utils::http::Client client, Options options);
    Result<utils::http::Response> get_file(const std::string& url);

    std::string token_;
    std::string lookup_url_;
    std::string file_url_;
    utils::http::Client client_;
    cloud_cas::Backoff backoff_;
    TokenReader read_token_;
};

}  // namespace kestrion::remedor::cloud_clean
