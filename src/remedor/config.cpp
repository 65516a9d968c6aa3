/*
 * Turns the parsed command line into the settings of one run, putting a default wherever an option
 * was not given. Besides copying values it may write a warning to stderr, tests whether signature
 * paths exist and reads UID_MIN. No step reports an error: a value that can't be used as given is
 * replaced or passed on as it is.
 */
#include "remedor/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "filters/filters.hpp"

namespace kestrion::remedor::config {
namespace {

constexpr uint64_t MIB = 1048576;

// Any stat failure counts as absent, a denied directory as well as a missing file. Links are
// followed, so a dangling one is absent too.
bool path_exists(const std::string& path) {
    struct stat sb{};
    return ::stat(path.c_str(), &sb) == 0;
}

}  // namespace

std::string default_log_file(std::chrono::system_clock::time_point now) {
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%d-%m-%Y_%H_%M_%S", &tm);
    return fmt::format("ZX-FELMARK_{}.log", std::string_view(buf, n));
}

RemedorConfig RemedorConfig::from_cli(cli::RemedorCli cli) {
    return from_cli(std::move(cli), std::chrono::system_clock::now());
}

RemedorConfig RemedorConfig::from_cli(cli::RemedorCli cli, std::chrono::system_clock::time_point now) {
    if (cli.cloud_assist) {
        // Straight to the terminal: logging is not set up yet.
        std::string_view w = CLOUD_ASSIST_WARNING;
        [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, w.data(), w.size());
    }
    RemedorConfig c;

    using F = InputSource::Format;
    // When several lists are given, JSON wins over CSV and CSV over plain; the losers are dropped
    // without a message.
    if (cli.json_list) c.input = {F::Json, std::move(*cli.json_list)};
    else if (cli.csv_list) c.input = {F::Csv, std::move(*cli.csv_list)};
    else if (cli.list) c.input = {F::Plain, std::move(*cli.list)};
    else c.input = {F::Plain, DEFAULT_FILE_LIST};

    c.backup_dir = cli.backup ? std::move(*cli.backup)
                              : fmt::format("backup_{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                              now.time_since_epoch())
                                                              .count());

    // The option counts MiB: 2 becomes 2097152 bytes. From 2^44 upwards the product would wrap
    // round to a small limit, so it is pinned to the largest value.
    c.max_file_size = cli.size > std::numeric_limits<uint64_t>::max() / MIB ? std::numeric_limits<uint64_t>::max()
                                                                             : cli.size * MIB;

    if (cli.signature) {
        const std::string& s = *cli.signature;
        // One option carries either a database path or a signature itself. A name ending in .db is
        // a path even when no such file exists, so a mistyped path is not taken for a signature.
        if (path_exists(s) || (s.size() >= 3 && s.ends_with(".db"))) {
            c.db_path = s;
        } else {
            c.custom_signature = s;
            c.db_path = cli.avdb.value_or("");
        }
        c.db_location = "external";
    } else if (cli.avdb && path_exists(*cli.avdb)) {
        c.db_path = std::move(*cli.avdb);
        c.db_location = "external";
    } else {
        // Also reached when the given avdb path does not exist; db_path then stays empty and
        // nothing is logged here.
        c.db_location = "internal";
    }

    c.uid_min = filters::read_uid_min();
    c.progress_file = cli.progress ? std::move(*cli.progress) : DEFAULT_PROGRESS_FILE;
    c.log_file = cli.log ? std::move(*cli.log) : default_log_file(now);

    c.json_result = std::move(cli.json_result);
    c.csv_result = std::move(cli.csv_result);
    c.username = std::move(cli.username);
    c.black_list = std::move(cli.black_list);
    c.debug_ca = std::move(cli.debug_ca);
    c.token.reset();
    c.nimbus_enabled = !cli.disable_nimbus;
    c.cloud_assist_enabled = !cli.disable_cloud_assist;
    c.deobfuscate = cli.deobfuscate;
    c.soft = cli.soft;
    c.nobackup = cli.nobackup;
    c.test = cli.test;
    c.extended_report = cli.extended_report;
    c.input_b64_encoded = cli.input_b64_encoded;
    c.forcibly_cleanup = cli.forcibly_cleanup;
    c.rescan = cli.rescan;
    c.do_not_use_umask = cli.do_not_use_umask;
    c.standard_only = cli.standard_only;
    c.report_hashes = cli.report_hashes;
    c.patch_vulnerabilities = cli.patch_vulnerabilities;
    return c;
}

}  // namespace kestrion::remedor::config
