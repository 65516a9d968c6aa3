#include "remedor/backup.hpp"

#include <ctime>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fs.hpp"
#include "../support/log_capture.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/quote.hpp"

using namespace kestrion;
using kestrion::remedor::backup::archive_path_for;
using kestrion::remedor::backup::BackupManager;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

bool root() { return ::geteuid() == 0; }

// What Python's zipfile makes of an archive.
constexpr const char* READ_ZIP = R"PY(
import json, os, sys, zipfile
p = sys.argv[1]
out = {"mode": os.stat(p).st_mode & 0o7777, "entries": []}
with zipfile.ZipFile(p) as z:
    out["bad"] = z.testzip()
    for i in z.infolist():
        out["entries"].append({"name": i.filename, "method": i.compress_type,
            "unix": i.external_attr >> 16, "date": list(i.date_time), "utf8": bool(i.flag_bits & 0x800),
            "system": i.create_system, "extra": i.extra.hex(), "data": z.read(i).hex()})
print(json.dumps(out))
)PY";

nlohmann::json read_zip(const std::string& path) {
    utils::ProcessSpec command;
    command.program = "/usr/bin/python3";
    command.args = {"-c", READ_ZIP, path};
    command.env = {"PATH=/usr/bin:/bin"};
    auto r = utils::run_process(command);
    if (!r || !r->succeeded()) {
        ADD_FAILURE() << "zipfile could not read " << path << ": " << (r ? r->error : r.error().error.chain());
        return {};
    }
    return nlohmann::json::parse(r->output);
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string err_of(const Result<void>& r) { return r ? "ok" : r.error().chain(); }

BackupManager make(const std::string& dir) {
    auto m = BackupManager::create(dir);
    if (!m) throw std::runtime_error(m.error().chain());
    return std::move(*m);
}

}  // namespace

TEST(BackupArchive, NameIsTheDirectoryWithZipExtension) {
    struct { std::string dir, zip; } cases[] = {
        {"backup_1700000000", "backup_1700000000.zip"},
        {"/root/bk.d", "/root/bk.zip"},
        {"/root/bk.d/", "/root/bk.zip"},
        {"a.b/c", "a.b/c.zip"},
        {"/x/.hidden", "/x/.hidden.zip"},
        {"tar.gz.d", "tar.gz.zip"},
    };
    for (auto& c : cases) EXPECT_EQ(archive_path_for(c.dir), c.zip) << c.dir;
}

// The copies mirror the absolute paths, keep the permission bits (never the
// set-id or sticky bits), and the archive reads back with Python's zipfile.
TEST(Backup, CopiesAndArchiveReadBackWithZipfile) {
    ::setenv("TZ", "Asia/Tokyo", 1);  // the archive's times are UTC whatever the zone
    ::tzset();
    TempDir site, out;
    std::string binary;
    for (int i = 0; i < 256 * 40; ++i) binary += static_cast<char>(i * 31 % 256);
    struct File {
        std::string rel, content;
        mode_t mode, copy_mode;
    } files[] = {
        {"home/u/x.php", "<?php echo 1;", 0640, 0640},
        {"home/u/bin/tool", binary, 04755, 0755},
        {"home/u/shared", "", 03777, 0777},
        {"home/u/odd\xff.php", "odd", 0600, 0600},
        {"home/u/private", "secret", 0000, 0000},
    };
    BackupManager m = make(out / "bk");
    EXPECT_EQ(mode_of(out / "bk"), 0770u);
    for (auto& f : files) {
        std::string path = site / f.rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, f.content, f.mode);
        ASSERT_EQ(err_of(m.add_file(path)), "ok") << f.rel;
        std::string copy = out / ("bk" + path);
        EXPECT_EQ(read_file(copy), f.content);
        EXPECT_EQ(mode_of(copy), f.copy_mode) << f.rel;
    }
    ASSERT_EQ(m.copies().size(), std::size(files));
    EXPECT_EQ(m.copies()[0], out / ("bk" + site / "home/u/x.php"));

    time_t before = ::time(nullptr);
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    EXPECT_EQ(*zip, out / "bk.zip");
    auto z = read_zip(*zip);
    ASSERT_FALSE(z.is_null());
    EXPECT_EQ(z["mode"], 0600);
    EXPECT_TRUE(z["bad"].is_null());
    ASSERT_EQ(z["entries"].size(), std::size(files));
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    for (size_t i = 0; i < std::size(files); ++i) {
        auto& e = z["entries"][i];
        std::string name = site.path().substr(1) + "/" + files[i].rel;
        if (auto p = name.find('\xff'); p != std::string::npos) name.replace(p, 1, "\xEF\xBF\xBD");
        EXPECT_EQ(e["name"], name);
        EXPECT_EQ(e["method"], 8) << "Deflate";
        EXPECT_EQ(e["unix"], 0100000 | files[i].copy_mode) << "the copy's own mode";
        EXPECT_EQ(e["system"], 3);
        EXPECT_EQ(e["extra"], "");
        EXPECT_EQ(e["data"], hex(files[i].content));
        auto d = e["date"];
        EXPECT_EQ(d[0], utc.tm_year + 1900);
        EXPECT_EQ(d[1], utc.tm_mon + 1);
        EXPECT_EQ(d[2], utc.tm_mday);
        EXPECT_EQ(d[3], utc.tm_hour) << "UTC, not local time";
        EXPECT_NEAR(d[4].get<int>() * 60 + d[5].get<int>(), utc.tm_min * 60 + utc.tm_sec, 4);
    }
    EXPECT_TRUE(z["entries"][3]["utf8"]);
    EXPECT_FALSE(z["entries"][0]["utf8"]);
    ::unsetenv("TZ");
    ::tzset();
}

