#include "bin/malvorn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <iostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/decode_mode.hpp"
#include "remedor/cli.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"

namespace kestrion::malvorn {
namespace {

using remedor::RemedorResult;

constexpr int MMAP_THRESHOLD = 16 << 20;

// Messages that must be seen whatever the logging set-up.
void to_stderr(std::string_view line) { utils::write_all(STDERR_FILENO, fmt::format("{}\n", line)); }

// Started with a standard stream closed, the next file opened (the log file,
// a report) would take its number, and the summary and every log line would
// also go there.
void fill_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

struct Job {
    WorkerBody body;
    std::optional<WorkerOutcome> outcome;
};

void* worker_main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    pthread_setname_np(pthread_self(), WORKER_NAME);
    try {
        auto r = job->body();
        if (r) job->outcome = *r;
        else job->outcome = std::move(r.error());
    } catch (const std::exception& e) {
        job->outcome = WorkerPanic{e.what()};
    } catch (const std::string& s) {
        job->outcome = WorkerPanic{s};
    } catch (const char* s) {
        job->outcome = WorkerPanic{std::string(s)};
    } catch (...) {
        job->outcome = WorkerPanic{};
    }
    // What the body owns (the run and its configuration) dies on this thread.
    try {
        job->body = nullptr;
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

Result<WorkerOutcome> run_worker(WorkerBody body) {
    Job job{std::move(body), std::nullopt};
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return std::unexpected(system_error(e));
    int e = pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    pthread_t thread;
    if (!e) e = pthread_create(&thread, &attr, worker_main, &job);
    pthread_attr_destroy(&attr);
    if (e) return std::unexpected(system_error(e));
    if (int je = pthread_join(thread, nullptr)) return std::unexpected(system_error(je));
    return std::move(*job.outcome);
}

int report_outcome(const WorkerOutcome& outcome, bool test) {
    if (const auto* r = std::get_if<RemedorResult>(&outcome)) {
        if (test) {
            KLOG_INFO(TARGET, "Dry run completed: {} files would be cleaned, {} deleted", r->cleaned, r->deleted);
        } else {
            std::string suffix =
                r->system_owner > 0 ? fmt::format(" ({} system-owned, manual cleanup required)", r->system_owner)
                                    : std::string();
            KLOG_INFO(TARGET, "Cleanup completed: {} cleaned, {} deleted, {} skipped{}, {} errors", r->cleaned,
                      r->deleted, r->skipped, suffix, r->errors);
        }
        return 0;
    }
    if (const auto* e = std::get_if<Error>(&outcome)) {
        // The whole chain: "Failed to read plain list" alone does not tell a
        // missing file from a directory or bad text.
        KLOG_ERROR(TARGET, "Cleanup failed: {:#}", *e);
        return 1;
    }
    const auto& p = std::get<WorkerPanic>(outcome);
    KLOG_ERROR(TARGET, "Worker thread panicked: {}", p.message.value_or("unknown panic"));
    return 1;
}

Result<void> switch_user(remedor::config::RemedorConfig& config) {
    // The token file may be unreadable once the privileges are gone.
    if (!config.token) config.token = remedor::read_cloud_token();
    const std::string& name = *config.username;
    if (name.find('\0') != std::string::npos) return failf("Invalid username: {}", name);
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return failf("User not found: {}", name);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (::initgroups(name.c_str(), gid) != 0) return failf("Failed to initgroups for {}", name);
    if (::setgid(gid) != 0) return failf("Failed to setgid({})", gid);
    if (::setuid(uid) != 0) return failf("Failed to setuid({})", uid);
    if (::getuid() != uid || ::getgid() != gid) return failf("Privilege drop verification failed for {}", name);
    KLOG_INFO(TARGET, "Switched to user {}", name);
    return {};
}

int main(int argc, char** argv) {
    fill_closed_standard_streams();
    // A reader of standard error that goes away (a pipe into head, a log
    // collector that dies) must not end the run in the middle of a file;
    // writes to the closed pipe fail quietly instead.
    ::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit the tool was started with must fail
    // (and be undone) instead of ending the process with a file cut short.
    ::signal(SIGXFSZ, SIG_IGN);
    // A file's buffers (its bytes, its views) come and go with it. Below this
    // size they are taken from memory the process keeps rather than fresh
    // pages, each first touched by a fault, handed back at every free: the C
    // library's own threshold climbs only as large buffers are freed, and it
    // gives back any heap top above twice that.
    ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    ::mallopt(M_TRIM_THRESHOLD, 2 * MMAP_THRESHOLD);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto cli = remedor::cli::parse(args, std::cout, std::cerr);
    if (!cli) {
        std::cout.flush();
        return cli.error();
    }
    if (cli->decode) return run_decode_mode(*cli->decode);
    auto config = remedor::config::RemedorConfig::from_cli(std::move(*cli));
    if (auto r = log::install(config.log_file); !r) {
        to_stderr(fmt::format("Failed to open log file {}: {}", utils::quoted_path(config.log_file), r.error()));
        return 1;
    }
    if (config.username) {
        if (auto r = switch_user(config); !r) {
            to_stderr(r.error().what());
            return 1;
        }
    }
    bool test = config.test;
    auto outcome = run_worker([config = std::move(config)]() mutable -> Result<RemedorResult> {
        auto run = remedor::Remedor::create(std::move(config));
        if (!run) return std::unexpected(std::move(run.error()));
        return run->run();
    });
    if (!outcome) {
        to_stderr(fmt::format("Failed to spawn worker thread: {}", outcome.error()));
        return 101;
    }
    return report_outcome(*outcome, test);
}

}  // namespace kestrion::malvorn
