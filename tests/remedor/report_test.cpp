/*
 * Checks how cleanup rows become a report: reduction to one outcome per path, CSV and JSON text,
 * rows streamed to a CSV file during a run, and the memory peak read from status text. Added
 * entries are kept as they came and are normalised on output. The stream does this for the rows
 * added since its last call, the final writers for the whole report, so a streamed file and its
 * rewrite can differ.
 */
#include "remedor/report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fs.hpp"
#include "../support/log_capture.hpp"

using kestrion::remedor::report::CleanupEntry;
using kestrion::remedor::report::mem_peak_from_status;
using kestrion::remedor::report::RemedorReport;
using kestrion::remedor::report::render_record;

namespace {

// Leaves the error code at its default, which the expected texts below show to be 0. An absent d
// or t is not the same as 0: it is left out of the JSON and is an empty CSV field.
CleanupEntry ok(std::string f, std::optional<uint8_t> d, std::string s, std::optional<uint8_t> t = {}) {
    CleanupEntry e;
    e.f = std::move(f);
    e.d = d;
    e.s = std::move(s);
    e.t = t;
    return e;
}
CleanupEntry err(std::string f, uint8_t code, std::string s) { return CleanupEntry::new_error(f, code, s); }

// Shows path, code and text only. The action is not shown, so the cases give each row its own text
// to reveal which one survived.
std::vector<std::string> names(const std::vector<CleanupEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.f + ":" + std::to_string(e.e) + ":" + e.s);
    return out;
}

// In the first case the first error of /a sets the reason "A": the later "B" goes, the repeated
// "A" stays and the success of /a is dropped, while /b keeps its place between them.
TEST(Normalize, OnePathOneOutcome) {
    struct Case {
        const char* what;
        std::vector<CleanupEntry> in;
        std::vector<std::string> want;
    } cases[] = {
        {"errors keep only the first reason, duplicates included, and drop successes",
         {err("/a", 3, "A"), err("/a", 2, "B"), ok("/b", 0, "S1"), err("/a", 3, "A"), ok("/a", 0, "S")},
         {"/a:3:A", "/b:0:S1", "/a:3:A"}},
        {"an action other than 0 drops the action-0 rows", {ok("/a", 0, "S1"), ok("/a", 1, "S2"), ok("/a", 0, "S3")},
         {"/a:0:S2"}},
        {"an absent action counts as an action", {ok("/a", 0, "S1"), ok("/a", std::nullopt, "S2")}, {"/a:0:S2"}},
        {"two action-0 rows stay", {ok("/a", 0, "S1"), ok("/a", 0, "S2")}, {"/a:0:S1", "/a:0:S2"}},
        {"paths are independent", {ok("/a", 0, "S1"), ok("/b", 6, "cld"), err("/c", 4, "not_cleanedup")},
         {"/a:0:S1", "/b:0:cld", "/c:4:not_cleanedup"}},
    };
    for (const auto& c : cases) {
        // The copy shows that normalising leaves its input alone, which matters because a report
        // may be written more than once from the same entries.
        auto before = c.in;
        EXPECT_EQ(names(RemedorReport::normalize(c.in)), c.want) << c.what;
        EXPECT_EQ(c.in, before) << c.what;
    }
}

TEST(Csv, RowsAndDialect) {
    RemedorReport plain("internal", false, false), hashes("internal", false, true);
    CleanupEntry bare = err("/x,y.php", 4, "say \"hi\"");
    CleanupEntry full = ok("/f.php", 0, "SIG", 5);
    full.r = -1;
    full.mb = 100;
    full.ma = 200;
    full.hb = "aa";
    full.ha = "bb";
    // Set so that the expected rows below prove this field is missing from both CSV forms.
    full.ph = "never in csv";
    // A comma or a quote in a field puts it in quotes, with inner quotes doubled. The column for r
    // exists only when r is set: 5 fields here, 6 in the next row.
    EXPECT_EQ(render_record(plain.csv_row(bare)), "\"/x,y.php\",4,,\"say \"\"hi\"\"\",\n");
    EXPECT_EQ(render_record(plain.csv_row(full)), "/f.php,0,0,SIG,5,-1\n");
    // With hashes, absent sizes are written as 0 and absent hashes as empty, but an absent r still
    // takes no column, so this row has 9 fields and the full one 10.
    EXPECT_EQ(render_record(hashes.csv_row(bare)), "\"/x,y.php\",4,,\"say \"\"hi\"\"\",,0,0,,\n");
    EXPECT_EQ(render_record(hashes.csv_row(full)), "/f.php,0,0,SIG,5,-1,100,200,aa,bb\n");
    // A lone carriage return or line feed is also enough for quoting; an empty field is left bare.
    const std::vector<std::string> crlf{"a\rb", "c\nd", ""};
    EXPECT_EQ(render_record(crlf), "\"a\rb\",\"c\nd\",\n");
}

