#include "remedor/file.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/fs.hpp"
#include "utils/hash.hpp"
#include "utils/quote.hpp"

using namespace kestrion;
using namespace kestrion::remedor::file;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string err_of(const Result<void>& r) { return r ? "ok" : r.error().chain(); }
template <typename T>
std::string err_of(const Result<T>& r) {
    return r ? "ok" : r.error().chain();
}

bool root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
    if (!root()) GTEST_SKIP() << "needs root (ownership of links and directories)"

// Writes to files larger than `bytes` fail with EFBIG while it lives.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit l = old;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

RegularFile collected(const std::string& path) {
    RegularFile f(path);
    EXPECT_EQ(err_of(f.collect_stat()), "ok");
    EXPECT_EQ(err_of(f.collect_dir_stat()), "ok");
    return f;
}

}  // namespace

TEST(FilePaths, CrontabPathRule) {
    struct { std::string path; bool crontab; } cases[] = {
        {"/var/spool/cron/crontabs/alice", true},
        {"/var/spool/cron/alice", true},
        {"/var/spool/cron/crontabs/-bob", true},  // the name is judged later
        {"/var/spool/cron/crontabs/caf\xff", true},
        {"/var/spool/cron/crontabs", false},
        {"/var/spool/cron/crontabs/", false},
        {"/var/spool/cron/", false},
        {"/var/spool/cron", false},
        {"/var/spool/cron/crontabs/a/b", false},
        {"/var/spool/cron/sub/alice", false},
        {"/var/spool/cronjobs/alice", false},
        {"var/spool/cron/crontabs/alice", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_crontab_path(c.path), c.crontab) << c.path;
}

TEST(FilePaths, ComponentsAndParents) {
    struct {
        std::string path;
        std::string walked;  // absolute flag and components joined with "|", or the error
        std::string parent;  // "-" for none
    } cases[] = {
        {"/var/www/a.php", "abs:var|www|a.php", "/var/www"},
        {"rel/./x//y/", "rel:rel|x|y", "rel/./x"},
        {"/a", "abs:a", "/"},
        {"a", "rel:a", "-"},
        {"/", "abs:", "-"},
        {"./a", "rel:a", "."},
        {"/var/www/../etc/passwd", "unsupported path component (.. or prefix)", "/var/www/../etc"},
        {"..", "unsupported path component (.. or prefix)", "-"},
    };
    for (auto& c : cases) {
        auto w = walk_components(c.path);
        std::string got;
        if (w) {
            got = w->absolute ? "abs:" : "rel:";
            for (size_t i = 0; i < w->parts.size(); ++i) got += (i ? "|" : "") + w->parts[i];
        } else {
            got = w.error().chain();
        }
        EXPECT_EQ(got, c.walked) << c.path;
        EXPECT_EQ(parent_of(c.path).value_or("-"), c.parent) << c.path;
        EXPECT_EQ(has_dot_dot(c.path), c.walked.starts_with("unsupported")) << c.path;
    }
    EXPECT_EQ(err_of(open_leaf_no_follow("/", O_RDONLY)), "empty path");
    EXPECT_EQ(err_of(open_leaf_no_follow(std::string("/tmp/a\0b", 8), O_RDONLY)), "path contains NUL byte");
    EXPECT_EQ(err_of(open_leaf_no_follow(std::string("/tm\0p/a", 7), O_RDONLY)), "path contains NUL byte");
}

// Every operation on a listed path with ".." is refused, also those that do
// not change the file.
TEST(FilePaths, DotDotRefusedByEveryOperation) {
    TempDir dir;
    write_file(dir / "f", "content");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    RegularFile f(dir / "sub/../f");
    const std::string refused = "unsupported path component (.. or prefix)";
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(err_of(f.collect_stat()).ends_with(refused));
    EXPECT_TRUE(err_of(f.read(NO_CAP)).ends_with(refused));
    EXPECT_TRUE(err_of(f.compute_hash()).ends_with(refused));
    EXPECT_TRUE(err_of(f.is_elf()).ends_with(refused));
    EXPECT_TRUE(err_of(f.rewrite("x")).ends_with(refused));
    EXPECT_TRUE(err_of(f.truncate()).ends_with(refused));
    EXPECT_TRUE(err_of(f.remove(false, true)).ends_with(refused));
    EXPECT_TRUE(err_of(chmod_no_follow(f.path(), 0777)).ends_with(refused));
    EXPECT_EQ(read_file(dir / "f"), "content");
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
}

TEST(RegularFileOps, ReadCapHashAndElfProbe) {
    TempDir dir;
    struct {
        std::string content;
        uint64_t cap;
        std::string read;  // "=" for the content itself
        bool elf;
    } cases[] = {
        {"0123456789", 10, "=", false},
        {"0123456789", NO_CAP, "=", false},
        {"", 0, "=", false},
        {"0123456789X", 10, "File grew past size cap during cleanup (11+ bytes > 10 max): ", false},
        {"\x7F" "ELF\x02\x01", NO_CAP, "=", true},
        {"\x7F" "EL", NO_CAP, "=", false},
        {std::string(200000, 'z'), 150000, "File grew past size cap during cleanup (150001+ bytes > 150000 max): ", false},
        {std::string(200000, 'z'), NO_CAP, "=", false},
        {"\x7F" "ELF" + std::string(150000, 'e'), NO_CAP, "=", true},
        {"\x7F" "ELF" + std::string(150000, 'e'), 70000, "File grew past size cap during cleanup (70001+ bytes > 70000 max): ", true},
        {"0123456789X", 2, "File grew past size cap during cleanup (3+ bytes > 2 max): ", false},
    };
    // The probe's bytes start the read that follows it on the examined file.
    for (bool probe_first : {false, true}) {
        for (bool examined : {false, true}) {
            for (auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << probe_first << examined << " " << c.content.size() << " " << c.cap);
                std::string path = dir / "f";
                write_file(path, c.content);
                RegularFile f(path);
                if (examined) {
                    ASSERT_EQ(err_of(f.collect_stat()), "ok");
                }
                auto probe = [&] {
                    auto elf = f.is_elf();
                    ASSERT_TRUE(elf);
                    EXPECT_EQ(*elf, c.elf);
                };
                if (probe_first) {
                    probe();
                    probe();
                }
                auto r = f.read(c.cap);
                if (c.read == "=") {
                    ASSERT_TRUE(r) << r.error().chain();
                    EXPECT_EQ(*r, c.content);
                } else {
                    EXPECT_EQ(err_of(r), c.read + utils::quoted_path(path));
                }
                EXPECT_EQ(err_of(f.compute_hash()), "ok");
                EXPECT_EQ(f.state().hash, utils::sha256_hex(c.content));
                probe();
            }
        }
    }
    RegularFile missing(dir / "none");
    EXPECT_EQ(err_of(missing.read(10)),
              "Failed to read: " + utils::quoted_path(dir / "none") + ": No such file or directory (os error 2)");
    EXPECT_EQ(err_of(missing.is_elf()), "Failed to open for ELF probe: " + utils::quoted_path(dir / "none") +
                                            ": No such file or directory (os error 2)");
}

