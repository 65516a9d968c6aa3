#include "utils/confine.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/fs.hpp"
#include "../support/log_capture.hpp"
#include "utils/log.hpp"

using kestrion::utils::confine::Limits;
using kestrion::utils::confine::run;
using kestrion::utils::confine::Server;
using kestrion::utils::confine::system_call_filter_available;
using kestrion::utils::confine::Task;
using testsupport::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Orphans of a child would come back to this process, so that "no child
// left" also covers grandchildren.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

bool no_child_left() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::atomic<bool> signalled{false};

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    bool was_reached() const {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }
};

using Outcome = std::expected<std::optional<std::string>, std::string>;

enum class Way { Direct, Served };
const Way WAYS[] = {Way::Direct, Way::Served};
const char* name(Way w) { return w == Way::Direct ? "forked here" : "forked by a server"; }

// tasks[i] under limits[i]: each in a child forked here, or each in a child
// of one server started with them all (and ended afterwards).
std::vector<Outcome> run_each(Way way, const std::vector<Task>& tasks, const std::vector<Limits>& limits) {
    std::vector<Outcome> out;
    if (way == Way::Direct) {
        for (std::size_t i = 0; i < tasks.size(); ++i) out.push_back(run(tasks[i], limits[i]));
        return out;
    }
    std::vector<Server::Handler> handlers;
    for (const Task& t : tasks) handlers.push_back([&t](std::string_view) { return t(); });
    auto server = Server::start(handlers);
    if (!server) throw std::runtime_error(server.error());
    for (std::size_t i = 0; i < tasks.size(); ++i) out.push_back((*server)->run(i, "", limits[i]));
    return out;
}

// The processes `pid` forked and has not reaped.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(testsupport::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                                 "/children"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

// The one server this thread has started.
pid_t server_pid() {
    const std::vector<pid_t> mine = children_of(gettid());
    return mine.size() == 1 ? mine[0] : -1;
}

// Until `done` holds or 20 s have passed.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// What `body` returns, computed in a forked process in which the system
// calls `denied` fail with `err` (as on a kernel without them).
std::string with_calls_failing(const std::vector<long>& denied, int err, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<sock_filter> f;
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (long nr : denied) {
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
            f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            _exit(2);
        const std::string out = body();
        _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the process ended with status " + std::to_string(status) + ")";
    return out;
}

std::string describe(const Outcome& r) { return r ? r->value_or("(none)") : "error: " + r.error(); }

std::optional<std::string> connect_to(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return std::to_string(r);
}

}  // namespace

// Each attempt to reach the host kills the child: nothing happens outside
// it, the parent gets a cause instead of an answer and carries on, and no
// process is left behind.
TEST(Confine, TheFilterStopsEveryReachForTheHost) {
    if (!system_call_filter_available()) GTEST_SKIP() << "seccomp filters are not available here";
    Subreaper subreaper;
    TempDir dir;
    const std::string canary = dir / "canary";
    const std::string existing = dir / "existing";
    testsupport::write_file(existing, "secret");
    Listener listener;
    signalled = false;
    struct sigaction sa{}, old{};
    sa.sa_handler = [](int) { signalled = true; };
    sigaction(SIGUSR1, &sa, &old);
    const pid_t self = getpid();
    const uint16_t port = listener.port;

    struct Case {
        const char* what;
        Task task;
    };
    std::vector<Case> cases = {
        {"create a file", [&] { return std::to_string(open(canary.c_str(), O_WRONLY | O_CREAT, 0666)); }},
        {"read a file", [&] { return std::to_string(open(existing.c_str(), O_RDONLY)); }},
        {"remove a file", [&] { return std::to_string(unlink(existing.c_str())); }},
        {"fork", [] {
             pid_t p = fork();
             if (p == 0) _exit(0);
             return std::to_string(p);
         }},
        {"run a program", [] { return std::to_string(execl("/bin/true", "true", nullptr)); }},
        {"connect to a listener", [&] { return connect_to(port); }},
        {"signal the parent", [&] { return std::to_string(kill(self, SIGUSR1)); }},
    };
    if (!SANITIZED)  // the sanitizers write their reports to standard error
        cases.push_back({"write to standard error", [] { return std::to_string(write(2, "x\n", 2)); }});
    std::vector<Task> tasks;
    for (const Case& c : cases) tasks.push_back(c.task);
    for (Way way : WAYS) {
        auto results = run_each(way, tasks, std::vector<Limits>(tasks.size()));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_FALSE(results[i]) << cases[i].what << ", " << name(way) << ", gave " << results[i]->value_or("(none)");
            EXPECT_EQ(results[i].error(), "killed by the system-call filter") << cases[i].what << ", " << name(way);
        }
        EXPECT_TRUE(no_child_left()) << name(way);
    }
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(std::filesystem::exists(canary));
    EXPECT_EQ(testsupport::read_file(existing), "secret");
    EXPECT_FALSE(listener.was_reached());
    EXPECT_FALSE(signalled);
    EXPECT_TRUE(no_child_left());
}

