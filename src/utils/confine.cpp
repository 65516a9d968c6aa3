#include "utils/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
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

// Whole writes or nothing more: a failing answer pipe ends the child.
void send(char kind, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    char header[FRAME_HEADER];
    header[0] = kind;
    put_u32(header + 1, static_cast<uint32_t>(a.size() + b.size() + c.size()));
    for (std::string_view part : {std::string_view(header, FRAME_HEADER), a, b, c}) {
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

[[noreturn]] void child_main(const Task& task, const Limits& limits, uint64_t address_space, int read_end, int write_end,
                             pid_t parent) {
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
};

// Reads the answer until the child ends or the deadline passes, stops a
// child that is late or says too much, always waits for its end, and turns
// what happened into the answer or a cause.
Outcome watch(int answer, Clock::time_point deadline, const Limits& limits, Watch& w) {
    int fl = fcntl(answer, F_GETFL);
    if (fl >= 0) fcntl(answer, F_SETFL, fl | O_NONBLOCK);
    std::string bytes;
    bool open = true, late = false, too_long = false;
    std::optional<int> status;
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
        const long long wait_ms = std::min<long long>(left, w.ended_fd >= 0 ? 60000 : 10);
        if (poll(n ? p : nullptr, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        if (pipe_at >= 0 && p[pipe_at].revents) {
            drain();
            if (too_long) break;
        }
        if (w.ended_fd < 0 || (end_at >= 0 && p[end_at].revents)) {
            status = w.status(false);
            // Everything it wrote is in the pipe now; a descriptor it handed
            // on must not keep us here.
            if (status && open) drain();
        }
    }
    if (!status) {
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

// ---- the server ----

// The server's end of its control socket, and the requests on it.
constexpr int CONTROL_FD = 3;

struct Request {
    uint64_t handler;
    uint64_t input_size;
    uint64_t address_space_headroom;
    uint64_t cpu_seconds;
    uint64_t system_call_filter;
};
struct Started {
    int32_t pid;
    int32_t err;  // errno of a failed fork, else 0
};
struct Ended {
    int32_t status;
};

// One message with at most one descriptor; MSG_NOSIGNAL: a peer that is gone
// is an error, not the end of this process.
bool send_with_fd(int sock, const void* data, std::size_t size, int fd) {
    iovec iov{const_cast<void*>(data), size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

bool send_all(int sock, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Exactly `size` bytes, and the descriptor that came with them (or -1).
bool receive_with_fd(int sock, void* data, std::size_t size, int* fd) {
    if (fd) *fd = -1;
    auto* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        iovec iov{p + got, size - got};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int got_fd;
            std::memcpy(&got_fd, CMSG_DATA(c), sizeof(int));
            if (fd && *fd < 0) *fd = got_fd;
            else close(got_fd);
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void drop_log(log::Level, std::string_view, std::string_view) {}

[[noreturn]] void server_main(const std::vector<Server::Handler>& handlers, int control, pid_t parent) {
    log::divert_in_child(drop_log);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (control != CONTROL_FD && (dup2(control, CONTROL_FD) < 0 || close(control) != 0)) _exit(1);
    close_all_from(CONTROL_FD + 1);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    const int statm = open_statm();
    const pid_t self = getpid();
    for (;;) {
        Request rq{};
        int answer = -1;
        if (!receive_with_fd(CONTROL_FD, &rq, sizeof rq, &answer)) _exit(0);
        std::string input(rq.input_size, '\0');
        if (!receive_with_fd(CONTROL_FD, input.data(), input.size(), nullptr) || answer < 0 ||
            rq.handler >= handlers.size())
            _exit(1);
        Limits limits;
        limits.address_space_headroom = rq.address_space_headroom;
        limits.cpu_seconds = rq.cpu_seconds;
        limits.system_call_filter = rq.system_call_filter != 0;
        const std::optional<uint64_t> address_space = address_space_for(statm, limits.address_space_headroom);
        const pid_t pid = address_space ? fork() : -1;
        if (pid == 0) {
            const Server::Handler& h = handlers[rq.handler];
            child_main([&] { return h(input); }, limits, *address_space, -1, answer, self);
        }
        const int err = pid < 0 ? (address_space ? errno : EIO) : 0;
        close(answer);
        const int pidfd = pid > 0 ? pidfd_open(pid) : -1;
        const Started started{pid, err};
        const bool told = send_with_fd(CONTROL_FD, &started, sizeof started, pidfd);
        if (pidfd >= 0) close(pidfd);
        if (pid < 0) continue;
        const Ended ended{reap(pid, true).value_or(-1)};
        if (!told || !send_with_fd(CONTROL_FD, &ended, sizeof ended, -1)) _exit(0);
    }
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

Server::Server(int control, pid_t pid) : control_(control), pid_(pid) {}

Server::~Server() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) (void)reap(pid_, true);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(std::vector<Handler> handlers) {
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
        server_main(handlers, sv[1], parent);
    }
    close(sv[1]);
    return std::unique_ptr<Server>(new Server(sv[0], pid));
}

Outcome Server::run(std::size_t handler, std::string_view input, const Limits& limits) {
    std::lock_guard lock(mu_);
    if (!alive_) return std::unexpected(std::string("the sandbox server has ended"));
    auto gone = [&]() -> Outcome {
        alive_ = false;
        return std::unexpected(std::string("the sandbox server has ended"));
    };
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("no pipe: {}", std::strerror(errno)));
    UniqueFd answer(fds[0]), write_end(fds[1]);
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    const Request rq{handler, input.size(), limits.address_space_headroom, limits.cpu_seconds,
                     limits.system_call_filter ? 1u : 0u};
    if (!send_with_fd(control_, &rq, sizeof rq, write_end.get()) || !send_all(control_, input)) return gone();
    write_end.reset();
    Started started{};
    int pidfd_raw = -1;
    if (!receive_with_fd(control_, &started, sizeof started, &pidfd_raw)) return gone();
    UniqueFd pidfd(pidfd_raw);
    if (started.pid <= 0) {
        return std::unexpected(started.err == EIO ? std::string("could not read the process size")
                                                  : fmt::format("could not fork: {}", std::strerror(started.err)));
    }
    bool lost = false;
    Watch w;
    // The server reports the end once it has reaped the child.
    w.ended_fd = control_;
    w.status = [&](bool block) -> std::optional<int> {
        if (!block) {
            pollfd p{control_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return std::nullopt;
        }
        Ended ended{};
        if (!receive_with_fd(control_, &ended, sizeof ended, nullptr)) {
            lost = true;
            return SIGKILL;  // the server is gone, and the child with it
        }
        return ended.status;
    };
    w.kill = [&] {
        if (pidfd) syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        else ::kill(started.pid, SIGKILL);
    };
    Outcome r = watch(answer.get(), deadline, limits, w);
    if (lost) alive_ = false;
    return r;
}

}  // namespace kestrion::utils::confine
