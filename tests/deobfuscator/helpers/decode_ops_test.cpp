#include "deobfuscator/helpers/decode_ops.hpp"

#include <gtest/gtest.h>

using namespace kestrion::deobfuscator::helpers::decode_ops;
using namespace std::string_literals;

TEST(BytesToLatin1, KeepsValidUtf8ElseMapsEveryByte) {
    EXPECT_EQ(bytes_to_latin1(""), "");
    EXPECT_EQ(bytes_to_latin1("abc"), "abc");
    EXPECT_EQ(bytes_to_latin1("\x61\xFF"), "a\xC3\xBF");
    EXPECT_EQ(bytes_to_latin1("caf\xC3\xA9"), "caf\xC3\xA9");
    // One invalid byte turns the valid pair into two characters as well.
    EXPECT_EQ(bytes_to_latin1("\xC3\xA9\xFF"), "\xC3\x83\xC2\xA9\xC3\xBF");
    EXPECT_EQ(bytes_to_latin1("\x00\x7F"s), "\x00\x7F"s);
}

TEST(Latin1Text, EveryByteOneCharacterAndBack) {
    EXPECT_EQ(bytes_as_latin1("a\xC3\xA9\xFF\x00"s), "a\xC3\x83\xC2\xA9\xC3\xBF\x00"s);
    EXPECT_EQ(latin1_to_bytes("a\xC3\x83\xC2\xA9\xC3\xBF\x00"s), "a\xC3\xA9\xFF\x00"s);
    // Above U+00FF only the low 8 bits count; a stray byte stands for itself.
    EXPECT_EQ(latin1_to_bytes("\xC4\x80\xE2\x82\xAC\xFF"), "\x00\xAC\xFF"s);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(latin1_to_bytes(bytes_as_latin1(all)), all);
}

TEST(DecodeBase64Bytes, ThreeTries) {
    struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWJj\n", "abc"},            // second try drops the line end
        {"YW Jj", "abc"},
        {"YWI", "ab"},                // third try pads
        {"YWI==", "ab"},              // third try trims excess padding
        {"YWJjZA", "abcd"},
        {"YW", std::nullopt},         // non-zero unused bits in W
        {"YQ", "a"},
        {"Y", std::nullopt},          // remainder of one never decodes
        {"!!", std::nullopt},
        {"", ""},                     // the strict decoder accepts the empty text
        {"YWJj\xC3\xA9", "abc"},      // non-ASCII letters dropped
        {"YW=Jj", std::nullopt},      // an "=" inside is never repaired
        {"YWJjZA===", "abcd"},
        {"ZWNobyAxOw==", "echo 1;"},
        {"QR==", std::nullopt},       // strict: leftover bits must be zero
        {"YWJj====", std::nullopt},   // trimmed to a multiple of four: no repair
    };
    for (auto& c : cases) EXPECT_EQ(decode_base64_bytes(c.in), c.out) << testing::PrintToString(c.in);
}
