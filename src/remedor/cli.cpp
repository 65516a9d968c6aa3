/*
 * Turns the program's arguments into a RemedorCli, or into an exit status when help, version or a
 * usage error ends the run. parse declares the options on a local CLI::App and records their names
 * in a Shapes at the same moment. check_shapes then scans the raw arguments against those names,
 * and the library parses them only if that scan raises nothing. Help, version and usage errors
 * travel as exceptions to the handlers at the end of parse, which pick the stream and the status.
 */
#include "remedor/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>
#include <string_view>

#include "utils/number.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::cli {
namespace {

constexpr const char* LONG_ABOUT =
    "Malvorn - Malware cleanup and remediation tool\n\n"
    "Pairs with kestrion (scanner) to provide complete malware management. Takes a list of infected files and "
    "applies cleanup signatures, cloud patches, and file removal to remediate malware infections.";
constexpr const char* SHORT_ABOUT = "Malvorn: an implementation of the zentrax PHP malware scanner's cleanup tool";

// A CLI11 validator accepts a value by returning an empty string; any other text becomes the error
// message. This one is attached to the options that RemedorCli promises as valid UTF-8, while path
// options go through unchecked.
const CLI::Validator utf8_text(
    [](std::string& value) -> std::string {
        return utils::utf8::is_valid(value) ? std::string() : std::string("value is not valid UTF-8");
    },
    "", "UTF-8");

// Both bounds are inclusive: 1 and 10240 pass, while 0 gives "0 is not in 1..=10240". parse relies
// on this check when it converts the same string again.
const CLI::Validator size_range(
    [](std::string& value) -> std::string {
        auto v = utils::parse_u64(value);
        if (!v) return fmt::format("'{}' is not an unsigned decimal number", value);
        if (*v < MIN_SIZE_MB || *v > MAX_SIZE_MB)
            return fmt::format("{} is not in {}..={}", value, MIN_SIZE_MB, MAX_SIZE_MB);
        return {};
    },
    "", "SIZE");

// Thrown by the help options as soon as they are seen, like the parser's own.
struct HelpRequested : CLI::CallForHelp {
    // Selects the about text in parse: true for --help, false for -h.
    bool long_form;
    explicit HelpRequested(bool l) : long_form(l) {}
};

// Old spellings that are accepted but not shown in the help.
constexpr std::string_view HIDDEN_ALIASES[] = {"json_list",       "csv_list",        "result",
                                               "csv_result",      "extended_report", "forcibly_cleanup"};

// Compares whole names without their dashes. An old spelling added to an option in parse also
// needs an entry in the list above, or it shows up in the help.
bool is_hidden_alias(std::string_view long_name) {
    for (auto a : HIDDEN_ALIASES)
        if (a == long_name) return true;
    return false;
}

// Changes only how option names are printed. The hidden spellings stay registered on their
// options, so parsing still accepts them.
class AliasHidingFormatter : public CLI::Formatter {
public:
    // Short names come first, then the visible long ones, so "-r,--json-result,--result" prints as
    // "-r, --json-result".
    std::string make_option_name(const CLI::Option* opt, bool) const override {
        std::string out;
        for (const auto& s : opt->get_snames()) out += (out.empty() ? "-" : ", -") + s;
        for (const auto& l : opt->get_lnames())
            if (!is_hidden_alias(l)) out += (out.empty() ? "--" : ", --") + l;
        return out;
    }
};

// What the arguments must look like beyond what the parser checks itself.
struct Shapes {
    std::vector<std::string> switch_long;  // without "--"
    // One character per option with no separator, so membership is a plain character search. Once
    // parse has declared its options this holds "hVdsnte" and value_short holds "ljcbrpg".
    std::string switch_short;
    std::vector<std::string> value_long;
    std::string value_short;