// The status, the ELF probe and the read see one file: an executable renamed
// over the name after the status was taken (or after the probe) is neither
// probed nor read. A later read (the rescan after a rewrite) opens the name
// again.
TEST(RegularFileOps, StatusProbeAndReadSeeOneFile) {
    TempDir dir;
    const std::string path = dir / "f.php";
    const std::string php = "<?php echo 1;";
    const std::string elf_bytes = std::string("\x7F" "ELF\x02\x01") + std::string(100, 'x');
    for (bool swap_before_probe : {true, false}) {
        for (uint64_t cap : {NO_CAP, uint64_t{5}}) {
            SCOPED_TRACE(::testing::Message() << swap_before_probe << " " << cap);
            write_file(path, php);
            write_file(dir / "elf", elf_bytes);
            RegularFile f(path);
            ASSERT_EQ(err_of(f.collect_stat()), "ok");
            auto swap = [&] { ASSERT_EQ(::rename((dir / "elf").c_str(), path.c_str()), 0); };
            if (swap_before_probe) swap();
            auto elf = f.is_elf();
            ASSERT_TRUE(elf);
            EXPECT_FALSE(*elf);
            if (!swap_before_probe) swap();
            EXPECT_EQ(f.state().size, php.size());
            auto first = f.read(cap);
            if (cap == NO_CAP) {
                EXPECT_EQ(first.value(), php);
                EXPECT_EQ(f.read(cap).value(), elf_bytes);
            } else {
                EXPECT_EQ(err_of(first), "File grew past size cap during cleanup (6+ bytes > 5 max): " +
                                             utils::quoted_path(path));
            }
        }
    }
}

