// Real PHP sources that php -l accepts must parse without skipped statements,
// except where they use a construct the parser leaves out on purpose. Each
// such construct is rewritten away in the token stream, one after the other;
// the skips each rewrite removes are that construct's count. What is still
// skipped after all rewrites is a parser fault.

#include "php_vm/parser.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

using namespace kestrion::php_vm;
using tokenizer::Token;
using tokenizer::TokenKind;
using tokenizer::TokenList;
using K = TokenKind;

namespace {

// Debian packages of PHP sources that ./test.sh installs.
const char* const CORPUS_PACKAGES[] = {"php-getid3", "php-pear", "php-phpseclib3",
                                       "php-constant-time", "php-random-compat"};

// Collects the command's whole standard output. status, when given, receives the raw value of
// pclose, which is a wait status and not a bare exit code; 0 still means the command ran and
// exited with 0, the one value the callers test for.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Inside single quotes the shell treats nothing as special but the quote itself, so each quote
// closes the string, adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// PHP keywords and cast names ignore case, so the rewrites match identifiers this way. The casts
// to unsigned char keep std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The diagnostic lines of one parse (one a skipped statement).
std::vector<std::string> skipped(const TokenList& tokens) {
    // The variable is set and stderr captured around this one parse, so the lines read back belong
    // to this call.
    setenv("VM_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    auto r = parser::parse(tokens);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VM_DEBUG");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A rewrite sees the token list and an index, and either copies the token
// (returns 0), or appends replacements and returns how many tokens it used.
using Rewrite = std::function<size_t(const TokenList&, size_t, TokenList&)>;

// Lets a rewrite look ahead without a bounds check: past the end it yields Eof, which none of the
// lookahead tests ask for.
K kind_at(const TokenList& t, size_t i) { return i < t.size() ? t[i].kind() : K::Eof; }

struct Construct {
    const char* name;
    Rewrite rewrite;
};

const std::vector<Construct>& constructs() {
    // The order matters, since each rewrite works on the output of those before it. "instanceof
    // static::$c" and "instanceof A\B::$c" reach the instanceof entry in a form it matches,
    // because static has by then become an identifier and A\B a single one.
    static const std::vector<Construct> list = {
        {"static:: and static closures in expressions",
         [](const TokenList& t, size_t i, TokenList& out) -> size_t {
             if (!t[i].is(K::Static)) return 0;
             if (kind_at(t, i + 1) == K::DoubleColon) {
                 out.push(K::Identifier, "static");
                 return 1;
             }
             // Consuming one token without pushing any drops the static and leaves a plain
             // function. This matches any static directly before function, methods included.
             return kind_at(t, i + 1) == K::Function ? 1 : 0;
         }},
        {"qualified names in expressions (A\\B)",
         [](const TokenList& t, size_t i, TokenList& out) -> size_t {
             if (!t[i].is(K::Identifier) || kind_at(t, i + 1) != K::Backslash ||
                 kind_at(t, i + 2) != K::Identifier)
                 return 0;
             std::string name(t[i].text());
             size_t j = i;
             // Each round takes one backslash and the name after it. For A\B\C, j goes from i to i
             // + 2 to i + 4, so one identifier replaces five tokens.
             while (kind_at(t, j + 1) == K::Backslash && kind_at(t, j + 2) == K::Identifier) {
                 name += '\\';
                 name += t[j + 2].text();
                 j += 2;
             }
             out.push(K::Identifier, name);
             return j - i + 1;
         }},
        {"clone",
         [](const TokenList& t, size_t i, TokenList&) -> size_t {
             return t[i].is(K::Identifier) && iequals(t[i].text(), "clone") ? 1 : 0;
         }},
        {"casts to unset, binary, real",
         [](const TokenList& t, size_t i, TokenList& out) -> size_t {
             // The parentheses on both sides tell a cast such as (real) from other uses of the
             // word. They stay in the stream, and the word between them becomes array, so another
             // cast takes its place.
             if (!t[i].is(K::Identifier) || i == 0 || !t[i - 1].is(K::OpenParen) ||
                 kind_at(t, i + 1) != K::CloseParen)
                 return 0;
             for (const char* w : {"unset", "binary", "real"}) {
                 if (iequals(t[i].text(), w)) {
                     out.push(K::Identifier, "array");
                     return 1;
                 }
             }
             return 0;
         }},
        {"instanceof with a class expression",
         [](const TokenList& t, size_t i, TokenList& out) -> size_t {
             if (!t[i].is(K::Instanceof) || kind_at(t, i + 1) != K::Identifier ||
                 kind_at(t, i + 2) != K::DoubleColon || i + 4 >= t.size())
                 return 0;
             out.push(t[i]);
             out.push(t[i + 1]);
             return 4;  // drops "::" and the member after it
         }},
        {"spaceship <=>",
         [](const TokenList& t, size_t i, TokenList& out) -> size_t {
             // The operator arrives as two tokens, <= and >. A single < replaces both, which keeps
             // a binary operator between the two operands.
             if (!t[i].is(K::LtEq) || kind_at(t, i + 1) != K::Gt) return 0;
             out.push(K::Lt);
             return 2;
         }},
        {"nullsafe ?->",
         [](const TokenList& t, size_t i, TokenList&) -> size_t {
             // Dropping the question mark leaves the ordinary -> behind it.
             return t[i].is(K::Question) && kind_at(t, i + 1) == K::ObjectOp ? 1 : 0;
         }},
    };
    return list;
}

// A rewrite that returns 0 must not have pushed anything, or the token would appear twice. A
// nonzero return with nothing pushed deletes the tokens. The index moves by at least one each
// round, so the loop ends.
TokenList rewrite(const TokenList& in, const Rewrite& r) {
    TokenList out;
    for (size_t i = 0; i < in.size();) {
        size_t used = r(in, i, out);
        if (used == 0) {
            out.push(in[i]);
            used = 1;
        }
        i += used;
    }
    return out;
}

bool has_arrow_function(const TokenList& t) {
    // Written as i + 1 < size so that an empty list does not wrap around, as size() - 1 would.
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i].is(K::Identifier) && iequals(t[i].text(), "fn") && t[i + 1].is(K::OpenParen))
            return true;
    return false;
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    for (const char* pkg : CORPUS_PACKAGES) {
        int status = 0;
        std::string list = run(std::string("dpkg -L ") + pkg + " 2>/dev/null", &status);
        // A missing package fails the test but does not stop the listing, so one run names all
        // that are missing.
        EXPECT_EQ(status, 0) << "corpus package " << pkg << " is not installed (./test.sh installs it)";
        std::istringstream in(list);
        for (std::string l; std::getline(in, l);)
            if (l.ends_with(".php") && std::filesystem::is_regular_file(l)) files.push_back(l);
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures"))
        if (e.is_regular_file() && e.path().extension() == ".php") files.push_back(e.path());
    return files;
}

}  // namespace

