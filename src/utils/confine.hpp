#pragma once
// Runs a task in a child process forked for it and confined before the task
// starts: an unprivileged user with no supplementary groups (when we are
// root), no new privileges, a system-call filter that lets it only compute
// (memory, the clock, its answer pipe, exit) and kills it on anything else,
// and limits on address space and CPU time. The answer comes back over a
// pipe; the parent enforces a wall-clock deadline, kills the child past it,
// always reaps it, and turns every other ending into a cause.
//
// The child sees the caller's memory as it was at the fork, so the task
// reads its input from what it captured. Log events of the child come back
// with the answer and are logged by the parent.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrion::utils::confine {

struct Limits {
    // From the hand-over of the task (the fork of a child forked for the
    // call) to the whole answer; the child is killed past it.
    std::chrono::milliseconds deadline{7000};
    // RLIMIT_AS: this much above the process's size at the fork; 0 for
    // none. The address sanitizer's shadow memory rules it out there.
    uint64_t address_space_headroom = 768ull << 20;
    // RLIMIT_CPU in seconds (the child is killed a second later); 0 for none.
    uint64_t cpu_seconds = 8;
    // An answer longer than this kills the child.
    std::size_t max_answer = 256ull << 20;
    // Off only where a test looks at the other layers on their own.
    bool system_call_filter = true;
};

// What the child computes: bytes, or none when there is nothing to say.
using Task = std::function<std::optional<std::string>()>;

// The task's answer, or why there is none ("killed by the system-call
// filter", "no answer within 7 s", ...).
std::expected<std::optional<std::string>, std::string> run(const Task& task, const Limits& limits = {});

// A process forked once, while the caller is still small, that forks the
// confined children: a fork costs time with every page the forked process
// maps, and a run grows with its file list. It keeps a few children forked
// and confined ahead of their tasks (each serves one task, then ends), so
// that a call costs little more than handing its bytes to one and reading
// the answer. A child runs one of the handlers the server was started with,
// on bytes sent to it; the deadline, the answer and the causes are those of
// run().
class Server {
public:
    using Handler = std::function<std::optional<std::string>(std::string_view input)>;

    // warm_ups[i], when given, is run through handler i in each child
    // before it waits for its task (its answer and log events dropped).
    static std::expected<std::unique_ptr<Server>, std::string> start(std::vector<Handler> handlers,
                                                                     std::vector<std::string> warm_ups = {});
    // Closes the server's socket (it then ends) and waits for it.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::expected<std::optional<std::string>, std::string> run(std::size_t handler, std::string_view input,
                                                               const Limits& limits = {});
    // False once the server is found gone; every later call fails at once.
    bool alive() const { return alive_; }

private:
    struct Pool;
    Server(int control, pid_t pid);
    int control_;
    pid_t pid_;
    bool alive_ = true;
    std::unique_ptr<Pool> pool_;
    std::mutex mu_;
};

// Whether this kernel can install the filter; where it can't, children run
// with their limits alone (and the first one says so at WARN).
bool system_call_filter_available();

}  // namespace kestrion::utils::confine