// The open ahead of the status answers only for a regular file that opens
// as it is (no link at the name or refused on the way), and the status then
// comes from that descriptor, whatever is put at the name after it.
TEST(RegularFileOps, OpenAheadOfTheStatus) {
    TempDir dir;
    write_file(dir / "f.php", "<?php echo 1;");
    write_file(dir / "other", "something longer than the file");
    ASSERT_EQ(::symlink((dir / "f.php").c_str(), (dir / "link.php").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "dlink").c_str()), 0);
    write_file(dir / "d/g.php", "x");
    if (root()) {
        ASSERT_EQ(::lchown((dir / "dlink").c_str(), 1000, 1000), 0);
    }
    struct {
        std::string path;
        bool opens;
    } cases[] = {
        {dir / "f.php", true},         {dir / "./f.php", true},     {dir / "link.php", false},
        {dir / "fifo", false},         {dir / "d", false},          {dir / "none", false},
        {dir / "d/../f.php", false},   {dir / "dlink/g.php", !root()}, {dir / "f.php/", true},
    };
    ::alarm(30);  // an open of the FIFO for reading would block here
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        RegularFile f(c.path);
        EXPECT_EQ(f.open_regular_ahead(), c.opens);
    }
    ::alarm(0);
    RegularFile f(dir / "f.php");
    ASSERT_TRUE(f.open_regular_ahead());
    ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "f.php").c_str()), 0);
    ASSERT_EQ(err_of(f.collect_stat()), "ok");
    EXPECT_EQ(f.state().size, 13u);
    EXPECT_EQ(f.read(NO_CAP).value(), "<?php echo 1;");
    // Taken once: the next status looks at the name again.
    ASSERT_EQ(err_of(f.collect_stat()), "ok");
    EXPECT_EQ(f.state().size, 30u);
}

// A forked child reopens through its own descriptor table, not the one its
// parent held open when it forked.
TEST(RegularFileOps, ReadInAForkedChild) {
    TempDir dir;
    write_file(dir / "a", "parent");
    write_file(dir / "b", "child");
    RegularFile a(dir / "a");
    ASSERT_EQ(a.read(NO_CAP).value(), "parent");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Numbers the parent has no descriptor at.
        for (int i = 0; i < 8; ++i) (void)::dup(0);
        RegularFile b(dir / "b");
        auto r = b.read(NO_CAP);
        ::_exit(r && *r == "child" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(RegularFile(dir / "b").read(NO_CAP).value(), "child");
}

// A FIFO or a device among the listed files must neither block the worker nor
// feed it endless bytes, and must not be written.
TEST(RegularFileOps, FifoAndDeviceRefusedQuickly) {
    TempDir dir;
    struct Node {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::string type;
    } nodes[] = {
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "FIFO"},
        {"zero device",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0; },
         "character device"},
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, "directory"},
    };
    ::alarm(30);  // a blocked open or an endless read ends the test here
    for (auto& n : nodes) {
        SCOPED_TRACE(n.name);
        std::string path = dir / n.name;
        if (!n.make(path)) {
            ASSERT_EQ(n.type, "character device") << "could not create " << n.name;
            std::cerr << "skipping the device case: mknod not permitted\n";
            continue;
        }
        std::string refused = "not a regular file (" + n.type + ")";
        RegularFile f(path);
        EXPECT_TRUE(err_of(f.read(NO_CAP)).ends_with(refused)) << err_of(f.read(NO_CAP));
        EXPECT_TRUE(err_of(f.compute_hash()).ends_with(refused));
        EXPECT_TRUE(err_of(f.is_elf()).ends_with(refused));
        EXPECT_TRUE(err_of(f.rewrite("x")).ends_with(refused));
        EXPECT_TRUE(err_of(f.truncate()).ends_with(refused));
    }
    ::alarm(0);
}

