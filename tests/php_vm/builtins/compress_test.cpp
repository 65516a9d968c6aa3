// The compression encoders: the same bytes as php at level 6 (gzencode apart
// from its operating-system byte), and output that the decoders read back.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/mod.hpp"
#include "utils/inflate.hpp"

namespace builtins = kestrion::php_vm::builtins;
namespace inflate = kestrion::utils::inflate;
using kestrion::php_vm::value::PhpValue;
using testsupport::CaseRow;
using testsupport::I;
using testsupport::is;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Passed as the last field of a row to ask for the comparison with php; where the expected answer
// before it is left empty, php's answer is the one reference.
constexpr bool PHP = true;

// The inputs cover an empty string, one byte, a short repeat, each byte value once, 144480 bytes
// of text that repeats every 97 lines, and one long run of a single byte.
// LevelIsAlwaysSixAndNoArgumentIsUnhandled takes the text by its index 4, so a new input belongs
// at the end.
std::vector<std::string> inputs() {
    std::string all, text;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int i = 0; i < 5000; ++i) text += "eval(base64_decode($x[" + std::to_string(i % 97) + "]));\n";
    return {"", "a", "hello hello hello hello", all, text, std::string(100000, 'z')};
}

// The input is the first argument, and `extra` carries what follows it, such as a level. An answer
// that is missing or no string is recorded as a failure and comes back as an empty string, so the
// calling test goes on. ASSERT_TRUE cannot stand here, because it needs a function that returns
// void.
std::string encoded(std::string_view name, const std::string& input, std::vector<PhpValue> extra = {}) {
    std::vector<PhpValue> args{S(input)};
    args.insert(args.end(), extra.begin(), extra.end());
    builtins::Answer a = builtins::call_direct(name, args);
    EXPECT_TRUE(a && a->is_string()) << name;
    return a && a->is_string() ? std::string(a->string_value().bytes()) : std::string();
}

}  // namespace

TEST(Compress, ZlibAndDeflateBytesMatchPhp) {
    std::vector<CaseRow> rows;
    for (const std::string& in : inputs()) {
        rows.push_back({"gzcompress", {S(in)}, {}, PHP});
        rows.push_back({"gzdeflate", {S(in)}, {}, PHP});
    }
    testsupport::check_builtin_cases(rows);
}

// php writes 3 (Unix) as the operating system; here it is always 255.
TEST(Compress, GzipBytesMatchPhpBesideTheHeader) {
    std::vector<testsupport::PhpCall> calls;
    for (const std::string& in : inputs()) calls.push_back({"gzencode", {S(in)}});
    std::vector<std::string> theirs = testsupport::php_results(calls);
    // theirs[i] is read by index below, so a short list from php has to end the test here.
    ASSERT_EQ(theirs.size(), calls.size()) << "php8.2-cli is needed (./test.sh installs it)";
    std::vector<std::string> ins = inputs();
    for (std::size_t i = 0; i < ins.size(); ++i) {
        std::string ours = encoded("gzencode", ins[i]);
        // A gzip member has a 10-byte header and an 8-byte trailer, so 18 is the least it can
        // hold. This also makes the write to as_php[9] valid.
        ASSERT_GE(ours.size(), 18u);
        // The length 10 is spelled out because the literal holds zero bytes; without it the string
        // would end after \x08.
        EXPECT_EQ(ours.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
        std::string as_php = ours;
        // Byte 9 is the one byte changed, so the rest of the header, the compressed data and the
        // trailer must still equal php's.
        as_php[9] = '\x03';
        EXPECT_EQ(testsupport::php_encode(S(as_php)), theirs[i]) << "input " << i;
    }
}

TEST(Compress, OutputDecodesToTheInput) {
    std::vector<testsupport::PhpCall> php_decodes;
    std::vector<std::string> wanted;
    for (const std::string& in : inputs()) {
        // The bound of 1048576 bytes is well above the largest input, so a decode that stops early
        // cannot be put down to the limit.
        inflate::Outcome z = inflate::inflate_bounded(encoded("gzcompress", in), inflate::Framing::Zlib, 1 << 20);
        EXPECT_TRUE(z.status == inflate::Status::Done && z.stream_end && z.data == in);
        inflate::Outcome g = inflate::inflate_bounded(encoded("gzencode", in), inflate::Framing::Gzip, 1 << 20);
        EXPECT_TRUE(g.status == inflate::Status::Done && g.stream_end && g.data == in);
        std::optional<std::string> raw = kestrion::deobfuscator::helpers::safe_exec::gzinflate(encoded("gzdeflate", in));
        ASSERT_TRUE(raw);
        // gzinflate hands back text in which each byte stands as a Latin-1 character, so it is
        // turned into bytes before the comparison.
        EXPECT_EQ(kestrion::deobfuscator::helpers::decode_ops::latin1_to_bytes(*raw), in);
        php_decodes.push_back({"gzdecode", {S(encoded("gzencode", in))}});
        php_decodes.push_back({"gzuncompress", {S(encoded("compress", in))}});
        // Two decoder calls were queued for this input, so its value goes in twice to keep both
        // lists in step.
        wanted.push_back(testsupport::php_encode(S(in)));
        wanted.push_back(testsupport::php_encode(S(in)));
    }
    // php's own decoders read them too.
    EXPECT_EQ(testsupport::php_results(php_decodes), wanted);
}

TEST(Compress, LevelIsAlwaysSixAndNoArgumentIsUnhandled) {
    const std::string in = inputs()[4];
    const std::string plain = encoded("gzcompress", in);
    // 78 9c is the zlib header of a stream at the default level; another level could show in the
    // second byte.
    EXPECT_EQ(plain.substr(0, 2), "\x78\x9c");
    EXPECT_EQ(encoded("gzcompress", "").substr(0, 2), "\x78\x9c");
    // 1 and 9 are levels php accepts, 42 and -5 are not; either way the output must equal that of
    // the call without a level.
    for (int level : {1, 9, 42, -5}) {
        EXPECT_EQ(encoded("gzcompress", in, {I(level)}), plain) << level;
        EXPECT_EQ(encoded("gzdeflate", in, {I(level)}), encoded("gzdeflate", in)) << level;
        EXPECT_EQ(encoded("gzencode", in, {I(level)}), encoded("gzencode", in)) << level;
    }
    EXPECT_EQ(encoded("compress", in), plain);
    testsupport::check_builtin_cases({
        {"gzcompress", {}, UNHANDLED},
        {"compress", {}, UNHANDLED},
        {"gzdeflate", {}, UNHANDLED},
        {"gzencode", {}, UNHANDLED},
    });
}
