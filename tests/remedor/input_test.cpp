/*
 * Checks how path lists in plain, CSV and JSON form become ordered entries of a path, a category
 * number and a mark for names that are not valid UTF-8. Tests built on the fixture share one
 * temporary path: they put a file there, run load_input on it and compare the entries, order
 * included, or the error text. Where warnings matter, a log capture is opened before the load that
 * emits them. decode_path is also called directly, without a file.
 */
#include "remedor/input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "../support/fs.hpp"
#include "../support/log_capture.hpp"
#include "utils/base64.hpp"

using kestrion::remedor::config::InputSource;
using kestrion::remedor::input::decode_path;
using kestrion::remedor::input::InputEntry;
using kestrion::remedor::input::load_input;
using Format = InputSource::Format;
namespace b64 = kestrion::utils::base64;

namespace {

// Expected entries from path and category pairs. The third member, which marks a path that is not
// valid UTF-8, stays at its default.
std::vector<InputEntry> E(std::initializer_list<std::pair<const char*, int>> xs) {
    std::vector<InputEntry> out;
    for (auto& [p, c] : xs) out.push_back({p, static_cast<uint8_t>(c)});
    return out;
}

struct ListCase {
    const char* what;
    Format format;
    std::string text;
    std::vector<InputEntry> want;
};

class Lists : public ::testing::Test {
protected:
    // A failed load is reported without ending the test and comes back as an empty list, so for a
    // case that wants no entries only the EXPECT_TRUE here tells failure from emptiness.
    std::vector<InputEntry> load(Format f, const std::string& text, bool base64 = false) {
        testsupport::write_file(path, text);
        auto r = load_input(InputSource{f, path}, base64);
        EXPECT_TRUE(r) << r.error().chain();
        return r ? *r : std::vector<InputEntry>{};
    }
    // Declared before path, because members are initialised in declaration order and path is built
    // from dir.
    testsupport::TempDir dir;
    std::string path = dir / "list";
};

TEST_F(Lists, FormatsAndTheirLineRules) {
    // A CSV line splits at its first comma: "p,/a,b.php" gives name p and path /a,b.php. Names
    // match by exact case, so phishing gives 3 while Phishing, like an unknown or empty name,
    // gives 0. In the JSON case php_malware is read before vulnerable although it comes later in
    // the text, so /p1 keeps 0 and only /v gets 5. A non-string fn does not fall back to f, hence
    // no /skipped.
    const ListCase cases[] = {
        {"plain: CR LF, blank lines, trimming, '#' is a path, duplicates once", Format::Plain,
         "/a.php\r\n\r\n  /b.php \t\n#c.php\n/a.php\n/last", E({{"/a.php", 0}, {"/b.php", 0}, {"#c.php", 0}, {"/last", 0}})},
        {"plain: unicode white space trimmed", Format::Plain, "\xc2\xa0/u.php\xe2\x80\x83\n", E({{"/u.php", 0}})},
        {"csv: names, short names, exact case, commas in paths", Format::Csv,
         "h,/h.php\nphishing,/p.php\nPhishing,/cap.php\np,/a,b.php\n j , /j.js \nnocomma\n# c,/x\n\n,/empty.php\n"
         "vulnerable,/v.php\nzzz,/z.php\n",
         E({{"/h.php", 3}, {"/p.php", 3}, {"/cap.php", 0}, {"/a,b.php", 0}, {"/j.js", 1}, {"/empty.php", 0},
            {"/v.php", 5}, {"/z.php", 0}})},
        {"csv: duplicate keeps the first category", Format::Csv, "a,/x\nh,/x\n", E({{"/x", 4}})},
        {"json: table order, name before short name, fn before f", Format::Json,
         R"({"vulnerable":["/v","/p1"],"p":["/short"],"php_malware":["/p1",{"fn":"/fn","f":"/f"},{"f":"/only-f"},)"
         R"({"fn":7,"f":"/skipped"},{"x":"/no"},3,null,""," /spaced "],"j":[{"fn":"/j"}],"other":["/ignored"],)"
         R"("c":"not an array"})",
         E({{"/p1", 0}, {"/fn", 0}, {"/only-f", 0}, {" /spaced ", 0}, {"/j", 1}, {"/v", 5}})},
        {"json: top level not an object", Format::Json, R"(["/a.php"])", {}},
        {"empty list", Format::Plain, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.format, c.text), c.want) << c.what;
}

TEST_F(Lists, Base64Paths) {
    testsupport::LogCapture log("warn");
    // The space is inside the encoded text, so trimming, which acts before decoding, cannot remove
    // it.
    const std::string spaced = b64::encode("/t/trailing ");
    EXPECT_EQ(load(Format::Plain, "  " + spaced + "\r\n" + b64::encode("/t/\xc3\xa9.php") +
                                      "\n!!!\nL3Q\n" + b64::encode("/t/\xff") + "\n", true),
              E({{"/t/trailing ", 0}, {"/t/\xc3\xa9.php", 0}}));
    // L3Q has three characters where a padded base64 group holds four. Bytes that decode but are
    // not UTF-8 are logged in encoded form, and none of the three bad lines yields an entry.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN Invalid base64 in path: !!!",
                               "WARN Invalid base64 in path: L3Q",  // padding required
                               "WARN Invalid UTF-8 in base64-decoded path: " + b64::encode("/t/\xff"),
                           }));
    EXPECT_EQ(load(Format::Csv, "j," + b64::encode("/c,sv") + "\n", true), E({{"/c,sv", 1}}));
    // A JSON path is trimmed only for base64.
    EXPECT_EQ(load(Format::Json, R"({"p":[" )" + b64::encode("/j") + R"( "]})", true), E({{"/j", 0}}));
}