    // Files every spelling of the option, hidden aliases included, under one of the two kinds. An
    // option that is never passed here is unknown to check_shapes and gets none of its checks.
    void add(const CLI::Option* opt, bool is_switch) {
        auto& longs = is_switch ? switch_long : value_long;
        auto& shorts = is_switch ? switch_short : value_short;
        for (const auto& l : opt->get_lnames()) longs.push_back(l);
        for (const auto& s : opt->get_snames()) shorts += s;
    }
    static bool has(const std::vector<std::string>& names, std::string_view n) {
        for (const auto& x : names)
            if (x == n) return true;
        return false;
    }
};

// The code given here only marks the error as a failure; parse turns any nonzero code into
// USAGE_EXIT.
[[noreturn]] void usage_error(std::string message) {
    throw CLI::ArgumentMismatch(std::move(message), CLI::ExitCodes::ArgumentMismatch);
}

// The parser reads "--switch=true" as the bare switch and takes the next
// argument as a value even when it is an option ("--username --test"); both
// are usage errors here. A lone "-" stays a value.
void check_shapes(const std::vector<std::string>& args, const Shapes& shapes) {
    // Looks at the argument after position i. "-x" there is an error, "-" is accepted, and when
    // nothing follows the missing value is left for the parser to report.
    auto needs_value = [&](size_t i, std::string_view shown) {
        if (i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1][0] == '-')
            usage_error(fmt::format("{}: a value is required, but none was supplied", shown));
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // After a bare "--" the arguments are positional, so a leading dash no longer marks an
        // option.
        if (a == "--") break;
        if (a.starts_with("--")) {
            size_t eq = a.find('=');
            // The name is what lies between the dashes and "=". For "--list=a" the "=" is at index
            // 6, so four characters are taken from index 2, giving "list".
            std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
            // A value joined with "=" can't be confused with the next option, so "--list=-x"
            // passes this scan although "--list -x" does not.
            if (eq != std::string_view::npos) {
                if (Shapes::has(shapes.switch_long, name))
                    usage_error(fmt::format("--{}: the option takes no value, but '{}' was given", name,
                                            a.substr(eq + 1)));
            } else if (Shapes::has(shapes.value_long, name)) {
                needs_value(i, a);
                ++i;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // Walks a cluster of short options. In "-dl a", d is a switch and the walk goes on; l
            // is last, so the next argument must be its value. In "-la" the rest of the word is
            // the value, so the walk stops at l. An unknown letter also stops it and is left to
            // the parser.
            for (size_t k = 1; k < a.size(); ++k) {
                if (shapes.switch_short.find(a[k]) != std::string::npos) continue;
                if (shapes.value_short.find(a[k]) != std::string::npos && k + 1 == a.size()) {
                    needs_value(i, fmt::format("-{}", a[k]));
                    ++i;
                }
                break;
            }
        }
    }
}

}  // namespace

