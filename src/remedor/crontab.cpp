/*
 * Reads, replaces, removes and probes a user's crontab by running the crontab program, without
 * touching its spool files. Each operation decides whether the user is the running one, builds the
 * arguments with with_user, and runs them in the fixed environment of command_for. Reading and
 * clearing treat the program's "no crontab for" message as an ordinary empty result. Other
 * failures come back as errors, except that writing returns the exit status and probing just says
 * no.
 */
#include "remedor/crontab.hpp"

#include <cctype>
#include <cerrno>

#include <unistd.h>

#include "filters/filters.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::crontab {
namespace {

constexpr const char* TARGET = "kestrion::remedor::crontab";
constexpr std::string_view NO_CRONTAB = "no crontab for";

// No CLOUD_TOKEN or search path of ours reaches the child; the C locale keeps
// the "no crontab for" text in the form matched below.
utils::ProcessSpec command_for(std::vector<std::string> args) {
    utils::ProcessSpec s;
    s.program = CRONTAB_PROGRAM;
    s.args = std::move(args);
    s.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    return s;
}

// The running user is addressed without -u; everyone else, and any name
// that does not resolve, with it.
bool is_self(std::string_view user) {
    // Compares numeric ids, not names, so a second account name with the same uid also counts as
    // the running user.
    auto uid = filters::resolve_uid(user);
    return uid && *uid == ::geteuid();
}
const char* mode_text(bool self) { return self ? "bare" : "-u"; }

// Places the user between the two argument groups, since the "-" for standard input has to come
// last. For www-data, reading gives "-l -u www-data" and writing gives "-u www-data -"; for the
// running user they are "-l" and "-".
std::vector<std::string> with_user(std::vector<std::string> before, bool self, std::string_view user,
                                   std::vector<std::string> after = {}) {
    if (!self) {
        before.emplace_back("-u");
        before.emplace_back(user);
    }
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

}  // namespace

std::string CrontabOversize::text() const {
    return fmt::format("crontab -l for {} exceeded size cap ({} bytes); refusing unbounded read", username, cap);
}

// Takes the last path component as the user name: "/var/spool/cron/www-data/" gives "www-data",
// and "/" gives nothing. A leading dash is refused because crontab could read the name as an
// option.
std::optional<std::string> username_from_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.front() == '-') return std::nullopt;
    // The unsigned type keeps isalnum defined for high bytes, and the 0x80 test rejects those that
    // a locale would call letters.
    for (unsigned char c : name)
        if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '_' && c != '-') return std::nullopt;
    return std::string(name);
}

// A user without a crontab gives an empty string, the same as an empty crontab. Output over the
// cap comes back as a CrontabOversize inside the failure, which lets callers tell it from other
// errors.
std::expected<std::string, ReadFailure> read_crontab(std::string_view user, uint64_t cap) {
    bool self = is_self(user);
    KLOG_DEBUG(TARGET, "Reading crontab for user {} ({}), cap {} bytes", user, mode_text(self), cap);
    auto command = command_for(with_user({"-l"}, self, user));
    command.output_cap = cap;
    auto fail_with = [](Error e) { return std::unexpected(ReadFailure{std::nullopt, std::move(e)}); };
    auto run = utils::run_process(command);
    if (!run) {
        using Stage = utils::ProcessFailure::Stage;
        const char* what = run.error().stage == Stage::Start ? "Failed to execute crontab -l for user {}"
                           : run.error().stage == Stage::Read ? "Failed to read crontab -l output for {}"
                                                              : "Failed to wait for crontab -l for user {}";
        return fail_with(std::move(run.error().error).context(fmt::format(fmt::runtime(what), user)));
    }
    // Tested before the exit status, so that a listing cut at the cap is not returned as a
    // complete one.
    if (run->output_over_cap) {
        CrontabOversize o{std::string(user), cap};
        Error e(o.text());
        return std::unexpected(ReadFailure{std::move(o), std::move(e)});
    }
    if (run->succeeded()) return std::move(run->output);
    std::string err = utils::utf8::to_string_lossy(run->error);
    if (err.find(NO_CRONTAB) != std::string::npos) return std::string();
    return fail_with(Error(fmt::format("crontab -l failed for {}: {}", user, err)));
}

// Replaces the whole crontab with `content`. A refusal by the program is not an error here: it
// comes back as a non-zero exit status, which the caller has to check.
Result<int> write_crontab(std::string_view user, std::string_view content) {
    bool self = is_self(user);
    KLOG_DEBUG(TARGET, "Writing crontab for user {} ({})", user, mode_text(self));
    auto command = command_for(with_user({}, self, user, {"-"}));
    command.input = std::string(content);
    command.capture_output = false;
    auto run = utils::run_process(command);
    if (!run) {
        if (run.error().stage == utils::ProcessFailure::Stage::Start)
            return std::unexpected(std::move(run.error().error).context(fmt::format("Failed to spawn crontab for user {}", user)));
        return std::unexpected(std::move(run.error().error));
    }
    // A command that refuses (unknown user, no permission) exits without
    // reading its input; the refusal is its exit status, not a pipe error.
    // A pipe error after a successful exit means only part was installed.
    if (run->input_errno && !(run->input_errno == EPIPE && run->exit_code() != 0))
        return std::unexpected(system_error(run->input_errno).context("Failed to write to crontab stdin"));
    return run->exit_code();
}

// Can be repeated: clearing a user who has no crontab succeeds.
Result<void> clear_crontab(std::string_view user) {
    bool self = is_self(user);
    KLOG_DEBUG(TARGET, "Clearing crontab for user {} ({})", user, mode_text(self));
    auto run = utils::run_process(command_for(with_user({"-r"}, self, user)));
    if (!run)
        return std::unexpected(std::move(run.error().error).context(fmt::format("Failed to clear crontab for user {}", user)));
    if (run->succeeded()) return {};
    std::string err = utils::utf8::to_string_lossy(run->error);
    if (err.find(NO_CRONTAB) != std::string::npos) return {};
    return failf("crontab -r failed for {}: {}", user, err);
}

// False also covers a program that could not be run or that refused the user. An empty but
// installed crontab can still give true, which read_crontab does not distinguish.
bool crontab_exists(std::string_view user) {
    auto command = command_for(with_user({"-l"}, is_self(user), user));
    command.capture_output = false;
    command.capture_error = false;
    auto run = utils::run_process(command);
    return run && run->succeeded();
}

}  // namespace kestrion::remedor::crontab
