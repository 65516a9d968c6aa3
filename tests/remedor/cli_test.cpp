/*
 * Runs the command-line parser in process: a list of arguments and two string streams go in, and
 * the tests check the returned options or exit code together with the text written. A successful
 * parse yields a RemedorCli; otherwise the result carries an exit code, 0 for help and version and
 * 2 for usage errors. Several tests start from a default RemedorCli, change the fields that should
 * differ and compare whole objects, so an option that touches a second field shows up too.
 */
#include "remedor/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

using kestrion::remedor::cli::parse;
using kestrion::remedor::cli::RemedorCli;

namespace {

struct Parsed {
    std::expected<RemedorCli, int> result;
    std::string out, err;
};

Parsed run(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto r = parse(args, out, err);
    return {std::move(r), out.str(), err.str()};
}

// Brackets keep argument borders visible in failure messages: {"--size", ""} prints as [--size][],
// while {"--size="} prints as [--size=].
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (auto& a : args) s += "[" + a + "]";
    return s;
}

}  // namespace

// Every name of every option sets its own field and nothing else.
TEST(Cli, EveryNameSetsExactlyItsField) {
    using Flag = bool RemedorCli::*;
    using Value = std::optional<std::string> RemedorCli::*;
    struct FlagCase {
        std::vector<std::string> names;
        Flag field;
    } flags[] = {
        {{"-d", "--deobfuscate"}, &RemedorCli::deobfuscate},
        {{"-s", "--soft"}, &RemedorCli::soft},
        {{"-n", "--nobackup"}, &RemedorCli::nobackup},
        {{"-t", "--test"}, &RemedorCli::test},
        {{"-e", "--extended-report", "--extended_report"}, &RemedorCli::extended_report},
        {{"--input-fn-b64-encoded"}, &RemedorCli::input_b64_encoded},
        {{"--forcibly-cleanup", "--forcibly_cleanup"}, &RemedorCli::forcibly_cleanup},
        {{"--rescan"}, &RemedorCli::rescan},
        {{"--do-not-use-umask"}, &RemedorCli::do_not_use_umask},
        {{"--standard-only"}, &RemedorCli::standard_only},
        {{"--cloud-assist"}, &RemedorCli::cloud_assist},
        {{"--disable-nimbus"}, &RemedorCli::disable_nimbus},
        {{"--disable-cloud-assist"}, &RemedorCli::disable_cloud_assist},
        {{"--report-hashes"}, &RemedorCli::report_hashes},
        {{"--patch-vulnerabilities"}, &RemedorCli::patch_vulnerabilities},
    };
    for (const auto& c : flags)
        for (const auto& name : c.names) {
            auto p = run({name});
            // The assertion has to be fatal, since *p.result below has no value to read when
            // parsing failed.
            ASSERT_TRUE(p.result.has_value()) << name << ": " << p.err;
            RemedorCli want;
            want.*c.field = true;
            EXPECT_EQ(*p.result, want) << name;
        }

    struct ValueCase {
        std::vector<std::string> names;
        Value field;
    } values[] = {
        {{"-l", "--list"}, &RemedorCli::list},
        {{"-j", "--json-list", "--json_list"}, &RemedorCli::json_list},
        {{"--csv-list", "--csv_list"}, &RemedorCli::csv_list},
        {{"-c", "--avdb"}, &RemedorCli::avdb},
        {{"-b", "--backup"}, &RemedorCli::backup},
        {{"-r", "--json-result", "--result"}, &RemedorCli::json_result},
        {{"--csv-result", "--csv_result"}, &RemedorCli::csv_result},
        {{"-p", "--progress"}, &RemedorCli::progress},
        {{"-g", "--log"}, &RemedorCli::log},
        {{"--username"}, &RemedorCli::username},
        {{"--black-list"}, &RemedorCli::black_list},
        {{"--signature"}, &RemedorCli::signature},
        {{"--debug-ca"}, &RemedorCli::debug_ca},
        {{"--decode"}, &RemedorCli::decode},
    };
    for (const auto& c : values)
        for (const auto& name : c.names) {
            // A lone "-" has to pass as a value, although option names such as "-d" do not (see
            // the usage errors below). The third form attaches the value: "--list=v a l" for a
            // long name, "-lv a l" for a short one, without an equals sign.
            std::vector<std::vector<std::string>> forms = {{name, "v a l"}, {name, "-"}};
            if (name.starts_with("--")) forms.push_back({name + "=v a l"});
            else forms.push_back({name + "v a l"});
            for (const auto& args : forms) {
                auto p = run(args);
                ASSERT_TRUE(p.result.has_value()) << describe(args) << ": " << p.err;
                RemedorCli want;
                // Two arguments put the value in args[1], either "v a l" or "-"; the attached form
                // is a single argument that ends in "v a l".
                want.*c.field = args.size() == 2 ? args[1] : "v a l";
                EXPECT_EQ(*p.result, want) << describe(args);
            }
        }
}

