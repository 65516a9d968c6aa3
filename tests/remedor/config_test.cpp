/*
 * Fills command-line option structs by hand, converts them with RemedorConfig::from_cli and
 * compares the resulting fields, so no argument parsing takes part. Where several inputs compete,
 * a table of cases gives the options and the expected outcome, and a streamed label or value tells
 * which row failed. The conversion also depends on the process around it: the clock, the time
 * zone, the environment and which paths exist on disk. Tests that touch these pass a fixed time,
 * override a variable for a scope, or create files in a temporary directory first.
 */
#include "remedor/config.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "../support/env.hpp"
#include "../support/fs.hpp"

using kestrion::remedor::cli::RemedorCli;
using kestrion::remedor::config::InputSource;
using kestrion::remedor::config::RemedorConfig;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {
// Returns the full path, so a table can use the created file both as an option value and as the
// expected result.
std::string put(const TempDir& dir, const std::string& name, const std::string& content) {
    std::string p = dir / name;
    testsupport::write_file(p, content);
    return p;
}
}  // namespace
using Format = InputSource::Format;

namespace {

// Passes no time, so a test that checks clock-derived names has to call from_cli itself with a
// fixed one.
RemedorConfig build(RemedorCli cli) { return RemedorConfig::from_cli(std::move(cli)); }

// Takes the calendar month from 1 and the full year, while struct tm counts months from 0 and
// years from 1900: December 2026 becomes tm_mon 11 and tm_year 126. timegm reads the fields as
// UTC; mktime would apply the TZ that the clock test changes.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

TEST(Config, InputSourceTakesTheFirstOfJsonCsvPlain) {
    // JSON beats CSV and CSV beats the plain list, so the row with all three set yields j.json.
    // With none set, a default file name is read as a plain list.
    struct Case {
        std::optional<std::string> list, json, csv;
        InputSource want;
    } cases[] = {
        {{}, {}, {}, {Format::Plain, "ZENTRAX-DOUBLECHECK.php"}},
        {"l.txt", {}, {}, {Format::Plain, "l.txt"}},
        {{}, "j.json", {}, {Format::Json, "j.json"}},
        {{}, {}, "c.csv", {Format::Csv, "c.csv"}},
        {"l.txt", "j.json", "c.csv", {Format::Json, "j.json"}},
        {"l.txt", {}, "c.csv", {Format::Csv, "c.csv"}},
    };
    for (const auto& c : cases) {
        RemedorCli cli;
        cli.list = c.list;
        cli.json_list = c.json;
        cli.csv_list = c.csv;
        EXPECT_EQ(build(cli).input, c.want) << c.want.path;
    }
}

TEST(Config, ClockDefaultsForBackupDirectoryAndLogFile) {
    auto now = utc(2026, 12, 15, 7, 20, 2);
    {
        ScopedEnv tz("TZ", "XYZ-2");  // two hours east of UTC, needs no zone files
        // The C library keeps the zone it last parsed, so the changed TZ has to be loaded before
        // local times are formatted.
        tzset();
        auto c = RemedorConfig::from_cli(RemedorCli{}, now);
        // 07:20:02 UTC plus two hours gives 09_20_02.
        EXPECT_EQ(c.log_file, "ZX-FELMARK_15-12-2026_09_20_02.log");
        EXPECT_EQ(c.backup_dir, "backup_1797319202");  // Unix seconds do not depend on the zone
        EXPECT_EQ(c.progress_file, "felmark_progress_file.json");

        // Single-digit fields are padded; the local date may differ from the UTC one.
        auto c2 = RemedorConfig::from_cli(RemedorCli{}, utc(2027, 1, 3, 23, 4, 5));
        // 23:04:05 UTC on 3 January is already 01:04:05 on the 4th in this zone.
        EXPECT_EQ(c2.log_file, "ZX-FELMARK_04-01-2027_01_04_05.log");
    }
    // Placed after the scope that held the TZ override, so that later tests in this process do not
    // keep running in the XYZ zone.
    tzset();

    RemedorCli given;
    given.backup = "/b";
    given.log = "/l.log";
    given.progress = "/p.json";
    auto g = RemedorConfig::from_cli(given, now);
    EXPECT_EQ(g.backup_dir, "/b");
    EXPECT_EQ(g.log_file, "/l.log");
    EXPECT_EQ(g.progress_file, "/p.json");
}

TEST(Config, SizeInBytesSaturates) {
    // The last row is the smallest size that overflows: 2^44 MB times 2^20 is 2^64, which would
    // wrap to a limit of 0 bytes. The result has to stop at the largest uint64_t instead.
    struct Case {
        uint64_t mb, bytes;
    } cases[] = {
        {15, 15728640},
        {1, 1048576},
        {10240, 10737418240ull},
        {std::numeric_limits<uint64_t>::max() / 1048576 + 1, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        RemedorCli cli;
        cli.size = c.mb;
        EXPECT_EQ(build(cli).max_file_size, c.bytes) << c.mb;
    }
}

TEST(Config, DatabaseDecision) {
    TempDir dir;
    std::string file = put(dir, "sigs.db", "x");
    // Has no .db ending, so only its existence on disk can make a signature value count as a path.
    std::string plain_file = put(dir, "sigs", "x");
    std::string missing_db = dir / "missing.db";
    std::string missing = dir / "missing";
    // A signature is a path if it exists or ends in .db, and then avdb is ignored. Otherwise it is
    // kept as signature data and db_path takes avdb even when that file is missing. Without a
    // signature, a missing avdb falls back to "internal".
    struct Case {
        const char* what;
        std::optional<std::string> signature, avdb;
        std::string db_path, location;
        std::optional<std::string> custom;
    } cases[] = {
        {"neither", {}, {}, "", "internal", {}},
        {"existing avdb", {}, file, file, "external", {}},
        {"missing avdb is dropped", {}, missing_db, "", "internal", {}},
        {"signature naming a file", plain_file, {}, plain_file, "external", {}},
        {"signature naming a directory", dir.path(), {}, dir.path(), "external", {}},
        {"signature path wins over avdb", plain_file, file, plain_file, "external", {}},
        {"missing .db signature is a path", missing_db, {}, missing_db, "external", {}},
        {"three-byte .db", ".db", {}, ".db", "external", {}},
        {"two bytes are data", "db", {}, "", "external", "db"},
        {"data with missing avdb", "QUJD", missing, missing, "external", "QUJD"},
        {"data with existing avdb", "QUJD", file, file, "external", "QUJD"},
    };
    for (const auto& c : cases) {
        RemedorCli cli;
        cli.signature = c.signature;
        cli.avdb = c.avdb;
        auto cfg = build(cli);
        EXPECT_EQ(cfg.db_path, c.db_path) << c.what;
        EXPECT_EQ(cfg.db_location, c.location) << c.what;
        EXPECT_EQ(cfg.custom_signature, c.custom) << c.what;
    }
}

TEST(Config, UidMinIsReadWhenBuilt) {
    TempDir dir;
    ScopedEnv env("KESTRION_LOGIN_DEFS_PATH", put(dir, "login.defs", "UID_MIN 2000\n").c_str());
    EXPECT_EQ(build({}).uid_min, 2000u);
    // The second build in the same process has to see the new path, so a value cached from the
    // first would fail here. An absent file gives the default of 1000.
    ScopedEnv missing("KESTRION_LOGIN_DEFS_PATH", (dir / "none").c_str());
    EXPECT_EQ(build({}).uid_min, 1000u);
}

TEST(Config, OptionsAreCarriedOver) {
    using CliFlag = bool RemedorCli::*;
    using CfgFlag = bool RemedorConfig::*;
    // Pairs each option with its config field through member pointers, so a new flag that is
    // copied unchanged needs just one more row.
    struct Pair {
        CliFlag from;
        CfgFlag to;
    } same[] = {
        {&RemedorCli::deobfuscate, &RemedorConfig::deobfuscate},
        {&RemedorCli::soft, &RemedorConfig::soft},
        {&RemedorCli::nobackup, &RemedorConfig::nobackup},
        {&RemedorCli::test, &RemedorConfig::test},
        {&RemedorCli::extended_report, &RemedorConfig::extended_report},
        {&RemedorCli::input_b64_encoded, &RemedorConfig::input_b64_encoded},
        {&RemedorCli::forcibly_cleanup, &RemedorConfig::forcibly_cleanup},
        {&RemedorCli::rescan, &RemedorConfig::rescan},
        {&RemedorCli::do_not_use_umask, &RemedorConfig::do_not_use_umask},
        {&RemedorCli::standard_only, &RemedorConfig::standard_only},
        {&RemedorCli::report_hashes, &RemedorConfig::report_hashes},
        {&RemedorCli::patch_vulnerabilities, &RemedorConfig::patch_vulnerabilities},
    };
    // Reads the flags in table order, so position i in the result belongs to row i.
    auto all_flags = [&](const RemedorConfig& c) {
        std::vector<bool> v;
        for (const auto& p : same) v.push_back(c.*p.to);
        return v;
    };
    auto base = build({});
    EXPECT_EQ(all_flags(base), std::vector<bool>(std::size(same), false));
    // These two are on by default and switched off by disable_ options, so they cannot sit in the
    // table of flags copied as they are.
    EXPECT_TRUE(base.nimbus_enabled);
    EXPECT_TRUE(base.cloud_assist_enabled);
    // Sets one option at a time and compares the whole vector. A flag wired to the wrong field
    // then shows up as one missing and one unexpected true.
    for (size_t i = 0; i < std::size(same); ++i) {
        RemedorCli cli;
        cli.*same[i].from = true;
        std::vector<bool> want(std::size(same), false);
        want[i] = true;
        EXPECT_EQ(all_flags(build(cli)), want) << i;
    }

    RemedorCli cli;
    cli.disable_nimbus = true;
    auto c = build(cli);
    EXPECT_FALSE(c.nimbus_enabled);
    EXPECT_TRUE(c.cloud_assist_enabled);
    // The same cli is reused with disable_nimbus still set, so this build has both switched off.
    cli.disable_cloud_assist = true;
    c = build(cli);
    EXPECT_FALSE(c.nimbus_enabled);
    EXPECT_FALSE(c.cloud_assist_enabled);

    RemedorCli texts;
    texts.json_result = "r.json";
    texts.csv_result = "r.csv";
    texts.username = "site";
    texts.black_list = "black.txt";
    texts.debug_ca = "https://127.0.0.1:1";
    texts.cloud_assist = true;
    c = build(texts);
    EXPECT_EQ(c.json_result, "r.json");
    EXPECT_EQ(c.csv_result, "r.csv");
    EXPECT_EQ(c.username, "site");
    EXPECT_EQ(c.black_list, "black.txt");
    EXPECT_EQ(c.debug_ca, "https://127.0.0.1:1");
    EXPECT_EQ(c.token, std::nullopt);
    EXPECT_TRUE(c.nimbus_enabled && c.cloud_assist_enabled);
}
