#include "scanner/normalize.hpp"

#include <gtest/gtest.h>

#include "remedor/encoding.hpp"

using namespace kestrion::scanner::normalize;
using namespace std::string_literals;

TEST(NormalizePhpContent, DropsAtSignsAndSpacesNextToOperators) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a = b", "a=b"},
        {"! x", "! x"},           // "!" only counts after a space
        {"x !", "x!"},
        {") x", ") x"},
        {"x )", "x)"},
        {"$ x", "$ x"},
        {"x $y", "x$y"},
        {"a\t=\tb", "a\t=\tb"},   // only the space is white space here
        {"a    =    b", "a=b"},   // the whole run goes
        {"echo   foo", "echo   foo"},
        {"@$x = @f( 1 ,2 );", "$x=f(1,2);"},
        {"   ; x", ";x"},
        {"x   ", "x   "},         // no byte after the run
        {"_ a", "_a"},
        {"a + b", "a + b"},       // "+" is no operator byte here
        {"=@ x", "= x"},          // the at-sign stands before the space in the input
        {"", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(normalize_php_content(c.in), c.out) << c.in;
        EXPECT_EQ(normalize_php_content_bytes(c.in), c.out) << c.in;
    }
}

TEST(StripPhpWhitespace, FoldsAndReadsLossily) {
    EXPECT_EQ(strip_php_whitespace("<?php\n//c\n$a = 1;"), "<?php\n $a = 1;");
    EXPECT_EQ(strip_php_whitespace("<?php  $a\xFF = 1; /* x */"), "<?php $a\xEF\xBF\xBD = 1;");
    EXPECT_EQ(strip_php_whitespace("abc\xE2\x82"), "abc\xEF\xBF\xBD");
    // What --decode prints.
    EXPECT_EQ(normalize_php_content(strip_php_whitespace("<?php\n// hi\n$a = @f( $b ) ;\necho   $a;\n")),
              "<?php\n$a=f($b);echo$a;");
}

TEST(DecodeUtf8Char, FirstCharacterOfValidText) {
    EXPECT_EQ(decode_utf8_char("A"), U'A');
    EXPECT_EQ(decode_utf8_char("\xD0\x90x"), U'\u0410');
    EXPECT_EQ(decode_utf8_char("\xF0\x9F\x98\x80"), U'\U0001F600');
    EXPECT_EQ(decode_utf8_char(""), std::nullopt);
    EXPECT_EQ(decode_utf8_char("A\xFF"), std::nullopt);  // an invalid sequence anywhere
    EXPECT_EQ(decode_utf8_char("\xD0"), std::nullopt);
}

TEST(TransliterateToLatin, LookAlikes) {
    struct {
        char32_t c;
        std::optional<char> out;
    } cases[] = {
        {U'\u0410', 'A'},   // Cyrillic A
        {U'\uFF41', 'a'},   // fullwidth a
        {U'\uFF01', '!'},
        {U'\uFF5E', '~'},
        {U'\uFF00', std::nullopt},
        {U'\uFF5F', std::nullopt},
        {U'\u00A0', ' '},
        {U'\u201C', '"'},
        {U'\u2019', '\''},
        {U'\u2212', '-'},
        {U'\u2026', '.'},
        {U'\u0392', 'B'},
        {U'\u03BD', 'v'},
        {U'\u017F', 's'},
        {U'\u00DF', 's'},
        {U'\u00DE', 'P'},
        {U'\u1E6B', 't'},
        {U'\u0138', 'k'},
        {U'\u4E2D', std::nullopt},
        {U'A', std::nullopt},   // ASCII itself is not mapped
        {U'\u00D7', std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(transliterate_to_latin(c.c), c.out) << static_cast<uint32_t>(c.c);
}

TEST(TransliterateToLatin, MapsExactlyTheTableAndOnlyToPrintableAscii) {
    // 298 listed code points plus the 94 fullwidth forms; a transcription slip
    // (a dropped or duplicated row) changes the count.
    int mapped = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (auto r = transliterate_to_latin(static_cast<char32_t>(cp))) {
            ++mapped;
            EXPECT_GE(*r, 0x20) << cp;
            EXPECT_LE(*r, 0x7E) << cp;
        }
    }
    EXPECT_EQ(mapped, 298 + 94);
}
