#pragma once
// The cleanup run and the cloud service token.

#include <cstdint>
#include <optional>
#include <string>

#include "remedor/config.hpp"
#include "utils/error.hpp"

namespace kestrion::remedor {

inline constexpr const char* CLOUD_TOKEN_ENV = "CLOUD_TOKEN";
inline constexpr const char* TOKEN_FILE = "/var/corvanta360/nxid-token";

// The counters the run hands back to the entry.
struct RemedorResult {
    uint64_t cleaned = 0;
    uint64_t deleted = 0;
    uint64_t errors = 0;
    uint64_t skipped = 0;
    uint64_t system_owner = 0;
    uint64_t total = 0;

    bool operator==(const RemedorResult&) const = default;
};

// One cleanup run, owned by the worker thread.
// Not built yet: the run loop replaces this with the real set-up and loop; for
// now a run processes nothing and returns zero counters.
class Remedor {
public:
    static Result<Remedor> create(config::RemedorConfig config);
    Result<RemedorResult> run();

private:
    explicit Remedor(config::RemedorConfig config) : config_(std::move(config)) {}
    config::RemedorConfig config_;
};

// The Nimbus token: $CLOUD_TOKEN when it is valid UTF-8 and not only white
// space, else the trimmed content of TOKEN_FILE; none when neither gives one.
// Reads both anew on every call and never logs the token.
std::optional<std::string> read_cloud_token(const char* token_file = TOKEN_FILE);

}  // namespace kestrion::remedor