// The new content takes the file's place by a rename: owner, group, mode and
// extended attributes are kept and nothing is left beside it. A file with a
// second name is rewritten in place, so that both names see the new content.
TEST(RegularFileOps, RewriteKeepsOwnerModeAndAttributes) {
    struct Case {
        const char* name;
        bool hard_link;
        bool planted;  // something already at the temporary name
    } cases[] = {{"one name", false, false}, {"two names", true, false}, {"leftover at the temporary name", false, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "f.php";
        write_file(path, "<?php evil(); ?>original", 04750);
        write_file(dir / "victim", "precious", 0600);
        if (root()) {
            ASSERT_EQ(::chown(path.c_str(), 1000, 1001), 0);
        }
        ::chmod(path.c_str(), 04750);
        bool xattr = ::setxattr(path.c_str(), "user.site", "kept", 4, 0) == 0;
        if (c.hard_link) {
            ASSERT_EQ(::link(path.c_str(), (dir / "other-name").c_str()), 0);
        }
        if (c.planted) {
            ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ".f.php.malvorn-tmp").c_str()), 0);
        }
        struct stat before {};
        ::stat(path.c_str(), &before);
        RegularFile f = collected(path);
        ASSERT_EQ(err_of(f.rewrite("clean")), "ok");
        struct stat after {};
        ::stat(path.c_str(), &after);
        EXPECT_EQ(read_file(path), "clean");
        EXPECT_EQ(after.st_ino == before.st_ino, c.hard_link);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (xattr) {  // not every file system keeps user attributes
            char v[8] = {};
            EXPECT_EQ(::getxattr(path.c_str(), "user.site", v, sizeof v), 4);
            EXPECT_STREQ(v, "kept");
        }
        if (c.hard_link) {
            EXPECT_EQ(read_file(dir / "other-name"), "clean");
        }
        EXPECT_EQ(read_file(dir / "victim"), "precious");
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = {"f.php", "victim"};
        if (c.hard_link) want = {"f.php", "other-name", "victim"};
        EXPECT_EQ(names, want);
        // A second rewrite goes to the new file.
        ASSERT_EQ(err_of(f.rewrite("clean again")), "ok");
        EXPECT_EQ(read_file(path), "clean again");
    }
}

// Where no new file can be made beside it (a site user's file in root's
// directory, after a switch; a directory planted at the temporary name) the
// file is written in place, as before.
TEST(RegularFileOps, RewrittenInPlaceWhereNoFileCanBeMadeBesideIt) {
    struct Case {
        const char* name;
        bool as_owner;
    } cases[] = {{"owner in root's directory", true}, {"directory at the temporary name", false}};
    for (auto& c : cases) {
        if (c.as_owner && !root()) continue;
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string path = t / "f.php";
        write_file(path, "infected", 0644);
        if (c.as_owner) {
            ASSERT_EQ(::chown(path.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
        } else {
            ASSERT_EQ(::mkdir((t / ".f.php.malvorn-tmp").c_str(), 0755), 0);
        }
        struct stat before {};
        ::stat(path.c_str(), &before);
        auto run = [&] {
            RegularFile f = collected(path);
            return err_of(f.write_content("clean"));
        };
        EXPECT_EQ(c.as_owner ? testsupport::run_unprivileged(run) : run(), "ok");
        struct stat after {};
        ::stat(path.c_str(), &after);
        EXPECT_EQ(read_file(path), "clean");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(mode_of(path), 0644u);
    }
}

// Content the file size limit can't hold is refused before anything changes,
// and a full file system costs the new content, never the old: with one name
// the temporary file fails, with two the original is put back.
TEST(RegularFileOps, FailedRewriteLeavesTheOriginal) {
    std::string original(20000, 'o');
    for (bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "two names" : "one name");
        TempDir dir;
        std::string path = dir / "f.php";
        write_file(path, original, 0444);
        if (hard_link) {
            ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
        }
        RegularFile f = collected(path);
        Result<void> r;
        {
            FileSizeLimit limit(4096);
            r = f.rewrite(std::string(10000, 'n'));
        }
        EXPECT_EQ(err_of(r), "Failed to write: " + utils::quoted_path(path) +
                                 ": the new content (10000 bytes) exceeds the file size limit of 4096 bytes");
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(mode_of(path), 0444u);
    }
    if (!root()) GTEST_SKIP() << "the full file system needs root (a small tmpfs in a private mount namespace)";
    for (bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "two names, full" : "one name, full");
        TempDir dir;
        std::string out = testsupport::run_in_mount_namespace([&] {
            if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("no tmpfs");
            std::string path = dir / "f.php";
            write_file(path, original, 0444);
            if (hard_link) ::link(path.c_str(), (dir / "other").c_str());
            RegularFile f = collected(path);
            std::string r = err_of(f.rewrite(std::string(100000, 'n')));
            std::string names;
            for (auto& e : std::filesystem::directory_iterator(dir.path())) names += e.path().filename().string() + " ";
            return r + "|" + (read_file(path) == original ? "original" : "changed") + "|" +
                   std::to_string(mode_of(path)) + "|" + names;
        });
        EXPECT_EQ(out, "Failed to write: " + utils::quoted_path(dir / "f.php") +
                           ": No space left on device (os error 28)|original|" + std::to_string(0444) + "|" +
                           (hard_link ? std::string("other f.php ") : std::string("f.php ")));
    }
}

