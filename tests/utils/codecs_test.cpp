/*
 * Checks the base64 and raw deflate helpers by round trips, and base64 decoding also by the exact
 * error text for malformed input.
 */
#include <gtest/gtest.h>

#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/inflate.hpp"

using namespace kestrion::utils;

TEST(Base64, EncodesAndDecodesOnlyCanonicalText) {
    struct Case {
        std::string bytes, text;
    } round[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto& c : round) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decode(c.text).value(), c.bytes);
    }
    // Texts of four characters get past the length check and fail on their content. In "Zh==" the
    // symbol h is 33, binary 100001, but a single output byte takes only its top two bits, so the
    // low four must be zero, as in g, which is 32.
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"Zg", "Invalid input length 2"},
        {"Zm9\n", "Invalid byte 0x0a at offset 3"},
        {" Zm9", "Invalid byte 0x20 at offset 0"},
        {"Z===", "Invalid padding at offset 1"},
        {"Zm=v", "Invalid padding at offset 2"},
        {"Zh==", "Invalid last symbol at offset 1 (non-zero trailing bits)"},
        {"Zm9=", "Invalid last symbol at offset 2 (non-zero trailing bits)"},
    };
    for (const auto& c : bad) {
        auto r = base64::decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().what(), c.error);
    }
}

TEST(Deflate, RawStreamsInflateBack) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += fmt::format("line {} of the table\n", i);  // many output chunks
    std::string packed = deflate::deflate_raw(text);
    // The text is 468890 bytes, so the packed form must stay below 117222.
    EXPECT_LT(packed.size(), text.size() / 4);
    // Empty input must still pack to a complete stream whose end is seen.
    for (const std::string& input : {text, std::string()}) {
        auto back = inflate::inflate_bounded(deflate::deflate_raw(input), inflate::Framing::Raw, UINT64_MAX);
        EXPECT_EQ(back.status, inflate::Status::Done);
        EXPECT_TRUE(back.stream_end);
        EXPECT_EQ(back.data, input);
    }
}
