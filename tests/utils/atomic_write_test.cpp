/*
 * Checks atomic_write by looking at the disk after each call: the target's content, mode and type,
 * and which names are left in its directory. Tests that write work in a TempDir of their own, so a
 * leftover temporary shows up as an extra name in the listing. Changes to process-wide state such
 * as the umask, the current directory or the file-size limit are undone afterwards or confined to
 * a child process. Failures are compared by the text of the error chain, so the errno has to match
 * too.
 */
#include "utils/atomic_write.hpp"
#include "utils/fd.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/fs.hpp"

using namespace kestrion;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The umask belongs to the whole process; the destructor restores it even when a failed ASSERT
// returns from the test early.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

}  // namespace

TEST(AtomicWrite, ReplacesThroughTemporaryFileWithMode0600) {
    // With no bits masked, the 0600 checked below can only come from atomic_write itself, and the
    // 0666 file really starts out as 0666.
    Umask wide_open(0);
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
    } cases[] = {
        {"new file", [](const std::string&) {}},
        {"existing 0644 file, longer content", [](const std::string& t) { write_file(t, std::string(500, 'o'), 0644); }},
        {"existing 0666 file", [](const std::string& t) { write_file(t, "old", 0666); }},
    };
    // The cases share one directory, so the target of the previous case is removed first; removing
    // a missing file is no error.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = dir / "report.json";
        std::filesystem::remove(target);
        c.prepare(target);
        ASSERT_TRUE(utils::atomic_write(target, "{\"new\":1}").has_value());
        // Exact comparison also catches a missing truncation: the new text has 9 bytes, the
        // longest old one 500.
        EXPECT_EQ(read_file(target), "{\"new\":1}");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
    }
}

