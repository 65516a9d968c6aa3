#include "utils/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRION_CONFINE_ASAN 1
#endif

namespace kestrion::utils::confine {
namespace {

constexpr const char* TARGET = "kestrion::utils::confine";

// The child's answer pipe sits on this descriptor, alone but for the
// standard ones.
constexpr int ANSWER_FD = 3;

// Frames of the answer: a kind byte, a little-endian 32-bit length, the
// payload. First the filter report, then any log events, then exactly one
// of the last three.
constexpr char FRAME_FILTER = 'F';   // 1 byte: 1 when the filter is in force; then the errno text
constexpr char FRAME_LOG = 'L';      // level, target length, target, message
constexpr char FRAME_ANSWER = 'A';   // the bytes
constexpr char FRAME_NONE = 'N';     // nothing to say
constexpr char FRAME_FAILED = 'X';   // why the child gave up
constexpr std::size_t FRAME_HEADER = 5;

struct Identity {
    uid_t uid;
    gid_t gid;
};

// The unprivileged account, looked up once in the parent: NSS may open
// files and load modules, which the child can't.
const Identity& unprivileged() {
    static const Identity who = [] {
        constexpr uid_t OVERFLOW_ID = 65534;
        Identity id{OVERFLOW_ID, OVERFLOW_ID};
        std::vector<char> buf(16384);
        passwd pw{}, *found = nullptr;
        if (getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) == 0 && found) {
            id = {pw.pw_uid, pw.pw_gid};
        } else {
            KLOG_WARN(TARGET, "No \"nobody\" account: sandbox children run as uid and gid {}", OVERFLOW_ID);
        }
        return id;
    }();
    return who;
}

// ---- the child ----

void put_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Whole writes or nothing more: a failing answer pipe ends the child. A
// small frame goes in one write, so that the parent wakes once for it.
void send(char kind, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    char frame[4096];
    const std::size_t size = a.size() + b.size() + c.size();
    frame[0] = kind;
    put_u32(frame + 1, static_cast<uint32_t>(size));
    if (FRAME_HEADER + size <= sizeof frame) {
        char* at = frame + FRAME_HEADER;
        for (std::string_view part : {a, b, c}) at = std::copy(part.begin(), part.end(), at);
        if (write_all(ANSWER_FD, std::string_view(frame, FRAME_HEADER + size)) != 0) _exit(1);
        return;
    }
    for (std::string_view part : {std::string_view(frame, FRAME_HEADER), a, b, c}) {
        if (!part.empty() && write_all(ANSWER_FD, part) != 0) _exit(1);
    }
}

void send_log(log::Level level, std::string_view target, std::string_view message) {
    if (target.size() > 255) target = target.substr(0, 255);
    char head[2] = {static_cast<char>(level), static_cast<char>(target.size())};
    send(FRAME_LOG, std::string_view(head, 2), target, message);
}

[[noreturn]] void give_up(std::string_view what, int err) {
    char text[256];
    const char* name = strerrorname_np(err);
    int n = std::snprintf(text, sizeof text, "%.*s: %s", static_cast<int>(what.size()), what.data(),
                          name ? name : "unknown error");
    send(FRAME_FAILED, std::string_view(text, static_cast<std::size_t>(std::max(n, 0))));
    _exit(1);
}

bool install_filter([[maybe_unused]] pid_t self) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#else
    constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#endif
    std::vector<sock_filter> f;
    auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
    auto jump = [&](uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf)); };
    auto allow_if = [&](long nr) {
        jump(static_cast<uint32_t>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    };
    // A call with this number is allowed when its first argument is `value`.
    auto allow_first_arg = [&](long nr, uint32_t value) {
        jump(static_cast<uint32_t>(nr), 0, 4);
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
        jump(value, 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    };
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(ARCH, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // Memory, the clock, locks and leaving; the C library's abort signals
    // its own thread.
    for (long nr : {SYS_mmap, SYS_munmap, SYS_mremap, SYS_brk, SYS_madvise, SYS_mprotect, SYS_futex,
                    SYS_clock_gettime, SYS_gettimeofday, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_restart_syscall,
                    SYS_sched_yield, SYS_getpid, SYS_gettid, SYS_exit, SYS_exit_group})
        allow_if(nr);
#ifdef SYS_time
    allow_if(SYS_time);
#endif
#ifdef KESTRION_CONFINE_ASAN
    // The sanitizers probe whether memory is readable by writing it into a
    // pipe of their own, and write their reports to standard error.
    for (long nr : {SYS_read, SYS_write, SYS_pipe2, SYS_close, SYS_sigaltstack, SYS_rt_sigaction})
        allow_if(nr);
#else
    // A child forked ahead of its task reads the task from the same socket.
    allow_first_arg(SYS_read, ANSWER_FD);
    allow_first_arg(SYS_write, ANSWER_FD);
#endif
    allow_first_arg(SYS_tgkill, static_cast<uint32_t>(self));
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
    errno = ENOSYS;
    return false;
#endif
}

// The virtual size in bytes of the process whose /proc/self/statm `fd` is
// (opened by it), 0 when unknown.
[[maybe_unused]] uint64_t virtual_size(int fd) {
    char buf[128];
    ssize_t n = fd < 0 ? -1 : pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::strtoull(buf, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

int open_statm() { return open("/proc/self/statm", O_RDONLY | O_CLOEXEC); }

// RLIMIT_AS for a child of the process whose statm `fd` is; 0 for none, none
// at all when the size can't be read.
std::optional<uint64_t> address_space_for([[maybe_unused]] int statm, [[maybe_unused]] uint64_t headroom) {
#ifndef KESTRION_CONFINE_ASAN
    if (headroom > 0) {
        const uint64_t size = virtual_size(statm);
        if (size == 0) return std::nullopt;
        return size + headroom;
    }
#endif
    return 0;
}

void close_all_from(unsigned first) {
    if (syscall(SYS_close_range, first, ~0u, 0) == 0) return;
    long top = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (top > 0 ? std::min(top, 65536L) : 1024L); ++fd) close(static_cast<int>(fd));
}

// Everything before the task: the answer channel alone on ANSWER_FD, the
// limits, the user, no new privileges and the filter.
void confine_self(const Limits& limits, uint64_t address_space, int read_end, int write_end, pid_t parent) {
    // Nothing of the logger's state may be touched from here on.
    log::divert_in_child(send_log);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGXCPU, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);

    if (read_end >= 0) close(read_end);
    if (write_end != ANSWER_FD && (dup2(write_end, ANSWER_FD) < 0 || close(write_end) != 0)) _exit(1);
    close_all_from(ANSWER_FD + 1);
#ifndef KESTRION_CONFINE_ASAN
    for (int fd = 0; fd < 3; ++fd) close(fd);
#endif

    rlimit none_at_all{0, 0};
    setrlimit(RLIMIT_CORE, &none_at_all);
    if (address_space > 0) {
        rlimit as{address_space, address_space};
        if (setrlimit(RLIMIT_AS, &as) != 0) give_up("could not limit the address space", errno);
    }
    if (limits.cpu_seconds > 0) {
        rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0) give_up("could not limit the CPU time", errno);
    }

    if (geteuid() == 0) {
        const Identity& who = unprivileged();
        if (setgroups(0, nullptr) != 0) give_up("could not drop the supplementary groups", errno);
        if (setresgid(who.gid, who.gid, who.gid) != 0) give_up("could not drop to the unprivileged group", errno);
        if (setresuid(who.uid, who.uid, who.uid) != 0) give_up("could not drop to the unprivileged user", errno);
        if (geteuid() == 0 || getegid() == 0) give_up("still privileged after the drop", EPERM);
    }
    // Changing the user clears the parent-death signal: set it after.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) give_up("could not set no-new-privileges", errno);

    if (limits.system_call_filter) {
        const bool filtered = install_filter(getpid());
        const int err = errno;
        char flag = filtered ? '1' : '0';
        const char* name = filtered ? "" : strerrorname_np(err);
        send(FRAME_FILTER, std::string_view(&flag, 1), name ? name : "unknown error");
    }

    // The C library looks up the overcommit setting (a file) the first time
    // a thread arena's heap shrinks; an unbounded trim threshold keeps it
    // from shrinking at all in this short life.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

[[noreturn]] void answer_and_exit(const Task& task) {
    try {
        std::optional<std::string> answer = task();
        if (answer) send(FRAME_ANSWER, *answer);
        else send(FRAME_NONE, {});
    } catch (const std::bad_alloc&) {
        send(FRAME_FAILED, "out of memory");
    } catch (const std::exception& e) {
        send(FRAME_FAILED, "exception: ", e.what());
    } catch (...) {
        send(FRAME_FAILED, "an unknown exception");
    }
    _exit(0);
}

[[noreturn]] void child_main(const Task& task, const Limits& limits, uint64_t address_space, int read_end, int write_end,
                             pid_t parent) {
    confine_self(limits, address_space, read_end, write_end, parent);
    answer_and_exit(task);
}

// ---- the parent ----

uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string signal_cause(int sig) {
    switch (sig) {
        case SIGSYS: return "killed by the system-call filter";
        case SIGXCPU: return "CPU time limit reached";
        case SIGSEGV: return "crashed (SIGSEGV)";
        case SIGABRT: return "aborted";
        default: {
            const char* name = sigabbrev_np(sig);
            return name ? fmt::format("killed by SIG{}", name) : fmt::format("killed by signal {}", sig);
        }
    }
}

// Log lines from the child stay one line each.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

struct Parsed {
    bool well_formed = false;
    std::optional<bool> filtered;
    std::string filter_error;
    char last = 0;  // FRAME_ANSWER, FRAME_NONE or FRAME_FAILED
    std::string body;  // the answer, or why the child gave up
};

// Replays the child's log events as it goes; stops at the first frame that
// does not fit.
Parsed parse_and_replay(std::string& bytes) {
    Parsed p;
    std::size_t at = 0;
    bool ended = false;
    while (at < bytes.size()) {
        if (bytes.size() - at < FRAME_HEADER) return p;
        const char kind = bytes[at];
        const std::size_t len = get_u32(bytes.data() + at + 1);
        if (bytes.size() - at - FRAME_HEADER < len) return p;
        std::string_view payload(bytes.data() + at + FRAME_HEADER, len);
        at += FRAME_HEADER + len;
        if (ended) return p;
        switch (kind) {
            case FRAME_FILTER:
                if (p.filtered || payload.empty()) return p;
                p.filtered = payload[0] == '1';
                p.filter_error = std::string(payload.substr(1));
                break;
            case FRAME_LOG: {
                if (payload.size() < 2) return p;
                auto level = static_cast<unsigned char>(payload[0]);
                std::size_t tlen = static_cast<unsigned char>(payload[1]);
                if (level > static_cast<unsigned char>(log::Level::Error) || payload.size() < 2 + tlen) return p;
                std::string_view target = payload.substr(2, tlen);
                auto lvl = static_cast<log::Level>(level);
                if (target.starts_with("kestrion") && log::enabled(lvl, target))
                    log::emit(lvl, target, one_line(payload.substr(2 + tlen)));
                break;
            }
            case FRAME_ANSWER:
            case FRAME_NONE:
                ended = true;
                p.last = kind;
                if (kind == FRAME_ANSWER) {
                    // The answer is the last frame: take it without a copy.
                    if (at != bytes.size()) return p;
                    bytes.erase(0, at - len);
                    p.body = std::move(bytes);
                    p.well_formed = true;
                    return p;
                }
                break;
            case FRAME_FAILED:
                if (ended) return p;
                ended = true;
                p.last = FRAME_FAILED;
                p.body = std::string(payload);
                break;
            default: return p;
        }
    }
    p.well_formed = ended;
    return p;
}

void warn_unfiltered_once(const std::string& why) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        KLOG_WARN(TARGET, "No system-call filter for sandbox children on this system ({}); they run with their "
                          "user and limits only", why);
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::optional<std::string>, std::string>;

// How the parent learns that a child ended, and stops it.
struct Watch {
    // Readable once the child has ended; -1: look every 10 ms.
    int ended_fd = -1;
    // The wait status once the child has ended (waiting for it when `block`).
    std::function<std::optional<int>(bool block)> status;
    std::function<void()> kill;
    // Done as soon as the child's last frame is in, without waiting for its
    // end: the child is killed then, and whoever forked it reaps it.
    bool done_at_last_frame = false;
    // Called once when the child is still at work this long after the start.
    std::function<void()> slow;
    Clock::duration slow_after{};
};

// Whether the frames from `at` on hold the child's last one; `at` moves
// past the whole frames seen.
bool last_frame_in(const std::string& bytes, std::size_t& at) {
    while (bytes.size() - at >= FRAME_HEADER) {
        const std::size_t len = get_u32(bytes.data() + at + 1);
        if (bytes.size() - at - FRAME_HEADER < len) return false;
        const char kind = bytes[at];
        at += FRAME_HEADER + len;
        if (kind == FRAME_ANSWER || kind == FRAME_NONE || kind == FRAME_FAILED) return true;
    }
    return false;
}

// Reads the answer until the child ends (or, with done_at_last_frame, has
// said all) or the deadline passes, stops a child that is late or says too
// much, waits for its end, and turns what happened into the answer or a
// cause.
Outcome watch(int answer, Clock::time_point deadline, const Limits& limits, Watch& w) {
    int fl = fcntl(answer, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(answer, F_SETFL, fl | O_NONBLOCK);
    std::string bytes;
    std::size_t scanned = 0;
    bool open = true, late = false, too_long = false, said_all = false;
    std::optional<int> status;
    std::optional<Clock::time_point> slow_at;
    if (w.slow) slow_at = Clock::now() + w.slow_after;
    auto drain = [&] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(answer, buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                if (bytes.size() > limits.max_answer + 64 * 1024) {
                    too_long = true;
                    return;
                }
                continue;
            }
            if (n == 0) open = false;
            else if (errno == EINTR) continue;
            else if (errno != EAGAIN) open = false;
            return;
        }
    };
    while (!status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        int pipe_at = -1, end_at = -1;
        if (open) p[pipe_at = static_cast<int>(n++)] = {answer, POLLIN, 0};
        if (w.ended_fd >= 0) p[end_at = static_cast<int>(n++)] = {w.ended_fd, POLLIN, 0};
        long long wait_ms = std::min<long long>(left, w.ended_fd >= 0 ? 60000 : 10);
        if (slow_at) {
            const auto until_slow = std::chrono::ceil<std::chrono::milliseconds>(*slow_at - Clock::now()).count();
            if (until_slow <= 0) {
                w.slow();
                slow_at.reset();
            } else {
                wait_ms = std::min<long long>(wait_ms, until_slow);
            }
        }
        if (poll(n ? p : nullptr, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        if (pipe_at >= 0 && p[pipe_at].revents) {
            drain();
            if (too_long) break;
            if (w.done_at_last_frame && last_frame_in(bytes, scanned)) {
                said_all = true;
                break;
            }
        }
        if (w.ended_fd < 0 || (end_at >= 0 && p[end_at].revents)) {
            status = w.status(false);
            // Everything it wrote is in the pipe now; a descriptor it handed
            // on must not keep us here.
            if (status && open) drain();
        }
    }
    if (said_all && !status) {
        // All it does after its last frame is to exit.
        w.kill();
        status = 0;
    } else if (!status) {
        w.kill();
        status = w.status(true);
    }

    Parsed parsed = parse_and_replay(bytes);
    if (parsed.filtered == false) warn_unfiltered_once(parsed.filter_error);
    if (late)
        return std::unexpected(
            fmt::format("no answer within {:g} s; killed", static_cast<double>(limits.deadline.count()) / 1000));
    if (too_long) return std::unexpected(fmt::format("answer longer than {} bytes; killed", limits.max_answer));
    if (!status) return std::unexpected(std::string("lost track of the child"));
    if (WIFSIGNALED(*status)) return std::unexpected(signal_cause(WTERMSIG(*status)));
    if (parsed.last == FRAME_FAILED && parsed.well_formed) return std::unexpected(parsed.body);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected(fmt::format("exited with status {}", WIFEXITED(*status) ? WEXITSTATUS(*status) : -1));
    if (!parsed.well_formed) return std::unexpected(std::string("malformed answer"));
    if (parsed.last == FRAME_NONE) return std::optional<std::string>();
    if (parsed.body.size() > limits.max_answer)
        return std::unexpected(fmt::format("answer longer than {} bytes", limits.max_answer));
    return std::optional<std::string>(std::move(parsed.body));
}

// The wait status of our own child `pid`.
std::optional<int> reap(pid_t pid, bool block) {
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, block ? 0 : WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return pidfd >= 0 && poll(&p, 1, 0) > 0;
}

void signal_through(int pidfd, int sig) { syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// ---- the server ----

// The server's end of its control socket, and the messages on it.
constexpr int CONTROL_FD = 3;
// Children a server keeps forked and confined ahead of their tasks.
constexpr std::size_t SPARES = 2;

// Parent to server: fork a spare child with these limits.
struct Give {
    uint64_t address_space_headroom;
    uint64_t cpu_seconds;
    uint64_t system_call_filter;
    bool operator==(const Give&) const = default;
};
// Server to parent, one for each Give in order and one for each end.
struct Notice {
    enum Kind : int32_t { SPARE = 1, ENDED = 2 };
    int32_t kind;
    int32_t pid;    // SPARE: -1 when none could be forked
    int32_t value;  // SPARE: errno of that failure; ENDED: the wait status
    int32_t pidfd;  // SPARE: 1 when its process descriptor follows its socket
};
// Parent to spare, then the input.
struct TaskHeader {
    uint64_t handler;
    uint64_t input_size;
};

Give give_for(const Limits& l) { return {l.address_space_headroom, l.cpu_seconds, l.system_call_filter ? 1u : 0u}; }

// One message with at most two descriptors; MSG_NOSIGNAL: a peer that is
// gone is an error, not the end of this process.
bool send_with_fds(int sock, const void* data, std::size_t size, const int* fds = nullptr, std::size_t nfds = 0) {
    iovec iov{const_cast<void*>(data), size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    if (nfds > 0) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

// Exactly `size` bytes, and up to two descriptors that came with them (the
// rest -1; any more are closed).
bool receive_with_fds(int sock, void* data, std::size_t size, int* fds = nullptr, std::size_t max_fds = 0) {
    for (std::size_t i = 0; i < max_fds; ++i) fds[i] = -1;
    std::size_t got_fds = 0;
    auto* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        iovec iov{p + got, size - got};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (got_fds < max_fds) fds[got_fds++] = fd;
                else close(fd);
            }
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void drop_log(log::Level, std::string_view, std::string_view) {}

// A child forked and confined before its task: it waits on its socket for
// one task, computes it and ends. A socket closed before any task ends it.
[[noreturn]] void spare_main(const std::vector<Server::Handler>& handlers, const std::vector<std::string>& warm_ups,
                             const Limits& limits, uint64_t address_space, int channel, pid_t server) {
    confine_self(limits, address_space, -1, channel, server);
    // A fresh fork computes several times slower than a warm process while
    // it faults in its copies of the pages it writes; a fixed input per
    // handler does that before the task, quietly.
    log::divert_in_child(drop_log);
    for (std::size_t i = 0; i < warm_ups.size() && i < handlers.size(); ++i) {
        try {
            (void)handlers[i](warm_ups[i]);
        } catch (...) {
        }
    }
    log::divert_in_child(send_log);
    TaskHeader h{};
    if (read_full(ANSWER_FD, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) _exit(0);
    if (h.handler >= handlers.size()) _exit(1);
    std::string input;
    try {
        input.resize(h.input_size);
    } catch (const std::exception&) {
        send(FRAME_FAILED, "out of memory");
        _exit(1);
    }
    if (read_full(ANSWER_FD, input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(1);
    const Server::Handler& handler = handlers[h.handler];
    answer_and_exit([&] { return handler(input); });
}

[[noreturn]] void server_main(const std::vector<Server::Handler>& handlers, const std::vector<std::string>& warm_ups,
                              int control, pid_t parent) {
    log::divert_in_child(drop_log);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (control != CONTROL_FD && (dup2(control, CONTROL_FD) < 0 || close(control) != 0)) _exit(1);
    close_all_from(CONTROL_FD + 1);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    const int statm = open_statm();
    const pid_t self = getpid();
    struct Child {
        pid_t pid;
        int pidfd;  // -1: looked at every 10 ms
    };
    std::vector<Child> live;
    // Once the parent is done, nothing forked here outlives the server.
    auto end = [&] {
        for (const Child& c : live) ::kill(c.pid, SIGKILL);
        for (const Child& c : live) (void)reap(c.pid, true);
        _exit(0);
    };
    std::vector<pollfd> p;
    for (;;) {
        p.assign(1, pollfd{CONTROL_FD, POLLIN, 0});
        bool blind = false;
        for (const Child& c : live) {
            p.push_back({c.pidfd, POLLIN, 0});
            blind = blind || c.pidfd < 0;
        }
        if (poll(p.data(), p.size(), blind ? 10 : -1) < 0 && errno != EINTR) end();
        for (std::size_t i = live.size(); i-- > 0;) {
            if (live[i].pidfd >= 0 && !p[i + 1].revents) continue;
            const std::optional<int> status = reap(live[i].pid, false);
            if (!status) continue;
            const Notice n{Notice::ENDED, live[i].pid, *status, 0};
            if (live[i].pidfd >= 0) close(live[i].pidfd);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            if (!send_with_fds(CONTROL_FD, &n, sizeof n)) end();
        }
        if (!p[0].revents) continue;
        Give g{};
        if (!receive_with_fds(CONTROL_FD, &g, sizeof g)) end();
        Limits limits;
        limits.address_space_headroom = g.address_space_headroom;
        limits.cpu_seconds = g.cpu_seconds;
        limits.system_call_filter = g.system_call_filter != 0;
        Notice n{Notice::SPARE, -1, 0, 0};
        int sv[2] = {-1, -1};
        const std::optional<uint64_t> address_space = address_space_for(statm, limits.address_space_headroom);
        if (!address_space) {
            n.value = EIO;
        } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            n.value = errno;
        } else {
            const pid_t pid = fork();
            if (pid == 0) spare_main(handlers, warm_ups, limits, *address_space, sv[1], self);
            if (pid < 0) n.value = errno;
            close(sv[1]);
            if (pid > 0) {
                live.push_back({pid, pidfd_open(pid)});
                n.pid = pid;
                n.pidfd = live.back().pidfd >= 0;
            }
        }
        int fds[2] = {sv[0], n.pid > 0 ? live.back().pidfd : -1};
        std::size_t nfds = n.pid > 0 ? 1 + static_cast<std::size_t>(n.pidfd) : 0;
        // The parent's end never blocks it.
        if (nfds > 0) fcntl(sv[0], F_SETFL, O_NONBLOCK);
        const bool told = send_with_fds(CONTROL_FD, &n, sizeof n, fds, nfds);
        if (sv[0] >= 0) close(sv[0]);
        if (!told) end();
    }
}

// Header, then input, to a spare's socket (which does not block); false when
// the spare is found gone. Past the deadline it stops quietly: the watch
// that follows says it was late.
bool send_task(int channel, std::size_t handler, std::string_view input, Clock::time_point deadline) {
    const TaskHeader h{handler, input.size()};
    iovec iov[2] = {{const_cast<TaskHeader*>(&h), sizeof h}, {const_cast<char*>(input.data()), input.size()}};
    std::size_t left = sizeof h + input.size();
    while (left > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        const ssize_t n = sendmsg(channel, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (ms <= 0) return true;
            pollfd p{channel, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
            continue;
        }
        left -= static_cast<std::size_t>(n);
        for (std::size_t k = static_cast<std::size_t>(n), i = 0; i < 2; ++i) {
            const std::size_t d = std::min(k, iov[i].iov_len);
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + d;
            iov[i].iov_len -= d;
            k -= d;
        }
    }
    return true;
}

}  // namespace

bool system_call_filter_available() {
    static const bool available = [] {
        uint32_t action = SECCOMP_RET_KILL_PROCESS;
        return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
    }();
    return available;
}

Outcome run(const Task& task, const Limits& limits) {
    (void)unprivileged();
    log::init_filter_from_env();
    static const int statm = open_statm();
    const std::optional<uint64_t> address_space = address_space_for(statm, limits.address_space_headroom);
    if (!address_space) return std::unexpected(std::string("could not read the process size"));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("no pipe: {}", std::strerror(errno)));
    UniqueFd answer(fds[0]);
    const pid_t parent = getpid();
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    const pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[1]);
        return std::unexpected(fmt::format("could not fork: {}", std::strerror(err)));
    }
    if (pid == 0) child_main(task, limits, *address_space, fds[0], fds[1], parent);
    close(fds[1]);

    UniqueFd pidfd(pidfd_open(pid));
    Watch w;
    w.ended_fd = pidfd.get();
    w.status = [&](bool block) { return reap(pid, block); };
    w.kill = [&] { ::kill(pid, SIGKILL); };
    return watch(answer.get(), deadline, limits, w);
}

// ---- Server ----

// The parent's side of the spares: those ready, those asked for, and the
// end of the child it waits for.
struct Server::Pool {
    struct Spare {
        pid_t pid = -1;
        int err = 0;
        UniqueFd channel, pidfd;
    };
    enum Got { NOTICE, TIMEOUT, GONE };

    std::deque<Spare> ready;
    // The generation of each spare asked for and not yet announced.
    std::deque<uint64_t> asked;
    // Spares are made with `give`; a call with other limits starts a new
    // generation and the older spares are dropped.
    uint64_t generation = 0;
    Give give{};
    pid_t awaited = -1;
    std::optional<int> awaited_status;
    // The CPUs a child may use once it has worked a while.
    cpu_set_t cpus{};
    bool cpus_known = sched_getaffinity(0, sizeof cpus, &cpus) == 0;

    static void drop(Spare& s) {
        if (s.pidfd) signal_through(s.pidfd.get(), SIGKILL);
        // Without a process descriptor the closed socket ends it.
        s.channel.reset();
        s.pidfd.reset();
    }

    void configure(const Limits& limits) {
        const Give g = give_for(limits);
        if (g == give) return;
        give = g;
        ++generation;
        for (Spare& s : ready) drop(s);
        ready.clear();
    }

    // Keeps SPARES of the current generation ready or asked for.
    bool ask(int control) {
        std::size_t have = ready.size() + static_cast<std::size_t>(std::count(asked.begin(), asked.end(), generation));
        for (; have < SPARES; ++have) {
            if (!send_with_fds(control, &give, sizeof give)) return false;
            asked.push_back(generation);
        }
        return true;
    }

    // One notice from the server, waiting for it until `until`.
    Got receive(int control, Clock::time_point until) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{control, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
        if (r == 0 || (r < 0 && errno == EINTR)) return TIMEOUT;
        Notice n{};
        int fds[2];
        if (r < 0 || !receive_with_fds(control, &n, sizeof n, fds, 2)) {
            for (int fd : fds)
                if (fd >= 0) close(fd);
            return GONE;
        }
        if (n.kind == Notice::ENDED) {
            if (n.pid == awaited) awaited_status = n.value;
            return NOTICE;
        }
        Spare s;
        s.pid = n.pid;
        s.err = n.value;
        s.channel.reset(fds[0]);
        s.pidfd.reset(n.pidfd ? fds[1] : -1);
        if (!n.pidfd && fds[1] >= 0) close(fds[1]);
        if (n.kind != Notice::SPARE || asked.empty()) return GONE;
        const uint64_t of = asked.front();
        asked.pop_front();
        if (of == generation) ready.push_back(std::move(s));
        else drop(s);
        return NOTICE;
    }
};

Server::Server(int control, pid_t pid) : control_(control), pid_(pid), pool_(std::make_unique<Pool>()) {}

Server::~Server() {
    // Spares whose socket closes end; the server, its socket closed, kills
    // and reaps all it forked before it ends.
    pool_.reset();
    if (control_ >= 0) close(control_);
    if (pid_ > 0) (void)reap(pid_, true);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(std::vector<Handler> handlers,
                                                                  std::vector<std::string> warm_ups) {
    (void)unprivileged();
    log::init_filter_from_env();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::unexpected(fmt::format("no socket pair: {}", std::strerror(errno)));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(sv[0]);
        close(sv[1]);
        return std::unexpected(fmt::format("could not fork: {}", std::strerror(err)));
    }
    if (pid == 0) {
        close(sv[0]);
        server_main(handlers, warm_ups, sv[1], parent);
    }
    close(sv[1]);
    return std::unique_ptr<Server>(new Server(sv[0], pid));
}

Outcome Server::run(std::size_t handler, std::string_view input, const Limits& limits) {
    std::lock_guard lock(mu_);
    auto gone = [&]() -> Outcome {
        alive_ = false;
        return std::unexpected(std::string("the sandbox server has ended"));
    };
    if (!alive_) return gone();
    Pool& pool = *pool_;
    pool.configure(limits);
    // A spare found dead before its task (killed from outside) is replaced;
    // the third is used whatever its state, so that a child that can't
    // start says why.
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == ATTEMPTS;
        if (!pool.ask(control_)) return gone();
        const Clock::time_point forked_by = Clock::now() + limits.deadline;
        while (pool.ready.empty()) {
            const Pool::Got got = pool.receive(control_, forked_by);
            if (got == Pool::GONE) return gone();
            if (got == Pool::TIMEOUT && Clock::now() >= forked_by)
                return std::unexpected(fmt::format("no child forked within {:g} s",
                                                   static_cast<double>(limits.deadline.count()) / 1000));
        }
        Pool::Spare spare = std::move(pool.ready.front());
        pool.ready.pop_front();
        // Its successor is forked while it works.
        if (!pool.ask(control_)) return gone();
        if (spare.pid <= 0) {
            return std::unexpected(spare.err == EIO ? std::string("could not read the process size")
                                                    : fmt::format("could not fork: {}", std::strerror(spare.err)));
        }
        if (!last && has_ended(spare.pidfd.get())) {
            Pool::drop(spare);
            continue;
        }
        // A short task runs at once on the CPU of this thread, which only
        // waits for it: waking a child on another, idle, CPU costs more than
        // most tasks. Set while the child sleeps, which is cheap; a longer
        // task gets all CPUs back.
        const int cpu = sched_getcpu();
        cpu_set_t here;
        CPU_ZERO(&here);
        if (cpu >= 0) CPU_SET(cpu, &here);
        bool pinned = cpu >= 0 && pool.cpus_known && sched_setaffinity(spare.pid, sizeof here, &here) == 0;
        // The deadline counts from the hand-over, not from the fork.
        const Clock::time_point deadline = Clock::now() + limits.deadline;
        if (!send_task(spare.channel.get(), handler, input, deadline) && !last) {
            Pool::drop(spare);
            continue;
        }
        bool lost = false;
        pool.awaited = spare.pid;
        pool.awaited_status.reset();
        Watch w;
        w.ended_fd = spare.pidfd ? spare.pidfd.get() : control_;
        w.done_at_last_frame = true;
        // The server reports the end once it has reaped the child, at once
        // when the process descriptor says it has ended.
        w.status = [&](bool block) -> std::optional<int> {
            const bool wait = block || spare.pidfd;
            const Clock::time_point until = Clock::now() + (wait ? std::chrono::seconds(10) : Clock::duration{});
            while (!pool.awaited_status) {
                const Pool::Got got = pool.receive(control_, until);
                if (got == Pool::GONE || (got == Pool::TIMEOUT && wait && Clock::now() >= until)) {
                    lost = true;
                    return SIGKILL;  // the server is gone, and the child with it
                }
                if (got == Pool::TIMEOUT && !wait) return std::nullopt;
            }
            return pool.awaited_status;
        };
        w.kill = [&] {
            // Its end (the teardown of its memory) is not this thread's
            // work: it leaves this CPU, where it can't be running now (so
            // that moving it costs little).
            if (pinned && !pool.awaited_status) {
                cpu_set_t away = pool.cpus;
                CPU_CLR(cpu, &away);
                if (CPU_COUNT(&away) > 0) sched_setaffinity(spare.pid, sizeof away, &away);
            }
            if (spare.pidfd) signal_through(spare.pidfd.get(), SIGKILL);
            else if (!pool.awaited_status) ::kill(spare.pid, SIGKILL);
        };
        if (pinned) {
            w.slow_after = std::chrono::milliseconds(1);
            w.slow = [&] {
                pinned = false;
                if (!has_ended(spare.pidfd.get())) sched_setaffinity(spare.pid, sizeof pool.cpus, &pool.cpus);
            };
        }
        Outcome r = watch(spare.channel.get(), deadline, limits, w);
        pool.awaited = -1;
        if (lost) return gone();
        return r;
    }
}

}  // namespace kestrion::utils::confine