std::expected<RemedorCli, int> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The options below are bound to these fields by reference and are written during app.parse,
    // so a field whose option is absent keeps its default.
    RemedorCli cli;
    CLI::App app(LONG_ABOUT, COMMAND_NAME);
    app.formatter(std::make_shared<AliasHidingFormatter>());
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what());
    });
    Shapes shapes;
    // Called without a name, this removes the library's built-in help flag. Both spellings must be
    // free before -h and --help can be declared as separate options.
    app.set_help_flag();
    auto* help_short =
        app.add_flag_callback("-h", [] { throw HelpRequested(false); }, "Print help (see more with '--help')");
    auto* help_long =
        app.add_flag_callback("--help", [] { throw HelpRequested(true); }, "Print help (see a summary with '-h')");
    auto* version =
        app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION), "Print version");
    // trigger_on_parse runs the callback as soon as the option is read, so help or version wins
    // over a bad value later on the line, as in "--help --size 0". Filing them as switches makes
    // "--help=x" a usage error.
    for (auto* o : {help_short, help_long, version}) {
        o->trigger_on_parse();
        shapes.add(o, true);
    }
    // Options are declared through this helper and the next one so that the parser and Shapes
    // can't disagree about which names take a value.
    auto flag = [&](const char* names, bool& target, const char* help) {
        shapes.add(app.add_flag(names, target, help), true);
    };
    // Returns the option so that a validator can be chained onto it.
    auto value = [&](const char* names, std::optional<std::string>& target, const char* value_name,
                     const char* help) {
        auto* opt = app.add_option(names, target, help)->type_name(fmt::format("<{}>", value_name));
        shapes.add(opt, false);
        return opt;
    };

    // Held as text because the range check works on strings; the number is stored after a
    // successful parse.
    std::optional<std::string> size_text;
    flag("-d,--deobfuscate", cli.deobfuscate, "Deobfuscate files before matching");
    flag("-s,--soft", cli.soft, "Truncate instead of delete (soft delete)");
    flag("-n,--nobackup", cli.nobackup, "Skip backup creation");
    flag("-t,--test", cli.test, "Dry-run mode (no file modifications)");
    value("-l,--list", cli.list, "LIST", "Plain text file list (one path per line)");
    value("-j,--json-list,--json_list", cli.json_list, "JSON_LIST", "JSON format file list");
    value("--csv-list,--csv_list", cli.csv_list, "CSV_LIST", "CSV format file list");
    value("-c,--avdb", cli.avdb, "AVDB", "Path to ZX-CLEAN.db signature database");
    value("-b,--backup", cli.backup, "BACKUP", "Backup directory");
    value("-r,--json-result,--result", cli.json_result, "JSON_RESULT", "JSON report output path");
    value("--csv-result,--csv_result", cli.csv_result, "CSV_RESULT", "CSV report output path");
    value("-p,--progress", cli.progress, "PROGRESS", "Progress tracking file path");
    value("-g,--log", cli.log, "LOG", "Log file path");
    value("--username", cli.username, "USERNAME", "Run as specific user")->check(utf8_text);
    flag("-e,--extended-report,--extended_report", cli.extended_report, "Include extended metadata in report");
    value("--black-list", cli.black_list, "BLACK_LIST", "Force-clean blacklist file path");
    value("--signature", cli.signature, "SIGNATURE", "Custom signature (base64-encoded TSV string or DB file path)")
        ->check(utf8_text);
    flag("--input-fn-b64-encoded", cli.input_b64_encoded, "Input file paths are base64-encoded");
    flag("--forcibly-cleanup,--forcibly_cleanup", cli.forcibly_cleanup, "Clean regardless of file existence checks");
    value("--size", size_text, "SIZE", "Max file size in MB (default: 15, max: 10240)")->check(size_range);
    flag("--rescan", cli.rescan, "Rescan files after cleanup");
    flag("--do-not-use-umask", cli.do_not_use_umask, "Don't set umask");
    flag("--standard-only", cli.standard_only, "Standard signatures only");
    flag("--cloud-assist", cli.cloud_assist,
         "No-op, kept for backward compatibility. VUD/Nimbus are enabled by default (matching PHP felmark2). Use "
         "--disable-nimbus / --disable-cloud-assist to turn off");
    flag("--disable-nimbus", cli.disable_nimbus, "Disable Nimbus cleaning");
    flag("--disable-cloud-assist", cli.disable_cloud_assist, "Disable Cloud Assisted Scan");
    value("--debug-ca", cli.debug_ca, "DEBUG_CA", "Debug VUD endpoint URL")->check(utf8_text);
    flag("--report-hashes", cli.report_hashes, "Include SHA256 hashes in report");
    flag("--patch-vulnerabilities", cli.patch_vulnerabilities, "Apply vulnerability patches");
    value("--decode", cli.decode, "DECODE", "Decode file and exit: normalize(php_strip_whitespace(filename))")
        ->check(utf8_text);

    try {
        // Runs inside the try block so that its errors are printed like the parser's own. Because
        // it runs first, a shape error wins over a help request: "--help --test=1" is a usage
        // error.
        check_shapes(args, shapes);
        std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser pops from the back
        app.parse(reversed);
    } catch (const HelpRequested& h) {
        // HelpRequested is also a ParseError through CallForHelp, so its handler has to stay ahead
        // of the general one. The app was built with the long text, which -h replaces just before
        // the help is rendered.
        app.description(h.long_form ? LONG_ABOUT : SHORT_ABOUT);
        out << app.help();
        return std::unexpected(0);
    } catch (const CLI::ParseError& e) {
        // The version request also arrives here: app.exit prints it to out and returns 0. For a
        // real error it writes the failure message to err and returns the library's own code,
        // which is collapsed to USAGE_EXIT.
        return std::unexpected(app.exit(e, out, err) == 0 ? 0 : USAGE_EXIT);
    }
    // The unchecked dereference depends on size_range having accepted this text. Without --size
    // the field stays at DEFAULT_SIZE_MB.
    if (size_text) cli.size = *utils::parse_u64(*size_text);
    return cli;
}

}  // namespace kestrion::remedor::cli