// A process killed half way through the write (here by the file-size
// limit's signal) leaves the old content and no temporary file.
TEST(AtomicWrite, KilledWhileWritingLeavesNoTemporary) {
    TempDir dir;
    const std::string target = dir / "progress.json";
    write_file(target, "old", 0644);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ dumps core, hence the zero core limit. The 4096-byte file
        // limit stops the 1 MiB write near its start.
        rlimit none{0, 0}, small{4096, 4096};
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::signal(SIGXFSZ, SIG_DFL);
        (void)utils::atomic_write(target, std::string(1 << 20, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // No cleanup code runs after a fatal signal, so a temporary that already had a name would
    // still be listed here.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"progress.json"});
    EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicWrite, PlantedLinkAtTargetIsReplacedNotFollowed) {
    TempDir dir;
    std::string victim = dir / "victim";
    write_file(victim, "precious", 0644);
    std::string target = dir / "progress.json";
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    ASSERT_TRUE(utils::atomic_write(target, "progress").has_value());
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0644u);
    struct stat st {};
    // lstat looks at the name itself; stat would follow a surviving link and report the victim,
    // also a regular file.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(target), "progress");
}

TEST(AtomicWrite, BareFileNameGoesToCurrentDirectory) {
    TempDir dir;
    std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto r = utils::atomic_write("out.csv", "a,b\n");
    // Goes back before any check on the result, so a failure can't leave later tests in a
    // directory that is about to be deleted.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_file(dir / "out.csv"), "a,b\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

// The directory refuses new files (as an unprivileged user), so only the
// direct write of the target itself is possible.
TEST(AtomicWrite, DirectFallbackInUnwritableDirectory) {
    struct Case {
        const char* name;
        std::function<int(const TempDir&)> prepare;  // returns a descriptor to hold, or -1
        std::string result;   // "ok" or the error text
        std::string content;  // of the target afterwards, read through links
        mode_t mode;          // of the target, not followed
    } cases[] = {
        {"writable target keeps its mode, is truncated",
         [](const TempDir& d) { write_file(d / "t", std::string(100, 'o'), 0666); return -1; }, "ok", "fresh", 0666},
        {"planted link is not followed",
         [](const TempDir& d) {
             // The victim is writable by everyone, so only the refusal to follow the link keeps
             // its content. The 0777 expected below is the mode of the link itself.
             write_file(d / "victim", "precious", 0666);
             EXPECT_EQ(::symlink((d / "victim").c_str(), (d / "t").c_str()), 0);
             return -1;
         },
         "Too many levels of symbolic links (os error 40)", "precious", 0777},
        {"FIFO without reader is refused without blocking",
         [](const TempDir& d) {
             EXPECT_EQ(::mkfifo((d / "t").c_str(), 0666), 0);
             ::chmod((d / "t").c_str(), 0666);
             return -1;
         },
         "No such device or address (os error 6)", "<fifo>", 0666},
        {"FIFO with a reader is refused",
         [](const TempDir& d) {
             EXPECT_EQ(::mkfifo((d / "t").c_str(), 0666), 0);
             ::chmod((d / "t").c_str(), 0666);
             // With a reader held open, a non-blocking open for writing succeeds, so the refusal
             // has to come from the check of the file type. Without one, that open fails with
             // ENXIO, as in the case above.
             return ::open((d / "t").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         "not a regular file", "<fifo>", 0666},
        {"missing target cannot be created",
         [](const TempDir&) { return -1; }, "Permission denied (os error 13)", "<missing>", static_cast<mode_t>(-1)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Keeps the FIFO's reader open during the write; -1 means nothing is held. Preparation
        // comes before the directory loses its write permission.
        utils::UniqueFd held(c.prepare(dir));
        ::chmod(dir.path().c_str(), 0555);
        std::string target = dir / "t";
        // Root would ignore the 0555 mode and could still create a temporary, so the call runs as
        // an unprivileged user.
        std::string out = testsupport::run_unprivileged([&] {
            auto r = utils::atomic_write(target, "fresh");
            return r ? std::string("ok") : r.error().chain();
        });
        ::chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(out, c.result);
        struct stat st {};
        bool fifo = ::lstat(target.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        // Opening a FIFO for reading blocks until a writer appears, so its content is replaced by
        // a marker.
        EXPECT_EQ(fifo ? std::string("<fifo>") : read_file(target), c.content);
        EXPECT_EQ(mode_of(target), c.mode);
        for (auto& n : names_in(dir.path())) EXPECT_FALSE(n.starts_with(".tmp")) << n;
    }
}

// `--progress /dev/null` and the like: a device or a FIFO at the target is
// neither replaced by the rename (which would leave the system without its
// device node) nor written to.
TEST(AtomicWrite, DeviceOrFifoAtTargetIsNeitherReplacedNorWritten) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        mode_t type;
    } cases[] = {
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, S_IFIFO},
        {"null device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
         S_IFCHR},
    };
    ::alarm(30);
    // The alarm set above ends the whole process if a write blocks on the FIFO, instead of letting
    // the test hang.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string target = dir / "progress.json";
        // Creating a device node needs privileges the test may lack; such a case is skipped, not
        // failed.
        if (!c.make(target)) {
            std::cerr << "skipping the " << c.name << " case: it can't be made here\n";
            continue;
        }
        EXPECT_FALSE(utils::atomic_write(target, "progress").has_value());
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        // Only the type bits are compared, since the umask may have changed the permissions.
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"progress.json"});
    }
    ::alarm(0);
}

TEST(AtomicWrite, MissingDirectoryFails) {
    TempDir dir;
    auto r = utils::atomic_write(dir / "no/such/file", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
}

TEST(AtomicWrite, TemporaryNamesAreSixLettersOrDigits) {
    std::regex shape(R"(dir/\.tmp[A-Za-z0-9]{6})");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string n = utils::temp_name_in("dir");
        EXPECT_TRUE(std::regex_match(n, shape)) << n;
        seen.insert(n);
    }
    // Six characters out of 62 give about 5.7e10 names, so even one repeat in 200 draws is very
    // unlikely; the bound tolerates four.
    EXPECT_GT(seen.size(), 195u);
    // An empty directory must add no slash, or the name would point into the root directory.
    EXPECT_TRUE(std::regex_match(utils::temp_name_in(""), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
}
