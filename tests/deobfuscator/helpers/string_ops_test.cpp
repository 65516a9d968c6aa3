/*
 * Runs tables of input and expected text through the helpers that undo backslash escapes, undo
 * percent-encoding and join chained string literals. Malformed sequences are part of the tables,
 * because the helpers return text for them instead of failing.
 */
#include "deobfuscator/helpers/string_ops.hpp"

#include <gtest/gtest.h>

using namespace kestrion::deobfuscator::helpers::string_ops;
using namespace std::string_literals;

// Octal escapes take up to three digits: "\0123" uses 012, which is 10, a line feed, and leaves
// the 3. "\400" would be 256, too large for a byte, so only the backslash goes.
TEST(Stripcslashes, Escapes) {
    struct {
        std::string in, out;
    } cases[] = {
        {"abc\\", "abc\\"},
        {"\\q", "q"},
        {"\\e", "e"},
        {"\\8", "8"},
        {"\\101", "A"},
        {"\\0", "\0"s},
        {"\\0z", "\0z"s},
        {"\\0123", "\n3"},
        {"\\400", "400"},
        {"\\777", "777"},
        {"\\x41", "A"},
        {"\\x4g", "\x04g"},
        {"\\X41", "A"},
        {"\\Xg", "xg"},
        {"\\x", "x"},
        {"\\x414", "A4"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\x07\x08\x0C\n\r\t\x0B"},
        {"\\'\\\"\\\\", "'\"\\"},
        {"\\xE9", "\xEF\xBF\xBD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (auto& c : cases) EXPECT_EQ(stripcslashes(c.in), c.out) << c.in;
    // Here E9 becomes U+00E9, whereas stripcslashes gives the replacement character.
    EXPECT_EQ(stripcslashes_latin1("\\xE9"), "\xC3\xA9");
    EXPECT_EQ(stripcslashes_latin1("\xC3\xA9"), "\xC3\x83\xC2\xA9");
    EXPECT_EQ(stripcslashes_latin1("\\101\\x42"), "AB");
}

// Decoded bytes become separate Latin-1 characters, so "%C3%A9" gives two.
TEST(Urldecode, PercentAndPlus) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%4", "%4"},
        {"%", "%"},
        {"x%", "x%"},
        {"%zz", "%zz"},
        {"%+z", "%+z"},
        {"%+9", "\t"},
        {"%-9", "%-9"},
        {"%\xC3\xA9" "1", "%\xC3\xA9" "1"},
        {"%%41", "%%41"},
        {"%E9", "\xC3\xA9"},
        {"%C3%A9", "\xC3\x83\xC2\xA9"},
        {"%41%42", "AB"},
    };
    for (auto& c : cases) EXPECT_EQ(urldecode(c.in), c.out) << c.in;
}

// Works on plain text, so comments are changed too.
TEST(ConcatStringsInContent, JoinsChainedLiterals) {
    struct {
        std::string in, out;
    } cases[] = {
        {"'a'.'b'.'c'", "'abc'"},
        {"'a' . $b", "'a' . $b"},
        {"'' . ''", "''"},
        {"no quotes at all", "no quotes at all"},
        {"\"a\" + \"b\"", "\"ab\""},
        {"'a' .\n\t'b'", "'ab'"},
        {"'a'.\"b\"", "'ab\""},            // the quotes need not match
        {"'a' ..+. 'b'", "'ab'"},
        {"// 'x'.'y' in a comment", "// 'xy' in a comment"},
        {"'a'.'b'.'c'.'d'.'e'", "'abcde'"},
    };
    for (auto& c : cases) EXPECT_EQ(concat_strings_in_content(c.in), c.out) << c.in;
}
