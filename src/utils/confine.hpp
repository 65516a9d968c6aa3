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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace kestrion::utils::confine {

struct Limits {
    // From the fork to the whole answer; the child is killed past it.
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

// Whether this kernel can install the filter; where it can't, children run
// with their limits alone (and the first one says so at WARN).
bool system_call_filter_available();

}  // namespace kestrion::utils::confine
