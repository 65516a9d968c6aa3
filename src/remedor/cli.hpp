#pragma once
// The command line of `malvorn`.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kestrion::remedor::cli {

inline constexpr const char* COMMAND_NAME = "malvorn";
inline constexpr const char* VERSION = "33.3.24";
inline constexpr uint64_t MIN_SIZE_MB = 1;
inline constexpr uint64_t MAX_SIZE_MB = 10240;
inline constexpr uint64_t DEFAULT_SIZE_MB = 15;
// Exit status of every usage error.
inline constexpr int USAGE_EXIT = 2;

// One field per option, in the order of the help output. Paths are bytes as
// given; texts (username, signature, debug_ca, decode) are valid UTF-8.
struct RemedorCli {
    bool deobfuscate = false;
    bool soft = false;
    bool nobackup = false;
    bool test = false;
    std::optional<std::string> list;
    std::optional<std::string> json_list;
    std::optional<std::string> csv_list;
    std::optional<std::string> avdb;
    std::optional<std::string> backup;
    std::optional<std::string> json_result;
    std::optional<std::string> csv_result;
    std::optional<std::string> progress;
    std::optional<std::string> log;
    std::optional<std::string> username;
    bool extended_report = false;
    std::optional<std::string> black_list;
    std::optional<std::string> signature;
    bool input_b64_encoded = false;
    bool forcibly_cleanup = false;
    uint64_t size = DEFAULT_SIZE_MB;
    bool rescan = false;
    bool do_not_use_umask = false;
    bool standard_only = false;
    bool cloud_assist = false;
    bool disable_nimbus = false;
    bool disable_cloud_assist = false;
    std::optional<std::string> debug_ca;
    bool report_hashes = false;
    bool patch_vulnerabilities = false;
    std::optional<std::string> decode;

    bool operator==(const RemedorCli&) const = default;
};

// Parses the arguments after the program name. Help and version text go to
// `out`, usage errors to `err`; in those cases the result is the exit status
// the process ends with (0 or USAGE_EXIT).
std::expected<RemedorCli, int> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrion::remedor::cli
