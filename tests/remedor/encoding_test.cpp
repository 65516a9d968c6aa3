/*
 * Checks the path a file's bytes take through the encoding functions: detect_encoding picks an
 * encoding, to_utf8 decodes with it and drops the BOM, and from_utf8 encodes the edited text
 * again, looking at the original bytes to decide whether a BOM belongs in front. A separate test
 * covers the byte-preserving reading, which takes no encoding. Many literals carry the `s` suffix
 * because they contain zero bytes, at which a plain literal would end when turned into a string.
 */
#include "remedor/encoding.hpp"

#include <gtest/gtest.h>

#include "utils/utf8.hpp"

using namespace kestrion::remedor::encoding;
using namespace std::string_literals;

namespace {

// Gives failures and traces a readable name instead of a number. The switch has no default, so a
// compiler can warn when an enumerator is added but not listed.
const char* name(TextEncoding e) {
    switch (e) {
        case TextEncoding::Utf8: return "Utf8";
        case TextEncoding::Utf16Le: return "Utf16Le";
        case TextEncoding::Utf16Be: return "Utf16Be";
        case TextEncoding::Utf32Le: return "Utf32Le";
        case TextEncoding::Utf32Be: return "Utf32Be";
    }
    return "?";
}

}  // namespace

TEST(Encoding, DetectsByBomAndZeroBytes) {
    // Order matters in the first rows: FF FE 00 00 also begins with the UTF-16LE mark FF FE, so
    // the longer UTF-32LE mark has to be tried before it. Without a mark, the position of the zero
    // bytes decides: 61 00 62 00 is little-endian, 00 61 00 62 big-endian.
    struct {
        std::string bytes;
        TextEncoding want;
    } cases[] = {
        {"\xFF\xFE\x00\x00\x41\x00\x00\x00"s, TextEncoding::Utf32Le},
        {"\xFF\xFE\x41\x00"s, TextEncoding::Utf16Le},
        {"\xFF\xFE"s, TextEncoding::Utf16Le},
        {"\x00\x00\xFE\xFF\x00\x00\x00\x41"s, TextEncoding::Utf32Be},
        {"\xFE\xFF\x00\x41"s, TextEncoding::Utf16Be},
        {"\xEF\xBB\xBF\x61\x00\x62\x00"s, TextEncoding::Utf8},  // UTF-8 BOM wins over zero bytes
        {"\x61\x00\x62\x00"s, TextEncoding::Utf16Le},
        {"\x61\x00\x00\x00\x62\x00\x00\x00"s, TextEncoding::Utf32Le},
        {"\x00\x00\x00\x61\x00\x00\x00\x62"s, TextEncoding::Utf32Be},
        {"\x00\x61\x00\x62"s, TextEncoding::Utf16Be},
        {"\x61\x00\x62"s, TextEncoding::Utf8},          // zero-byte rules need four bytes
        {"\x61\x00\x00\x00"s, TextEncoding::Utf8},      // UTF-32 rules need eight
        {"\x00\x00\x00\x61"s, TextEncoding::Utf8},
        {"\xFF\x00\x62\x00"s, TextEncoding::Utf16Le},  // broken BOM falls through to zero bytes
        {"\xEF\xBB\x62\x63"s, TextEncoding::Utf8},
        {"a"s, TextEncoding::Utf8},
        {""s, TextEncoding::Utf8},
        {"plain <?php text"s, TextEncoding::Utf8},
    };
    for (auto& c : cases) EXPECT_STREQ(name(detect_encoding(c.bytes)), name(c.want)) << testing::PrintToString(c.bytes);
}

