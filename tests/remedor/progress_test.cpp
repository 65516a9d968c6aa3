/*
 * Checks how often the progress file is written, its exact JSON, and what is removed at the end.
 * The writer takes its clock as a function, so tests move time by hand, while the timestamp in the
 * file is real time and is replaced by T before texts are compared. An update changes the counts
 * at once but reaches the disk only when a second has passed since the last attempt.
 */
#include "remedor/progress.hpp"

#include <chrono>
#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fs.hpp"
#include "utils/log.hpp"

using namespace kestrion;
using kestrion::remedor::progress::ProgressWriter;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

// The function returned by fn() keeps a pointer to this object, so the clock must outlive the
// writer and stay in place. Changing now moves the writer's time.
struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);
    ProgressWriter::Clock fn() {
        return [this] { return now; };
    }
};

// Whole seconds, rounded down, to match the file's resolution; hence the bounds in the test are
// inclusive.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file with its timestamp replaced, so it can be compared whole.
std::string without_timestamp(const std::string& text, int64_t& timestamp) {
    // Parsing serves only to get the number. The replacement works on the raw text, so key order
    // and spacing are still compared; a text with another beginning comes back unchanged and fails
    // the comparison.
    auto j = nlohmann::ordered_json::parse(text);
    timestamp = j["timestamp"];
    std::string prefix = "{\"timestamp\":" + std::to_string(timestamp);
    return text.starts_with(prefix) ? "{\"timestamp\":T" + text.substr(prefix.size()) : text;
}

}  // namespace

// The steps fall at 0, 400, 999, 1000 and 4000 ms. Those at 400 and 999 leave the first content in
// place, and the one at 1000 writes again, with its own counts rather than those that were held
// back.
TEST(Progress, WritesAtOnceThenAtMostOncePerSecond) {
    TempDir dir;
    FakeClock clock;
    std::string path = dir / "felmark_progress_file.json";
    int64_t started = unix_now();
    ProgressWriter w(path, 7, clock.fn());
    struct Step {
        std::chrono::milliseconds advance;
        std::string file;
        uint64_t current, cleaned, skipped, system;
        std::string expected;  // the file afterwards, timestamp as T
    } steps[] = {
        {0ms, "/var/www/a.php", 1, 0, 0, 0,
         R"({"timestamp":T,"file":"/var/www/a.php","current":1,"total":7,"cleaned":0,"skipped":0,"skipped_system_owner":0,"stage":1})"},
        {400ms, "/var/www/b.php", 2, 1, 0, 0,
         R"({"timestamp":T,"file":"/var/www/a.php","current":1,"total":7,"cleaned":0,"skipped":0,"skipped_system_owner":0,"stage":1})"},
        {599ms, "/var/www/c.php", 3, 1, 1, 0,
         R"({"timestamp":T,"file":"/var/www/a.php","current":1,"total":7,"cleaned":0,"skipped":0,"skipped_system_owner":0,"stage":1})"},
        {1ms, "/var/www/d \"q\" \\.php", 4, 1, 2, 1,
         R"({"timestamp":T,"file":"/var/www/d \"q\" \\.php","current":4,"total":7,"cleaned":1,"skipped":2,"skipped_system_owner":1,"stage":1})"},
        {3s, "caf\xc3\xa9\n.php", 5, 2, 2, 1,
         "{\"timestamp\":T,\"file\":\"caf\xc3\xa9\\n.php\",\"current\":5,\"total\":7,\"cleaned\":2,\"skipped\":2,"
         "\"skipped_system_owner\":1,\"stage\":1}"},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.file);
        clock.now += s.advance;
        w.update(s.file, s.current, s.cleaned, s.skipped, s.system);
        EXPECT_EQ(w.current(), s.current) << "counts are kept even without a write";
        EXPECT_EQ(w.skipped_system_owner(), s.system);
        int64_t ts = 0;
        EXPECT_EQ(without_timestamp(read_file(path), ts), s.expected);
        EXPECT_GE(ts, started);
        EXPECT_LE(ts, unix_now());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Any other name in the directory, such as a leftover temporary file, fails here.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "felmark_progress_file.json");

    EXPECT_TRUE(w.remove());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(w.remove()) << "already gone is fine";
}

// The end of the run removes the progress file, never what an operator's
// `--progress /dev/null` or a planted FIFO names.
TEST(Progress, RemoveTakesOnlyAProgressFile) {
    TempDir dir;
    std::string fifo = dir / "fifo", device = dir / "null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Character device 1,3 is the null device on Linux. Creating it needs privileges, so without
    // them only the FIFO is tested.
    bool made_device = ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    for (const std::string& p : {fifo, device}) {
        if (p == device && !made_device) continue;
        ProgressWriter w(p, 1);
        EXPECT_FALSE(w.remove()) << p;
        // symlink_status looks at the entry itself and doesn't open it, so the FIFO can't block
        // the check.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
    }
}

TEST(Progress, UnwritableLocationIsLoggedAndRetriedLater) {
    std::vector<std::string> debug;
    log::set_filter("debug");
    log::set_capture([&](log::Level l, std::string_view target, std::string_view m) {
        if (l == log::Level::Debug && target == "kestrion::remedor::progress") debug.emplace_back(m);
    });
    FakeClock clock;
    // The parent directory doesn't exist, so every attempt to write fails. Attempts fall at 0 and
    // 1000 ms, the update at 500 ms is held back, and two messages result from three updates.
    ProgressWriter w("/nonexistent-dir/progress.json", 3, clock.fn());
    w.update("a", 1, 0, 0, 0);
    clock.now += 500ms;
    w.update("b", 2, 0, 0, 0);  // a failed attempt counts as a write
    clock.now += 500ms;
    w.update("c", 3, 0, 0, 0);
    // The callback refers to the local vector and must be gone before that is destroyed.
    log::set_capture(nullptr);
    log::set_filter("info");
    EXPECT_EQ(debug, (std::vector<std::string>{"Failed to write progress: No such file or directory (os error 2)",
                                               "Failed to write progress: No such file or directory (os error 2)"}));
}