TEST_F(Lists, UnreadableListsFailWithTheFormatName) {
    struct Case {
        Format format;
        std::function<void(const std::string&)> make;  // none: no file
        std::string want;  // after the quoted path
    } cases[] = {
        {Format::Plain, nullptr, "No such file or directory (os error 2)"},
        {Format::Csv, nullptr, "No such file or directory (os error 2)"},
        {Format::Plain, [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "not a regular file (directory)"},
        {Format::Json, [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file (FIFO)"},
        {Format::Csv, [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
         "not a regular file (character device)"},
        {Format::Plain,
         [](const std::string& p) {
             // truncate needs an existing file; it then extends it to one byte past the limit
             // without the test writing that much data.
             testsupport::write_file(p, "");
             ::truncate(p.c_str(), static_cast<off_t>(kestrion::remedor::input::MAX_LIST_SIZE + 1));
         },
         "the file is larger than the limit of 1073741824 bytes (1073741825 bytes)"},
    };
    auto name = [](Format f) { return f == Format::Plain ? "plain" : f == Format::Csv ? "CSV" : "JSON"; };
    ::alarm(60);  // a FIFO that blocks or a device read without end stops here
    for (const auto& c : cases) {
        // The previous case may have left a directory, FIFO or link here, and the calls that make
        // the next one fail on an existing name.
        std::filesystem::remove_all(path);
        if (c.make) c.make(path);
        auto r = load_input(InputSource{c.format, path}, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), fmt::format("Failed to read {} list: \"{}\": {}",
                                                 name(c.format), path, c.want));
    }
    ::alarm(0);
    std::filesystem::remove_all(path);
    testsupport::write_file(path, "{\"p\": [");
    auto r = load_input(InputSource{Format::Json, path}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Failed to parse JSON list");
    EXPECT_GT(r.error().messages().size(), 1u);
}

// One name a list can't hold as text costs only its own entry: it is kept in
// place, marked, and logged with its line; a byte-order mark is not a path.
TEST_F(Lists, NamesThatAreNotUtf8AndByteOrderMarks) {
    auto bad = [](const char* p, int c) { return InputEntry{p, static_cast<uint8_t>(c), true}; };
    struct Case {
        const char* what;
        Format format;
        std::string text;
        std::vector<InputEntry> want;
        std::vector<std::string> warnings;
    } cases[] = {
        {"plain: one Latin-1 line among good ones", Format::Plain, "/a.php\n /caf\xe9.php \r\n/b.php\n/caf\xe9.php\n",
         {{"/a.php", 0}, bad("/caf\xe9.php", 0), {"/b.php", 0}, bad("/caf\xe9.php", 0)},
         {"WARN Skipping line 2 of the plain list: the path is not valid UTF-8: \"/caf\\xE9.php\"",
          "WARN Skipping line 4 of the plain list: the path is not valid UTF-8: \"/caf\\xE9.php\""}},
        {"plain: byte-order mark", Format::Plain, "\xEF\xBB\xBF/first.php\n/second.php\n",
         E({{"/first.php", 0}, {"/second.php", 0}}), {}},
        {"csv: the path decides; a comment may hold anything", Format::Csv,
         "\xEF\xBB\xBF# caf\xe9\nj,/ok.js\nh,/p\xff.php\nx\xff,/cat.php\n",
         {{"/ok.js", 1}, bad("/p\xff.php", 3), {"/cat.php", 0}},
         {"WARN Skipping line 3 of the CSV list: the path is not valid UTF-8: \"/p\\xFF.php\""}},
        {"json: raw bytes, lone and paired surrogates, a NUL escape", Format::Json,
         "\xEF\xBB\xBF{\"p\": [\"/ok.php\",\n\"/caf\xe9.php\",\n {\"fn\": \"/s\\udce9.php\"},\n"
         "\"/pair\\ud83d\\ude00.php\", \"/hi\\ud83d.php\", \"/n\\u0000ul\"],\n\"j\": [\"/k\\u00e9.js\"]}",
         {{"/ok.php", 0}, bad("/caf\xef\xbf\xbd.php", 0), bad("/s\xef\xbf\xbd.php", 0),
          {"/pair\xf0\x9f\x98\x80.php", 0}, bad("/hi\xef\xbf\xbd.php", 0), bad("/n\xef\xbf\xbdul", 0),
          {"/k\xc3\xa9.js", 1}},
         {"WARN Skipping line 2 of the JSON list: the path is not valid UTF-8: \"/caf\xef\xbf\xbd.php\"",
          "WARN Skipping line 3 of the JSON list: the path is not valid UTF-8: \"/s\xef\xbf\xbd.php\"",
          "WARN Skipping line 4 of the JSON list: the path is not valid UTF-8: \"/hi\xef\xbf\xbd.php\"",
          "WARN Skipping line 4 of the JSON list: the path is not valid UTF-8: \"/n\xef\xbf\xbdul\""}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps an earlier list's warnings out of this comparison.
        testsupport::LogCapture log("warn");
        EXPECT_EQ(load(c.format, c.text), c.want) << c.what;
        EXPECT_EQ(log.lines(), c.warnings) << c.what;
    }
}

// The flags are base64, then trim. With base64 on, outer white space goes even when trim is false:
// " L2E= " is reduced to L2E=, which decodes to /a. Text that is empty, or becomes so by trimming,
// gives no path.
TEST(DecodePath, TrimAndBase64) {
    EXPECT_EQ(decode_path("  /a ", false, false), "  /a ");
    EXPECT_EQ(decode_path("  /a ", false, true), "/a");
    EXPECT_EQ(decode_path(" \t", false, true), std::nullopt);
    EXPECT_EQ(decode_path("", false, false), std::nullopt);
    EXPECT_EQ(decode_path(" L2E= ", true, false), "/a");
    EXPECT_EQ(decode_path("L2E", true, false), std::nullopt);
    EXPECT_EQ(decode_path("", true, false), std::nullopt);
}

}  // namespace
