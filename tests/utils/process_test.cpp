/*
 * Runs real shell children through run_process and checks their status, environment, arguments,
 * piped data, output cap and start failure. The sh helper builds a spec, each test adjusts it, and
 * expect_no_child_left then confirms that the children were reaped.
 */
#include "utils/process.hpp"

#include <cerrno>
#include <filesystem>

#include <sys/wait.h>

#include <gtest/gtest.h>

using namespace kestrion;
using utils::ProcessSpec;

namespace {

ProcessSpec sh(std::string script) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", std::move(script)};
    s.env = {"PATH=/usr/bin:/bin"};
    return s;
}

// With -1, waitpid fails with ECHILD only when no child is left, running or zombie. WNOHANG keeps
// a leftover running child from blocking the test.
void expect_no_child_left() {
    int st;
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(RunProcess, ExitStatusEnvironmentAndArguments) {
    struct {
        const char* name;
        std::string script;
        int code;
        std::string output;
    } cases[] = {
        {"success", "printf 'a b'", 0, "a b"},
        {"exit code", "echo out; exit 3", 3, "out\n"},
        {"signal death", "kill -9 $$", -1, ""},
        {"only the given environment", "env | sort", 0, "PATH=/usr/bin:/bin\nPWD=" + std::filesystem::current_path().string() + "\n"},
        {"arguments passed unsplit and unexpanded", "printf '%s|' \"$@\"", 0, "x y|*|"},
    };
    ::setenv("CLOUD_TOKEN", "secret-token", 1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = sh(c.script);
        // sh -c takes the first extra argument as $0, so "$@" starts at "x y". The "*" must arrive
        // as it is, not as a list of files.
        command.args.insert(command.args.end(), {"zero", "x y", "*"});
        auto r = utils::run_process(command);
        ASSERT_TRUE(r) << r.error().error.chain();
        // A child killed by a signal has no exit code of its own and reports -1.
        EXPECT_EQ(r->exit_code(), c.code);
        EXPECT_EQ(r->succeeded(), c.code == 0);
        EXPECT_EQ(r->output, c.output);
    }
    ::unsetenv("CLOUD_TOKEN");
    expect_no_child_left();
}

// A child that fills standard error before it writes its output, or echoes
// a large input back, would block forever with one-pipe-at-a-time reading.
TEST(RunProcess, PipesPumpedTogetherWithoutDeadlock) {
    auto big_err = sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o");
    // Only 1000 of the 1000000 error bytes are kept, but the rest must still be read or the child
    // would block before writing its output.
    big_err.error_keep = 1000;
    auto r = utils::run_process(big_err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, std::string(300000, 'o'));
    EXPECT_EQ(r->error, std::string(1000, 'e'));

    auto echo = sh("cat");
    std::string input;
    // A period of 23 does not line up with power-of-two buffer sizes, so swapped or repeated
    // blocks change the text.
    for (int i = 0; i < 2000000; ++i) input += static_cast<char>('a' + i % 23);
    echo.input = input;
    r = utils::run_process(echo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->input_errno, 0);
    EXPECT_EQ(r->output, input);
    expect_no_child_left();
}

TEST(RunProcess, ChildThatStopsReadingInput) {
    auto command = sh("exit 4");
    // This is far more than a pipe holds, so writing is still under way when the child exits.
    command.input = std::string(5000000, 'x');
    auto r = utils::run_process(command);  // must not die of SIGPIPE
    ASSERT_TRUE(r);
    EXPECT_EQ(r->input_errno, EPIPE);
    EXPECT_EQ(r->exit_code(), 4);
    expect_no_child_left();
}

TEST(RunProcess, OutputCapKillsChild) {
    for (uint64_t cap : {uint64_t{0}, uint64_t{10}, uint64_t{100000}}) {
        // exec puts yes in the shell's place, so killing the child stops the writer itself.
        auto command = sh("exec yes");  // endless output
        command.output_cap = cap;
        auto r = utils::run_process(command);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->output_over_cap);
        // One byte past the cap is kept as proof of overflow: a cap of 10 gives 11 bytes here,
        // while exactly 10 bytes of output below is not over.
        EXPECT_EQ(r->output.size(), cap + 1);
        EXPECT_EQ(r->exit_code(), -1);
    }
    auto exact = sh("printf 0123456789");
    exact.output_cap = 10;
    auto r = utils::run_process(exact);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->output_over_cap);
    EXPECT_EQ(r->output, "0123456789");
    expect_no_child_left();
}

TEST(RunProcess, StartFailure) {
    ProcessSpec command;
    command.program = "/nonexistent/crontab";
    auto r = utils::run_process(command);
    ASSERT_FALSE(r);
    // A program that can't be started is an error of its own, not a child's exit code.
    EXPECT_EQ(r.error().stage, utils::ProcessFailure::Stage::Start);
    EXPECT_EQ(r.error().error.chain(), "No such file or directory (os error 2)");
    expect_no_child_left();
}
