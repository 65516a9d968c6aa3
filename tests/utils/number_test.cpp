/*
 * Checks that the parsers take ASCII digits with at most one leading plus, and give nullopt for
 * signs, spaces, prefixes and values too large for the type.
 */
#include "utils/number.hpp"

#include <gtest/gtest.h>

using namespace kestrion::utils;

TEST(Number, UnsignedDecimalOnly) {
    // A leading zero does not mean octal: "010" is 10. 4294967295 is the largest 32-bit value, so
    // one more fails in parse_u32 yet still parses in parse_u64.
    struct Case {
        const char* text;
        std::optional<uint64_t> u64;
        std::optional<uint32_t> u32;
    } cases[] = {
        {"0", 0, 0},
        {"15", 15, 15},
        {"010", 10, 10},
        {"+7", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // Arabic-Indic digit one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u64(c.text), c.u64) << c.text;
        EXPECT_EQ(parse_u32(c.text), c.u32) << c.text;
    }
}