// UTF-16 with a broken surrogate pair or a cut unit is refused as a whole, while UTF-32 is refused
// only for its length; a bad UTF-32 value is replaced.
TEST(Encoding, ToUtf8RefusesInvalidUnits) {
    EXPECT_EQ(to_utf8("\xFF\xFE\x00\x00\x41\x00\x00\x00"s, TextEncoding::Utf32Le), "A");
    EXPECT_EQ(to_utf8("\xFF\xFE\x41\x00"s, TextEncoding::Utf16Le), "A");
    EXPECT_EQ(to_utf8("\x61\x00\x62"s, TextEncoding::Utf16Le), std::nullopt);          // odd length
    EXPECT_EQ(to_utf8("\x61\x00\x00\xD8"s, TextEncoding::Utf16Le), std::nullopt);      // lone high surrogate
    EXPECT_EQ(to_utf8("\x00\xDC\x61\x00"s, TextEncoding::Utf16Le), std::nullopt);      // lone low surrogate
    EXPECT_EQ(to_utf8("\x00\xD8\x41\x00"s, TextEncoding::Utf16Le), std::nullopt);      // high then non-low
    EXPECT_EQ(to_utf8("\x61\x00\x00\x00\x62"s, TextEncoding::Utf32Le), std::nullopt);  // not a multiple of 4
    // Units that are no scalar value become U+FFFD, and convert back as U+FFFD.
    std::string bad = "\x00\x00\x11\x00\x00\xD8\x00\x00\x61\x00\x00\x00"s;
    // The first unit is 0x110000, one above the last code point, and the second is the surrogate
    // 0xD800. Both are replaced, and the 0x61 after them still decodes to "a".
    auto text = to_utf8(bad, TextEncoding::Utf32Le);
    ASSERT_TRUE(text);
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(*text, "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
    // Encoding again doesn't bring the two bad units back, so such a file changes even if its text
    // was not edited. `bad` has no BOM, and none is added.
    EXPECT_EQ(from_utf8(*text, TextEncoding::Utf32Le, bad), "\xFD\xFF\x00\x00\xFD\xFF\x00\x00\x61\x00\x00\x00"s);
    EXPECT_EQ(to_utf8("\xEF\xBB\xBF" "abc", TextEncoding::Utf8), "abc");
    EXPECT_EQ(to_utf8("\xFF\xFE", TextEncoding::Utf8), "\xFF\xFE");  // Utf8 is never validated
}

TEST(Encoding, WideEncodingsRoundTripByteForByte) {
    // ASCII first so that files without a BOM are detected; then Latin-1, CJK
    // and a character outside the BMP (a surrogate pair in UTF-16).
    const std::string utf8 = "<?php echo 'caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80';\r\n";
    auto encode = [&](TextEncoding e, bool bom) {
        // Only the start of the original matters here: it tells from_utf8 whether to write a BOM.
        std::string fake_original = bom ? std::string(e == TextEncoding::Utf16Le   ? "\xFF\xFE"s
                                                      : e == TextEncoding::Utf16Be ? "\xFE\xFF"s
                                                      : e == TextEncoding::Utf32Le ? "\xFF\xFE\x00\x00"s
                                                                                   : "\x00\x00\xFE\xFF"s)
                                        : "";
        return from_utf8(utf8, e, fake_original);
    };
    for (auto e : {TextEncoding::Utf16Le, TextEncoding::Utf16Be, TextEncoding::Utf32Le, TextEncoding::Utf32Be}) {
        for (bool bom : {false, true}) {
            SCOPED_TRACE(std::string(name(e)) + (bom ? " with BOM" : " without BOM"));
            std::string file = encode(e, bom);
            // Stops on a wrong guess, since decoding with another encoding would say nothing about
            // the round trip. Without a BOM the guess rests on the ASCII start: "<?" in UTF-16LE
            // is 3C 00 3F 00.
            ASSERT_EQ(detect_encoding(file), e);
            auto text = to_utf8(file, e);
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, utf8);
            // The decoded text has lost its BOM, so passing the file as the original is what
            // restores it.
            EXPECT_EQ(from_utf8(*text, e, file), file);
        }
    }
    // The surrogate pair of U+1F600 in UTF-16BE.
    EXPECT_NE(encode(TextEncoding::Utf16Be, false).find("\xD8\x3D\xDE\x00"s), std::string::npos);
}

TEST(Encoding, FromUtf8KeepsUtf8BomAndReadsInvalidBytesLossily) {
    // The BOM comes from the original, not from the new text, which has none.
    EXPECT_EQ(from_utf8("abc", TextEncoding::Utf8, "\xEF\xBB\xBFxyz"), "\xEF\xBB\xBF" "abc");
    EXPECT_EQ(from_utf8("abc", TextEncoding::Utf8, "xyz"), "abc");
    // The invalid byte becomes U+FFFD, stored little-endian as FD FF.
    EXPECT_EQ(from_utf8("a\xFF", TextEncoding::Utf16Le, "a"), "a\x00\xFD\xFF"s);
}

// Valid UTF-8 sequences stay as they are, and each byte outside one becomes the code point of the
// same number: E9 turns into U+00E9, written C3 A9. The first two rows show that this can't be
// undone, as a lone E9 and a real C3 A9 give the same output.
TEST(Encoding, BytePreservingReading) {
    struct {
        std::string in, out;
    } cases[] = {
        {"\x41\xE9\x42", "A\xC3\xA9" "B"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC0\x80", "\xC3\x80\xC2\x80"},
        {"\xF8", "\xC3\xB8"},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},        // surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
        {"\xE2\x82", "\xC3\xA2\xC2\x82"},                    // truncated at the end
        {"ok \xF0\x9F\x98\x80 \xFF", "ok \xF0\x9F\x98\x80 \xC3\xBF"},
        {""s, ""s},
    };
    for (auto& c : cases) {
        std::string got = bytes_to_string_byte_preserving(c.in);
        EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
        // Whatever the input, the output must be valid UTF-8, also for the surrogate, out-of-range
        // and truncated rows.
        EXPECT_TRUE(kestrion::utils::utf8::is_valid(got));
    }
}