// The copy keeps the mode the file was examined with, not the one raised for
// the change; only the permission bits, and so does its archive entry. A
// copy its owner can't read (mode 0000, made by a site user after a switch)
// still goes into the archive.
TEST(Backup, CopiesKeepTheExaminedMode) {
    struct Case {
        mode_t examined, now, copy;
    } cases[] = {{0000, 0600, 0000}, {0444, 0644, 0444}, {04755, 04755, 0755}, {0640, 0640, 0640}};
    for (bool unprivileged : {false, true}) {
        TempDir site, out;
        ::chmod(out.path().c_str(), 0777);
        ::chmod(site.path().c_str(), 0777);
        std::string got = (unprivileged ? testsupport::run_unprivileged : [](const std::function<std::string()>& f) {
            return f();
        })([&] {
            std::string r;
            auto m = BackupManager::create(out / "bk");
            if (!m) return m.error().chain();
            for (auto& c : cases) {
                std::string path = site / fmt::format("f{:o}.php", c.examined);
                write_file(path, "content", c.now);
                r += err_of(m->add_file(path, UINT64_MAX, S_IFREG | c.examined)) + " ";
                r += fmt::format("{:o} ", mode_of(out / ("bk" + path)));
            }
            auto zip = m->create_zip();
            return r + (zip ? "zip" : zip.error().chain());
        });
        EXPECT_EQ(got, "ok 0 ok 444 ok 755 ok 640 zip") << (unprivileged ? "unprivileged" : "as is");
        auto z = read_zip(out / "bk.zip");
        ASSERT_EQ(z["entries"].size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(z["entries"][i]["unix"], 0100000 | cases[i].copy);
            EXPECT_EQ(z["entries"][i]["data"], hex("content"));
        }
        if (!root()) break;  // the unprivileged run is the same run then
    }
}

// A run killed while writing a copy leaves it only among the incomplete
// copies: a later run into the same directory removes those, never keeps one
// as an original, and archives only real copies.
TEST(Backup, IncompleteCopiesOfAKilledRunAreRemovedNotArchived) {
    TempDir site, out;
    std::string path = site / "x.php";
    write_file(path, "the original");
    std::filesystem::create_directories(out / "bk/.malvorn-partial");
    write_file(out / "bk/.malvorn-partial/.tmpAbC123", "the orig");
    testsupport::LogCapture log("info");
    BackupManager m = make(out / "bk");
    EXPECT_TRUE(log.has("INFO Removed 1 incomplete backup copies left by an earlier run"));
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    for (auto& n : tree(out / "bk")) EXPECT_EQ(n.find(".malvorn-partial"), std::string::npos) << n;
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    auto z = read_zip(*zip);
    ASSERT_EQ(z["entries"].size(), 1u);
    EXPECT_EQ(z["entries"][0]["data"], hex("the original"));
    // A listed path that would put its copy there is refused.
    std::filesystem::create_directories(site / ".malvorn-partial");
    write_file(site / ".malvorn-partial/y", "y");
    std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(site.path().c_str()), 0);
    std::string r = err_of(m.add_file(".malvorn-partial/y"));
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(r, "Refusing to back up \".malvorn-partial/y\": its copy would lie among the incomplete ones");
}

