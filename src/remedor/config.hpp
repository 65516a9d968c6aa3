#pragma once
// The run's settings, built once from the command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "remedor/cli.hpp"

namespace kestrion::remedor::config {

inline constexpr const char* DEFAULT_FILE_LIST = "ZENTRAX-DOUBLECHECK.php";
inline constexpr const char* DEFAULT_PROGRESS_FILE = "felmark_progress_file.json";
inline constexpr const char* CLOUD_ASSIST_WARNING =
    "Warning: --cloud-assist is deprecated and ignored. VUD/Nimbus are enabled by default (use --disable-nimbus / "
    "--disable-cloud-assist to turn off).\n";

// Which file list is read, and in which format.
struct InputSource {
    enum class Format { Plain, Json, Csv };
    Format format = Format::Plain;
    std::string path;

    bool operator==(const InputSource&) const = default;
};

struct RemedorConfig {
    InputSource input;
    std::string db_path;      // empty: none given
    std::string db_location;  // "internal" or "external"
    std::optional<std::string> custom_signature;
    std::string backup_dir;
    std::optional<std::string> json_result;
    std::optional<std::string> csv_result;
    std::string progress_file;
    std::string log_file;
    std::optional<std::string> username;
    std::optional<std::string> black_list;
    std::optional<std::string> debug_ca;
    std::optional<std::string> token;  // filled by the entry before a user switch
    bool nimbus_enabled = true;
    bool cloud_assist_enabled = true;
    uint64_t max_file_size = 0;  // bytes
    uint32_t uid_min = 0;
    bool deobfuscate = false;
    bool soft = false;
    bool nobackup = false;
    bool test = false;
    bool extended_report = false;
    bool input_b64_encoded = false;
    bool forcibly_cleanup = false;
    bool rescan = false;
    bool do_not_use_umask = false;
    bool standard_only = false;
    bool report_hashes = false;
    bool patch_vulnerabilities = false;

    // Never fails. The clock gives the default backup directory (Unix
    // seconds) and log file name (local time); UID_MIN is read now, while the
    // process still has its starting privileges.
    static RemedorConfig from_cli(cli::RemedorCli cli);
    static RemedorConfig from_cli(cli::RemedorCli cli, std::chrono::system_clock::time_point now);
};

// "ZX-FELMARK_" + local time as "%d-%m-%Y_%H_%M_%S" + ".log".
std::string default_log_file(std::chrono::system_clock::time_point now);

}  // namespace kestrion::remedor::config