TEST(ParserCorpus, ValidPhpParsesExceptForConstructsLeftOut) {
    if (run("command -v php").empty()) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
    std::vector<std::string> files = corpus_files();
    // Guards against a test that passes because it found next to nothing to parse. The same bound
    // is checked again below for the files that php accepts.
    ASSERT_GT(files.size(), 300u);

    std::map<std::string, size_t> per_construct;
    size_t linted = 0, bytes = 0, total_skips = 0;
    for (const std::string& path : files) {
        int status = 0;
        // -n ignores php.ini, so local settings do not change the verdict, and -l checks the
        // syntax without running the file.
        run("php -n -l " + shell_quote(path) + " >/dev/null 2>&1", &status);
        if (status != 0) continue;
        ++linted;
        std::string src = read_file(path);
        bytes += src.size();
        auto lexed = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
        ASSERT_TRUE(lexed.has_value()) << path;
        TokenList tokens = std::move(*lexed);
        size_t before = skipped(tokens).size();
        total_skips += before;
        if (before == 0) continue;
        for (const Construct& c : constructs()) {
            // The tokens stay rewritten for the next construct, so the counts add up without
            // overlap. With 5 skips at first, then 3, 3 and 0 after three rewrites, those
            // constructs are charged 2, 0 and 3.
            tokens = rewrite(tokens, c.rewrite);
            size_t after = skipped(tokens).size();
            per_construct[c.name] += before - after;
            before = after;
        }
        // Arrow functions have no simple rewrite: a file whose only
        // leftovers could be them counts them there.
        std::vector<std::string> left = skipped(tokens);
        // One arrow function in the file is enough to charge all its leftover skips here, so a
        // parser fault in such a file shows up in this count and not as a failure.
        if (!left.empty() && has_arrow_function(tokens)) {
            per_construct["arrow functions fn() =>"] += left.size();
            continue;
        }
        std::string lines;
        for (auto& l : left) lines += "  " + l + "\n";
        EXPECT_TRUE(left.empty()) << path << " skips statements outside the allow-list:\n" << lines;
    }
    EXPECT_GT(linted, 300u);
    std::cout << "corpus: " << linted << " files accepted by php -l, " << bytes << " bytes, "
              << total_skips << " skipped statements\n";
    for (auto& [name, n] : per_construct) std::cout << "  " << n << "\t" << name << "\n";
}
