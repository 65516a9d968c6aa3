#pragma once
// Root-only tests that need users of their own: the test binary runs again,
// inside a private mount namespace where /etc/passwd and /etc/group are
// copies with extra lines, so the machine is left as it was.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs.hpp"

namespace testsupport {

inline constexpr const char* INSIDE_PRIVATE_USERS_ENV = "MALVORN_TEST_PRIVATE_USERS";

// True in the re-run child; the variable holds a scratch directory.
inline bool inside_private_users() { return std::getenv(INSIDE_PRIVATE_USERS_ENV) != nullptr; }
inline std::string private_users_scratch() { return std::getenv(INSIDE_PRIVATE_USERS_ENV); }

struct ChildRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;
};

// Runs the tests of this binary that match `filter` in the namespace, after
// the shell commands `setup` (run there as root; empty for none). `scratch` is
// a directory the child may use (mode 1777, so a switched user can write
// there too); the caller owns and removes it.
inline ChildRun rerun_with_users(const std::string& filter, const std::string& passwd_extra,
                                 const std::string& group_extra, const TempDir& scratch,
                                 const std::string& setup = "") {
    std::string passwd = scratch / "passwd";
    std::string group = scratch / "group";
    write_file(passwd, read_file("/etc/passwd") + passwd_extra);
    write_file(group, read_file("/etc/group") + group_extra);
    ::chmod(scratch.path().c_str(), 01777);
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = 0;
    write_file(scratch / "setup.sh", setup + "\n");
    std::string cmd = "unshare -m sh -c 'mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
                      ". \"$3\" && shift 3 && exec \"$@\"' sh '" +
                      passwd + "' '" + group + "' '" + (scratch / "setup.sh") + "' '" + exe + "' --gtest_filter='" + filter + "' 2>&1";
    ::setenv(INSIDE_PRIVATE_USERS_ENV, scratch.path().c_str(), 1);
    FILE* p = ::popen(cmd.c_str(), "r");
    ::unsetenv(INSIDE_PRIVATE_USERS_ENV);
    if (!p) return {};
    ChildRun run;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, got);
    int st = ::pclose(p);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

}  // namespace testsupport
