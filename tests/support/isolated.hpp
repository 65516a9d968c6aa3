#pragma once
// Runs a list of calls in a child process that may not touch the host: a
// seccomp filter traps every system call outside a small list (no open, no
// exec, no fork, no socket), the environment is compared after every call, a
// canary environment value must never come back. The child measures each
// call's CPU time (on a loaded machine wall time says little about the call)
// and peak memory; the parent watches the child's size and CPU time, and
// reports crashes,
// hangs, runaway memory and sanitizer reports with the call that caused
// them, then carries on with the next call in a new child.
//
// MALVORN_FUZZ_NO_SECCOMP=1 leaves the filter out (for a sanitizer report
// with symbols); MALVORN_FUZZ_STDERR=1 echoes the child's standard error.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace isolated {

inline constexpr const char* CANARY_NAME = "MALVORN_FUZZ_CANARY";
inline constexpr const char* CANARY_VALUE = "canary-env-5e1d7";

struct Limits {
    std::chrono::milliseconds per_call{6000};  // CPU time: the call's own budget plus a margin
    uint64_t max_growth = 512ull << 20;        // peak resident growth of one call
    uint64_t rss_cap = 3ull << 30;             // the child is killed beyond this
    // A call that has used this much CPU time is killed as hung; so is one
    // that is this many times as late by the wall clock (blocked, using none).
    // CPU time, because on a loaded machine a call may get a small share of
    // a core.
    std::chrono::milliseconds hang{30000};
    int hang_wall_factor = 5;
};

struct Finding {
    std::size_t task;
    std::string what;
};

struct Outcome {
    std::vector<Finding> findings;
    std::size_t finished = 0;
    double slowest_ms = 0;
    std::size_t slowest_task = 0;
    uint64_t largest_growth = 0;
    std::size_t largest_task = 0;
    bool seccomp = false;
    // Per call, when it finished (ms: CPU time).
    std::vector<double> ms;
    std::vector<uint64_t> growth;
};

namespace detail {

inline int report_fd = -1;

// Async-signal-safe: the call number goes to the parent, the call fails.
inline void on_sigsys(int, siginfo_t* si, void* context) {
    char buf[32] = "S ";
    int nr = si->si_syscall, len = 2;
    char digits[12];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + nr % 10);
        nr /= 10;
    } while (nr > 0);
    while (d > 0) buf[len++] = digits[--d];
    buf[len++] = '\n';
    (void)!write(report_fd, buf, static_cast<std::size_t>(len));
#if defined(__x86_64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
#else
    (void)context;
#endif
}

inline bool install_filter(const std::vector<int>& writable_fds, int readable_fd, pid_t self) {
#if defined(__x86_64__)
    std::vector<sock_filter> f;
    auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
    auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // Memory, time, signals and the thread's own bookkeeping only.
    const int allowed[] = {SYS_mmap,          SYS_munmap,    SYS_mremap,     SYS_brk,          SYS_madvise,
                           SYS_mprotect,      SYS_futex,     SYS_clock_gettime, SYS_gettimeofday, SYS_rt_sigprocmask,
                           SYS_rt_sigreturn,  SYS_sigaltstack, SYS_exit,     SYS_exit_group,   SYS_getpid,
                           SYS_gettid,        SYS_sched_yield, SYS_getrusage, SYS_lseek,       SYS_membarrier,
                           SYS_rt_sigaction};
    for (int nr : allowed) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test whether memory is readable by writing it into a
    // pipe of their own; a pipe touches nothing outside the process.
    for (int nr : {SYS_pipe2, SYS_close, SYS_write, SYS_read}) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
#endif
    // write and pwrite64 only to the given descriptors, read and pread64 only
    // from the status file, signals only to itself.
    auto fd_rule = [&](int nr, const std::vector<int>& fds) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(2 + 2 * fds.size()));
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
        for (int fd : fds) {
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1);
            stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        }
        stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    };
    fd_rule(SYS_write, writable_fds);
    fd_rule(SYS_pwrite64, writable_fds);
    fd_rule(SYS_read, {readable_fd});
    fd_rule(SYS_pread64, {readable_fd});
    fd_rule(SYS_tgkill, {static_cast<int>(self)});  // abort() signals itself
    stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
    (void)writable_fds;
    (void)readable_fd;
    (void)self;
    return false;
