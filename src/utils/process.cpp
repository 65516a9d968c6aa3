/*
 * Starts a program with its standard streams tied to pipes or /dev/null, serves the pipes from one
 * poll loop and then collects the exit status. The order matters: pipes are made first, SIGPIPE is
 * blocked before the spawn, and the parent drops its copies of the child's ends before the loop.
 * Scope guards cover the early returns after the spawn, so the child is killed and reaped and the
 * signal mask restored on failure as well.
 */
#include "utils/process.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/fd.hpp"

namespace kestrion::utils {
namespace {

std::unexpected<ProcessFailure> failure(ProcessFailure::Stage stage, int err) {
    return std::unexpected(ProcessFailure{stage, system_error(err)});
}

struct Pipe {
    UniqueFd read, write;
};

// Close-on-exec keeps these descriptors out of the child and of programs other threads start; the
// dup2 copies on 0, 1 and 2 don't inherit the flag. Returns 0 or the errno.
int make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return 0;
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// SIGPIPE from writing to a child that quit reading must not end the tool:
// blocked in this thread while the child runs, and any pending one consumed.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~SigpipeBlock() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        timespec zero{0, 0};
        // Pending signals must be drained before the old mask returns, or one would be delivered
        // the moment it is unblocked. The zero timeout makes this a check, not a wait.
        while (sigtimedwait(&s, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

// Waits for the child on every way out, killing it first when it was not
// waited for normally.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Does nothing after a successful wait(), which sets the pid to -1; otherwise the kill
        // could hit an unrelated process that was given the same number.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // Returns 0 or the errno of waitpid.
    int wait(int& status) {
        for (;;) {
            if (::waitpid(pid_, &status, 0) == pid_) {
                pid_ = -1;
                return 0;
            }
            if (errno != EINTR) {
                int err = errno;
                if (err == ECHILD) pid_ = -1;  // reaped elsewhere: nothing left to wait for
                return err;
            }
        }
    }

private:
    pid_t pid_;
};

}  // namespace

bool ProcessOutcome::exited() const { return WIFEXITED(wait_status); }
bool ProcessOutcome::succeeded() const { return exited() && WEXITSTATUS(wait_status) == 0; }
int ProcessOutcome::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }

std::expected<ProcessOutcome, ProcessFailure> run_process(const ProcessSpec& command) {
    using Stage = ProcessFailure::Stage;
    Pipe in, out, err;
    if (command.input)
        if (int e = make_pipe(in)) return failure(Stage::Start, e);
    if (command.capture_output)
        if (int e = make_pipe(out)) return failure(Stage::Start, e);
    if (command.capture_error)
        if (int e = make_pipe(err)) return failure(Stage::Start, e);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Connects a standard stream to its pipe, or to /dev/null when no pipe was made and the
    // descriptor is therefore empty.
    auto plumb = [&](const UniqueFd& child_end, int target, int null_flags) {
        if (child_end) posix_spawn_file_actions_adddup2(&fa, child_end.get(), target);
        else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    };
    plumb(in.read, 0, O_RDONLY);
    plumb(out.write, 1, O_WRONLY);
    plumb(err.write, 2, O_WRONLY);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_default;
    sigemptyset(&none);
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    // Blocked and ignored signals survive an exec. Without this reset the child would inherit the
    // SIGPIPE block set up below and might not end when its reader goes away.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // "/usr/bin/tool" gives "tool". Without a slash, rfind returns npos, and adding 1 wraps to 0,
    // which keeps the whole name.
    std::string argv0 = command.program.substr(command.program.rfind('/') + 1);
    std::vector<char*> argv{argv0.data()};
    // argv needs writable char pointers, so the arguments are copied. The copies must outlive the
    // spawn call and must not be resized once their pointers are taken.
    std::vector<std::string> args = command.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = command.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Declared before the Child, so it is destroyed after it: the child is reaped before the
    // signal mask is restored.
    SigpipeBlock sigpipe;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return failure(Stage::Start, rc);
    Child child(pid);
    // The parent must drop the child's ends: while it held a write end itself, reading the output
    // would never reach end of file.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    ProcessOutcome res;
    std::string_view pending = command.input ? std::string_view(*command.input) : std::string_view();
    if (in.write) {
        // A blocking write larger than the free space in the pipe would stall here even after
        // POLLOUT, while the child might be waiting for its output to be read.
        set_nonblocking(in.write.get());
        // Empty input still has to close the pipe, or the child would wait forever for end of
        // file.
        if (pending.empty()) in.write.reset();
    }
    // One byte over the cap is enough to prove the excess: with a cap of 10, the 11th byte
    // triggers the kill and exactly 10 passes. The unlimited value is kept as it is because adding
    // 1 would wrap to 0.
    const uint64_t limit = command.output_cap == UINT64_MAX ? UINT64_MAX : command.output_cap + 1;
    char buf[65536];
    // Runs until all three pipes are closed; a run without pipes goes straight to the wait.
    while (in.write || out.read || err.read) {
        pollfd fds[3];
        nfds_t n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in.write) { idx_in = static_cast<int>(n); fds[n++] = {in.write.get(), POLLOUT, 0}; }
        if (out.read) { idx_out = static_cast<int>(n); fds[n++] = {out.read.get(), POLLIN, 0}; }
        if (err.read) { idx_err = static_cast<int>(n); fds[n++] = {err.read.get(), POLLIN, 0}; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return failure(Stage::Read, errno);
        }
        // Any event counts, not just POLLOUT: poll also reports POLLERR when the reader is gone,
        // and the write then fails with the errno to record.
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
            if (w > 0) {
                pending.remove_prefix(static_cast<size_t>(w));
                if (pending.empty()) in.write.reset();  // end of input for the child
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // A failed input write doesn't fail the run, since a child may stop reading early
                // and still produce useful output.
                res.input_errno = errno;
                in.write.reset();
            }
        }
        if (idx_out >= 0 && fds[idx_out].revents) {
            // Never 0, because the loop ends as soon as the limit is reached; a read of 0 bytes
            // therefore always means end of file.
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - res.output.size()));
            ssize_t r = ::read(out.read.get(), buf, want);
            if (r < 0 && errno != EAGAIN && errno != EINTR) return failure(Stage::Read, errno);
            if (r == 0) out.read.reset();
            if (r > 0) {
                res.output.append(buf, static_cast<size_t>(r));
                if (res.output.size() >= limit) {
                    res.output_over_cap = true;
                    child.kill();
                    break;
                }
            }
        }
        if (idx_err >= 0 && fds[idx_err].revents) {
            ssize_t r = ::read(err.read.get(), buf, sizeof buf);
            if (r < 0 && errno != EAGAIN && errno != EINTR) return failure(Stage::Read, errno);
            if (r == 0) err.read.reset();
            // Reading goes on after the kept part is full, so that a talkative child doesn't block
            // on a full pipe.
            if (r > 0 && res.error.size() < command.error_keep)
                res.error.append(buf, std::min(static_cast<size_t>(r), command.error_keep - res.error.size()));
        }
    }
    in.write.reset();
    out.read.reset();
    err.read.reset();
    // Blocks until the child exits, even if it closed its streams long before.
    if (int e = child.wait(res.wait_status)) return failure(Stage::Wait, e);
    return res;
}

}  // namespace kestrion::utils
