// pack and unpack, and the byte-for-byte codings (hex, uuencode,
// quoted-printable, rot13): tables of calls, checked against php where the
// emulation means to agree with it.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/builtin_limits.hpp"
#include "../../support/cpu_time.hpp"
#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/builtins/mod.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::CaseRow;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Fourth column of a row: it has the call's answer compared with php's as well. Rows without it
// hold answers that the emulation gives on its own terms.
constexpr bool PHP = true;
// A builtin that returns false has given an answer, which a row keeps apart from UNHANDLED.
const PhpValue FALSE_V(false);
PhpValue EMPTY_ARRAY() { return L({}); }

// Builds strings that hold NUL or bytes above 0x7f, where a plain literal would stop at the first
// NUL. The cast keeps the low eight bits, so 0xff becomes the byte ff whether char is signed or
// not.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Gives the bytes of a string answer as a copy that outlives the local answer. A missing or
// non-string answer turns into a readable text instead of being dereferenced, so a comparison
// fails with the real answer in its message.
std::string call_bytes(std::string_view name, std::vector<PhpValue> args) {
    builtins::Answer a = builtins::call_direct(name, args);
    if (!a || !a->is_string()) return "<not a string: " + testsupport::answer_text(a) + ">";
    return std::string(a->string_value().bytes());
}

}  // namespace

// H puts the first digit of a pair in the high half of the byte and h in the low half, so H2 of
// "14" would be 0x14 but h2 gives 0x41, "A". An odd last digit is filled up with zero: "41424"
// becomes 41 42 40. A count beyond the digits given is cut back, as H9 of "41" shows.
TEST(Pack, Codes) {
    // The rows also fix how many arguments a code uses up. a0 takes one and writes nothing, C0
    // takes none, x2 skips two and x* skips none, so the C after it still finds its 65. Too few
    // arguments, or a count of 2^64, leave the call unhandled.
    testsupport::check_builtin_cases({
        {"pack", {S("a5"), S("ab")}, is(S(std::string("ab\0\0\0", 5))), PHP},
        {"pack", {S("A5"), S("ab")}, is(S("ab   ")), PHP},
        {"pack", {S("a1"), S("abc")}, is(S("a")), PHP},
        {"pack", {S("a*"), S("abc")}, is(S("abc")), PHP},
        {"pack", {S("a0"), S("abc")}, is(S("")), PHP},
        {"pack", {S("a0C"), S("abc"), I(65)}, is(S("A")), PHP},
        {"pack", {S("H*"), S("41424")}, is(S(bytes({0x41, 0x42, 0x40}))), PHP},
        {"pack", {S("h2"), S("14")}, is(S("A")), PHP},
        {"pack", {S("H*"), S("zz")}, is(S(bytes({0}))), PHP},
        {"pack", {S("H3"), S("4142")}, is(S(bytes({0x41, 0x40}))), PHP},
        {"pack", {S("H9"), S("41")}, is(S("A")), {}},
        {"pack", {S("h*"), S("4142")}, is(S(bytes({0x14, 0x24}))), PHP},
        {"pack", {S("nvc"), I(258)}, UNHANDLED},
        {"pack", {S("x"), I(1)}, is(S(""))},
        {"pack", {S("x2C"), I(1), I(2), I(65)}, is(S("A"))},
        {"pack", {S("x*C"), I(65)}, is(S("A"))},
        {"pack", {S("C3"), I(1), I(2)}, UNHANDLED},
        {"pack", {S("C*")}, is(S("")), PHP},
        {"pack", {S("C*"), I(1), I(2), I(3)}, is(S(bytes({1, 2, 3}))), PHP},
        {"pack", {S("C0C"), I(66)}, is(S("B")), PHP},
        {"pack", {S("N"), S("12abc")}, is(S(bytes({0, 0, 0, 12}))), PHP},
        {"pack", {S("N"), PhpValue(3.9)}, is(S(bytes({0, 0, 0, 3}))), PHP},
        {"pack", {S("N"), I(-1)}, is(S(bytes({0xff, 0xff, 0xff, 0xff}))), PHP},
        {"pack", {S("C18446744073709551616"), I(1)}, UNHANDLED},
        {"pack", {S(""), I(1)}, is(S(""))},
        {"pack", {}, is(S(""))},
        {"pack", {S("a")}, UNHANDLED},
    });
}

