/*
 * Runs each replacer callback through quick::replace_all with its own pattern and compares the
 * whole output. Input that a rule refuses must come through unchanged, whether the pattern doesn't
 * match it or the callback gives the text back; the table doesn't tell these apart. The number
 * parser is also tested alone, where the kind of each error can be seen.
 */
#include "pcre2_utils/replacers.hpp"

#include <gtest/gtest.h>

#include "pcre2_utils/quick.hpp"

using namespace kestrion::pcre2_utils;

// Each callback through the ad-hoc helper with the pattern it is written for.
TEST(Replacers, DecodeWhatTheirRuleAllowsAndKeepTheRest) {
    // The chr range applies to the result and not to the operands: 256^321 is 65 and gives 'A',
    // while 0x1FF^0x100 is 255 and is kept as written.
    struct Case {
        std::string_view pattern;
        std::string (*callback)(const Groups&);
        std::string input;
        std::string expected;
    } cases[] = {
        {replacers::CHR_CALL_PATTERN, replacers::chr_call, "echo chr(72).chr(105);", "echo 'H'.'i';"},
        {replacers::CHR_CALL_PATTERN, replacers::chr_call, "CHR ( 65 )", "'A'"},
        {replacers::CHR_CALL_PATTERN, replacers::chr_call, "chr(0x41^0x20) chr(256^321)", "'a' 'A'"},
        {replacers::CHR_CALL_PATTERN, replacers::chr_call, "chr(0101) chr(08) chr(0X4a)", "'A' '\b' 'J'"},
        {replacers::CHR_CALL_PATTERN, replacers::chr_call, "chr(39) chr(92)", "''' '\\'"},
        {replacers::CHR_CALL_PATTERN, replacers::chr_call,
         "chr(200) chr(1^2^3) chr(^5) chr(0x) chr(x41) chr(4294967296) chr(0x1FF^0x100)",
         "chr(200) chr(1^2^3) chr(^5) chr(0x) chr(x41) chr(4294967296) chr(0x1FF^0x100)"},
        {replacers::BACKSLASH_ESCAPE_PATTERN, replacers::backslash_escape, "\\x41\\101\\x7f", "AA\x7f"},
        {replacers::BACKSLASH_ESCAPE_PATTERN, replacers::backslash_escape, "\\xC3 \\777 \\200", "\\xC3 \\777 \\200"},
        {replacers::PERCENT_ESCAPE_PATTERN, replacers::percent_escape, "%41%2541%c3%7E", "A%41%c3~"},
        {replacers::HTML_ENTITY_PATTERN, replacers::html_entity, "&#x41;&lt;&LT;", "A<&LT;"},
        {replacers::HTML_ENTITY_PATTERN, replacers::html_entity, "&#233;&#x1F600;&#0;",
         std::string("\xC3\xA9\xF0\x9F\x98\x80") + '\0'},
        {replacers::HTML_ENTITY_PATTERN, replacers::html_entity,
         "&gt;&amp;&quot;&apos;&nbsp;&reg;&copy;", ">&\"' \xC2\xAE\xC2\xA9"},
        {replacers::HTML_ENTITY_PATTERN, replacers::html_entity, "&#xD800;&#1114112;&hellip;&#x110000;",
         "&#xD800;&#1114112;&hellip;&#x110000;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The output of a callback isn't matched again in the same pass, so %2541 ends as %41 and
        // not as A.
        EXPECT_EQ(quick::replace_all(c.pattern, c.input, c.callback), c.expected);
    }
}

TEST(Replacers, ChrNumberRule) {
    using replacers::NumberError;
    // A leading zero means octal where the digits allow it: 0101 is 65, but 08 is 8. A bare 0x is
    // Empty, while a sign with no digits is InvalidDigit. 4294967295 is the largest value, and one
    // more is Overflow instead of wrapping to 0.
    struct Case {
        const char* text;
        std::expected<uint32_t, NumberError> expected;
    } cases[] = {
        {"65", 65u},         {"+65", 65u},        {" 0x41 ", 0x41u},   {"0X+ff", 255u},
        {"0101", 65u},       {"0", 0u},           {"00", 0u},          {"08", 8u},
        {"4294967295", 4294967295u},
        {"", std::unexpected(NumberError::Empty)},            {"0x", std::unexpected(NumberError::Empty)},
        {"+", std::unexpected(NumberError::InvalidDigit)},    {"0x+", std::unexpected(NumberError::InvalidDigit)},
        {"0x4g", std::unexpected(NumberError::InvalidDigit)}, {"-1", std::unexpected(NumberError::InvalidDigit)},
        {"4294967296", std::unexpected(NumberError::Overflow)},
    };
    for (const auto& c : cases) EXPECT_EQ(replacers::parse_chr_number(c.text), c.expected) << c.text;
}