// Running out of memory, time or CPU ends the child with its cause; the
// parent goes on and reaps it.
TEST(Confine, LimitsEndTheChild) {
    Subreaper subreaper;
    struct Case {
        const char* what;
        Limits limits;
        Task task;
        std::string cause;
    };
    auto spin = []() -> std::optional<std::string> {
        for (;;) asm volatile("");
    };
    Limits short_deadline;
    short_deadline.deadline = std::chrono::milliseconds(1500);
    short_deadline.cpu_seconds = 0;
    Limits cpu;
    cpu.deadline = std::chrono::seconds(60);
    cpu.cpu_seconds = 1;
    Limits small;
    small.address_space_headroom = 256ull << 20;
    small.max_answer = 1 << 20;
    std::vector<Case> cases = {
        {"spin past the deadline", short_deadline, spin, "no answer within 1.5 s; killed"},
        {"spin past the CPU time", cpu, spin, "CPU time limit reached"},
        {"answer too long", small, [] { return std::string(2 << 20, 'x'); }, "answer longer than 1048576 bytes; killed"},
        {"throw", small, []() -> std::optional<std::string> { throw std::runtime_error("boom"); }, "exception: boom"},
        {"abort", small, []() -> std::optional<std::string> { std::abort(); }, "aborted"},
    };
    if (!SANITIZED) {  // no address-space limit under the address sanitizer
        cases.push_back({"allocate past the limit", small,
                         [] {
                             std::vector<std::string> held;
                             for (;;) held.emplace_back(64u << 20, 'y');
                             return std::string();
                         },
                         "out of memory"});
    }
    std::vector<Task> tasks;
    std::vector<Limits> limits;
    std::chrono::milliseconds longest{0};
    for (const Case& c : cases) {
        tasks.push_back(c.task);
        limits.push_back(c.limits);
        longest = std::max(longest, c.limits.deadline);
    }
    for (Way way : WAYS) {
        const auto t0 = std::chrono::steady_clock::now();
        auto results = run_each(way, tasks, limits);
        const auto took = std::chrono::steady_clock::now() - t0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_FALSE(results[i]) << cases[i].what << ", " << name(way);
            EXPECT_EQ(results[i].error(), cases[i].cause) << cases[i].what << ", " << name(way);
        }
        // Generous: the point is that the parent is not held by its children.
        EXPECT_LT(took, longest * 2 + std::chrono::seconds(20)) << name(way);
        EXPECT_TRUE(no_child_left()) << name(way);
    }
}

// What the child computed comes back byte for byte, whatever its size, and
// "no answer" stays distinct from an empty one.
TEST(Confine, AnswersComeBackWhole) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    std::string large;
    large.reserve(5u << 20);
    for (uint32_t x = 1; large.size() < (5u << 20);) {
        x = x * 1103515245u + 12345u;
        large.push_back(static_cast<char>(x >> 16));
    }
    const std::vector<std::optional<std::string>> answers = {std::nullopt, "", "a", binary, large};
    for (const auto& want : answers) {
        auto r = run([&] { return want; });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, want) << (want ? want->size() : 0);
    }
    EXPECT_TRUE(no_child_left());

    // Through a server the input travels too: handler 0 echoes it, handler 1
    // says nothing.
    {
        auto server = Server::start({[](std::string_view in) { return std::optional<std::string>(in); },
                                     [](std::string_view) { return std::optional<std::string>(); }});
        ASSERT_TRUE(server) << server.error();
        for (const auto& want : answers) {
            auto r = (*server)->run(want ? 0 : 1, want.value_or("ignored"));
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, want) << (want ? want->size() : 0);
        }
    }
    EXPECT_TRUE(no_child_left());
}

