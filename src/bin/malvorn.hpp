#pragma once
// The program entry: command line, logging, user switch, and the worker
// thread that runs the cleanup.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "remedor/config.hpp"
#include "remedor/mod.hpp"
#include "utils/error.hpp"

namespace kestrion::malvorn {

inline constexpr const char* TARGET = "malvorn";
inline constexpr const char* WORKER_NAME = "remedor-main";
inline constexpr size_t WORKER_STACK_SIZE = 268435456;  // 256 MiB

// The worker's body ended abnormally; the message when the failure carried text.
struct WorkerPanic {
    std::optional<std::string> message;
};

using WorkerOutcome = std::variant<remedor::RemedorResult, Error, WorkerPanic>;
using WorkerBody = std::move_only_function<Result<remedor::RemedorResult>()>;

// Runs `body` on the worker thread and waits for it. The error is the
// system's reason when the thread can't be started.
Result<WorkerOutcome> run_worker(WorkerBody body);

// Logs the outcome line and returns the exit status (0 or 1).
int report_outcome(const WorkerOutcome& outcome, bool test);

// Reads the cloud token while still privileged, then becomes the configured
// user (groups, gid, uid) and checks that it worked. The error is the message
// to print before exiting with 1.
Result<void> switch_user(remedor::config::RemedorConfig& config);

int main(int argc, char** argv);

}  // namespace kestrion::malvorn