// Every integer code over values that cross each width's edges, against php.
TEST(Pack, IntegerCodesAgreeWithPhp) {
    // An integer code keeps the low bits that fit its width: 256 under C is the byte 0, and
    // 4294967301 (the sum below) under N is 00 00 00 05.
    const int64_t values[] = {0, 1, -1, 127, 128, 255, 256, 65535, 65536, -32768, 2147483647, -2147483648LL,
                              4294967295LL, 4294967296LL + 5, INT64_MAX, INT64_MIN};
    std::vector<CaseRow> rows;
    // The answer column stays empty because php supplies the expected bytes; six codes over
    // sixteen values make 96 rows.
    for (const char* code : {"C", "c", "n", "v", "N", "V"})
        for (int64_t v : values) rows.push_back({"pack", {S(code), I(v)}, {}, PHP});
    // Six codes without a count take one argument each and write 2+2+4+4+1+1 = 14 bytes, which
    // shows that neighbouring codes do not disturb each other's place.
    rows.push_back({"pack", {S("nvNVcC"), I(1), I(2), I(3), I(4), I(-5), I(6)}, {}, PHP});
    testsupport::check_builtin_cases(rows);
}

TEST(Pack, OutputHeldToTheMaxStringSize) {
    // Runs before the scope below, so it meets the default limit of 10485760 bytes. A single item
    // that is too long is cut to the limit, not refused.
    EXPECT_EQ(call_bytes("pack", {S("a20000000"), S("x")}).size(), 10485760u);
    testsupport::BuiltinLimitsScope limits(1000, 100000);
    // One x and 999 spaces make the 1000 bytes that the limit leaves of the 2000 asked for.
    EXPECT_EQ(call_bytes("pack", {S("A2000"), S("x")}), std::string("x").append(999, ' '));
    // Many padded items together may not pass it either.
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct("pack", std::vector<PhpValue>{S("a600a600"), S("x"), S("y")})),
              "b0");
    // The limit itself is still allowed: 500 and 500 come to exactly 1000, where the 1200 above
    // are too many.
    EXPECT_EQ(call_bytes("pack", {S("a500a500"), S("x"), S("y")}).size(), 1000u);
}

// A slash alone separates items, and what follows code and count is the key, so "NnC" is one N
// named "nC". A count numbers the keys: C2x gives x1 and x2. A count of zero reads nothing, which
// leaves the byte in "C0k/Ck" for the second item. Data too short for a number gives an empty
// array.
TEST(Unpack, Codes) {
    testsupport::check_builtin_cases({
        {"unpack", {S("Nlen/a*data"), S(bytes({0, 0, 0, 3}) + "abc")}, is(M({{"len", I(3)}, {"data", S("abc")}})), PHP},
        {"unpack", {S("C2x/Cy"), S(bytes({1, 2, 3}))}, is(M({{"x1", I(1)}, {"x2", I(2)}, {"y", I(3)}})), PHP},
        {"unpack", {S("NnC"), S(bytes({0, 0, 0, 1}))}, is(M({{"nC", I(1)}})), PHP},
        {"unpack", {S("c"), S(bytes({0xff}))}, {}, PHP},
        {"unpack", {S("N"), S(bytes({0xff, 0xff, 0xff, 0xff}))}, {}, PHP},
        {"unpack", {S("V"), S(bytes({1, 2, 3, 4}))}, {}, PHP},
        {"unpack", {S("n2v"), S(bytes({1, 2, 3, 4, 5, 6}))}, {}, PHP},
        {"unpack", {S("N"), S("abc")}, is(EMPTY_ARRAY())},
        {"unpack", {S("a*"), S(std::string("ab \0", 4))}, {}, PHP},
        {"unpack", {S("H3"), S(bytes({0xab, 0xcd}))}, {}, PHP},
        {"unpack", {S("h*"), S(bytes({0xab}))}, {}, PHP},
        {"unpack", {S("H*"), S(bytes({0x01, 0xfe}))}, {}, PHP},
        {"unpack", {S("C"), S("abc"), I(5)}, is(EMPTY_ARRAY())},
        {"unpack", {S("C"), S("abc"), I(1)}, {}, PHP},
        {"unpack", {S("C0k/Ck"), S("a")}, is(M({{"k", I(97)}})), PHP},
        {"unpack", {S("a0")}, is(EMPTY_ARRAY())},
        {"unpack", {}, is(EMPTY_ARRAY())},
        {"unpack", {S("C99999999999999999999"), S("a")}, UNHANDLED},
        {"unpack", {S("C\xff"), S("a")}, UNHANDLED},
    });
}