// The child's log events are logged by the parent, filtered as usual, one
// line each, also when the child dies after them.
TEST(Confine, TheChildsLogEventsComeBackThroughTheParent) {
    std::vector<Task> tasks = {
        []() -> std::optional<std::string> {
            KLOG_WARN("kestrion::php_vm", "limit hit in the child: {}", "two\nlines");
            KLOG_DEBUG("kestrion::php_vm", "not shown");
            return "done";
        },
        []() -> std::optional<std::string> {
            KLOG_WARN("kestrion::php_vm", "last words");
            std::abort();
        },
    };
    for (Way way : WAYS) {
        testsupport::LogCapture log("info");
        auto results = run_each(way, tasks, std::vector<Limits>(2));
        EXPECT_EQ(results[0], Outcome(std::optional<std::string>("done"))) << name(way);
        EXPECT_EQ(results[1], Outcome(std::unexpected(std::string("aborted")))) << name(way);
        EXPECT_EQ(log.messages(kestrion::log::Level::Warn, "kestrion::php_vm"),
                  (std::vector<std::string>{"limit hit in the child: two\\nlines", "last words"}))
            << name(way);
        EXPECT_TRUE(log.messages(kestrion::log::Level::Debug).empty()) << name(way);
    }
}

// What the C library does on its own while a task computes is allowed:
// here the heap of a thread's own arena shrinking after a large free (the
// library looks up the overcommit setting on the first shrink).
TEST(Confine, TheCLibraryMayManageItsMemory) {
    auto churn = []() -> std::optional<std::string> {
        std::vector<char*> blocks;
        for (int i = 0; i < 4096; ++i) blocks.push_back(static_cast<char*>(std::malloc(16 << 10)));
        for (char* b : blocks) b[0] = 1;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        return "ok";
    };
    for (Way way : WAYS) {
        std::vector<Outcome> results;
        std::thread worker([&] { results = run_each(way, {churn}, {Limits{}}); });
        worker.join();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0]) << results[0].error() << ", " << name(way);
        EXPECT_EQ(*results[0], "ok") << name(way);
    }
}

// A server that is gone fails each later call at once, with its cause.
TEST(Confine, AServerThatIsGoneFailsItsCalls) {
    auto server = Server::start({[](std::string_view in) { return std::optional<std::string>(in); }});
    ASSERT_TRUE(server) << server.error();
    ASSERT_EQ((*server)->run(0, "x"), Outcome(std::optional<std::string>("x")));
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);  // ended (its spare children die with it)
    close(pidfd);
    for (int i = 0; i < 2; ++i) {
        auto r = (*server)->run(0, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the sandbox server has ended");
    }
    EXPECT_FALSE((*server)->alive());
    server->reset();
    EXPECT_TRUE(no_child_left());
}

// As root the child runs as nobody with no groups and no new privileges,
// with only its answer pipe open: checked with the filter off, so that the
// task may look.
TEST(Confine, TheChildDropsToAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const std::string secret = dir / "secret";
    testsupport::write_file(secret, "x");
    chmod(secret.c_str(), 0600);
    Limits l;
    l.system_call_filter = false;
    const Task look = [&] {
        std::string open_fds;
        for (int fd = 0; fd < 64; ++fd)
            if (fcntl(fd, F_GETFD) != -1) open_fds += std::to_string(fd) + ",";
        int opened = open(secret.c_str(), O_RDONLY);
        int created = open((dir / "new").c_str(), O_WRONLY | O_CREAT, 0600);
        return std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
               std::to_string(getgroups(0, nullptr)) + " " + std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)) +
               " " + std::to_string(opened) + " " + std::to_string(created) + " " + open_fds;
    };
    const std::string ids = std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_uid) + " " +
                            std::to_string(nobody->pw_gid);
    for (Way way : WAYS) {
        auto r = run_each(way, {look}, {l})[0];
        ASSERT_TRUE(r) << r.error() << ", " << name(way);
        EXPECT_EQ(**r, ids + " 0 1 -1 -1 " + (SANITIZED ? "0,1,2,3," : "3,")) << name(way);
        EXPECT_FALSE(std::filesystem::exists(dir / "new")) << name(way);
    }
}