#endif
}

inline uint64_t status_kib(int fd, const char* key) {
    char buf[4096];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* p = std::strstr(buf, key);
    return p ? std::strtoull(p + std::strlen(key), nullptr, 10) : 0;
}

inline void say(int fd, const std::string& line) { (void)!write(fd, line.data(), line.size()); }

inline double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline std::vector<std::string> environment() {
    std::vector<std::string> v;
    for (char** e = environ; *e; ++e) v.emplace_back(*e);
    return v;
}

// The child: never returns.
[[noreturn]] inline void child(const std::vector<std::function<std::string()>>& calls, std::size_t from, int out,
                               int err, const std::function<void()>& warm_up) {
    dup2(err, 2);
    setenv(CANARY_NAME, CANARY_VALUE, 1);
    report_fd = out;
    // Lazy set-up that reads files (stack bounds, seeds, log filter) happens
    // before the filter.
    if (warm_up) warm_up();
    int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> env = environment();
    struct sigaction sa {};
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &sa, nullptr);
    const char* off = std::getenv("MALVORN_FUZZ_NO_SECCOMP");
    bool filtered = !(off && *off) && install_filter({out, 2, clear}, status, getpid());
    say(out, filtered ? "F 1\n" : "F 0\n");
    for (std::size_t i = from; i < calls.size(); ++i) {
        say(out, "B " + std::to_string(i) + "\n");
        (void)!pwrite(clear, "5", 1, 0);  // peak resident size starts again from here
        uint64_t before = status_kib(status, "VmRSS:");
        const double t0 = cpu_ms();
        std::string result = calls[i]();
        const double ms = cpu_ms() - t0;
        uint64_t peak = status_kib(status, "VmHWM:");
        if (environment() != env) {
            say(out, "V " + std::to_string(i) + " the environment changed\n");
            env = environment();
        }
        if (result.find(CANARY_VALUE) != std::string::npos)
            say(out, "V " + std::to_string(i) + " the canary environment value came back\n");
        char line[96];
        std::snprintf(line, sizeof line, "E %zu %.1f %llu\n", i, ms,
                      static_cast<unsigned long long>(peak > before ? peak - before : 0));
        say(out, line);
    }
    say(out, "D\n");
    _exit(0);
}

inline uint64_t rss_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
    std::fclose(f);
    return kib << 10;
}

// CPU time the process has used so far (user and system), from /proc.
inline std::chrono::milliseconds cpu_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::chrono::milliseconds(0);
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the name may hold blanks
    unsigned long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::chrono::milliseconds(0);
    const long tick = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds(static_cast<long long>((utime + stime) * 1000 / static_cast<unsigned long long>(tick > 0 ? tick : 100)));
}

inline bool sanitizer_line(std::string_view line) {
    return line.find("ERROR: AddressSanitizer") != std::string_view::npos ||
           line.find("ERROR: LeakSanitizer") != std::string_view::npos ||
           line.find("runtime error:") != std::string_view::npos;
}

}  // namespace detail