// Rows whose answers the tables above cannot write inline.
TEST(Unpack, KeysAndPositions) {
    // Unnamed values are numbered from 1, so the expected arrays need integer keys that begin
    // there; M writes string keys.
    auto list = [](std::vector<std::pair<int64_t, PhpValue>> items) {
        kestrion::php_vm::value::PhpMap map;
        for (auto& [k, v] : items) map.emplace(kestrion::php_vm::value::PhpArrayKey(k), v);
        return PhpValue(kestrion::php_vm::value::PhpArray(std::move(map)));
    };
    // x moves forward and X back, with * meaning back to the start. On "abc", C/x/C reads 97 and
    // 99, while C/X/C reads 97 twice. A move past the end or an unknown code such as Z ends the
    // reading and keeps the values found so far. The C/C row is not compared with php, where the
    // second value would replace the first under key 1.
    testsupport::check_builtin_cases({
        {"unpack", {S("C*"), S("ab")}, is(list({{1, I(97)}, {2, I(98)}})), PHP},
        // Unnamed items share one key counter.
        {"unpack", {S("C/C"), S("ab")}, is(list({{1, I(97)}, {2, I(98)}}))},
        {"unpack", {S("c"), S(bytes({0xff}))}, is(list({{1, I(-1)}}))},
        {"unpack", {S("N"), S(bytes({0xff, 0xff, 0xff, 0xff}))}, is(list({{1, I(4294967295LL)}}))},
        // Only NUL and space are trimmed by A; the tab stops it.
        {"unpack", {S("A*"), S(std::string("ab \0\t ", 6))}, is(list({{1, S(std::string("ab \0\t", 5))}}))},
        {"unpack", {S("H3"), S(bytes({0xab, 0xcd}))}, is(list({{1, S("abc")}}))},
        {"unpack", {S("h*"), S(bytes({0xab}))}, is(list({{1, S("ba")}}))},
        {"unpack", {S("H5"), S(bytes({0xab}))}, is(list({{1, S("ab")}}))},
        {"unpack", {S("a2"), S("abc"), I(5)}, is(list({{1, S("")}}))},
        {"unpack", {S("a"), S("abc"), I(-1)}, is(list({{1, S("")}}))},
        {"unpack", {S("x/X*/a"), S("ab")}, is(list({{1, S("a")}}))},
        {"unpack", {S("C/Z/C"), S("abc")}, is(list({{1, I(97)}}))},
        {"unpack", {S("C/x/C"), S("abc")}, is(list({{1, I(97)}, {2, I(99)}}))},
        {"unpack", {S("C/X/C"), S("abc")}, is(list({{1, I(97)}, {2, I(97)}}))},
        {"unpack", {S("x5/C"), S("abc")}, is(EMPTY_ARRAY())},
        // A name that is a number stays a string key.
        {"unpack", {S("C*5"), S("a")}, is(M({{"5", I(97)}}))},
    });
}

// pack's output read back by unpack, compared with php doing the same.
TEST(Unpack, ReadsWhatPackWrote) {
    // The same codes as in the pack call below, with a name added to each. 305419896 is 0x12345678
    // and 4660 is 0x1234, so a swapped byte order would change the numbers. The count of H is in
    // digits: H4 covers two bytes.
    const std::string format = "Nbig/vlittle/C2pair/a3text/H4hex";
    builtins::Answer packed = builtins::call_direct(
        "pack", std::vector<PhpValue>{S("NvC2a3H4"), I(305419896), I(4660), I(7), I(255), S("xyz"), S("beef")});
    // Has to stop the test on failure, since the row below dereferences the answer.
    ASSERT_TRUE(packed && packed->is_string());
    testsupport::check_builtin_cases({
        {"unpack", {S(format), *packed},
         is(M({{"big", I(305419896)}, {"little", I(4660)}, {"pair1", I(7)}, {"pair2", I(255)}, {"text", S("xyz")},
               {"hex", S("beef")}})),
         PHP},
    });
}