TEST(Json, PlainAndExtendedDocuments) {
    testsupport::TempDir dir;
    const std::string path = dir / "r.json";
    for (bool extended : {false, true}) {
        RemedorReport r("external", extended, false);
        r.set_db_version("1.2");
        ASSERT_TRUE(r.write_json(path, 1.5));
        std::string empty = testsupport::read_file(path);
        if (!extended) {
            EXPECT_EQ(empty, "[]");
        } else {
            // The ordered type keeps the keys as they stand in the file, which the comparison of
            // keys below depends on.
            auto j = nlohmann::ordered_json::parse(empty);
            EXPECT_EQ(j["result"], nlohmann::ordered_json::array());
            std::vector<std::string> keys;
            for (auto& [k, v] : j["summary"].items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"db_location", "db_version", "mem_peak", "cleanup_time",
                                                      "result_count"}));
            EXPECT_EQ(j["summary"]["db_location"], "external");
            EXPECT_EQ(j["summary"]["db_version"], "1.2");
            EXPECT_GT(j["summary"]["mem_peak"].get<uint64_t>(), 0u);
            EXPECT_EQ(j["summary"]["cleanup_time"], 1.5);
            EXPECT_EQ(j["summary"]["result_count"], 0);
        }
        CleanupEntry full = ok("/f.php", 0, "SIG", 1);
        full.r = 2;
        full.mb = 1;
        full.ma = 2;
        full.hb = "h1";
        // Present but empty: it has to appear as "ha":"" and not be left out like an unset field.
        full.ha = "";
        full.ph = "p";
        r.add_entry(err("/e.php", 2, ""));
        r.add_entry(full);
        r.add_entry(ok("/dup.php", 0, "A"));
        // The non-zero action replaces the "A" row of the same path, so four added entries give
        // three rows and a result_count of 3.
        r.add_entry(ok("/dup.php", 3, "B"));
        ASSERT_TRUE(r.write_json(path, 0.25));
        const std::string rows =
            R"([{"f":"/e.php","e":2,"s":""},{"f":"/f.php","e":0,"d":0,"s":"SIG","t":1,"r":2,"mb":1,"ma":2,)"
            R"("hb":"h1","ha":"","ph":"p"},{"f":"/dup.php","e":0,"d":3,"s":"B"}])";
        std::string text = testsupport::read_file(path);
        if (!extended) {
            EXPECT_EQ(text, rows);
        } else {
            // Only the beginning and the end are compared, because the memory peak between them
            // varies from run to run.
            EXPECT_TRUE(text.starts_with(R"({"result":)" + rows + R"(,"summary":{"db_location":"external")")) << text;
            EXPECT_TRUE(text.ends_with(R"("cleanup_time":0.25,"result_count":3}})")) << text;
        }
    }
}

TEST(Json, WriteFailureCarriesThePath) {
    RemedorReport r("internal", false, false);
    auto w = r.write_json("/nonexistent-dir/r.json", 0);
    ASSERT_FALSE(w);
    // what() gives the outer message alone, with the quoted path; the system's reason is part of
    // chain().
    EXPECT_EQ(w.error().what(), "Failed to write JSON report: \"/nonexistent-dir/r.json\"");
    auto c = r.write_csv("/nonexistent-dir/r.csv");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().what(), "Failed to write CSV report: \"/nonexistent-dir/r.csv\"");
}

TEST(Streaming, AppendsEachFilesRowsThenRewrites) {
    testsupport::TempDir dir;
    const std::string path = dir / "r.csv";
    testsupport::LogCapture log("info");
    RemedorReport r("internal", false, false);
    ASSERT_TRUE(r.stream_pending());  // no stream: nothing to do
    testsupport::write_file(path, "stale\n");
    // Opening empties the file, so rows of an earlier run can't mix with new ones.
    ASSERT_TRUE(r.open_csv_stream(path));
    EXPECT_EQ(testsupport::read_file(path), "");
    r.add_entry(ok("/a", 0, "S1"));
    r.add_entry(ok("/a", 1, "S2"));
    // Both rows of /a are pending together and are reduced before the append, so S1 never reaches
    // the file. Streaming between the two would have written both.
    ASSERT_TRUE(r.stream_pending());
    EXPECT_EQ(testsupport::read_file(path), "/a,0,1,S2,\n");
    ASSERT_TRUE(r.stream_pending());  // nothing new
    r.add_entry(err("/b", 5, "not_exists"));
    ASSERT_TRUE(r.stream_pending());
    EXPECT_EQ(testsupport::read_file(path), "/a,0,1,S2,\n/b,5,,not_exists,\n");
    // Counts the entries taken from the report, not the lines written: three entries gave two
    // lines.
    EXPECT_EQ(r.streamed(), 3u);
    // The streamed rows were normalised per file; the rewrite normalises the
    // whole report, so a later error row for /a replaces its success.
    r.add_entry(err("/a", 3, "S2"));
    ASSERT_TRUE(r.write_csv(path));
    EXPECT_EQ(testsupport::read_file(path), "/b,5,,not_exists,\n/a,3,,S2,\n");
    EXPECT_TRUE(log.has("INFO Wrote CSV report: \"" + path + "\" (2 entries)")) << log.lines().size();
    // The rewrite also ends the stream, so later entries are not appended to the finished report.
    EXPECT_FALSE(r.streaming());
}

