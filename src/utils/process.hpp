#pragma once
// Running a helper program to completion: its input written and its output
// and error read at the same time (a child that fills one pipe while we wait
// on the other can't deadlock us), the output bounded, and the child always
// waited for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace kestrion::utils {

struct ProcessSpec {
    std::string program;            // absolute path; no search path is consulted
    std::vector<std::string> args;  // after argv[0], which is the program's file name
    std::vector<std::string> env;   // the child's whole environment, "NAME=value"
    std::optional<std::string> input;  // fed to standard input; none: /dev/null
    bool capture_output = true;        // standard output; otherwise /dev/null
    bool capture_error = true;         // standard error; otherwise /dev/null
    // More output than this kills the child at once (`output_over_cap`).
    uint64_t output_cap = UINT64_MAX;
    // Standard error beyond this is read and dropped.
    size_t error_keep = 64 * 1024;
};

struct ProcessOutcome {
    std::string output;
    std::string error;
    bool output_over_cap = false;  // the child was killed, `output` holds cap + 1 bytes
    int input_errno = 0;           // writing the input failed (EPIPE: the child stopped reading)
    int wait_status = 0;
    bool exited() const;
    bool succeeded() const;
    // The exit code, or -1 when a signal ended the child.
    int exit_code() const;
};

struct ProcessFailure {
    enum class Stage { Start, Read, Wait } stage;
    Error error;  // the system error
};

std::expected<ProcessOutcome, ProcessFailure> run_process(const ProcessSpec& command);

}  // namespace kestrion::utils
