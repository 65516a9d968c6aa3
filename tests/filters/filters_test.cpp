/*
 * Checks the rule that refuses files because of who owns them, together with the lookups it rests
 * on: the lowest ordinary uid from a login.defs file, and user names resolved to uids. Tables
 * cover the parsing and the decision. Special accounts cannot be expected on the machine, so one
 * test runs this binary again in a private namespace where they exist, and the tests meant for
 * that place skip themselves elsewhere.
 */
#include "filters/filters.hpp"

#include <gtest/gtest.h>

#include "../support/env.hpp"
#include "../support/private_users.hpp"

using namespace kestrion::filters;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {
std::string put(const TempDir& dir, const std::string& name, const std::string& content) {
    std::string p = dir / name;
    testsupport::write_file(p, content);
    return p;
}
}  // namespace

// A readable file without a usable value gives 1000; an empty optional is kept for files that
// cannot be read as text. The last valid line wins, and a bad one after it does not undo it.
// 4294967296 is 2^32, one more than uint32_t holds, so it counts as unusable.
TEST(LoginDefs, UidMinTable) {
    TempDir dir;
    struct Case {
        std::string content;
        std::optional<uint32_t> want;
    } cases[] = {
        {"", 1000},
        {"# no key here\nUID_MAX 60000\n", 1000},
        {"UID_MIN 500\nUID_MIN 1500\n", 1500},
        {"UID_MIN 0\n", 0},
        {"UID_MIN abc\n", 1000},
        {"   UID_MIN\t2000   # local policy\n", 2000},
        {"#UID_MIN 3000\n", 1000},
        {"UID_MIN5000\n", 5000},
        {"UID_MINIMUM 7\n", 1000},
        {"UID_MIN\n", 1000},
        {"UID_MIN +42\n", 42},
        {"UID_MIN -1\n", 1000},
        {"UID_MIN +\n", 1000},
        {"UID_MIN 0x10\n", 1000},
        {"UID_MIN 010\n", 10},
        {"UID_MIN 4294967295\n", 4294967295u},
        {"UID_MIN 4294967296\n", 1000},
        {"UID_MIN 600\r\nUID_MAX 1\r\n", 600},
        {"UID_MIN 700\nUID_MIN bad\n", 700},
        {"UID_MIN 1200 1300\n", 1200},
        {"uid_min 1300\n", 1000},
        {"UID_MIN\xc2\xa0" "800\xe3\x80\x80\n", 800},  // no-break and ideographic spaces are white space
        {"UID_MIN 900", 900},
        {"UID_MIN 900\n\xff\n", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string path = put(dir, "login.defs", c.content);
        EXPECT_EQ(read_uid_min_from_login_defs(path), c.want) << c.content;
    }
    EXPECT_EQ(read_uid_min_from_login_defs(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_uid_min_from_login_defs(dir.path()), std::nullopt);
}

// Unlike the parser, this function always has a number to give in these rows: unreadable files and
// a minimum of 0 both become 1000.
TEST(LoginDefs, ReadUidMinFallsBackTo1000) {
    TempDir dir;
    struct Case {
        std::optional<std::string> content;  // none: the variable names a missing file
        uint32_t want;
    } cases[] = {
        {std::nullopt, 1000}, {"UID_MIN 0\n", 1000},   {"UID_MIN abc\n", 1000},
        {"UID_MIN 1500\n", 1500}, {"\xfe\n", 1000},
    };
    for (const auto& c : cases) {
        std::string path = c.content ? put(dir, "defs", *c.content) : dir / "none";
        ScopedEnv env(LOGIN_DEFS_ENV, path.c_str());
        EXPECT_EQ(read_uid_min(), c.want) << c.content.value_or("(missing)");
    }
}

TEST(Users, ResolveUid) {
    EXPECT_EQ(resolve_uid("root"), 0u);
    EXPECT_EQ(resolve_uid("malvorn-no-such-user"), std::nullopt);
    // The explicit length of 5 carries the NUL into the call. A C lookup would stop there and
    // search for "ro", so such a name must be refused.
    EXPECT_EQ(resolve_uid(std::string_view("ro\0ot", 5)), std::nullopt);
    EXPECT_EQ(resolve_uid(""), std::nullopt);
}

TEST(OwnerRule, Table) {
    // That account's uid is accepted below the minimum, and it could be one that the table expects
    // to be refused.
    if (corvanta_uid()) GTEST_SKIP() << "this machine has a _corvanta account";
    struct Case {
        uint32_t owner;
        std::string path;
        uint32_t uid_min;
        bool refused;
    } cases[] = {
        {48, "/var/www/a.php", 1000, false},
        {33, "/var/www/a.php", 1000, false},
        {99, "/var/www/a.php", 1000, false},
        {100, "/var/www/a.php", 1000, true},
        {999, "/home/u/a.php", 1000, true},
        {1000, "/home/u/a.php", 1000, false},
        {0, "/etc/passwd", 1000, true},
        {0, "/var/spool/cron/crontabs/site", 1000, false},
        {0, "/var/spool/cronjobs", 1000, false},  // the prefix has no trailing slash
        {0, "/var/spool/cron", 1000, false},
        {0, "/var/spool/cro", 1000, true},
        {0, "\xff/var/spool/cron/x", 1000, true},
        {500, "/srv/a.php", 500, false},
        {499, "/srv/a.php", 500, true},
    };
    // The minimum itself is accepted: with 500, owner 500 passes and 499 does not.
    for (const auto& c : cases)
        EXPECT_EQ(is_refused_owner(c.owner, c.path, c.uid_min), c.refused) << c.owner << " " << c.path;
}

// Inside the namespace: "_corvanta" (990) exists, and two users have entries
// of 100 KB and 1.2 MB.
TEST(UsersInside, CorvantaAndLargeEntries) {
    if (!testsupport::inside_private_users()) GTEST_SKIP() << "runs inside UsersAsRoot.PrivateNamespace";
    EXPECT_EQ(corvanta_uid(), 990u);
    EXPECT_FALSE(is_refused_owner(990, "/var/www/a.php", 1000));
    EXPECT_TRUE(is_refused_owner(989, "/var/www/a.php", 1000));
    EXPECT_EQ(resolve_uid("bigentry"), 4301u);
    // The 100 KB entry resolves, so the lookup buffer must be able to grow that far, but the
    // growth has a bound that 1.2 MB exceeds.
    EXPECT_EQ(resolve_uid("hugeentry"), std::nullopt);
    EXPECT_EQ(resolve_uid("root"), 0u);
}

TEST(UsersAsRoot, PrivateNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts copies of /etc/passwd in a private namespace)";
    TempDir scratch;
    std::string passwd = "_corvanta:x:990:990::/nonexistent:/usr/sbin/nologin\n"
                         "bigentry:x:4301:4301:" + std::string(100000, 'g') + ":/nonexistent:/bin/false\n"
                         "hugeentry:x:4302:4302:" + std::string(1200000, 'h') + ":/nonexistent:/bin/false\n";
    auto run = testsupport::rerun_with_users("UsersInside.*", passwd, "", scratch);
    EXPECT_EQ(run.status, 0) << run.output;
    // Exit status 0 would also follow if the inner test were skipped, so the output must show that
    // one test really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