// A server keeps children forked and confined ahead of their tasks; each
// serves one task. One that died while it waited is replaced without a
// word, the deadline counts from the hand-over however long it waited, and
// the server's end takes those still waiting with it.
TEST(Confine, ChildrenForkedAheadOfTheirTasks) {
    Subreaper subreaper;
    testsupport::LogCapture log("info");
    // Each child warms up on fixed inputs first, quietly, and carries on
    // when that fails.
    auto server = Server::start(
        {[](std::string_view in) {
             KLOG_WARN("kestrion::php_vm", "echo {}", in);
             return std::optional<std::string>(in);
         },
         [](std::string_view in) {
             if (in == "throw") throw std::runtime_error("warm-up fails");
             return std::optional<std::string>(std::to_string(getpid()));
         }},
        {"warm-up", "throw"});
    ASSERT_TRUE(server) << server.error();
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ((*server)->run(0, "first"), Outcome(std::optional<std::string>("first")));
    EXPECT_EQ(log.messages(kestrion::log::Level::Warn, "kestrion::php_vm"), std::vector<std::string>{"echo first"});

    // No child serves twice.
    std::vector<std::string> pids;
    for (int i = 0; i < 4; ++i) {
        auto r = (*server)->run(1, "");
        ASSERT_TRUE(r && *r) << describe(r);
        pids.push_back(**r);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end());

    // Killed while waiting.
    ASSERT_TRUE(eventually([&] { return children_of(pid).size() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        const std::vector<pid_t> spares = children_of(pid);
        for (pid_t spare : spares) kill(spare, SIGKILL);
        return spares.empty();
    }));
    for (const std::string input : {"after the kill", "and again"})
        EXPECT_EQ((*server)->run(0, input), Outcome(std::optional<std::string>(input)));

    // Waited longer than the deadline before its task.
    Limits quick;
    quick.deadline = std::chrono::seconds(2);
    ASSERT_EQ((*server)->run(0, "sets up spares with these limits", quick),
              Outcome(std::optional<std::string>("sets up spares with these limits")));
    ASSERT_TRUE(eventually([&] { return children_of(pid).size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ((*server)->run(0, "late but in time", quick), Outcome(std::optional<std::string>("late but in time")));

    // Ended with children waiting.
    ASSERT_TRUE(eventually([&] { return children_of(pid).size() >= 2; }));
    const std::vector<pid_t> waiting = children_of(pid);
    server->reset();
    for (pid_t spare : waiting) EXPECT_NE(kill(spare, 0), 0) << spare;
    EXPECT_TRUE(no_child_left());
}

// Where the kernel has no seccomp, the child still runs, with its limits
// (and user), and the first one says so once at WARN.
TEST(Confine, WithoutSeccompChildrenRunWithTheirLimits) {
    const std::string report = with_calls_failing({SYS_seccomp}, ENOSYS, [] {
        testsupport::LogCapture log("warn");
        Limits l;
        l.cpu_seconds = 7;
        const Task limits = [] {
            rlimit cpu{}, as{};
            getrlimit(RLIMIT_CPU, &cpu);
            getrlimit(RLIMIT_AS, &as);
            return std::to_string(cpu.rlim_cur) + (as.rlim_cur == RLIM_INFINITY ? " unlimited " : " limited ") +
                   std::to_string(geteuid() != 0);
        };
        std::string out;
        for (Way way : WAYS)
            for (const Outcome& r : run_each(way, {limits, limits}, {l, l})) out += describe(r) + "; ";
        for (const std::string& line : log.lines()) out += "\n" + line;
        return out;
    });
    const std::string each = std::string(SANITIZED ? "7 unlimited " : "7 limited ") + (geteuid() == 0 ? "1" : "0");
    EXPECT_EQ(report, each + "; " + each + "; " + each + "; " + each + "; " +
                          "\nWARN No system-call filter for sandbox children on this system (ENOSYS); they run "
                          "with their user and limits only");
}

// Where no process can be forked, the calls and the server's start fail
// with the cause, and nothing is left behind.
TEST(Confine, NoForkNoChild) {
    std::vector<long> forks = {SYS_clone, SYS_clone3};
#ifdef SYS_fork
    forks.push_back(SYS_fork);
    forks.push_back(SYS_vfork);
#endif
    const std::string report = with_calls_failing(forks, EAGAIN, [] {
        std::string out = describe(run([] { return std::optional<std::string>("ran"); }));
        auto server = Server::start({[](std::string_view in) { return std::optional<std::string>(in); }});
        out += "; " + (server ? std::string("started") : server.error());
        out += no_child_left() ? "; no child" : "; a child";
        return out;
    });
    EXPECT_EQ(report, "error: could not fork: Resource temporarily unavailable; could not fork: Resource temporarily "
                      "unavailable; no child");
}