// A short format can revisit the data without end; what one call builds is
// bounded by the run's limits.
TEST(Unpack, RevisitingFormatsAreBounded) {
    testsupport::BuiltinLimitsScope limits(1 << 20, 1000);
    // True for the answer false alone; an unhandled call or a partly filled array does not count
    // as refused.
    auto refused = [](const std::string& format, const std::string& data) {
        builtins::Answer a = builtins::call_direct("unpack", std::vector<PhpValue>{S(format), S(data)});
        return a && a->is_bool() && !a->bool_value();
    };
    // X* returns to the start after each read, so the work grows with the format. Over 100 bytes
    // the first format would make 2,000,000 values against a limit of 1000. The second keeps
    // writing to k, so its array never has more than one entry. The third copies 100000 bytes a
    // round and passes 1048576 in round 11.
    std::string items, same_key, strings;
    for (int i = 0; i < 20000; ++i) items += "C*/X*/";
    for (int i = 0; i < 20000; ++i) same_key += "Ck/X*/";
    for (int i = 0; i < 20000; ++i) strings += "a*k/X*/";
    testsupport::CpuTimer cpu;
    EXPECT_TRUE(refused(items, std::string(100, 'x')));
    // Replacing one key again and again counts as well.
    EXPECT_TRUE(refused(same_key, "a"));
    EXPECT_TRUE(refused(strings, std::string(100000, 'y')));
    // The answer false is not enough by itself: it must come while the work is still small, not
    // after the format has been walked to its end.
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(2));
    // Within the limits the same shapes still work.
    builtins::Answer ok = builtins::call_direct("unpack", std::vector<PhpValue>{S("C*/X*/C*"), S(std::string(100, 'x'))});
    ASSERT_TRUE(ok && ok->is_array());
    // Two passes over 100 bytes, numbered by the one shared counter, fill 200 separate keys.
    EXPECT_EQ(ok->array_value().size(), 200u);
}

TEST(ByteCodings, Hex) {
    std::string all;
    // The counter is an int because a byte-sized one would wrap before reaching 256.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // bin2hex turns a number into its decimal text first, so 255 gives the codes of "2", "5" and
    // "5". hex2bin refuses the whole input for an odd length or one bad digit and returns no
    // partial result, yet empty input is valid.
    testsupport::check_builtin_cases({
        {"bin2hex", {S(bytes({0x01, 0xff}))}, is(S("01ff")), PHP},
        {"bin2hex", {S(all)}, {}, PHP},
        {"bin2hex", {I(255)}, is(S("323535")), PHP},
        {"hex2bin", {S("4142aBcD")}, is(S(bytes({0x41, 0x42, 0xab, 0xcd}))), PHP},
        {"hex2bin", {S("abc")}, is(FALSE_V), PHP},
        {"hex2bin", {S("zz")}, is(FALSE_V), PHP},
        {"hex2bin", {S("4 ")}, is(FALSE_V), PHP},
        {"hex2bin", {S("")}, is(S("")), PHP},
        {"bin2hex", {}, UNHANDLED},
        {"hex2bin", {}, UNHANDLED},
    });
}

TEST(ByteCodings, Uuencode) {
    // "Cat" is 43 61 74, in groups of six bits 16, 54, 5 and 52; adding 32 to each gives "0V%T".
    // The length is coded the same way, so "#" is 3 and "!" is 1. A group with fewer than four
    // characters yields nothing.
    testsupport::check_builtin_cases({
        {"convert_uuencode", {S("")}, is(S(" \n"))},
        {"convert_uuencode", {S("Cat")}, is(S("#0V%T\n \n"))},
        // A zero 6-bit group is a space, not php's backquote.
        {"convert_uuencode", {S(std::string(3, '\0'))}, is(S("#    \n \n"))},
        {"convert_uudecode", {S("#0V%T\n`\n")}, is(S("Cat")), PHP},
        {"convert_uudecode", {S("#0V%T\r\n \r\n")}, is(S("Cat"))},
        {"convert_uudecode", {S("\n\n#0V%T")}, is(S("Cat"))},
        // The length byte caps what a line yields; a space line ends decoding.
        {"convert_uudecode", {S("!0V%T\n \n#0V%T\n")}, is(S("C"))},
        {"convert_uudecode", {S("#0V%")}, is(S(""))},
        {"convert_uudecode", {S("")}, is(S(""))},
        {"convert_uuencode", {}, UNHANDLED},
        {"convert_uudecode", {}, UNHANDLED},
    });
    // A line holds 45 bytes, so 46 need two: "M" is 32 + 45 and "!" is 32 + 1.
    std::string first = call_bytes("convert_uuencode", {S(std::string(46, 'q'))});
    EXPECT_EQ(first[0], 'M');
    EXPECT_EQ(first[first.find('\n') + 1], '!');
}

