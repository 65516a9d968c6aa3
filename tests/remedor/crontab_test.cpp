/*
 * Runs the crontab functions and the crontab side of FileHandle, mostly against the system's real
 * crontab command. Fixture tests enter a cron namespace and empty the spool first, so each starts
 * with no crontab installed, then write, read and clear through the code under test and look at
 * the spool file itself for ownership. The other tests only judge paths and user names. Results
 * and errors are compared as whole strings, so the exact wording of messages is part of what is
 * pinned down here.
 */
#include "remedor/crontab.hpp"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/cron_namespace.hpp"
#include "../support/fs.hpp"
#include "remedor/file.hpp"
#include "utils/log.hpp"

using namespace kestrion;
using namespace kestrion::remedor::crontab;
using kestrion::remedor::file::FileHandle;
using testsupport::CRON_UID;
using testsupport::CRON_USER;

namespace {

const std::string USER = CRON_USER;
const std::string SPOOL_FILE = std::string(testsupport::SPOOL) + "/" + CRON_USER;

// Folds result and failure into one string: the "ERR " prefix keeps a failed read apart from an
// empty crontab, which reads as "".
std::string read_text(std::string_view user, uint64_t cap = UINT64_MAX) {
    auto r = read_crontab(user, cap);
    return r ? *r : "ERR " + r.error().error.chain();
}

// waitpid gives -1 with ECHILD only when the process has no child at all. A command still running
// would give 0 and an unreaped one its pid, so both kinds of leftover fail here.
void expect_no_child_left() {
    int st;
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class RealCrontab : public ::testing::Test {
protected:
    void SetUp() override {
        ENTER_CRON_NAMESPACE();
        // Must follow the namespace entry, so that it is the spool seen from there that gets
        // emptied.
        for (auto& e : std::filesystem::directory_iterator(testsupport::SPOOL)) std::filesystem::remove(e.path());
    }
};

struct LogCapture {
    std::vector<std::pair<log::Level, std::string>> events;
    LogCapture() {
        log::set_filter("debug");
        // The callback holds `this`, so the object has to stay where it was built until the
        // destructor takes the callback out. The message arrives as a view and is copied into the
        // event.
        log::set_capture([this](log::Level l, std::string_view, std::string_view m) { events.emplace_back(l, m); });
    }
    ~LogCapture() {
        log::set_capture(nullptr);
        // Goes back to the fixed level "info", not to whatever filter was set before.
        log::set_filter("info");
    }
    // Matches the level and the complete text; a message that merely contains `m` doesn't count.
    bool has(log::Level l, const std::string& m) const {
        for (auto& e : events)
            if (e.first == l && e.second == m) return true;
        return false;
    }
};

}  // namespace

TEST(CrontabNames, UserNameFromSpoolPath) {
    struct { std::string path; std::optional<std::string> user; } cases[] = {
        {"/var/spool/cron/crontabs/web.user-1", "web.user-1"},
        {"/var/spool/cron/alice", "alice"},
        {"/var/spool/cron/crontabs/A_b.9", "A_b.9"},
        {"/var/spool/cron/crontabs/-x", std::nullopt},
        {"/var/spool/cron/crontabs/us$r", std::nullopt},
        {"/var/spool/cron/crontabs/caf\xc3\xa9", std::nullopt},
        {"/var/spool/cron/crontabs/bad\xff", std::nullopt},
        {"/var/spool/cron/crontabs/..", std::nullopt},
        {"/var/spool/cron/crontabs/a b", std::nullopt},
        {"", std::nullopt},
    };
    // An accented letter in valid UTF-8 is refused just like the stray byte 0xFF, so being valid
    // text is not enough for a name.
    for (auto& c : cases) EXPECT_EQ(username_from_path(c.path), c.user) << c.path;
}

TEST_F(RealCrontab, ReadReplaceClearAnotherUsersCrontab) {
    EXPECT_FALSE(crontab_exists(USER));
    EXPECT_EQ(read_text(USER), "") << "no crontab reads as empty";
    EXPECT_TRUE(clear_crontab(USER)) << "nothing to clear is fine";

    // The value is the command's exit code. -99 can't be one, so a write that returned an error is
    // told apart from a refusal with code 1.
    ASSERT_EQ(write_crontab(USER, "* * * * * echo hi\n").value_or(-99), 0);
    EXPECT_TRUE(crontab_exists(USER));
    EXPECT_EQ(read_text(USER), "* * * * * echo hi\n");
    struct stat st {};
    ASSERT_EQ(::stat(SPOOL_FILE.c_str(), &st), 0) << "installed as the user's own crontab";
    EXPECT_EQ(st.st_uid, CRON_UID);

    EXPECT_EQ(write_crontab(USER, "0 1 * * * other\n").value_or(-99), 0);
    EXPECT_EQ(read_text(USER), "0 1 * * * other\n");

    // The command's refusals come back as exit codes; the crontab stays.
    EXPECT_EQ(write_crontab(USER, "0 2 * * * no line feed").value_or(-99), 1);
    EXPECT_EQ(write_crontab(USER, "garbage line\n").value_or(-99), 1);
    EXPECT_EQ(read_text(USER), "0 1 * * * other\n");

    EXPECT_TRUE(clear_crontab(USER));
    EXPECT_FALSE(crontab_exists(USER));
    EXPECT_EQ(read_text(USER), "");
    EXPECT_TRUE(clear_crontab(USER));
    expect_no_child_left();
}

TEST_F(RealCrontab, ReadCapStopsTheCommand) {
    std::string content = "* * * * * echo 0123456789\n";  // 26 bytes
    ASSERT_EQ(write_crontab(USER, content).value_or(-99), 0);
    EXPECT_EQ(read_text(USER, content.size()), content);
    // The cap is inclusive: 26 bytes pass a cap of 26 above, while 25 is one too few and gives an
    // error instead of a shortened crontab.
    auto r = read_crontab(USER, content.size() - 1);
    ASSERT_FALSE(r);
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(r.error().oversize);
    EXPECT_EQ(r.error().oversize->cap, content.size() - 1);
    EXPECT_EQ(r.error().error.chain(),
              "crontab -l for web.user-1 exceeded size cap (25 bytes); refusing unbounded read");
    // The command cut short by the cap has to be reaped as well.
    expect_no_child_left();
}

// -u goes with every user but the running one, also with names that don't
// resolve (the command then refuses; without -u it would read root's).
TEST_F(RealCrontab, UserOptionRule) {
    ASSERT_EQ(write_crontab("root", "5 5 * * * root-job\n").value_or(-99), 0);
    EXPECT_EQ(read_text("root"), "5 5 * * * root-job\n");
    struct stat st {};
    ASSERT_EQ(::stat((std::string(testsupport::SPOOL) + "/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    EXPECT_EQ(read_text("nosuch"), "ERR crontab -l failed for nosuch: crontab:  user `nosuch' unknown\n");
    EXPECT_FALSE(crontab_exists("nosuch"));
    // Clearing for an unknown user is an error, unlike clearing for a known user who has no
    // crontab.
    auto cleared = clear_crontab("nosuch");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().chain(), "crontab -r failed for nosuch: crontab:  user `nosuch' unknown\n");
    EXPECT_EQ(write_crontab("nosuch", "* * * * * x\n").value_or(-99), 1);
    // Had the write for nosuch run without -u, it would have replaced this table.
    EXPECT_EQ(read_text("root"), "5 5 * * * root-job\n");

    // As the site user: its own crontab bare, root's refused by the command.
    ASSERT_EQ(write_crontab(USER, "1 1 * * * mine\n").value_or(-99), 0);
    // Groups go first and the user id last, since after setuid the process may no longer change
    // its groups. The switch happens in a child, so the test itself keeps root.
    std::string out = testsupport::run_in_child(
        [] { return ::setgroups(0, nullptr) == 0 && ::setgid(CRON_UID) == 0 && ::setuid(CRON_UID) == 0; },
        [] { return read_text(USER) + "|" + read_text("root"); });
    EXPECT_EQ(out, "1 1 * * * mine\n|ERR crontab -l failed for root: must be privileged to use -u\n");
}

// The command is the system's, whatever the inherited search path holds.
TEST_F(RealCrontab, CommandRunByAbsolutePath) {
    testsupport::TempDir bin;
    std::string marker = bin / "ran";
    // The fake leaves a marker and prints a different table, so it would be noticed whether the
    // write or the read started it.
    testsupport::write_file(bin / "crontab", "#!/bin/sh\ntouch " + marker + "\necho '* * * * * fake'\n", 0755);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    ASSERT_EQ(write_crontab(USER, "2 2 * * * real\n").value_or(-99), 0);
    // Kept in a variable so that the search path is set back before the result is judged.
    std::string got = read_text(USER);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(got, "2 2 * * * real\n");
    EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

TEST(CrontabHandles, SpoolPathsAndNames) {
    // Has to exist before the handles are built, or the message checked at the end could be
    // missed.
    LogCapture logs;
    struct { std::string path; std::string user; } cases[] = {
        {"/var/spool/cron/crontabs/web.user-1", "web.user-1"},
        {"/var/spool/cron/alice", "alice"},
        {"/var/spool/cron/crontabs/-bob", ""},
        {"/var/spool/cron/crontabs/us$r", ""},
        {"/var/spool/cron/crontabs/a/b", ""},
        {"/var/www/crontabs/alice", ""},
    };
    // An empty user stands for "handled as a regular file", whether the name is refused (-bob),
    // the path lies one level too deep (a/b) or it is outside the spool.
    for (auto& c : cases) {
        FileHandle h(c.path);
        EXPECT_EQ(h.is_crontab(), !c.user.empty()) << c.path;
        EXPECT_EQ(h.path(), c.path);
        if (h.is_crontab()) {
            EXPECT_EQ(h.crontab()->username, c.user);
        }
    }
    EXPECT_TRUE(logs.has(log::Level::Debug,
                         "crontab path \"/var/spool/cron/crontabs/-bob\" has non-POSIX username, treating as regular file"));
}

TEST_F(RealCrontab, HandleReadsWritesAndClears) {
    LogCapture logs;
    FileHandle h(SPOOL_FILE);
    ASSERT_TRUE(h.is_crontab());
    EXPECT_FALSE(h.exists());
    EXPECT_TRUE(h.collect_stat());
    EXPECT_EQ(h.state().uid, 0u) << "a crontab's status is never collected";

    // No final line feed and bytes that are not UTF-8: installed all the same.
    ASSERT_TRUE(h.write_content("# caf\xff\n* * * * * /tmp/x.sh")) << "crontab rejected";
    EXPECT_TRUE(h.exists());
    // The installed text is 29 bytes long, so a cap of 10 taken literally would have made this
    // read fail.
    auto got = h.read(10);  // a small cap is raised to the crontab floor
    ASSERT_TRUE(got);
    // The byte 0xFF comes back as U+FFFD, three bytes in UTF-8, and the missing line feed has been
    // added.
    EXPECT_EQ(*got, "# caf\xEF\xBF\xBD\n* * * * * /tmp/x.sh\n");

    // write_crontab hands back exit code 1 as a value; the handle turns it into an error.
    auto bad = h.write_content("garbage line\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "crontab command exited with code 1");

    ASSERT_TRUE(h.remove(/*soft=*/true, /*force=*/false)) << "soft plays no part for crontabs";
    EXPECT_FALSE(h.exists());
    EXPECT_EQ(h.read(100).value_or("ERR"), "");

    FileHandle unknown("/var/spool/cron/crontabs/nosuch");
    // read_crontab reports an error for this user, but the handle logs a warning and returns empty
    // text, so a caller can't tell the two apart from the result alone.
    EXPECT_EQ(unknown.read(100).value_or("ERR"), "");
    EXPECT_TRUE(logs.has(log::Level::Warn,
                         "crontab read failed for nosuch: crontab -l failed for nosuch: crontab:  user `nosuch' "
                         "unknown\n (treating as empty)"));
    expect_no_child_left();
}
