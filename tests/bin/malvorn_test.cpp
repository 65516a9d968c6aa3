/*
 * Exercises running a job on its own thread, turning its outcome into a log line and an exit
 * status, and switching the process to another user. The worker tests pass closures to run_worker
 * and inspect the result, error or panic that comes back; the outcome test feeds such values to
 * report_outcome and compares the captured log. A real user switch cannot be undone, so the test
 * that makes it skips itself unless it runs in the private namespace that the root-only test
 * prepares.
 */
#include "bin/malvorn.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "../support/env.hpp"
#include "../support/fs.hpp"
#include "../support/private_users.hpp"
#include "utils/log.hpp"

using kestrion::Error;
using kestrion::malvorn::report_outcome;
using kestrion::malvorn::run_worker;
using kestrion::malvorn::WorkerOutcome;
using kestrion::malvorn::WorkerPanic;
using kestrion::remedor::RemedorResult;
namespace klog = kestrion::log;

namespace {

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Event {
    klog::Level level;
    std::string target, message;
    bool operator==(const Event&) const = default;
};

// Collects the events logged while it lives.
class Capture {
public:
    // The callback holds this, so the object must stay alive until the destructor clears the hook.
    Capture() {
        klog::set_capture([this](klog::Level l, std::string_view t, std::string_view m) {
            std::lock_guard lk(mu_);
            // Copies the views, as the stored event outlives the call and the text behind them
            // need not.
            events_.push_back({l, std::string(t), std::string(m)});
        });
    }
    ~Capture() { klog::set_capture(nullptr); }
    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

}  // namespace

TEST(Worker, RunsOnANamedThreadWithA256MiBStack) {
    pid_t main_tid = thread_id();
    pid_t worker_tid = 0;
    size_t stack = 0;
    char name[32] = {};
    auto outcome = run_worker([&]() -> kestrion::Result<RemedorResult> {
        worker_tid = thread_id();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Deep enough to overflow a default 8 MiB stack.
        volatile char big[64 << 20];
        // The array takes 64 << 20 bytes, 64 MiB; writing to both ends touches the stack across
        // that span, and volatile keeps the writes from being optimised away.
        big[0] = 1;
        big[sizeof big - 1] = 1;
        return RemedorResult{1, 2, 3, 4, 5, 6};
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<RemedorResult>(*outcome), (RemedorResult{1, 2, 3, 4, 5, 6}));
    EXPECT_NE(worker_tid, main_tid);
    EXPECT_GE(stack, size_t{256} << 20);
    EXPECT_STREQ(name, "remedor-main");
}

TEST(Worker, WhatTheBodyOwnsDiesOnTheWorker) {
    struct Owned {
        pid_t* died_on;
        explicit Owned(pid_t* d) : died_on(d) {}
        // A move leaves null behind, so moved-from objects die silently and only the last holder
        // records its thread.
        Owned(Owned&& o) noexcept : died_on(std::exchange(o.died_on, nullptr)) {}
        ~Owned() {
            if (died_on) *died_on = thread_id();
        }
    };
    pid_t died_on = 0, ran_on = 0;
    // Owned can be moved but not copied, so run_worker has to accept a move-only body. If the body
    // were never destroyed, died_on would stay 0 and differ from ran_on.
    auto outcome = run_worker([owned = Owned(&died_on), &ran_on]() -> kestrion::Result<RemedorResult> {
        ran_on = thread_id();
        return RemedorResult{};
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(died_on, ran_on);
    EXPECT_NE(died_on, thread_id());
}

TEST(Worker, ErrorsAndPanicsAreContained) {
    auto failed = run_worker([]() -> kestrion::Result<RemedorResult> {
        return std::unexpected(Error("inner cause").context("Failed to load file list"));
    });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(std::get<Error>(*failed).chain(), "Failed to load file list: inner cause");

    struct Case {
        std::function<void()> thrower;
        // The text a panic should carry: what() for an exception, the string itself for a thrown
        // string, nothing for a payload such as 42.
        std::optional<std::string> message;
    } cases[] = {
        {[] { throw std::runtime_error("index out of bounds"); }, "index out of bounds"},
        {[] { throw std::string("text payload"); }, "text payload"},
        {[] { throw 42; }, std::nullopt},
    };
    for (auto& c : cases) {
        auto out = run_worker([&]() -> kestrion::Result<RemedorResult> {
            c.thrower();
            return RemedorResult{};
        });
        // The outer value is present even though the body threw; the failure travels inside it.
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(std::holds_alternative<WorkerPanic>(*out));
        EXPECT_EQ(std::get<WorkerPanic>(*out).message, c.message);
    }
}

TEST(Outcome, LinesAndExitStatus) {
    // In field order this reads 3 cleaned, 1 deleted, 4 errors, 2 skipped, 0 system-owned; the
    // last number, 10, appears in no message.
    RemedorResult plain{3, 1, 4, 2, 0, 10};
    RemedorResult refused{3, 1, 4, 2, 2, 12};
    struct Case {
        WorkerOutcome outcome;
        bool test;
        // Errors counted in a finished run still give 0, as the first case with 4 errors shows; 1
        // means the worker failed or panicked.
        int status;
        klog::Level level;
        std::string message;
    } cases[] = {
        {plain, false, 0, klog::Level::Info, "Cleanup completed: 3 cleaned, 1 deleted, 2 skipped, 4 errors"},
        {refused, false, 0, klog::Level::Info,
         "Cleanup completed: 3 cleaned, 1 deleted, 2 skipped (2 system-owned, manual cleanup required), 4 errors"},
        {refused, true, 0, klog::Level::Info, "Dry run completed: 3 files would be cleaned, 1 deleted"},
        {Error("disk full").context("Failed to write JSON report"), false, 1, klog::Level::Error,
         "Cleanup failed: Failed to write JSON report: disk full"},
        {Error("cleanup aborted: no signature set"), true, 1, klog::Level::Error,
         "Cleanup failed: cleanup aborted: no signature set"},
        {WorkerPanic{"boom"}, false, 1, klog::Level::Error, "Worker thread panicked: boom"},
        {WorkerPanic{}, false, 1, klog::Level::Error, "Worker thread panicked: unknown panic"},
    };
    for (const auto& c : cases) {
        Capture cap;
        EXPECT_EQ(report_outcome(c.outcome, c.test), c.status) << c.message;
        EXPECT_EQ(cap.events(), (std::vector<Event>{{c.level, "malvorn", c.message}}));
    }
}

TEST(SwitchUser, NameErrorsComeBeforeAnyChange) {
    testsupport::ScopedEnv token("CLOUD_TOKEN", "tok");
    struct Case {
        // The name with an embedded NUL needs explicit lengths, 5 bytes and 18 + 5 = 23 for the
        // message, or the literals would stop at "ro".
        std::string name, message;
    } cases[] = {
        {"malvorn-nosuch", "User not found: malvorn-nosuch"},
        {std::string("ro\0ot", 5), std::string("Invalid username: ro\0ot", 23)},
    };
    for (const auto& c : cases) {
        kestrion::remedor::config::RemedorConfig config;
        config.username = c.name;
        auto r = kestrion::malvorn::switch_user(config);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain(), c.message);
        EXPECT_EQ(config.token, "tok");  // read before the name was looked at
        EXPECT_EQ(::getuid(), ::geteuid());
    }
}

namespace {
// These ids must match the passwd and group lines that SwitchUserAsRoot supplies.
constexpr uid_t TEST_UID = 4242;
constexpr gid_t TEST_GID = 4242;
constexpr gid_t TEST_EXTRA_GID = 4243;
constexpr const char* TOKEN_DIR = "/var/corvanta360";
}  // namespace

// Inside the namespace: the user "malvtest" exists, and the token file holds a
// token only root can read.
TEST(SwitchUserInside, BecomesTheUserForReal) {
    if (!testsupport::inside_private_users()) GTEST_SKIP() << "runs inside SwitchUserAsRoot.PrivateNamespace";
    ASSERT_EQ(::getuid(), 0u);
    // Without a value here the token must come from the root-only file, which proves it is read
    // before the ids change.
    testsupport::ScopedEnv token("CLOUD_TOKEN", nullptr);
    kestrion::remedor::config::RemedorConfig config;
    config.username = "malvtest";
    Capture cap;
    auto r = kestrion::malvorn::switch_user(config);
    ASSERT_TRUE(r.has_value()) << r.error().chain();

    EXPECT_EQ(config.token, "root-only-token");
    EXPECT_EQ(cap.events(), (std::vector<Event>{{klog::Level::Info, "malvorn", "Switched to user malvtest"}}));
    EXPECT_EQ(::getuid(), TEST_UID);
    EXPECT_EQ(::geteuid(), TEST_UID);
    EXPECT_EQ(::getgid(), TEST_GID);
    EXPECT_EQ(::getegid(), TEST_GID);
    std::vector<gid_t> groups(64);
    int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    // A failed call returns -1, which the cast below would turn into a huge size.
    ASSERT_GE(n, 0);
    groups.resize(static_cast<size_t>(n));
    EXPECT_NE(std::find(groups.begin(), groups.end(), TEST_EXTRA_GID), groups.end());
    // A leftover group 0 would keep root's group access after the user id had changed.
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());

    std::string created = testsupport::private_users_scratch() + "/after-switch";
    testsupport::write_file(created, "x");
    struct stat st{};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, TEST_UID);
    EXPECT_EQ(st.st_gid, TEST_GID);

    // The token could not have been read from here on, and root is gone for good.
    EXPECT_EQ(kestrion::remedor::read_cloud_token(), std::nullopt);
    // This would succeed if the saved user id were still 0, even with the real and effective ids
    // changed.
    EXPECT_NE(::setuid(0), 0);
}

TEST(SwitchUserAsRoot, PrivateNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts copies of /etc/passwd in a private namespace)";
    testsupport::TempDir scratch;
    // The tmpfs covers /var inside the namespace, and && stops at the first failing step. The
    // token is written with a leading blank and a line end, yet the inner test expects it trimmed.
    std::string setup = std::string("mount -t tmpfs tmpfs /var && mkdir -m 0700 ") + TOKEN_DIR +
                        " && printf ' root-only-token\\n' > " + TOKEN_DIR + "/nxid-token && chmod 0600 " +
                        TOKEN_DIR + "/nxid-token";
    auto run = testsupport::rerun_with_users("SwitchUserInside.*",
                                             "malvtest:x:4242:4242::/nonexistent:/usr/sbin/nologin\n",
                                             "malvtest:x:4242:\nmalvextra:x:4243:malvtest\n", scratch, setup);
    EXPECT_EQ(run.status, 0) << run.output;
    // Status 0 alone is not enough, since a skipped test also exits with 0; it would be reported
    // as 0 tests passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