TEST(Streaming, AFailedAppendStopsTheStreamButNotTheFinalReport) {
    testsupport::TempDir dir;
    RemedorReport r("internal", false, false);
    // On Linux this device opens normally and fails every write with "no space", so the error has
    // to surface from the append and not from the opening.
    ASSERT_TRUE(r.open_csv_stream("/dev/full"));
    r.add_entry(ok("/a", 0, "S"));
    auto s = r.stream_pending();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "No space left on device (os error 28)");
    EXPECT_FALSE(r.streaming());
    r.add_entry(ok("/b", 0, "S"));
    // Once the stream has stopped, this succeeds without doing anything, and the run can go on
    // adding entries.
    EXPECT_TRUE(r.stream_pending());
    ASSERT_TRUE(r.write_csv(dir / "r.csv"));
    // The row whose append failed is here too, since the final report is built from the kept
    // entries and not from what was streamed.
    EXPECT_EQ(testsupport::read_file(dir / "r.csv"), "/a,0,0,S,\n/b,0,0,S,\n");

    auto bad = r.open_csv_stream(dir / "no/such/r.csv");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              "Failed to create CSV writer: \"" + dir / "no/such/r.csv" + "\": No such file or directory (os error 2)");
}

TEST(Streaming, CsvFileCreatedWithTheUmaskApplied) {
    testsupport::TempDir dir;
    // Under this mask a requested mode of 0666 becomes 0640. The mask belongs to the whole
    // process, so it is restored before the check.
    mode_t old = ::umask(027);
    RemedorReport r("internal", false, false);
    ASSERT_TRUE(r.open_csv_stream(dir / "r.csv"));
    ::umask(old);
    EXPECT_EQ(testsupport::mode_of(dir / "r.csv"), 0640u);
}

// The CSV report often lies in a directory others can write to: a link
// planted at its name is not followed (its target keeps its content), and a
// FIFO neither stalls the run nor receives the rows.
TEST(Streaming, PlantedLinkOrFifoAtTheCsvPathIsRefused) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "victim", "precious");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link.csv").c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader, and there is none here.
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0644), 0);
    ::alarm(30);  // a blocked open ends the test here
    for (const char* name : {"link.csv", "fifo.csv"}) {
        SCOPED_TRACE(name);
        RemedorReport r("internal", false, false);
        auto opened = r.open_csv_stream(dir / name);
        ASSERT_FALSE(opened);
        // Only the common beginning is compared, because the system gives a different reason for a
        // link than for a FIFO.
        EXPECT_TRUE(opened.error().chain().starts_with("Failed to create CSV writer: \"" + dir / name + "\": "))
            << opened.error().chain();
        EXPECT_FALSE(r.streaming());
    }
    ::alarm(0);
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "precious");
}

TEST(Csv, RecordsOfUnequalLengthFailTheRewrite) {
    testsupport::TempDir dir;
    RemedorReport r("internal", false, false);
    CleanupEntry with_r = ok("/a", 0, "S");
    // Setting r adds a sixth field to this row, while the next has five; rows of one CSV report
    // must all be of the same length.
    with_r.r = 0;
    r.add_entry(with_r);
    r.add_entry(ok("/b", 0, "S"));
    auto w = r.write_csv(dir / "r.csv");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().what(), "Failed to render CSV row");
    // "<missing>" is what read_file gives for an absent file: the rows are rendered before the
    // target is created, so a failure leaves no partial report.
    EXPECT_EQ(testsupport::read_file(dir / "r.csv"), "<missing>");
    // Without entries there is no row to disagree and no header line, so the file is created
    // empty.
    RemedorReport empty("internal", false, true);
    ASSERT_TRUE(empty.write_csv(dir / "e.csv"));
    EXPECT_EQ(testsupport::read_file(dir / "e.csv"), "");
}

// The value is in kB and is returned in bytes, so 2048 gives 2097152. A line whose value is no
// number is passed over for the next one, and 0 means that none qualified.
TEST(MemPeak, FromStatusText) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"Name:\tx\nVmPeak:\t  2048 kB\nVmSize:\t1 kB\n", 2048 * 1024},
        {"VmPeak:\t+3 kB\n", 3 * 1024},
        {"VmPeak:\tabc kB\nVmPeak:\t5 kB\n", 5 * 1024},  // the first line that qualifies
        {"VmSize:\t7 kB\n", 0},
        {"VmPeak:\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(mem_peak_from_status(c.text), c.want) << c.text;
}

}  // namespace