// A site user can make the file huge (a sparse tail costs them nothing)
// between the read and the rewrite: the rewrite refuses instead of holding
// the whole file in memory, and the file is left as it is.
TEST(RegularFileOps, RewriteRefusesAFileThatGrewSinceItWasExamined) {
    TempDir dir;
    std::string path = dir / "f.php";
    write_file(path, "<?php evil(); ?>");
    RegularFile f = collected(path);
    const off_t huge = off_t{1} << 40;
    if (::truncate(path.c_str(), huge) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
    std::string r = err_of(f.rewrite("clean"));
    EXPECT_EQ(r, "Failed to open for rewrite (NOFOLLOW): " + utils::quoted_path(path) +
                     ": file grew since it was examined");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, huge);
    ::truncate(path.c_str(), 16);
    EXPECT_EQ(read_file(path), "<?php evil(); ?>");
    // A file that shrank, or one rewritten before, is rewritten.
    ::truncate(path.c_str(), 5);
    EXPECT_EQ(err_of(f.rewrite("longer than before")), "ok");
    EXPECT_EQ(err_of(f.rewrite("again, longer than the first")), "ok");
    EXPECT_EQ(read_file(path), "again, longer than the first");
}

TEST(Permissions, RaisedOnlyWhenMissingAndSetBackExactly) {
    struct Case {
        const char* name;
        mode_t file_mode, dir_mode;
        bool file_raised, dir_raised;
    } cases[] = {
        {"no bits at all", 0000, 0755, true, false},
        {"readable only", 0444, 0755, true, false},
        {"already rw", 0644, 0755, false, false},
        {"set-id and sticky bits kept", 07000, 0755, true, false},
        {"directory without write", 0644, 0500, false, true},
        {"directory with set-gid and no search", 0600, 02640, false, true},
        {"both", 0000, 0000, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        std::string d = top / "site", path = d + "/f.php";
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        write_file(path, "old content");
        ::chmod(path.c_str(), c.file_mode);
        ::chmod(d.c_str(), c.dir_mode);
        if (!root() && (c.dir_mode & 0300) != 0300) {
            ::chmod(d.c_str(), 0755);
            continue;  // an unprivileged owner could not have set this up
        }
        RegularFile f = collected(path);
        ASSERT_EQ(err_of(f.elevate_permissions()), "ok");
        ASSERT_EQ(err_of(f.elevate_dir_permissions()), "ok");
        EXPECT_EQ(f.state().elevated, c.file_raised);
        EXPECT_EQ(f.state().dir_elevated, c.dir_raised);
        EXPECT_EQ(mode_of(path), c.file_raised ? (c.file_mode | 0600) : c.file_mode);
        EXPECT_EQ(mode_of(d), c.dir_raised ? (c.dir_mode | 0700) : c.dir_mode);
        EXPECT_EQ(err_of(f.restore_permissions()), "ok");
        EXPECT_EQ(err_of(f.restore_dir_permissions()), "ok");
        EXPECT_EQ(mode_of(path), c.file_mode);
        EXPECT_EQ(mode_of(d), c.dir_mode);

        // The same inside a whole change, successful and failed.
        RegularFile w = collected(path);
        EXPECT_EQ(err_of(w.write_content("new content")), "ok");
        EXPECT_EQ(mode_of(path), c.file_mode);
        EXPECT_EQ(mode_of(d), c.dir_mode);
        Result<void> failed;
        {
            FileSizeLimit limit(64);
            failed = w.write_content(std::string(1000, 'x'));
        }
        EXPECT_FALSE(failed);
        EXPECT_EQ(mode_of(path), c.file_mode);
        EXPECT_EQ(mode_of(d), c.dir_mode);
        if (root() || (c.file_mode & 0400)) {
            EXPECT_EQ(read_file(path), "new content");
        }
        ::chmod(d.c_str(), 0755);
    }
}

// Modes are raised only when an operation is refused for want of them, and
// only for that call: root is never refused, so it never raises (it writes a
// 0444 file in a 0555 directory as it is); the owner of such a file, after a
// switch, is refused until the bits are added, and gets them back at once.
TEST(Permissions, RaisedOnlyWhereRefusedAndOnlyForThatCall) {
    struct Step {
        const char* name;
        std::function<Result<void>(RegularFile&)> run;
        std::string content;  // afterwards; "-" for removed
    } steps[] = {
        {"read",
         [](RegularFile& f) -> Result<void> {
             auto r = f.read(NO_CAP);
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "infected"},
        {"hash", [](RegularFile& f) { return f.compute_hash(); }, "infected"},
        {"write", [](RegularFile& f) { return f.write_content("clean"); }, "clean"},
        {"truncate", [](RegularFile& f) { return f.remove(true, false); }, ""},
        {"remove", [](RegularFile& f) { return f.remove(false, true); }, "-"},
    };
    for (bool as_root : {true, false}) {
        if (as_root && !root()) continue;
        for (bool may_raise : {false, true}) {
            for (auto& step : steps) {
                SCOPED_TRACE(::testing::Message() << (as_root ? "root" : "owner") << ", raise " << may_raise << ", "
                                                  << step.name);
                TempDir t;
                std::string d = t / "site", path = d + "/f.php";
                ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
                write_file(path, "infected", 0000);
                if (root() && !as_root) {
                    ASSERT_EQ(::chown(d.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
                    ASSERT_EQ(::chown(path.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
                }
                ::chmod(d.c_str(), 0555);
                auto run = [&] {
                    RegularFile f = collected(path);
                    f.set_may_raise(may_raise);
                    return err_of(step.run(f));
                };
                std::string r = as_root ? run() : testsupport::run_unprivileged(run);
                ::chmod(d.c_str(), 0755);
                const bool refused = !as_root && !may_raise;
                EXPECT_EQ(r.ends_with("Permission denied (os error 13)"), refused) << r;
                if (refused) continue;
                EXPECT_EQ(r, "ok");
                EXPECT_EQ(step.content == "-" ? "<missing>" : read_file(path),
                          step.content == "-" ? "<missing>" : step.content);
                if (step.content != "-") {
                    EXPECT_EQ(mode_of(path), 0000u);
                }
                EXPECT_EQ(mode_of(d), 0755u);  // set here after the call; 0555 during it
            }
        }
    }
}

TEST(Permissions, FilesDirectlyBelowRoot) {
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    if ((st.st_mode & 0700) != 0700) GTEST_SKIP() << "/ lacks owner rwx here";
    RegularFile f("/malvorn-no-such-file");
    EXPECT_EQ(err_of(f.elevate_dir_permissions()), "ok");
    EXPECT_FALSE(f.state().dir_elevated);
}

TEST(Deletion, SoftAndForceAndRestoredDirectory) {
    struct Case {
        bool soft, force;
        bool gone;
    } cases[] = {{false, false, true}, {false, true, true}, {true, true, true}, {true, false, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "soft=" << c.soft << " force=" << c.force);
        TempDir top;
        std::string d = top / "site", path = d + "/f.php";
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        write_file(path, "payload", 0400);
        ::chmod(d.c_str(), root() ? 0500 : 0700);
        mode_t dir_mode = mode_of(d);
        RegularFile f = collected(path);
        EXPECT_EQ(err_of(f.remove(c.soft, c.force)), "ok");
        EXPECT_EQ(mode_of(d), dir_mode);
        if (c.gone) {
            EXPECT_EQ(mode_of(path), static_cast<mode_t>(-1));
        } else {
            EXPECT_EQ(read_file(path), "");
            EXPECT_EQ(mode_of(path), 0400u);
        }
        ::chmod(d.c_str(), 0755);
    }
}

// unlink fails on a mount point (EBUSY): without force the file is truncated
// instead, with force the failure is returned; modes are set back either way.
TEST(Deletion, FailedRemoveFallsBackOrFailsWithModesRestored) {
    REQUIRE_ROOT();
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "force" : "no force");
        TempDir top;
        std::string d = top / "site", path = d + "/f.php";
        ASSERT_EQ(::mkdir(d.c_str(), 0500), 0);
        write_file(path, "payload", 0000);
        std::string out = testsupport::run_in_mount_namespace([&] {
            if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("no bind mount");
            RegularFile f = collected(path);
            std::string r = err_of(f.remove(false, force));
            return r + "|" + read_file(path) + "|" + std::to_string(mode_of(path)) + "|" + std::to_string(mode_of(d));
        });
        std::string expected_result =
            force ? "Failed to remove: " + utils::quoted_path(path) + ": Device or resource busy (os error 16)" : "ok";
        EXPECT_EQ(out, expected_result + "|" + (force ? "payload" : "") + "|0|" + std::to_string(0500));
    }
}

// Links planted by a site user: the final component, a directory component,
// or a link swapped in after the permissions were raised. Nothing outside is
// touched.
TEST(PlantedLinks, RefusedWithoutTouchingTheTarget) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        // Builds the tree under `t`, returns the listed path.
        std::function<std::string(const TempDir& t)> plant;
        std::string error;  // expected end of the rewrite error ("" = succeeds)
    } cases[] = {
        {"final link",
         [](const TempDir& t) {
             ::symlink((t / "victim").c_str(), (t / "site/f.php").c_str());
             return t / "site/f.php";
         },
         "Too many levels of symbolic links (os error 40)"},
        {"directory link owned by a site user",
         [](const TempDir& t) {
             ::symlink((t / "outside").c_str(), (t / "site/lnk").c_str());
             ::lchown((t / "site/lnk").c_str(), 1000, 1000);
             return t / "site/lnk/victim";
         },
         "refusing untrusted symlink path component {site}/lnk\" (link uid 1000, dir uid 0)"},
        {"root's link in a directory a site user owns",
         [](const TempDir& t) {
             ::symlink((t / "outside").c_str(), (t / "site/lnk").c_str());
             ::chown((t / "site").c_str(), 1000, 1000);
             return t / "site/lnk/victim";
         },
         "refusing untrusted symlink path component {site}/lnk\" (link uid 0, dir uid 1000)"},
        {"relative link climbing out",
         [](const TempDir& t) {
             ::symlink("../outside", (t / "site/lnk").c_str());
             return t / "site/lnk/victim";
         },
         "unsupported path component (.. or prefix)"},
        {"link that is not a directory in the middle",
         [](const TempDir& t) {
             ::symlink((t / "victim").c_str(), (t / "site/lnk").c_str());
             return t / "site/lnk/x";
         },
         "Not a directory (os error 20)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ASSERT_EQ(::mkdir((t / "site").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((t / "outside").c_str(), 0755), 0);
        write_file(t / "victim", "precious", 0640);
        write_file(t / "outside/victim", "precious", 0640);
        std::string listed = c.plant(t);
        std::string site_q = utils::quoted_path(t / "site");
        std::string error = c.error;
        if (auto p = error.find("{site}"); p != std::string::npos)
            error.replace(p, 6, site_q.substr(0, site_q.size() - 1));
        RegularFile f(listed);
        (void)f.collect_stat();
        auto check_untouched = [&] {
            for (auto v : {t / "victim", t / "outside/victim"}) {
                EXPECT_EQ(read_file(v), "precious") << v;
                EXPECT_EQ(mode_of(v), 0640u) << v;
            }
        };
        std::string r = err_of(f.rewrite("pwned"));
        EXPECT_TRUE(r.ends_with(error)) << r;
        EXPECT_TRUE(err_of(f.truncate()).ends_with(error));
        EXPECT_NE(err_of(f.read(NO_CAP)), "ok");
        EXPECT_NE(err_of(f.compute_hash()), "ok");
        EXPECT_NE(err_of(f.is_elf()), "ok");
        EXPECT_NE(err_of(f.write_content("pwned")), "ok");
        (void)f.elevate_permissions();
        (void)f.restore_permissions();
        std::string ch = err_of(chmod_no_follow(listed, 0777));
        EXPECT_TRUE(ch.ends_with(c.error == "Too many levels of symbolic links (os error 40)"
                                     ? "refusing to chmod a symlink leaf"
                                     : error))
            << ch;
        check_untouched();
        // Removal takes the final link itself, never what it points to.
        (void)f.remove(false, true);
        check_untouched();
    }
}

TEST(PlantedLinks, LinkSwappedInAfterRaisingIsNotFollowed) {
    TempDir t;
    ASSERT_EQ(::mkdir((t / "site").c_str(), 0755), 0);
    std::string path = t / "site/f.php";
    write_file(path, "infected", 0000);
    write_file(t / "victim", "precious", 0644);
    RegularFile f = collected(path);
    ASSERT_EQ(err_of(f.elevate_permissions()), "ok");
    ASSERT_TRUE(f.state().elevated);
    // The site user replaces the file with a link before the write.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink((t / "victim").c_str(), path.c_str()), 0);
    std::string r = err_of(f.write_content("clean"));
    EXPECT_TRUE(r.starts_with("Failed to open for rewrite (NOFOLLOW): ")) << r;
    EXPECT_TRUE(r.ends_with("Too many levels of symbolic links (os error 40)")) << r;
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_EQ(mode_of(t / "victim"), 0644u) << "the recorded mode 0000 must not reach the link's target";
}

TEST(PlantedLinks, TrustedLinksAreFollowedUpToFortyHops) {
    REQUIRE_ROOT();
    TempDir t;
    ASSERT_EQ(::mkdir((t / "real").c_str(), 0755), 0);
    write_file(t / "real/f.php", "x");
    // l1 -> l2 -> ... -> lN -> real, all absolute, root-owned, in a root-owned directory.
    auto chain = [&](int n) {
        for (int i = n; i >= 1; --i) {
            std::string link = t / fmt::format("l{}", i);
            std::filesystem::remove(link);
            std::string target = i == n ? t / "real" : t / fmt::format("l{}", i + 1);
            EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        }
        return t / "l1/f.php";
    };
    std::string p40 = chain(40);
    RegularFile f40(p40);
    EXPECT_EQ(err_of(f40.rewrite("forty")), "ok");
    EXPECT_EQ(read_file(t / "real/f.php"), "forty");
    std::string p41 = chain(41);
    RegularFile f41(p41);
    EXPECT_EQ(err_of(f41.rewrite("forty-one")),
              "Failed to open for rewrite (NOFOLLOW): " + utils::quoted_path(p41) +
                  ": too many symlink hops resolving " + utils::quoted_path(p41));
    EXPECT_EQ(read_file(t / "real/f.php"), "forty");
}

// A site user who owns the directory can put another file at the listed name
// once its status was collected: rename someone else's file over it, or link
// one in. Whatever the change or restore step, that other file keeps its
// content and mode (a restored set-user-id mode on a root-owned program
// would hand out root).
TEST(SwappedFiles, AnotherFileAtTheNameIsNeverChanged) {
    struct Swap {
        const char* name;
        // Puts the victim at the listed name; returns where the victim now is.
        std::function<std::string(const TempDir& t, const std::string& listed)> swap;
    } swaps[] = {
        {"renamed over the name",
         [](const TempDir& t, const std::string& listed) {
             EXPECT_EQ(::rename((t / "site/other").c_str(), listed.c_str()), 0);
             return listed;
         }},
        {"hard link at the name",
         [](const TempDir& t, const std::string& listed) {
             EXPECT_EQ(::unlink(listed.c_str()), 0);
             EXPECT_EQ(::link((t / "victim").c_str(), listed.c_str()), 0);
             return t / "victim";
         }},
    };
    struct Step {
        const char* name;
        bool raise_first;  // the permissions were raised before the swap
        std::function<Result<void>(RegularFile&)> run;
    } steps[] = {
        {"write", false, [](RegularFile& f) { return f.write_content("pwned"); }},
        {"rewrite", false, [](RegularFile& f) { return f.rewrite("pwned"); }},
        {"truncate", false, [](RegularFile& f) { return f.truncate(); }},
        {"soft delete", false, [](RegularFile& f) { return f.remove(true, false); }},
        {"raise", false, [](RegularFile& f) { return f.elevate_permissions(); }},
        {"restore", true, [](RegularFile& f) { return f.restore_permissions(); }},
    };
    for (auto& s : swaps) {
        for (auto& step : steps) {
            SCOPED_TRACE(::testing::Message() << s.name << ", " << step.name);
            TempDir t;
            ASSERT_EQ(::mkdir((t / "site").c_str(), 0755), 0);
            std::string listed = t / "site/f.php";
            write_file(listed, "infected", 04555);
            write_file(t / "site/other", "precious", 0500);
            write_file(t / "victim", "precious", 0500);
            RegularFile f = collected(listed);
            if (step.raise_first) {
                ASSERT_EQ(err_of(f.elevate_permissions()), "ok");
                ASSERT_TRUE(f.state().elevated);
            }
            std::string victim = s.swap(t, listed);
            EXPECT_TRUE(err_of(step.run(f)).ends_with("file was replaced since it was examined"));
            EXPECT_EQ(read_file(victim), "precious");
            EXPECT_EQ(mode_of(victim), 0500u);
        }
    }
}

// The same for the directory: a directory put at the parent's name after the
// raise is not given the recorded mode.
TEST(SwappedFiles, AnotherDirectoryAtTheParentNameKeepsItsMode) {
    TempDir t;
    std::string site = t / "site";
    ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
    write_file(site + "/f.php", "infected");
    ASSERT_EQ(::chmod(site.c_str(), 0557), 0);
    ASSERT_EQ(::mkdir((t / "other").c_str(), 0750), 0);
    RegularFile f = collected(site + "/f.php");
    ASSERT_EQ(err_of(f.elevate_dir_permissions()), "ok");
    ASSERT_TRUE(f.state().dir_elevated);
    ASSERT_EQ(::rename(site.c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(::rename((t / "other").c_str(), site.c_str()), 0);
    EXPECT_TRUE(err_of(f.restore_dir_permissions()).ends_with("file was replaced since it was examined"));
    EXPECT_EQ(mode_of(site), 0750u);
}