// Runs calls[i] for every i in a filtered child, a new child after each one
// that crashed or hung. `warm_up` runs in each child before the filter.
inline Outcome run_all(const std::vector<std::function<std::string()>>& calls, const Limits& limits,
                       const std::function<void()>& warm_up = {}) {
    using Clock = std::chrono::steady_clock;
    const char* echo = std::getenv("MALVORN_FUZZ_STDERR");
    const bool echo_errors = echo && *echo;
    Outcome o;
    o.ms.assign(calls.size(), -1);
    o.growth.assign(calls.size(), 0);
    std::size_t from = 0;
    int restarts = 0;
    while (from < calls.size() && restarts < 50) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            o.findings.push_back({from, "no pipe"});
            return o;
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            close(err[0]);
            detail::child(calls, from, out[1], err[1], warm_up);
        }
        close(out[1]);
        close(err[1]);
        constexpr std::size_t NONE = SIZE_MAX;
        std::size_t current = NONE;
        Clock::time_point started = Clock::now();
        std::chrono::milliseconds started_cpu{0};
        std::string lines, errors, recent;
        bool done = false, killed = false, report_open = true, err_open = true;
        auto add = [&](std::size_t task, std::string what) { o.findings.push_back({task, std::move(what)}); };
        while (report_open || err_open) {
            pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            poll(p, 2, 100);
            char buf[65536];
            if (report_open && (p[0].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) report_open = false;
                else lines.append(buf, static_cast<std::size_t>(n));
            }
            if (err_open && (p[1].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(err[0], buf, sizeof buf);
                if (n <= 0) err_open = false;
                else errors.append(buf, static_cast<std::size_t>(n));
            }
            for (std::size_t nl; (nl = lines.find('\n')) != std::string::npos; lines.erase(0, nl + 1)) {
                std::string l = lines.substr(0, nl);
                char kind = l.empty() ? '?' : l[0];
                if (kind == 'F') o.seccomp = l == "F 1";
                else if (kind == 'B') {
                    current = std::stoull(l.substr(2));
                    started = Clock::now();
                    started_cpu = detail::cpu_of(pid);
                } else if (kind == 'E') {
                    std::size_t i = 0;
                    double ms = 0;
                    unsigned long long kib = 0;
                    std::sscanf(l.c_str(), "E %zu %lf %llu", &i, &ms, &kib);
                    ++o.finished;
                    if (i < calls.size()) o.ms[i] = ms, o.growth[i] = kib << 10;
                    if (ms > o.slowest_ms) o.slowest_ms = ms, o.slowest_task = i;
                    if ((kib << 10) > o.largest_growth) o.largest_growth = kib << 10, o.largest_task = i;
                    if (ms > static_cast<double>(limits.per_call.count()))
                        add(i, "took " + std::to_string(static_cast<long>(ms)) + " ms of CPU time");
                    if ((kib << 10) > limits.max_growth)
                        add(i, "peak memory grew by " + std::to_string(kib >> 10) + " MiB");
                    current = NONE;
                } else if (kind == 'S') {
                    add((current == NONE ? from : current), "system call " + l.substr(2) + " was attempted");
                } else if (kind == 'V') {
                    std::size_t sp = l.find(' ', 2);
                    add(std::stoull(l.substr(2, sp - 2)), l.substr(sp + 1));
                } else if (kind == 'D') {
                    done = true;
                }
            }
            for (std::size_t nl; (nl = errors.find('\n')) != std::string::npos; errors.erase(0, nl + 1)) {
                std::string l = errors.substr(0, nl);
                if (echo_errors) std::fprintf(stderr, "child: %s\n", l.c_str());
                recent += l + "\n";
                if (recent.size() > 16384) recent.erase(0, recent.size() - 16384);
                if (detail::sanitizer_line(l)) add((current == NONE ? from : current), "sanitizer: " + l);
            }
            if (!killed && current != NONE) {
                auto late = Clock::now() - started;
                auto used = detail::cpu_of(pid) - started_cpu;
                uint64_t rss = detail::rss_of(pid);
                if (used > limits.hang || late > limits.hang * limits.hang_wall_factor) {
                    add(current, "hung (killed after " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(late).count()) +
                                      " s, " + std::to_string(used.count() / 1000) + " s of CPU time)");
                    kill(pid, SIGKILL);
                    killed = true;
                } else if (rss > limits.rss_cap) {
                    add(current, "memory ran away (killed at " + std::to_string(rss >> 20) + " MiB)");
                    kill(pid, SIGKILL);
                    killed = true;
                }
            }
        }
        close(out[0]);
        close(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (done) break;
        std::size_t at = (current == NONE ? from : current);
        if (!killed) {
            std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                   : "exited with " + std::to_string(WEXITSTATUS(status));
            add(at, "crashed (" + how + "); last output:\n" + recent);
        }
        from = at + 1;
        ++restarts;
    }
    return o;
}

}  // namespace isolated
