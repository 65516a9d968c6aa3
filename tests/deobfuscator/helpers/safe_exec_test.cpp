/*
 * Checks PHP string functions that are emulated in C++ and called by name with string arguments,
 * where an empty optional means that the call was refused or failed. Binary data travels as
 * Latin-1 text, one character for each byte, so tests convert it on the way in and back on the way
 * out. Fixed tables pin the edge cases, zlib and bzip2 make input for the decompressors, and an
 * installed PHP gives reference answers. The deadline is state that outlives a call, so the test
 * that sets it also has to clear it.
 */
#include "deobfuscator/helpers/safe_exec.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "../../support/fs.hpp"
#include "../../support/log_capture.hpp"
#include "../../support/php.hpp"
#include "deobfuscator/helpers/decode_ops.hpp"
#include "php_vm/builtins.hpp"
#include "utils/base64.hpp"

using namespace kestrion::deobfuscator::helpers;
using namespace kestrion::deobfuscator::helpers::safe_exec;
using namespace std::string_literals;
using decode_ops::bytes_as_latin1;
using decode_ops::bytes_to_latin1;
using decode_ops::latin1_to_bytes;

namespace {

// Taking the arguments by value lets a test write them as a braced list. The optional is handed
// back untouched, so a refused call stays distinct from an empty result.
std::optional<std::string> call(std::string_view name, std::vector<std::string> args) {
    return execute_wrapper_core(name, args);
}

// window_bits: -15 raw, 15 zlib, 31 gzip.
std::string deflate(std::string_view bytes, int window_bits, int level = 9) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for these settings, so the single Z_FINISH call below
    // can reach Z_STREAM_END without a loop that enlarges the buffer. The string is cut to
    // total_out afterwards.
    std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The leading :: names zlib's function, not this helper of the same name.
    EXPECT_EQ(::deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string bzip2(std::string_view bytes) {
    // bzip2 guarantees a fit when the output has room for the input plus 1% plus 600 bytes: 20000
    // bytes of input get 20000 + 200 + 600 = 20800. The variable goes in as the capacity and comes
    // back as the compressed size, which the resize depends on.
    unsigned int len = static_cast<unsigned>(bytes.size() + bytes.size() / 100 + 600);
    std::string out(len, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                       static_cast<unsigned>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

}  // namespace

// Each spelling is checked twice where it is unknown: the lookup must find nothing, and the call
// itself must refuse. For "@ base64_decode" trimming finds no outer blank, dropping the at sign
// then leaves " base64_decode", and that matches no name.
TEST(SafeExecNames, CanonicalisationLowersTrimsThenDropsAtSigns) {
    struct {
        std::string name;
        std::optional<std::string_view> canonical;
    } cases[] = {
        {"STR_ROT13", "str_rot13"},
        {"@Base64_Decode ", "base64_decode"},
        {" @@gzinflate", "gzinflate"},
        {"@@BASE64_DECODE", "base64_decode"},
        {"\xC2\xA0strrev\xE3\x80\x80", "strrev"},  // Unicode white space
        {"PAC\xE2\x84\xAA", "pack"},               // the Kelvin sign lowers to k
        {"base64_decode2", std::nullopt},
        {"base64decode", std::nullopt},
        {"str rot13", std::nullopt},
        {"@ base64_decode", std::nullopt},  // blanks are trimmed before the at signs go
        {"\xC4\xB0mplode", std::nullopt},   // dotted capital I lowers to i and a combining dot
        {"", std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(convert_to_safe_func(c.name), c.canonical) << c.name;
        if (!c.canonical) {
            // Three arguments are supplied, so the refusal cannot be put down to an empty argument
            // list.
            EXPECT_EQ(call(c.name, {"x", "y", "z"}), std::nullopt) << c.name;
        }
    }
    // Names in the list must already be in canonical form, because each one has to map to itself.
    // An entry with a capital letter or an at sign would fail here.
    for (std::string_view name : SAFE_FUNCTIONS) EXPECT_EQ(convert_to_safe_func(name), name);
}

// Arguments and results are strings throughout. Numbers are decimal text, and an array is one
// string with a NUL between its items: explode of "a,,b" gives a, NUL, NUL, b. An empty string
// therefore counts as one empty item, which is why array_map with strlen gives "0" for it.
// Literals with a NUL need the s suffix, since a plain literal would end at the first NUL.
TEST(SafeExecCalls, FunctionTable) {
    const std::string e_acute = "\xC3\xA9";  // U+00E9, one Latin-1 character
    struct Case {
        // The name goes through the same canonicalisation as any call, and so does the callback
        // name given to array_map: "@STRREV" works there, while "exec" is refused.
        std::string name;
        // Too few arguments are a refusal, not a crash: substr with none and str_replace with two
        // both give an empty optional.
        std::vector<std::string> args;
        // An empty optional is a refusal and differs from "". In array_map one refused item
        // refuses the whole call: ord has no answer for the empty second item of "a\0", so there
        // is no result for the first item either.
        std::optional<std::string> want;
    };
    // Some rows by number. "QR" holds the values 16 and 17, bits 010000 010001; the first eight
    // are 0x41, "A", and the four left over are dropped. chr works modulo 256, so 321 gives 65 and
    // -1 gives 255. str_pad of "a" to 4 with type 2 has three pads to place, one on the left and
    // two on the right. crc32 is read as a signed 32-bit number: 3904355907 - 4294967296 =
    // -390611389. str_repeat refuses 100001 copies of "ab" though 200002 bytes are far below the
    // result limit, so the count has a bound of its own.
    const Case cases[] = {
        // decoders
        {"base64_decode", {"aGVs bG8"}, "hello"},
        {"base64_decode", {"aGVsbG8==="}, "hello"},
        {"base64_decode", {"aGVs=bG8"}, std::nullopt},
        {"base64_decode", {"Q"}, std::nullopt},
        {"base64_decode", {"QR"}, "A"},
        {"base64_decode", {""}, ""},
        {"base64_decode", {"6Q=="}, e_acute},  // byte E9 as its Latin-1 character
        {"base64_encode", {e_acute}, "w6k="},  // the text's own UTF-8 bytes
        {"urldecode", {"a+b%20c"}, "a b c"},
        {"rawurldecode", {"a+b%e9"}, "a b" + e_acute},
        {"htmlspecialchars_decode", {"&amp;lt;"}, "<"},
        {"htmlspecialchars_decode", {"&quot;&#039;&gt;&apos;"}, "\"'>&apos;"},
        {"html_entity_decode", {"&#65&#x42;&#67;"}, "ABC"},
        {"html_entity_decode", {"&#xD800;"}, "&#xD800;"},
        {"html_entity_decode", {"&#xD800"}, "&#xD800;"},
        {"html_entity_decode", {"&#1114112;"}, "&#1114112;"},
        {"html_entity_decode", {"&#99999999999;x"}, "&#99999999999x"},
        {"html_entity_decode", {"&#;"}, "&#;"},
        {"html_entity_decode", {"&#Xg"}, "&#xg"},
        {"html_entity_decode", {"&amp;#65;"}, "A"},
        {"html_entity_decode", {"&#0;&#233;&nbsp;&apos;&"}, "\0"s + e_acute + "\xC2\xA0'&"},
        {"convert_uudecode", {"#0V%T\n`\n"}, "Cat"},
        {"convert_uudecode", {"begin 644 x\r\n#0V%T\r\n`\r\nend\r\n"}, "Cat"},
        {"convert_uudecode", {"\"0V%T\n"}, "Ca"},  // the count cuts the line
        {"convert_uudecode", {"#0V%\n"}, ""},      // no complete group
        {"utf8_encode", {e_acute}, e_acute},
        {"utf8_decode", {e_acute}, e_acute},
        {"stripslashes", {"a\\\\\\'b"}, "a\\'b"},
        {"stripslashes", {"x\\0y"}, "x\0y"s},
        {"stripslashes", {"x\\n\\"}, "x\\n\\"},
        {"stripcslashes", {"\\x41\\n"}, "A\n"},
        // byte functions: results are UTF-8 when the bytes are, Latin-1 otherwise
        {"strrev", {"abc"}, "cba"},
        {"strrev", {"\xC3\x83\xC2\xA9"}, "\xC2\xA9\xC3\x83"},  // C3 A9 reversed is no UTF-8
        {"strrev", {"\xC2\xA9\xC3\x83"}, e_acute},              // A9 C3 reversed is
        {"str_rot13", {"Hello, World!"}, "Uryyb, Jbeyq!"},
        {"strtolower", {"\xC3\x80" "BC"}, "\xC3\x80" "bc"},  // only ASCII letters change
        {"strtoupper", {"abc"}, "ABC"},
        {"ucfirst", {"abc"}, "Abc"},
        {"lcfirst", {"ABC"}, "aBC"},
        {"ucfirst", {""}, ""},
        {"strlen", {e_acute + "ab"}, "3"},
        {"ord", {""}, std::nullopt},
        {"ord", {e_acute}, "233"},
        {"chr", {"-1"}, "\xC3\xBF"},
        {"chr", {"abc"}, "\0"s},
        {"chr", {"321"}, "A"},
        // replacing and cutting
        {"str_replace", {"a", "b", "aaa"}, "bbb"},
        {"str_replace", {"", "x", "abc"}, "abc"},
        {"str_replace", {"ab", "", "aabb"}, "ab"},
        {"str_replace", {"a", "b"}, std::nullopt},
        {"str_repeat", {"ab", "3"}, "ababab"},
        {"str_repeat", {"ab", "100001"}, std::nullopt},
        {"str_repeat", {"ab", " 3"}, std::nullopt},
        {"str_repeat", {"ab", "+0"}, ""},
        {"strtr", {"hello", "ll", "xy"}, "hexxo"},
        {"strtr", {"abc", "ab", "x"}, "xbc"},
        {"substr", {}, std::nullopt},
        {"substr", {"abcdef", "-2"}, "ef"},
        {"substr", {"abcdef", "1", "-1"}, "bcde"},
        {"substr", {"abc", "5"}, ""},
        {"substr", {"abc", "x", "y"}, "abc"},
        {"substr", {"abcdef", "-10", "2"}, "ab"},
        {"substr", {"abcdef", "2", "-10"}, ""},
        {"substr", {"abcdef", "2", "9223372036854775807"}, "cdef"},
        {"str_pad", {"5", "3", "0", "0"}, "005"},
        {"str_pad", {"a", "4", "-", "2"}, "-a--"},
        {"str_pad", {"abc", "2"}, "abc"},
        {"str_pad", {"a", "3", "-", "5"}, "a"},
        {"str_pad", {"a", "3"}, "a  "},
        {"str_pad", {"a", "5", "xy"}, "axyxy"},
        {"str_pad", {"a", "x"}, std::nullopt},
        {"chunk_split", {"abcd", "2", "|"}, "ab|cd|"},
        {"chunk_split", {"abcd", "0"}, std::nullopt},
        {"chunk_split", {"abc"}, "abc\r\n"},
        {"chunk_split", {"", "2"}, ""},
        {"chunk_split", {"a\xC3\xA9", "1", "."}, "a." + e_acute + "."},
        {"implode", {"-", "a\0\0b"s}, "a--b"},
        {"join", {"a\0b"s}, "ab"},
        {"explode", {",", "a,,b"}, "a\0\0b"s},
        {"explode", {"", "a"}, std::nullopt},
        {"array_reverse", {"a\0b\0c"s}, "c\0b\0a"s},
        {"array_map", {"exec", "a"}, std::nullopt},
        {"array_map", {"strtoupper", "a\0b"s}, "A\0B"s},
        {"array_map", {"strlen", ""}, "0"},
        {"array_map", {"ord", "a\0"s}, std::nullopt},
        {"array_map", {"@STRREV", "ab\0cd"s}, "ba\0dc"s},
        {"preg_replace", {"/a/", "b", "a"}, std::nullopt},
        {"unpack", {"H*", "A"}, std::nullopt},
        {"sprintf", {"%d%%", "7x"}, "0%"},
        {"sprintf", {"%05d", "7"}, "%05d"},
        {"sprintf", {"%s", "%d", "1"}, "%d"},
        {"sprintf", {"%x|%x", "255", "-1"}, "ff|ffffffffffffffff"},
        {"sprintf", {"a%sb%sc", "1"}, "a1b%sc"},
        {"sprintf", {"100%"}, "100%"},
        {"sprintf", {"%%%s", "x"}, "%x"},
        {"trim", {" \xC2\xA0x\xC2\x85"}, "x"},
        {"ltrim", {" \tx ", "x"}, "x "},
        {"rtrim", {" x \n"}, " x"},
        {"strstr", {"abc", ""}, std::nullopt},
        {"strstr", {"abcabc", "ca"}, "cabc"},
        {"strstr", {"abc", "x"}, std::nullopt},
        {"stristr", {"Hello World", "WORLD"}, "World"},
        {"str_ireplace", {"L", "x", "HeLlo"}, "Hexxo"},
        {"str_ireplace", {"\xC3\x89", "e", "caf\xC3\xA9 \xC3\x89"}, "cafe e"},  // É and é
        {"str_ireplace", {"\xD0\x96", "z", "\xD0\xB6\xD0\x96"}, "zz"},         // Ж and ж
        {"str_ireplace", {"", "x", "abc"}, "abc"},
        {"str_ireplace", {"aa", "b", "aAaAa"}, "bba"},
        {"strcmp", {"a", "b"}, "-1"},
        {"strcmp", {"b", "a"}, "1"},
        {"strcmp", {"a", "a"}, "0"},
        {"strcmp", {"a", "ab"}, "-1"},
        // numbers and digests
        {"hex2bin", {"41 42 4"}, std::nullopt},
        {"hex2bin", {"4g1"}, "A"},
        {"hex2bin", {"e9"}, e_acute},
        {"bin2hex", {e_acute + "AB"}, "e94142"},
        {"pack", {"H*", "4142"}, "AB"},
        {"pack", {"H", "41"}, "A"},
        {"pack", {"h*", "4142"}, std::nullopt},
        {"hexdec", {" 0X1A "}, "26"},
        {"hexdec", {"0x0Xff"}, "255"},
        {"hexdec", {"-ff"}, "-255"},
        {"hexdec", {"zz"}, std::nullopt},
        {"octdec", {"777"}, "511"},
        {"octdec", {"8"}, std::nullopt},
        {"dechex", {"255"}, "ff"},
        {"dechex", {"-1"}, "ffffffffffffffff"},
        {"dechex", {" 1"}, std::nullopt},
        {"decoct", {"8"}, "10"},
        {"base_convert", {"-255", "10", "16"}, "ff"},
        {"base_convert", {"ff", "16", "1"}, std::nullopt},
        {"base_convert", {"ff", "16"}, "255"},
        {"base_convert", {"z", "36", "2"}, "100011"},
        {"base_convert", {"12", "x", "2"}, "1100"},
        {"base_convert", {"-9223372036854775808", "10", "16"}, "8000000000000000"},
        {"base_convert", {"g", "16", "10"}, std::nullopt},
        {"intval", {"0x1A", "16"}, "26"},
        {"intval", {"0x1A"}, "0"},
        {"intval", {"9e99"}, "9223372036854775807"},
        {"intval", {"-9e99"}, "-9223372036854775808"},
        {"intval", {"12abc"}, "0"},
        {"intval", {"1e3"}, "1000"},
        {"intval", {" -3.9 "}, "-3"},
        {"intval", {"nan"}, "0"},
        {"intval", {"INF"}, "9223372036854775807"},
        {"intval", {"010", "8"}, "8"},
        {"intval", {"101", "2"}, "101"},
        {"intval", {".5e1"}, "5"},
        {"md5", {e_acute}, "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
        {"md5", {""}, "d41d8cd98f00b204e9800998ecf8427e"},
        {"sha1", {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"crc32", {"a"}, "-390611389"},
        {"crc32", {""}, "0"},
    };
    for (const Case& c : cases) {
        // The rows carry no labels, so the message rebuilds the call to show which one failed.
        std::string shown = c.name + "(";
        for (auto& a : c.args) shown += "'" + a + "' ";
        EXPECT_EQ(call(c.name, c.args), c.want) << shown << ")";
    }
    // execute_wrapper must accept the same loose spelling of names as execute_wrapper_core; a, b
    // and c move 13 letters on to n, o and p.
    EXPECT_EQ(execute_wrapper("@Str_Rot13", std::vector<std::string>{"abc"}), "nop");
}

// Bytes come back as Latin-1 text, so "FFff" gives two characters U+00FF, each stored as C3 BF. An
// odd number of digits is refused, not padded. In the other direction each character yields two
// digits: U+0100 is 256, and its low 8 bits are 00.
TEST(SafeExecCalls, HexHelpers) {
    EXPECT_EQ(hex_to_bin("4142"), "AB");
    EXPECT_EQ(hex_to_bin("FFff"), "\xC3\xBF\xC3\xBF");
    EXPECT_EQ(hex_to_bin("abc"), std::nullopt);
    EXPECT_EQ(hex_to_bin(""), "");
    EXPECT_EQ(bin_to_hex("\xC4\x80"), "00");  // U+0100: only its low 8 bits
    EXPECT_EQ(bin_to_hex(""), "");
}

// The engine itself is strict. Padding may be absent, but if present it must complete the group of
// four, so "QQ" and "QQ==" pass and "QQ=" fails; blanks are refused too. The tolerance for blanks
// and surplus padding seen in base64_decode has to come from clean-up before the engine runs.
// Leftover bits are ignored, which makes "QR==" decode like "QQ==".
TEST(SafeExecCalls, Base64EnginePaddingAndLeftoverBits) {
    struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"QQ==", "A"}, {"QQ", "A"},     {"QR==", "A"},       {"QUI=", "AB"},     {"QUI", "AB"},
        {"", ""},      {"Q", std::nullopt}, {"QQ=", std::nullopt}, {"QQ=A", std::nullopt}, {"QUJD====", std::nullopt},
        {"Q Q=", std::nullopt}, {"QUJD", "ABC"},
    };
    for (auto& c : cases) {
        auto r = BASE64.decode(c.text);
        EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.bytes) << c.text;
    }
    EXPECT_EQ(BASE64.encode("A"), "QQ==");
    EXPECT_EQ(BASE64.encode("AB"), "QUI=");
}

// The text has nine characters but both logged lengths are 8, so the "!" is already gone when they
// are taken. What remains is "aGVs=bG8", and the padding sign in its middle makes the decoding
// fail.
TEST(SafeExecCalls, Base64FailureIsTraced) {
    testsupport::LogCapture log;
    EXPECT_EQ(call("base64_decode", {"aGVs=bG8!"}), std::nullopt);
    auto lines = log.matching("TRACE base64_decode failed: ");
    // An assertion that stops the test, because the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(", input len=8, normalized len=8")) << lines[0];
}

// Once the deadline has passed, str_replace hands back the subject unchanged instead of refusing,
// whether it has 3 characters or 10000. A deadline still ahead changes nothing.
TEST(SafeExecDeadline, StrReplaceStopsAtAPassedDeadline) {
    using namespace std::chrono;
    namespace builtins = kestrion::php_vm::builtins;
    const std::string big(10000, 'a');
    builtins::set_vm_deadline(steady_clock::now() - seconds(1));
    EXPECT_EQ(call("str_replace", {"a", "b", "aaa"}), "aaa");
    EXPECT_EQ(call("str_replace", {"a", "b", big}), big);
    EXPECT_EQ(call("strrev", {"ab"}), "ba");  // nothing else looks at it
    builtins::set_vm_deadline(steady_clock::now() + hours(1));
    EXPECT_EQ(call("str_replace", {"a", "b", big}), std::string(10000, 'b'));
    // The deadline stays set after the test ends, so it has to be cleared here; otherwise later
    // str_replace checks in the same process could fail once the hour is over.
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_FALSE(builtins::vm_deadline_passed());
    EXPECT_EQ(call("str_replace", {"a", "b", "aaa"}), "bbb");
}

// The limit is on the size of the result, and it is inclusive: 100 copies of 1 MiB pass and 101 do
// not. The other refused calls have small inputs whose results would be huge, such as 200 matches
// each replaced by 1 MiB, or 200000 separators of 1 MiB.
TEST(SafeExecSizes, GrowingFunctionsRefuseHugeResults) {
    const std::string mib(1 << 20, 'x');
    const std::string list(200000, '\0');  // 200,001 empty items
    // Comparing sizes keeps a failure message down to a number instead of printing a string of up
    // to 100 MiB.
    auto size_of = [](const std::optional<std::string>& r) { return r ? std::optional<size_t>(r->size()) : std::nullopt; };
    EXPECT_EQ(size_of(call("str_repeat", {mib, "100"})), size_t{100} << 20);  // exactly the limit
    EXPECT_EQ(size_of(call("str_repeat", {mib, "101"})), std::nullopt);
    // The length is 2^64 - 1, beyond the signed 64-bit range. It must be refused, not wrapped to a
    // small or negative length.
    EXPECT_EQ(size_of(call("str_pad", {"a", "18446744073709551615"})), std::nullopt);
    EXPECT_EQ(size_of(call("str_replace", {"x", mib, std::string(200, 'x')})), std::nullopt);
    EXPECT_EQ(size_of(call("str_ireplace", {"x", mib, std::string(200, 'x')})), std::nullopt);
    EXPECT_EQ(size_of(call("chunk_split", {std::string(200, 'x'), "1", mib})), std::nullopt);
    EXPECT_EQ(size_of(call("implode", {mib, list})), std::nullopt);
    // Two items of 1 MiB plus the NUL between them, hence the one extra byte.
    EXPECT_EQ(size_of(call("array_map", {"strrev", mib + "\0"s + mib})), (size_t{2} << 20) + 1);
    // The replace call inserts 1 MiB in front of 101 NULs, giving a list of 102 items of which
    // only the first has content. Sizing by the number of items times the longest would reach 102
    // MiB and refuse it; the true total is 1 MiB + 101 bytes and must pass.
    EXPECT_EQ(size_of(call("array_map", {"strrev", std::string(101, '\0').replace(0, 0, mib)})), (size_t{1} << 20) + 101);
}

TEST(SafeExecDecompress, FormatsErrorsAndTails) {
    // The FF 80 pair makes the data invalid as UTF-8, so the results are expected as Latin-1 text;
    // the long run of one letter makes it compress well.
    const std::string data = "payload " + std::string(3000, 'z') + " \xFF\x80 end";
    const std::string latin = bytes_as_latin1(data);
    // As the safe functions see it: the compressed bytes as Latin-1 text.
    auto via = [](std::string_view fn, const std::string& bytes) { return call(fn, {bytes_as_latin1(bytes)}); };
    EXPECT_EQ(via("gzinflate", deflate(data, -15)), latin);
    EXPECT_EQ(via("gzuncompress", deflate(data, 15)), latin);
    EXPECT_EQ(via("gzdecode", deflate(data, 31)), latin);
    EXPECT_EQ(via("bzdecompress", bzip2(data)), latin);

    EXPECT_EQ(via("gzuncompress", "xx" + deflate(data, -15)), std::nullopt);  // no zlib header
    EXPECT_EQ(via("gzdecode", deflate(data, 15)), std::nullopt);             // no gzip header
    std::string gz = deflate(data, 31);
    // A gzip trailer is four bytes of CRC-32 followed by four bytes of length, so the fifth byte
    // from the end is the last one of the checksum. The DEFLATE body stays intact, and only the
    // comparison of checksums can reject the stream.
    gz[gz.size() - 5] ^= 1;  // CRC-32 of the trailer
    EXPECT_EQ(via("gzdecode", gz), std::nullopt);
    std::string cut_gz = deflate(data, 31);
    // Taking off eight bytes removes exactly the trailer. The body would still decode in full, but
    // gzdecode wants the stream confirmed, unlike the cut raw stream at the end of this test.
    EXPECT_EQ(via("gzdecode", cut_gz.substr(0, cut_gz.size() - 8)), std::nullopt);  // no trailer
    // Two gzip members in a row: decoding ends with the first, and the second counts as trailing
    // data.
    EXPECT_EQ(via("gzdecode", deflate("one", 31) + deflate("two", 31)), "one");
    std::string bz = bzip2(data);
    // The cut reaches into the end-of-stream marker and takes the final checksum with it. An
    // unfinished bzip2 stream gives no result, while bytes after a finished one are ignored.
    EXPECT_EQ(via("bzdecompress", bz.substr(0, bz.size() - 10)), std::nullopt);
    EXPECT_EQ(via("bzdecompress", bz + "trailing junk"), latin);
    EXPECT_EQ(via("bzdecompress", "BZh9 not bzip2"), std::nullopt);
    EXPECT_EQ(via("gzinflate", "\xFF\xFF\xFF"), std::nullopt);  // invalid block type
    // A cut raw or zlib stream gives what was decoded by then.
    std::string raw = deflate(data, -15);
    auto part = via("gzinflate", raw.substr(0, raw.size() / 2));
    ASSERT_TRUE(part);
    // How much output half the stream yields depends on the encoder, so the check is for a prefix
    // and not for a length.
    EXPECT_TRUE(latin.starts_with(*part));
}

// A stream that ends early in a long input is taken for a chance match. The share used is the
// stream's own length divided by the whole input, and the rule applies only above 100 bytes of
// input.
TEST(SafeExecDecompress, LowConsumptionRefusesMostlyJunk) {
    testsupport::LogCapture log("debug");
    const std::string small = deflate("hi", -15);
    // Keeps the share below 5% in the 200-byte input that follows, and leaves the padding lengths
    // computed from it positive.
    ASSERT_LT(small.size(), 10u);
    // Consumption counts only the stream's own bytes.
    auto r = gzinflate_bounded(small + std::string(200 - small.size(), 'j'), 1000);
    EXPECT_EQ(r, std::nullopt);
    auto lines = log.matching("DEBUG gzinflate: Low input consumption (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("DEBUG gzinflate: Low input consumption ({}/200 = {:.1f}%), likely not valid "
                                    "DEFLATE data",
                                    small.size(), 100.0 * small.size() / 200));

    // A 50-byte stream: 1000 junk bytes behind it are too many, 100 are not.
    std::string payload;
    std::mt19937 rng(7);
    std::string stream;
    // Adds random letters until the compressed form is exactly 50 bytes long. One more letter can
    // make it jump past 50; then the attempt starts over, and because the generator runs on, the
    // next payload differs. The fixed seed gives the same payload on every run with the same zlib.
    while (stream.size() != 50) {
        payload += static_cast<char>('a' + rng() % 26);
        stream = deflate(payload, -15);
        if (stream.size() > 50) {
            payload.clear();
            stream.clear();
        }
    }
    // 50 of 1050 bytes is about 4.8% and is refused; 50 of 150 is about 33% and passes. The
    // threshold lies somewhere between the two.
    EXPECT_EQ(gzinflate(stream + std::string(1000, 'j')), std::nullopt);
    EXPECT_EQ(gzinflate(stream + std::string(100, 'j')), payload);
    EXPECT_EQ(gzinflate(stream), payload);
    // Up to 100 bytes, the rule never refuses.
    EXPECT_EQ(gzinflate(small + std::string(100 - small.size(), 'j')), "hi");
}

// The limit is inclusive for decompression as well: output of exactly MAX_DECOMPRESS_SIZE passes
// without a warning, and a single byte more turns the result into an empty optional with one
// warning.
TEST(SafeExecDecompress, CapStopsBombsWithAWarning) {
    testsupport::LogCapture log("warn");
    const std::string limit_bytes(MAX_DECOMPRESS_SIZE, '\0');
    // Level 1 is zlib's fastest, which matters for an input of 100 MiB; zeros still shrink to a
    // small stream.
    const std::string exact = deflate(limit_bytes, -15, 1);
    const std::string over = deflate(limit_bytes + "\0"s, -15, 1);
    auto r = gzinflate(exact);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), MAX_DECOMPRESS_SIZE);
    EXPECT_TRUE(log.matching("WARN").empty());
    EXPECT_EQ(gzinflate(over), std::nullopt);
    auto warns = log.matching("WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("WARN gzinflate: Decompression limit exceeded ("));
    // The total in the middle of the message depends on how much had been produced when the check
    // struck, so only the two ends are compared.
    EXPECT_TRUE(warns[0].ends_with(" > 104857600 bytes), aborting")) << warns[0];

    // Each format under a small limit: exactly the limit passes, one more byte
    // gives the warning with the running total.
    const std::string data(20000, 'q');
    struct {
        const char* name;
        // The bounded variants share one signature, packed bytes and a limit, so a single loop
        // covers the four formats. They take the bytes directly and not as Latin-1 text.
        std::optional<std::string> (*fn)(std::string_view, uint64_t);
        std::string packed;
    } formats[] = {
        {"gzinflate", gzinflate_bounded, deflate(data, -15)},
        {"gzuncompress", gzuncompress_bounded, deflate(data, 15)},
        {"gzdecode", gzdecode_bounded, deflate(data, 31)},
        {"bzdecompress", bzdecompress_bounded, bzip2(data)},
    };
    for (auto& f : formats) {
        // The whole log is compared with a single line below, so each format must start with an
        // empty one. This also proves that the call at exactly the limit logs nothing at this
        // level.
        log.clear();
        EXPECT_EQ(f.fn(f.packed, data.size()), data) << f.name;
        EXPECT_EQ(f.fn(f.packed, data.size() - 1), std::nullopt) << f.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                   "WARN {}: Decompression limit exceeded (20000 > 19999 bytes), aborting", f.name)})
            << f.name;
    }
}

