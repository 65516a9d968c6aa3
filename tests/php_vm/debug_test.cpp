/*
 * Checks the text that the debug helpers produce for floats, quoted strings and byte lists. Floats
 * and quoted strings come back as a new string, while the byte list is appended to the caller's,
 * which is why its test clears the buffer between cases.
 */
#include "php_vm/debug.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace dbg = kestrion::php_vm::debug;

// Fixed notation runs from 0.0001 to just below 1e16, and whole numbers there keep ".0"; the
// exponent form has no such ending.
TEST(DebugFloat, ShortestFormWithFixedAndExponentRanges) {
    struct {
        double v;
        const char* out;
    } cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {-2.5e16, "-2.5e16"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {123456.789, "123456.789"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (auto& c : cases) EXPECT_EQ(dbg::float_repr(c.v), c.out) << c.out;
}

TEST(DebugText, QuotesAndEscapes) {
    EXPECT_EQ(dbg::quoted("x"), "\"x\"");
    // The explicit length keeps the NUL byte, at which a plain literal would end.
    EXPECT_EQ(dbg::quoted(std::string("\"\\\n\r\t\0", 6)), "\"\\\"\\\\\\n\\r\\t\\0\"");
    EXPECT_EQ(dbg::quoted("\x1b"), "\"\\u{1b}\"");
    EXPECT_EQ(dbg::quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(DebugBytes, DecimalList) {
    // Shared by the three cases, so it must be emptied before each new call.
    std::string out;
    dbg::append_byte_list(out, "hi");
    EXPECT_EQ(out, "[104, 105]");
    out.clear();
    dbg::append_byte_list(out, "");
    EXPECT_EQ(out, "[]");
    out.clear();
    dbg::append_byte_list(out, std::string("\0\xff", 2));
    EXPECT_EQ(out, "[0, 255]");
}