// The first copy is the original; a second call for the same path (after a
// failed clean, say) must not replace it with modified content.
TEST(Backup, SecondBackupOfAPathKeepsTheFirst) {
    TempDir site, out;
    std::string path = site / "x.php";
    write_file(path, "original");
    BackupManager m = make(out / "bk");
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    write_file(path, "modified");
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    ASSERT_EQ(err_of(m.add_file(site / "./x.php")), "ok");
    EXPECT_EQ(read_file(out / ("bk" + path)), "original");
    EXPECT_EQ(m.copies().size(), 1u);
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    auto z = read_zip(*zip);
    ASSERT_EQ(z["entries"].size(), 1u);
    EXPECT_EQ(z["entries"][0]["data"], hex("original"));
}

// Content read by other means (a crontab through its command) is stored under
// the path it came from, with the given mode, and a later copy of the same
// path, from a file or from content, keeps the first.
TEST(Backup, ContentCopiesMirrorTheirPath) {
    TempDir out;
    BackupManager m = make(out / "bk");
    const std::string spool = "/var/spool/cron/crontabs/site";
    ASSERT_EQ(err_of(m.add_content(spool, "* * * * * job\n", 0600)), "ok");
    ASSERT_EQ(err_of(m.add_content(spool, "changed\n", 0644)), "ok");
    EXPECT_EQ(read_file(out / ("bk" + spool)), "* * * * * job\n");
    EXPECT_EQ(mode_of(out / ("bk" + spool)) & 07777, 0600u);
    EXPECT_EQ(m.copies().size(), 1u);
    EXPECT_NE(err_of(m.add_content("/var/spool/../etc/passwd", "x", 0600)), "ok");
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    auto z = read_zip(*zip);
    ASSERT_EQ(z["entries"].size(), 1u);
    EXPECT_EQ(z["entries"][0]["data"], hex("* * * * * job\n"));
}

TEST(Backup, EmptyArchive) {
    TempDir out;
    BackupManager m = make(out / "backup_1700000000");
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    EXPECT_EQ(std::filesystem::file_size(*zip), 22u);
    auto z = read_zip(*zip);
    EXPECT_EQ(z["entries"].size(), 0u);
    EXPECT_EQ(z["mode"], 0600);
    EXPECT_EQ(tree(out.path()), (std::vector<std::string>{"backup_1700000000", "backup_1700000000.zip"}));
}