TEST(SafeExecOracle, AgreesWithPhp) {
    // Without PHP this test fails and is not skipped, so a missing interpreter cannot pass
    // unnoticed.
    ASSERT_TRUE(testsupport::php_available()) << "php8.2-cli is needed (./test.sh installs it)";
    // in: the arguments are byte strings (handed over as Latin-1 text) or
    // UTF-8 text (handed over as they are). out: the result is compared as
    // Latin-1 bytes (L), as bytes_to_latin1 of PHP's bytes (B), or as text (T).
    struct Case {
        std::string name;
        std::vector<std::string> args;
        char in, out;
    };
    // Nine bytes with a NUL, a valid UTF-8 pair and bytes that are invalid on their own. substr at
    // -4 for 2 starts at index 5 and takes A9 FF, which splits the pair.
    const std::string bin = "A\x00\x7F\x80\xC3\xA9\xFF z"s;
    std::vector<Case> cases = {
        {"base64_decode", {"aGVsbG8gd29ybGQ="}, 'L', 'L'},
        {"base64_decode", {"aGVs\nbG8g\r\nd29y bGQ"}, 'L', 'L'},
        {"base64_decode", {"/+7dzLuqmYh3ZlVEMyIRAA=="}, 'L', 'L'},
        {"base64_encode", {"caf\xC3\xA9 \x01"}, 'T', 'T'},
        {"urldecode", {"a+b%20c%41%zz%4"}, 'T', 'T'},
        {"htmlspecialchars_decode", {"&lt;a href=&quot;x&quot;&gt;&amp;amp;&#039;"}, 'T', 'T'},
        {"html_entity_decode", {"&#65;&#x42;&#x263A;&lt;"}, 'T', 'T'},
        {"strrev", {bin}, 'L', 'B'},
        {"strrev", {"caf\xC3\xA9"}, 'L', 'B'},
        {"str_rot13", {"Hello, World! \xE9"}, 'L', 'B'},
        {"stripslashes", {"a\\'b\\\\c\\\"d\\0e"}, 'L', 'L'},
        {"stripcslashes", {"\\x41\\102\\n\\t\\q"}, 'T', 'T'},
        {"str_replace", {"ab", "\xFF", "xxabyyabab"}, 'L', 'B'},
        {"str_repeat", {"ab\xE9", "4"}, 'L', 'B'},
        {"strtr", {"hello world", "lo", "01"}, 'L', 'B'},
        {"substr", {bin, "-4", "2"}, 'L', 'B'},
        {"substr", {"abcdef", "1", "-2"}, 'L', 'B'},
        {"str_pad", {"7", "5", "0", "0"}, 'L', 'B'},
        {"str_pad", {"ab", "9", "xyz", "2"}, 'L', 'B'},
        {"chunk_split", {"abcdefg", "3", "|"}, 'L', 'T'},
        {"implode", {", ", "a\0b\0c"s}, 'T', 'T'},
        {"explode", {"--", "a--b----c"}, 'T', 'T'},
        {"array_reverse", {"x\0y\0z"s}, 'T', 'T'},
        {"strtolower", {"HeLLo \xC9"}, 'L', 'B'},
        {"strtoupper", {"HeLLo \xE9"}, 'L', 'B'},
        {"ucfirst", {"hello"}, 'L', 'B'},
        {"lcfirst", {"HELLO"}, 'L', 'B'},
        {"strlen", {bin}, 'L', 'T'},
        {"ord", {"\xE9z"}, 'L', 'T'},
        {"chr", {"65"}, 'T', 'L'},
        {"chr", {"-1"}, 'T', 'L'},
        {"chr", {"300"}, 'T', 'L'},
        {"sprintf", {"%s=%d (%x)%%", "k", "42", "255"}, 'T', 'T'},
        {"trim", {" \t\n x y \r\n"}, 'T', 'T'},
        {"ltrim", {"  x  "}, 'T', 'T'},
        {"rtrim", {"  x  "}, 'T', 'T'},
        {"hex2bin", {"48656c6c6fe9"}, 'T', 'L'},
        {"bin2hex", {bin}, 'L', 'T'},
        {"hexdec", {"7fffffff"}, 'T', 'T'},
        {"octdec", {"755"}, 'T', 'T'},
        {"dechex", {"3735928559"}, 'T', 'T'},
        {"dechex", {"-1"}, 'T', 'T'},
        {"decoct", {"511"}, 'T', 'T'},
        {"base_convert", {"ff", "16", "2"}, 'T', 'T'},
        {"base_convert", {"zz", "36", "10"}, 'T', 'T'},
        {"intval", {"42"}, 'T', 'T'},
        {"intval", {"1e3"}, 'T', 'T'},
        {"intval", {"-7.9"}, 'T', 'T'},
        {"intval", {"0x1A", "16"}, 'T', 'T'},
        {"intval", {"017", "8"}, 'T', 'T'},
        {"md5", {"caf\xC3\xA9"}, 'T', 'T'},
        {"sha1", {"caf\xC3\xA9"}, 'T', 'T'},
        {"crc32", {"hello"}, 'T', 'T'},  // PHP prints the unsigned value; equal below 2^31
        {"strstr", {"user@example.com", "@"}, 'L', 'B'},
        {"stristr", {"Hello World", "WORLD"}, 'L', 'B'},
        {"str_ireplace", {"WORLD", "there", "Hello world, World!"}, 'T', 'T'},
        {"strcmp", {"b", "a"}, 'T', 'T'},
        {"strcmp", {"a", "a"}, 'T', 'T'},
        {"convert_uudecode", {"#0V%T\n`\n"}, 'T', 'L'},
    };
    // Compressed and encoded data made by PHP itself, decoded by us.
    const std::string text = "<?php eval('echo 1;'); " + std::string(500, 'x') + " \xE9\xFF";
    // Each pair names the PHP encoder and the function here that has to undo it.
    const std::pair<const char*, const char*> encoders[] = {
        {"gzdeflate", "gzinflate"},          {"gzcompress", "gzuncompress"}, {"gzencode", "gzdecode"},
        {"convert_uuencode", "convert_uudecode"}, {"base64_encode", "base64_decode"},
    };

    testsupport::TempDir dir;
    // Sends the whole list to PHP in one run. Each call is a line with the name and its arguments,
    // separated by tabs; Base64 keeps tabs, line breaks and NULs in the arguments from breaking
    // that layout. An answer line is either FALSE or a three-character prefix followed by the
    // result in Base64, and the answers come in the order of the calls.
    auto ask_php = [&](const std::vector<std::pair<std::string, std::vector<std::string>>>& calls) {
        std::string input;
        for (auto& [name, args] : calls) {
            input += name;
            for (auto& a : args) {
                input += '\t';
                input += kestrion::utils::base64::encode(a);
            }
            input += "\n";
        }
        testsupport::write_file(dir / "calls.txt", input);
        std::string out = testsupport::run_output(
            "php " + testsupport::shell_quote(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/safe_exec/oracle.php") +
            " " + testsupport::shell_quote(dir / "calls.txt"));
        std::vector<std::optional<std::string>> results;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line == "FALSE") results.emplace_back(std::nullopt);
            else results.emplace_back(*kestrion::utils::base64::decode(line.substr(3)));
        }
        EXPECT_EQ(results.size(), calls.size()) << out;
        // Brings the list to the expected length even after a mismatch, so that indexing by call
        // number stays in range. Missing answers become empty optionals. The check before it
        // cannot be an ASSERT, because those return without a value and this lambda returns one.
        results.resize(calls.size());
        return results;
    };

    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    for (auto& c : cases) calls.push_back({c.name, c.args});
    // The encoder calls follow the table, so the answer for encoder k sits at cases.size() + k.
    for (auto& [enc, dec] : encoders) calls.push_back({enc, {text}});
    auto php = ask_php(calls);

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name + " #" + std::to_string(k));
        ASSERT_TRUE(php[k]) << "PHP gave false";
        std::vector<std::string> args;
        // PHP was given the raw bytes. For the same input here, byte strings have to be turned
        // into Latin-1 text first, while text is passed on as it stands.
        for (auto& a : c.args) args.push_back(c.in == 'L' ? bytes_as_latin1(a) : a);
        auto ours = execute_wrapper_core(c.name, args);
        ASSERT_TRUE(ours);
        if (c.out == 'L') EXPECT_EQ(latin1_to_bytes(*ours), *php[k]);
        else if (c.out == 'B') EXPECT_EQ(*ours, bytes_to_latin1(*php[k]));
        else EXPECT_EQ(*ours, *php[k]);
    }
    for (size_t k = 0; k < std::size(encoders); ++k) {
        const auto& made = php[cases.size() + k];
        SCOPED_TRACE(encoders[k].second);
        ASSERT_TRUE(made);
        // The packed bytes from PHP are binary, so they enter as Latin-1 text and the result is
        // turned back into bytes before it is compared with the original.
        auto ours = call(encoders[k].second, {bytes_as_latin1(*made)});
        ASSERT_TRUE(ours);
        EXPECT_EQ(latin1_to_bytes(*ours), text);
    }
}

