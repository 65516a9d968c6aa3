// Escapes, URL and HTML coding, query strings, URLs and IPv4 addresses:
// tables of calls, checked against php where the emulation means to agree.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/builtins/escaping.hpp"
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

constexpr bool PHP = true;
const PhpValue FALSE_V(false);

// The byte at index b has the value b, so the string starts with a zero byte and runs past 0x7f,
// which takes every branch that depends on a single byte.
std::string all_bytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

}  // namespace

// Strings with a zero byte give their length, or the literal would be cut there. In addcslashes a
// range may run either way: "z..a" escapes f, o, b, a and r but not the brackets. ".." with no
// start is just dots, so "..-" escapes the dot and the hyphen. Control bytes become three octal
// digits, while \xe9 merely gets a backslash.
TEST(Escaping, Backslashes) {
    // stripcslashes reads octal only after a leading 0 and takes three digits at most: \0777 gives
    // byte 0x3f and then "7", while \101 gives "101". Hex takes one or two digits, so \x4g is byte
    // 4 and "g". Letters without a meaning here, such as \a and \q, lose their backslash, but \xZ
    // and a backslash at the very end stay as they are.
    testsupport::check_builtin_cases({
        {"addslashes", {S(std::string("a'b\"c\\\0", 7))}, is(S(std::string("a\\'b\\\"c\\\\\\0", 11))), PHP},
        {"addslashes", {S(all_bytes())}, {}, PHP},
        {"addcslashes", {S("foo[bar]"), S("A..Z")}, is(S("foo[bar]")), PHP},
        {"addcslashes", {S("foo[bar]"), S("z..a")}, is(S("\\f\\o\\o[\\b\\a\\r]"))},
        {"addcslashes", {S(std::string("\0\x01\x7f\xe9", 4)), S(std::string("\0\x01\x7f\xe9", 4))},
         is(S("\\000\\001\\177\\\xe9"))},
        {"addcslashes", {S(all_bytes()), S(std::string("\0..\x1f\x7f", 5))}, {}, PHP},
        {"addcslashes", {S("a.b-c"), S("..-")}, is(S("a\\.b\\-c")), PHP},
        {"addcslashes", {S("abc"), S("")}, is(S("abc")), PHP},
        {"addcslashes", {S("abc")}, UNHANDLED},
        {"stripcslashes", {S("\\x41\\x4g\\101\\012\\e")}, is(S("A\x04g101\n\x1b"))},
        {"stripcslashes", {S("\\xZ")}, is(S("\\xZ"))},
        {"stripcslashes", {S("\\X41\\x")}, is(S("Ax"))},
        {"stripcslashes", {S("a\\")}, is(S("a\\"))},
        {"stripcslashes", {S("\\a\\b\\q\\9")}, is(S("abq9"))},
        {"stripcslashes", {S("\\0\\07\\0777")}, is(S(std::string("\0\x07\x3f" "7", 4)))},
        {"stripcslashes", {S("\\n\\t\\r\\v\\f\\\\\\'\\\"\\x41\\x7e\\012\\0")}, {}, PHP},
        {"mysql_real_escape_string", {S("it's")}, is(S("it\\'s"))},
        {"mysqli_real_escape_string", {S("it's")}, is(S("it\\'s"))},
        {"mysqli_real_escape_string", {S("link"), S("it's")}, is(S("link"))},
        {"mysql_real_escape_string", {S(std::string("\0\n\r\x1a\"'\\x", 8))}, is(S("\\0\\n\\r\\Z\\\"\\'\\\\x"))},
    });
}

// A percent sign without two hex digits after it is copied: "%%41%zz%" becomes "%A%zz%".
// http_build_query joins keys and values without encoding them and writes a nested array as
// "Array". parse_str skips empty pairs, lets the last of two equal keys win and takes "x[]" as a
// plain key.
TEST(Escaping, Urls) {
    // parse_url needs "://" and otherwise answers an empty array. The host runs to the next slash
    // with its port, and the path takes all the rest, query and fragment included. With no slash
    // after the host there is no path key.
    testsupport::check_builtin_cases({
        {"urlencode", {S("a b+c~")}, is(S("a%20b%2Bc~"))},
        {"rawurlencode", {S("a b+c~")}, is(S("a%20b%2Bc~")), PHP},
        // Both names encode as php's rawurlencode does.
        {"rawurlencode", {S(all_bytes())}, {}, PHP},
        {"urldecode", {S("a+b%41%4")}, is(S("a bA%4")), PHP},
        {"rawurldecode", {S("a+b%41%4")}, is(S("a bA%4"))},
        {"urldecode", {S("%e9%C3%a9%%41%zz%")}, is(S("\xe9\xc3\xa9%A%zz%")), PHP},
        {"http_build_query", {M({{"a", S("x y")}, {"0", I(1)}, {"b", L({I(1)})}})}, is(S("a=x y&0=1&b=Array"))},
        {"http_build_query", {M({{"a", S("x")}, {"b", I(1)}})}, is(S("a=x&b=1")), PHP},
        {"http_build_query", {L({S("p"), S("q")})}, is(S("0=p&1=q")), PHP},
        {"http_build_query", {S("a=b")}, is(S(""))},
        {"http_build_query", {L({})}, is(S("")), PHP},
        {"parse_str", {S("a=1&&b&c=%41+B&a=2")}, is(M({{"a", S("2")}, {"b", S("")}, {"c", S("A B")}}))},
        {"parse_str", {S("x[]=1&5=y&=z")}, is(M({{"x[]", S("1")}, {"5", S("y")}, {"", S("z")}}))},
        {"parse_str", {S("")}, is(L({}))},
        {"parse_url", {S("ftp://h:8080/p/q?x=1#f")},
         is(M({{"scheme", S("ftp")}, {"host", S("h:8080")}, {"path", S("/p/q?x=1#f")}}))},
        {"parse_url", {S("mailto:x")}, is(L({}))},
        {"parse_url", {S("ftp://")}, is(M({{"scheme", S("ftp")}, {"host", S("")}}))},
        {"parse_url", {S("://")}, is(M({{"scheme", S("")}, {"host", S("")}}))},
        {"parse_url", {S("//")}, is(L({}))},
    });
}