TEST(Cli, NoArgumentsGiveTheDefaults) {
    auto p = run({});
    ASSERT_TRUE(p.result.has_value());
    EXPECT_EQ(*p.result, RemedorCli{});
    // The literal 15 is checked as well, because a comparison with RemedorCli{} alone would follow
    // any change of the default.
    EXPECT_EQ(p.result->size, 15u);
}

TEST(Cli, SizeIsAnUnsignedDecimalFrom1To10240) {
    // Both ends of the range are included, so 1 and 10240 pass while 0 and 10241 fail. A leading
    // plus and a leading zero are accepted, and "010" is ten rather than octal eight.
    // 18446744073709551617 is 2^64 + 1, which would wrap to an acceptable 1 if overflow went
    // unnoticed.
    struct Case {
        std::string value;
        std::optional<uint64_t> size;  // none: usage error
    } cases[] = {
        {"0", std::nullopt},     {"1", 1},
        {"10240", 10240},        {"10241", std::nullopt},
        {"15", 15},              {"010", 10},
        {"+20", 20},             {"0x10", std::nullopt},
        {"-1", std::nullopt},    {" 5", std::nullopt},
        {"5 ", std::nullopt},    {"", std::nullopt},
        {"1e3", std::nullopt},   {"18446744073709551617", std::nullopt},
        {"1_000", std::nullopt}, {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        // Trying both spellings matters for "-1" and the empty string, which reach the parser
        // differently as a separate argument than after "=".
        for (const auto& args : {std::vector<std::string>{"--size", c.value}, {"--size=" + c.value}}) {
            auto p = run(args);
            if (c.size) {
                ASSERT_TRUE(p.result.has_value()) << describe(args) << ": " << p.err;
                EXPECT_EQ(p.result->size, *c.size) << describe(args);
            } else {
                EXPECT_EQ(p.result, std::unexpected(2)) << describe(args);
                EXPECT_NE(p.err.find("--size"), std::string::npos) << p.err;
            }
        }
    }
}

TEST(Cli, UsageErrorsExitWith2AndExplainOnStderr) {
    // Long names are case-sensitive and cannot be shortened, and a word after "--" is positional
    // and refused too. A value option does not swallow a following option: in "-dl -t" the l
    // ending the group is left without a value. Switches refuse an attached value, even an empty
    // one, and a value option may occur only once, whichever alias is used. Text options refuse
    // bytes that are not UTF-8, and not every option has an underscore spelling: --json_result is
    // unknown.
    std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"--Deobfuscate"},
        {"--deob"},
        {"positional"},
        {"--", "-d"},
        {"--list"},
        {"-l"},
        {"--size"},
        {"--username", "--test"},
        {"--list", "-d"},
        {"-dl", "-t"},
        {"--test=true"},
        {"--test="},
        {"--soft=1"},
        {"--extended_report=yes"},
        {"--help=1"},
        {"-d=1"},
        {"--list", "a", "--list", "b"},
        {"--json-list", "a", "--json_list", "b"},
        {"-r", "a", "--result", "b"},
        {"--username", "caf\xe9"},
        {"--signature", "\xff\xfe"},
        {"--debug-ca=\xc3"},
        {"--decode", "a\x80"},
        {"--json_result", "x"},
        {"--black_list", "x"},
    };
    for (const auto& args : cases) {
        auto p = run(args);
        EXPECT_EQ(p.result, std::unexpected(2)) << describe(args);
        EXPECT_TRUE(p.out.empty()) << describe(args);
        EXPECT_NE(p.err.find("error: "), std::string::npos) << describe(args) << ": " << p.err;
        EXPECT_NE(p.err.find("--help"), std::string::npos) << describe(args) << ": " << p.err;
    }
}