// Refused sources leave nothing in the backup directory.
TEST(Backup, RefusedSources) {
    TempDir site, out;
    ASSERT_EQ(::mkdir((site / "dir").c_str(), 0755), 0);
    write_file(site / "target", "precious");
    ASSERT_EQ(::symlink((site / "target").c_str(), (site / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((site / "fifo").c_str(), 0644), 0);
    bool device = ::mknod((site / "zero").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
    ASSERT_EQ(::symlink((site / "dir").c_str(), (site / "dirlink").c_str()), 0);
    if (root()) {
        ASSERT_EQ(::lchown((site / "dirlink").c_str(), 1000, 1000), 0);
    }
    write_file(site / "dir/in.php", "x");

    auto q = [](const std::string& p) { return utils::quoted_path(p); };
    struct {
        std::string path, error;
    } cases[] = {
        {site / "dir/../target", "Path traversal detected in backup: " + q(site / "dir/../target")},
        {site / "link", "Failed to open backup source (NOFOLLOW): " + q(site / "link") +
                            ": Too many levels of symbolic links (os error 40)"},
        {site / "dir", "Refusing to back up non-regular file: " + q(site / "dir")},
        {site / "fifo", "Refusing to back up non-regular file: " + q(site / "fifo")},
        {site / "zero", "Refusing to back up non-regular file: " + q(site / "zero")},
        {site / "dirlink/in.php",
         "Failed to open backup source (NOFOLLOW): " + q(site / "dirlink/in.php") +
             ": refusing untrusted symlink path component " + q(site / "dirlink") +
             (root() ? " (link uid 1000, dir uid 0)" : fmt::format(" (link uid {0}, dir uid {0})", ::geteuid()))},
        {site / "missing", "Failed to open backup source (NOFOLLOW): " + q(site / "missing") +
                               ": No such file or directory (os error 2)"},
    };
    BackupManager m = make(out / "bk");
    std::vector<std::string> warnings;
    log::set_capture([&](log::Level l, std::string_view, std::string_view msg) {
        if (l == log::Level::Warn) warnings.emplace_back(msg);
    });
    ::alarm(30);  // the FIFO or the device must not block or flood
    for (auto& c : cases) {
        if (c.path.ends_with("zero") && !device) continue;
        EXPECT_EQ(err_of(m.add_file(c.path)), c.error);
        EXPECT_EQ(warnings.back(), "Backup failed for " + q(c.path) + ": " + c.error);
    }
    ::alarm(0);
    log::set_capture(nullptr);
    EXPECT_EQ(tree(out / "bk"), std::vector<std::string>{});
    EXPECT_TRUE(m.copies().empty());
    EXPECT_EQ(read_file(site / "target"), "precious");
}

TEST(Backup, PlantedLinksAroundTheBackupDirectory) {
    TempDir site, out, elsewhere;
    write_file(site / "x.php", "content");
    write_file(elsewhere / "keep", "untouched", 0640);

    // A link at the directory's name.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out / "bk").c_str()), 0);
    auto linked = BackupManager::create(out / "bk");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain(), "Failed to create backup directory: " + utils::quoted_path(out / "bk") +
                                          ": Not a directory (os error 20)");
    EXPECT_EQ(mode_of(elsewhere.path()), 0755u);

    // A link planted inside the directory and one at the archive's name.
    BackupManager m = make(out / "bk2");
    std::string first = site.path().substr(1, site.path().find('/', 1) - 1);  // "tmp"
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out / ("bk2/" + first)).c_str()), 0);
    auto r = m.add_file(site / "x.php");
    EXPECT_TRUE(err_of(r).starts_with("Failed to create backup parent dir: ")) << err_of(r);
    EXPECT_TRUE(err_of(r).ends_with("Not a directory (os error 20)")) << err_of(r);
    ASSERT_EQ(::symlink((elsewhere / "keep").c_str(), (out / "bk2.zip").c_str()), 0);
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    struct stat st {};
    ASSERT_EQ(::lstat(zip->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(elsewhere / "keep"), "untouched");
    EXPECT_EQ(mode_of(elsewhere / "keep"), 0640u);
    EXPECT_EQ(tree(elsewhere.path()), std::vector<std::string>{"keep"});
}

TEST(Backup, ExistingDirectoryOfAnotherUserIsRefused) {
    if (!root()) GTEST_SKIP() << "needs root to hand a directory to another user";
    TempDir out;
    ASSERT_EQ(::mkdir((out / "bk").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((out / "bk").c_str(), 0777), 0);
    ASSERT_EQ(::chown((out / "bk").c_str(), 1000, 1000), 0);
    auto m = BackupManager::create(out / "bk");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().chain(), "Failed to create backup directory: " + utils::quoted_path(out / "bk") +
                                     ": directory is owned by uid 1000, not by the running user (uid 0)");
    EXPECT_EQ(mode_of(out / "bk"), 0777u);
}

// A file a site user made huge after it was examined (a sparse tail costs
// them nothing, the copy would cost the backup's file system all of it) is
// not copied; nothing is left behind.
TEST(Backup, FileThatGrewSinceItWasExaminedIsNotCopied) {
    TempDir site, out;
    std::string path = site / "x.php";
    write_file(path, "<?php evil(); ?>");
    BackupManager m = make(out / "bk");
    const off_t huge = off_t{64} << 20;
    ASSERT_EQ(::truncate(path.c_str(), huge), 0);
    EXPECT_EQ(err_of(m.add_file(path, 16)),
              "Refusing to back up " + utils::quoted_path(path) + ": it grew since it was examined (" +
                  std::to_string(huge) + " bytes, examined at 16)");
    EXPECT_TRUE(m.copies().empty());
    for (auto& n : tree(out / "bk")) EXPECT_TRUE(std::filesystem::is_directory(out / ("bk/" + n))) << n;
    ::truncate(path.c_str(), 16);
    EXPECT_EQ(err_of(m.add_file(path, 16)), "ok");
    ASSERT_EQ(std::filesystem::file_size(out / ("bk" + path)), 16u);
    EXPECT_EQ(read_file(out / ("bk" + path)), "<?php evil(); ?>");
}

