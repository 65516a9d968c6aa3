// Differential test: our tokens against PHP's own tokenizer (Debian's
// php8.2-cli) on a corpus of ordinary PHP files, mapped onto our kinds by
// tests/php_vm/tokenizer_oracle.php. Files using a construct that we read
// differently on purpose are reported as skipped by the mapping.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/builtins.hpp"
#include "php_vm/tokenizer.hpp"

namespace fs = std::filesystem;
using namespace kestrion::php_vm::tokenizer;

namespace {

// Within single quotes the shell takes each character literally except the quote itself. That one
// closes the quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Returns the command's standard output byte for byte. A pipe that can't be opened and a command
// that prints nothing both give an empty string, and the exit status is dropped, so callers must
// judge by the content.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> our_lines(const std::string& src) {
    // Emptying the slot first makes this file the top-level source; emptying it again leaves
    // nothing behind for the next test.
    kestrion::php_vm::builtins::VM_FILE_SOURCE.reset();
    auto r = Tokenizer(src).tokenize_with_deadline(std::nullopt);
    kestrion::php_vm::builtins::VM_FILE_SOURCE.reset();
    std::vector<std::string> out;
    // An error becomes a single line, so it shows up as an ordinary difference at token 0 and the
    // other files are still compared.
    if (!r) return {fmt::format("error {:?}", r.error())};
    for (const Token& t : *r) out.push_back(t.debug());
    return out;
}

std::vector<fs::path> php_files(const fs::path& dir, bool recursive) {
    std::vector<fs::path> out;
    // With the error code a missing directory gives an empty list instead of an exception; the
    // corpus size check in the test then reports it.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    auto take = [&](const fs::directory_entry& e) {
        auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".php" || ext == ".inc")) out.push_back(e.path());
    };
    if (recursive)
        for (auto& e : fs::recursive_directory_iterator(dir)) take(e);
    else
        for (auto& e : fs::directory_iterator(dir)) take(e);
    // Directory order is unspecified; sorting keeps the command line and the reports the same from
    // run to run.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TokenizerOracle, AgreesWithPhpOnTheCorpus) {
    ASSERT_EQ(std::system("php --version >/dev/null 2>&1"), 0) << "php8.2-cli is needed (./test.sh installs it)";
    const fs::path source_dir = MALVORN_SOURCE_DIR;
    const fs::path fixtures = source_dir / "tests/fixtures/php_vm/tokenizer";
    const fs::path oracle = source_dir / "tests/php_vm/tokenizer_oracle.php";

    // PHP's own sources shipped by Debian: the phar tool inside php8.2-cli
    // and the getID3 library (php-getid3).
    const fs::path phar_dir = fs::path(MALVORN_BINARY_DIR) / "tokenizer_oracle_phar";
    // Files left by an earlier extraction would otherwise stay in the corpus.
    fs::remove_all(phar_dir);
    for (const char* phar : {"/usr/bin/phar8.2.phar", "/usr/bin/phar.phar"}) {
        if (!fs::exists(phar)) continue;
        // The PHP code stands in single quotes so that the shell leaves $argv alone; the two paths
        // follow as arguments.
        run("php -r '(new Phar($argv[1]))->extractTo($argv[2], null, true);' " + shell_quote(phar) + " " +
            shell_quote(phar_dir.string()) + " 2>/dev/null");
        break;
    }

    std::vector<fs::path> files = php_files(fixtures, false);
    // The fixtures must come first in the list: below, an index under this count marks a file as a
    // fixture, which may not be skipped.
    const std::size_t fixture_count = files.size();
    for (auto& p : php_files(phar_dir, true)) files.push_back(p);
    for (auto& p : php_files("/usr/share/php/getid3", true)) files.push_back(p);
    ASSERT_GE(fixture_count, 5u);
    ASSERT_GT(files.size(), fixture_count + 50) << "corpus of Debian's PHP sources is missing";

    std::string command = "php " + shell_quote(oracle.string());
    for (auto& f : files) {
        command += ' ';
        command += shell_quote(f.string());
    }
    std::string expected_all = run(command + " 2>/dev/null");

    // Split the oracle's output by file.
    std::map<std::string, std::vector<std::string>> expected;
    {
        std::istringstream in(expected_all);
        std::string line, current;
        while (std::getline(in, line)) {
            // A line "== path" starts a file's section, and the path must match the one passed on
            // the command line. The map entry is made by the first line after the header, so a
            // header with nothing under it counts as no output.
            if (line.rfind("== ", 0) == 0) current = line.substr(3);
            else expected[current].push_back(line);
        }
    }

    std::size_t compared = 0;
    std::size_t tokens = 0;
    std::map<std::string, int> skipped;
    for (std::size_t fi = 0; fi < files.size(); ++fi) {
        const auto& f = files[fi];
        auto it = expected.find(f.string());
        ASSERT_NE(it, expected.end()) << "no oracle output for " << f;
        const auto& want = it->second;
        // A skipped file has its reason in its first line, after the five characters of "SKIP ".
        if (!want.empty() && want[0].rfind("SKIP ", 0) == 0) {
            EXPECT_GE(fi, fixture_count) << "fixture skipped: " << f << ": " << want[0];
            ++skipped[want[0].substr(5)];
            continue;
        }
        auto got = our_lines(read_file(f));
        ++compared;
        tokens += got.size();
        std::size_t i = 0;
        while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
        // Both lists must end here: if one is only a prefix of the other, that is a difference
        // too.
        if (i == want.size() && i == got.size()) continue;
        std::string context;
        // Shows three tokens before the difference and three from it on. The test on i keeps the
        // unsigned subtraction from wrapping: for i = 1 the window is 0 to 3. A dash stands for a
        // position past the end of a list.
        for (std::size_t k = i >= 3 ? i - 3 : 0; k < i + 3; ++k)
            context += fmt::format("\n  {:>6}: php {:<40} ours {}", k, k < want.size() ? want[k] : "-",
                                   k < got.size() ? got[k] : "-");
        ADD_FAILURE() << f << ": first difference at token " << i << context;
    }
    std::string summary = fmt::format("compared {} files ({} tokens), skipped {}", compared, tokens,
                                      files.size() - compared);
    for (auto& [reason, n] : skipped) summary += fmt::format("\n  {} x {}", n, reason);
    std::printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
    // Skips are tolerated only up to a point: of 100 files at least 75 must have been compared, or
    // a mapping that skips nearly everything would pass.
    EXPECT_GE(compared, files.size() * 3 / 4) << summary;
}