TEST(Cli, PathOptionsTakeAnyBytes) {
    // The byte refused above for --username is kept unchanged for --list, since file names on
    // POSIX systems need not be valid UTF-8.
    auto p = run({"--list", "caf\xe9", "--log", "\xff.log", "-b", "\x80"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    // An optional without a value never equals a string, so these comparisons also prove that the
    // options were set.
    EXPECT_EQ(p.result->list, "caf\xe9");
    EXPECT_EQ(p.result->log, "\xff.log");
    EXPECT_EQ(p.result->backup, "\x80");
}

TEST(Cli, CombinedShortSwitchesAndRepeatedSwitches) {
    // "-dstn" sets four switches at once, the second "-d" changes nothing because a switch may be
    // repeated, and "-lfiles.txt" carries its value in the same argument.
    auto p = run({"-dstn", "-e", "-d", "-lfiles.txt"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    RemedorCli want;
    want.deobfuscate = want.soft = want.test = want.nobackup = want.extended_report = true;
    want.list = "files.txt";
    EXPECT_EQ(*p.result, want);
}

TEST(Cli, HelpAndVersionGoToStdoutAndExit0) {
    auto version = run({"--version"});
    // Help and version come back through the error side of the result with exit code 0, so a
    // caller gets no options to run with.
    EXPECT_EQ(version.result, std::unexpected(0));
    EXPECT_EQ(version.out, "malvorn 33.3.24\n");
    EXPECT_EQ(run({"-V"}).out, "malvorn 33.3.24\n");

    auto long_help = run({"--help"});
    EXPECT_EQ(long_help.result, std::unexpected(0));
    EXPECT_TRUE(long_help.err.empty());
    EXPECT_NE(long_help.out.find("Malvorn - Malware cleanup and remediation tool\n\nPairs with kestrion (scanner) to "
                                 "provide complete malware management."),
              std::string::npos)
        << long_help.out;
    auto short_help = run({"-h"});
    EXPECT_EQ(short_help.result, std::unexpected(0));
    EXPECT_EQ(short_help.out.find("Pairs with kestrion"), std::string::npos);
    EXPECT_NE(short_help.out.find("zentrax PHP malware scanner"), std::string::npos);

    // Help wins over a later usage error, as the options are read in order.
    EXPECT_EQ(run({"--help", "--size", "0"}).result, std::unexpected(0));

    // Every option is listed with its help text and value name; hidden aliases are not.
    const std::string& h = long_help.out;
    for (const char* line : {"-d, --deobfuscate", "Deobfuscate files before matching", "-l, --list <LIST>",
                             "-j, --json-list <JSON_LIST>", "--csv-list <CSV_LIST>", "-c, --avdb <AVDB>",
                             "Path to ZX-CLEAN.db signature database", "-r, --json-result <JSON_RESULT>",
                             "--size <SIZE>", "Max file size in MB (default: 15, max: 10240)",
                             "-g, --log <LOG>", "--decode <DECODE>",
                             "Decode file and exit: normalize(php_strip_whitespace(filename))",
                             "No-op, kept for backward compatibility. VUD/Nimbus are enabled by default (matching "
                             "PHP felmark2). Use --disable-nimbus / --disable-cloud-assist to turn off",
                             "-V, --version", "-h"})
        EXPECT_NE(h.find(line), std::string::npos) << line;
    // The search is case-sensitive, so "json_list" does not hit the value name JSON_LIST.
    // "--result" needs both dashes, because "-result" also occurs inside --json-result.
    for (const char* alias : {"json_list", "csv_list", "--result", "csv_result", "extended_report",
                              "forcibly_cleanup"})
        EXPECT_EQ(h.find(alias), std::string::npos) << alias;
    // The options appear in their declaration order.
    EXPECT_LT(h.find("--deobfuscate"), h.find("--soft"));
    EXPECT_LT(h.find("--username"), h.find("--extended-report"));
    EXPECT_LT(h.find("--patch-vulnerabilities"), h.find("--decode"));
}
