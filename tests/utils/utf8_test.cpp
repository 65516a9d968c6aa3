/*
 * Checks decoding, encoding, trimming and word splitting of UTF-8, including input that is not
 * valid. Most tests are tables of byte strings; the last one compares the fast scans with a plain
 * walk over sequence_at.
 */
#include "utils/utf8.hpp"

#include <gtest/gtest.h>

using namespace kestrion::utils::utf8;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    // R is U+FFFD, the replacement character, in UTF-8. A bad lead byte does not swallow the byte
    // after it: C3 28 gives R and then "(".
    const std::string R = "\xef\xbf\xbd";
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc3\x28", R + "("},
        {"\xff\xfe", R + R},
        {"\xe2\x82", R},                 // truncated three-byte sequence: one replacement
        {"\xe2\x82x", R + "x"},
        {"\xed\xa0\x80", R + R + R},     // surrogate: its lead byte can't continue with A0
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xc0\xaf", R + R},             // overlong
    };
    for (auto& c : cases) EXPECT_EQ(to_string_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, EncodesCodePoints) {
    // 0x20AC splits into the bits 0010, 000010 and 101100, which gives E2 82 AC. Surrogates and
    // values above 0x10FFFF become U+FFFD, so the string stays valid.
    struct {
        char32_t cp;
        std::string out;
    } cases[] = {
        {0x41, "A"}, {0xE9, "\xc3\xa9"}, {0x20AC, "\xe2\x82\xac"}, {0x1F600, "\xf0\x9f\x98\x80"},
        {0xD800, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
    };
    for (auto& c : cases) {
        std::string s;
        append_code_point(s, c.cp);
        EXPECT_EQ(s, c.out);
        EXPECT_TRUE(is_valid(s));
    }
    EXPECT_FALSE(is_valid("\x80"));
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    // The literal is split after \x0B because the "a" would otherwise be read as another hex
    // digit.
    EXPECT_EQ(trim(" \t\r\n\f\x0B" "a b" "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trim("\xC2\x85x\xC2\x85"), "x");
    // Zero-width space is no white space; a stray continuation byte stops the trim.
    EXPECT_EQ(trim("\xE2\x80\x8Bx "), "\xE2\x80\x8Bx");
    // A0 alone is only the second byte of U+00A0, so it is no space and must stay.
    EXPECT_EQ(trim(" x\xA0"), "x\xA0");
    EXPECT_EQ(trim("\t \t"), "");
    EXPECT_EQ(trim_start("\xC2\xA0 x \xC2\xA0"), "x \xC2\xA0");
    EXPECT_EQ(trim_end("\xC2\xA0 x \xC2\xA0"), "\xC2\xA0 x");
    EXPECT_EQ(trim_end(" \xA0"), " \xA0");
    // Two ASCII letters and the two bytes of U+00E9 make 4.
    EXPECT_EQ(valid_up_to("ab\xC3\xA9\xFF"), 4u);
}

TEST(Utf8, FirstWordEndsAtUnicodeWhiteSpace) {
    struct Case {
        std::string in, word;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  tok en \n", "tok"},
        {"\xc2\xa0tok\xe3\x80\x80rest", "tok"},               // U+00A0, U+3000
        {"a\xe2\x80\xa8" "b", "a"},                            // U+2028
        {"\xe2\x80\x8b" "x y", "\xe2\x80\x8b" "x"},            // U+200B is not white space
        {"caf\xc3\xa9 \xc3\xa9t\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_word(c.in), c.word) << c.in;
}

TEST(Utf8, WordAtATimeScansAgreeWithCharacterWalk) {
    // Invalid bytes at every offset around the eight-byte words.
    const std::string_view bad[] = {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\x80"};
    const std::string_view good[] = {"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (std::size_t len = 0; len < 24; ++len)
        for (std::size_t at = 0; at <= len; ++at)
            for (auto g : good)
                for (auto b : bad) {
                    std::string s(len, 'a');
                    // The valid run ends at `at` plus the size of g. The first non-ASCII byte is
                    // at `at` even when g is empty, since each bad string starts with one.
                    s.insert(at, std::string(g) + std::string(b));
                    std::size_t walk = 0;
                    for (char32_t cp; walk < s.size();) {
                        // A length of 0 marks an invalid sequence and ends the reference walk.
                        std::size_t n = sequence_at(s, walk, cp);
                        if (n == 0) break;
                        walk += n;
                    }
                    EXPECT_EQ(valid_up_to(s), walk) << len << " " << at;
                    EXPECT_FALSE(is_valid(s));
                    EXPECT_FALSE(is_ascii(s));
                    EXPECT_EQ(ascii_prefix(s), at);
                    // Replacement must leave everything before the first bad byte untouched.
                    EXPECT_EQ(to_string_lossy(s).substr(0, at + g.size()), s.substr(0, at + g.size()));
                    EXPECT_TRUE(is_valid(to_string_lossy(s)));
                }
    EXPECT_TRUE(is_ascii(std::string(17, 'x')));
    // The scan starts at offset 3, but the result still counts from the start of the string: 12,
    // not 9.
    EXPECT_EQ(ascii_prefix("abcdefghijkl\xC3\xA9", 3), 12u);
}
