#pragma once
// Real crontabs without touching the machine's: this test process moves into
// a private mount namespace with a tmpfs over the crontab spool and copies of
// /etc/passwd and /etc/group that hold a test user.

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs.hpp"

namespace testsupport {

inline constexpr const char* CRON_USER = "web.user-1";
inline constexpr uid_t CRON_UID = 64123;
inline constexpr const char* SPOOL = "/var/spool/cron/crontabs";

// Empty on success, otherwise why the crontab tests must be skipped.
inline std::string enter_cron_namespace() {
    static const std::string result = []() -> std::string {
        if (::geteuid() != 0) return "crontab tests need root (private mount namespace)";
        if (::access("/usr/bin/crontab", X_OK) != 0) return "/usr/bin/crontab missing (package cron)";
        struct group* cron_group = ::getgrnam("crontab");
        if (!cron_group) return "group crontab missing (package cron)";
        gid_t cron_gid = cron_group->gr_gid;
        if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
        ::mkdir("/var/spool/cron", 0755);
        ::mkdir(SPOOL, 01730);
        if (::mount("tmpfs", SPOOL, "tmpfs", 0, "mode=1730") != 0) return "cannot mount a tmpfs over the spool";
        if (::chown(SPOOL, 0, cron_gid) != 0 || ::chmod(SPOOL, 01730) != 0) return "cannot prepare the spool";
        static TempDir scratch;
        std::string uid = std::to_string(CRON_UID);
        write_file(scratch / "passwd",
                   read_file("/etc/passwd") + CRON_USER + ":x:" + uid + ":" + uid + "::/nonexistent:/usr/sbin/nologin\n");
        write_file(scratch / "group", read_file("/etc/group") + CRON_USER + ":x:" + uid + ":\n");
        if (::mount((scratch / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((scratch / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return "cannot bind-mount the user database copies";
        return "";
    }();
    return result;
}

}  // namespace testsupport

#define ENTER_CRON_NAMESPACE()                                                   \
    do {                                                                         \
        std::string why_not = ::testsupport::enter_cron_namespace();             \
        if (!why_not.empty()) GTEST_SKIP() << why_not;                           \
    } while (0)