// A directory reused from an earlier run: its copies are older originals.
TEST(Backup, ExistingCopyFromEarlierRunIsKept) {
    TempDir site, out;
    std::string path = site / "x.php";
    write_file(path, "cleaned by the first run");
    std::string copy = out / ("bk" + path);
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    write_file(copy, "first original", 0640);
    ::chmod((out / "bk").c_str(), 0755);
    BackupManager m = make(out / "bk");
    EXPECT_EQ(mode_of(out / "bk"), 0770u);
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    EXPECT_EQ(read_file(copy), "first original");
    auto zip = m.create_zip();
    ASSERT_TRUE(zip);
    EXPECT_EQ(read_zip(*zip)["entries"][0]["data"], hex("first original"));
}

// The content the run is about to change is backed up too: next to the
// earlier copy, under the first free numbered name, and both go into the
// archive. A later call in the same run keeps these.
TEST(Backup, CurrentContentIsKeptBesideTheEarlierRunsCopy) {
    TempDir site, out;
    std::string path = site / "x.php";
    std::string copy = out / ("bk" + path);
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    write_file(copy, "first original");
    write_file(copy + ".1", "an older second copy");
    write_file(path, "re-infected, with the owner's edits", 0640);
    BackupManager m = make(out / "bk");
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    write_file(path, "cleaned");
    ASSERT_EQ(err_of(m.add_file(path)), "ok");
    EXPECT_EQ(read_file(copy), "first original");
    EXPECT_EQ(read_file(copy + ".1"), "an older second copy");
    EXPECT_EQ(read_file(copy + ".2"), "re-infected, with the owner's edits");
    EXPECT_EQ(mode_of(copy + ".2"), 0640u);
    auto zip = m.create_zip();
    ASSERT_TRUE(zip) << zip.error().chain();
    auto z = read_zip(*zip);
    ASSERT_EQ(z["entries"].size(), 2u);
    EXPECT_EQ(z["entries"][0]["data"], hex("first original"));
    EXPECT_EQ(z["entries"][1]["name"], path.substr(1) + ".2");
    EXPECT_EQ(z["entries"][1]["data"], hex("re-infected, with the owner's edits"));
}

// A relative path names its copy like the absolute path of the same text:
// two different files that meet at one copy name are both kept.
TEST(Backup, DifferentFilesAtOneCopyNameAreBothKept) {
    TempDir site, elsewhere, out;
    std::string absolute = site / "x.php", relative = absolute.substr(1);
    write_file(absolute, "the absolute one");
    std::filesystem::create_directories(std::filesystem::path(elsewhere / relative).parent_path());
    write_file(elsewhere / relative, "the relative one");
    BackupManager m = make(out / "bk");
    std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
    std::string first = err_of(m.add_file(absolute)), second = err_of(m.add_file(relative));
    std::string again = err_of(m.add_file("./" + relative));
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(first, "ok");
    EXPECT_EQ(second, "ok");
    EXPECT_EQ(again, "ok");
    EXPECT_EQ(read_file(out / ("bk" + absolute)), "the absolute one");
    EXPECT_EQ(read_file(out / ("bk" + absolute + ".1")), "the relative one");
    EXPECT_EQ(m.copies().size(), 2u);
}

// A failed archive leaves no temporary file and keeps an earlier archive.
TEST(Backup, FailedArchiveLeavesEarlierOneAlone) {
    TempDir site, out;
    write_file(site / "x.php", "x");
    BackupManager m = make(out / "bk");
    ASSERT_EQ(err_of(m.add_file(site / "x.php")), "ok");
    write_file(out / "bk.zip", "earlier archive", 0600);
    std::filesystem::remove(m.copies()[0]);
    auto zip = m.create_zip();
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().chain(), "Failed to read for ZIP: " + utils::quoted_path(m.copies()[0]) +
                                       ": No such file or directory (os error 2)");
    EXPECT_EQ(read_file(out / "bk.zip"), "earlier archive");
    for (auto& n : tree(out.path())) EXPECT_FALSE(n.starts_with(".tmp")) << n;
}