// Decoding works in passes, with &amp; before &lt;: "&amp;lt;" first becomes "&lt;" and then "<".
// Changing that order would change the answer. &#039; is known, but &#39; and &eacute; are left
// alone.
TEST(Escaping, Html) {
    testsupport::check_builtin_cases({
        {"htmlspecialchars", {S("<a href='x'>&amp;\"")}, is(S("&lt;a href=&#039;x&#039;&gt;&amp;amp;&quot;")), PHP},
        {"htmlentities", {S("<\xc3\xa9>")}, is(S("&lt;\xc3\xa9&gt;"))},
        {"html_entity_decode", {S("&amp;lt;")}, is(S("<"))},
        {"htmlspecialchars_decode", {S("&amp;lt;")}, is(S("<"))},
        {"html_entity_decode", {S("&eacute;&#39;")}, is(S("&eacute;&#39;"))},
        {"html_entity_decode", {S("&lt;b&gt; &quot;x&quot; &#039; &amp;")}, is(S("<b> \"x\" ' &")), PHP},
        {"htmlspecialchars_decode", {S("&lt;b&gt; &quot;x&quot; &#039; &amp;")}, is(S("<b> \"x\" ' &")), PHP},
    });
}

// The entity decoders stop replacing once the run's deadline has passed.
TEST(Escaping, EntityDecodingStopsAtTheDeadline) {
    // One second in the past, so the deadline has already gone by before the first replacement.
    builtins::set_vm_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    builtins::Answer a = builtins::call_direct("html_entity_decode", std::vector<PhpValue>{S("&amp;&lt;")});
    // Cleared before the ASSERT below, which would leave the function on failure and let the
    // expired deadline reach later tests.
    builtins::set_vm_deadline(std::nullopt);
    ASSERT_TRUE(a && a->is_string());
    EXPECT_EQ(a->string_value().bytes(), "&amp;&lt;");
}

TEST(Escaping, Ipv4) {
    testsupport::check_builtin_cases({
        {"filter_var", {S("1.2.3.4"), I(275)}, is(S("1.2.3.4")), PHP},
        {"filter_var", {S("1.2.3.4"), S("FILTER_VALIDATE_IP")}, is(S("1.2.3.4"))},
        {"filter_var", {S("1.2.3.256"), I(275)}, is(FALSE_V), PHP},
        {"filter_var", {S("1.2.3"), I(275)}, is(FALSE_V), PHP},
        {"filter_var", {S("1.2.3.4.5"), I(275)}, is(FALSE_V), PHP},
        {"filter_var", {S("1..3.4"), I(275)}, is(FALSE_V), PHP},
        {"filter_var", {S("::1"), I(275)}, is(FALSE_V)},
        {"filter_var", {S("010.+2.3.4"), I(275)}, is(S("010.+2.3.4"))},
        {"filter_var", {L({S("x")}), I(274)}, is(L({S("x")}))},
        {"filter_var", {I(7)}, is(I(7))},
        {"ip2long", {S("127.0.0.1")}, is(I(2130706433)), PHP},
        {"ip2long", {S("255.255.255.255")}, is(I(4294967295LL)), PHP},
        {"ip2long", {S("001.002.003.004")}, is(I(16909060))},
        {"ip2long", {S(" 1.2.3.4")}, is(FALSE_V), PHP},
        {"ip2long", {S("1.2.3.-4")}, is(FALSE_V), PHP},
        {"ip2long", {S("1.2.3.4\xff")}, is(FALSE_V), PHP},
        {"long2ip", {I(2130706433)}, is(S("127.0.0.1")), PHP},
        {"long2ip", {I(-1)}, is(S("255.255.255.255")), PHP},
        {"long2ip", {I(4294967296LL)}, is(S("0.0.0.0")), PHP},
        {"long2ip", {S("16909060")}, is(S("1.2.3.4")), PHP},
        {"mb_convert_encoding", {L({S("x")}), S("UTF-8")}, is(L({S("x")}))},
        {"mb_detect_encoding", {}, is(S("UTF-8"))},
        {"mb_detect_encoding", {S("\xff")}, is(S("UTF-8"))},
    });
}

TEST(Escaping, MissingArgumentIsUnhandled) {
    // Walking the table itself means a builtin added there is covered without a new row here.
    for (const builtins::BuiltinCase& c : builtins::escaping_builtins()) {
        // This one answers "UTF-8" even without an argument, as the Ipv4 table checks.
        if (c.name == "mb_detect_encoding") continue;
        EXPECT_FALSE(builtins::call_direct(c.name, {})) << c.name;
    }
}

TEST(Escaping, UrlDecodeBytes) {
    // Hex digits count in either case, a plus becomes a blank, and the cut-off "%2" is copied.
    EXPECT_EQ(builtins::url_decode_bytes("%41%4a%4A+%2"), "AJJ %2");
    // Both lengths are given because a decoded zero byte must not end the string: four bytes go in
    // and two come out.
    EXPECT_EQ(builtins::url_decode_bytes(std::string("%00\xff", 4)), std::string("\0\xff", 2));
}