// The demands are only that each call returns and that a result stays within MAX_RESULT_SIZE; a
// refusal is fine. The seed is fixed and the generator's sequence is set by the C++ standard, so a
// failure can be repeated as long as the function list is unchanged.
TEST(SafeExecRandom, BoundedRandomCallsNeitherCrashNorHang) {
    std::mt19937 rng(20240611);
    // Rich in characters that the decoders treat specially: percent and ampersand sequences,
    // backslashes, uuencode keywords, NUL as the item separator, and bytes that are invalid as
    // UTF-8. The s suffix keeps what follows the NUL.
    const std::string alphabet = "aZ09%&#;x\\'\"\0\n =+/-.@ABCDEF\xC3\xA9\xFF\x80 begin end`"s;
    auto word = [&] {
        std::string s;
        size_t n = rng() % 24;
        for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string_view name = SAFE_FUNCTIONS[rng() % SAFE_FUNCTIONS.size()];
        std::vector<std::string> args;
        size_t n = rng() % 5;
        for (size_t k = 0; k < n; ++k) {
            // A quarter of the arguments are numbers, a quarter are function names, which can
            // serve as callbacks for array_map, and half are random words of 0 to 23 bytes.
            switch (rng() % 4) {
                // The generator yields 32 bits, so subtracting 2^31 spreads the numbers from
                // -2147483648 to 2147483647.
                case 0: args.push_back(std::to_string(static_cast<int64_t>(rng()) - (1ll << 31))); break;
                case 1: args.push_back(std::string(SAFE_FUNCTIONS[rng() % SAFE_FUNCTIONS.size()])); break;
                default: args.push_back(word());
            }
        }
        if (name == "str_repeat" || name == "str_pad") continue;  // sizes are the cap's test
        auto r = execute_wrapper_core(name, args);
        if (r) {
            EXPECT_LE(r->size(), MAX_RESULT_SIZE);
        }
    }
}