// Our encoding decodes to the input with our decoder and with php's.
TEST(ByteCodings, UuencodeRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::vector<CaseRow> rows;
    // The lengths cover a padded group, a full line, one byte too many and two full lines. The 90
    // zero bytes encode to spaces, which the decoder must not take for the space line that ends
    // the data.
    for (const std::string& input : {std::string("x"), std::string("Cat"), std::string(45, 'm'), std::string(46, 'n'),
                                     std::string(90, '\0'), all}) {
        std::string encoded = call_bytes("convert_uuencode", {S(input)});
        EXPECT_EQ(call_bytes("convert_uudecode", {S(encoded)}), input);
        // The same encoded text goes to php's decoder too, so a mistake shared by our encoder and
        // decoder would still show.
        rows.push_back({"convert_uudecode", {S(encoded)}, is(S(input)), PHP});
    }
    testsupport::check_builtin_cases(rows);
}

TEST(ByteCodings, QuotedPrintable) {
    // A line holds 75 characters before the closing "=". After 73 letters "=3D" would reach 76 and
    // moves down; after 72 it ends at 75 and stays. In decoding, "=" before a line break joins the
    // lines, while an "=" without two hex digits or a line break after it is kept as it is.
    testsupport::check_builtin_cases({
        {"quoted_printable_decode", {S("a=3Db=\r\nc=4")}, is(S("a=bc=4")), PHP},
        {"quoted_printable_decode", {S("x=3d")}, is(S("x=")), PHP},
        {"quoted_printable_decode", {S("a=\nb")}, is(S("ab")), PHP},
        {"quoted_printable_decode", {S("a=\n")}, is(S("a"))},
        {"quoted_printable_decode", {S("=E9=zz")}, is(S("\xe9=zz")), PHP},
        {"quoted_printable_decode", {S("a=")}, is(S("a="))},
        {"quoted_printable_encode", {S("a=b")}, is(S("a=3Db")), PHP},
        {"quoted_printable_encode", {S("\xe9")}, is(S("=E9"))},
        {"quoted_printable_encode", {S("a\tb\r\nc\x01")}, is(S("a\tb\r\nc=01"))},
        {"quoted_printable_encode", {S(std::string(80, 'a'))}, is(S(std::string(75, 'a') + "=\r\n" + std::string(5, 'a'))), PHP},
        // An escape that would pass column 75 moves to the next line.
        {"quoted_printable_encode", {S(std::string(73, 'a') + "=")}, is(S(std::string(73, 'a') + "=\r\n=3D")), PHP},
        {"quoted_printable_encode", {S(std::string(72, 'a') + "==")}, is(S(std::string(72, 'a') + "=3D=\r\n=3D")), PHP},
        {"quoted_printable_encode", {S(std::string(70, 'a') + "\r\n" + std::string(70, 'b'))}, {}, PHP},
        {"quoted_printable_decode", {}, UNHANDLED},
        {"quoted_printable_encode", {}, UNHANDLED},
    });
    std::string all;
    // With CR and LF replaced, the line breaks in the encoded text are those the encoder adds, and
    // decoding has to remove every one of them. Three copies, 768 bytes, spread over many lines.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b == '\r' || b == '\n' ? 'x' : b);
    all = all + all + all;
    EXPECT_EQ(call_bytes("quoted_printable_decode", {S(call_bytes("quoted_printable_encode", {S(all)}))}), all);
}

TEST(ByteCodings, Rot13) {
    // The second row has the letters on both sides of the turn (M and N) and the neighbours of the
    // letter ranges: "@" before A, "[" after Z, "`" before a and "{" after z. Applying the
    // function twice gives the input back, as the third row shows.
    testsupport::check_builtin_cases({
        {"str_rot13", {S("Hello, World!")}, is(S("Uryyb, Jbeyq!")), PHP},
        {"str_rot13", {S("AMNZamnz\xc3\xa9[`{@")}, {}, PHP},
        {"str_rot13", {S("Uryyb, Jbeyq!")}, is(S("Hello, World!"))},
        {"str_rot13", {}, UNHANDLED},
    });
}
