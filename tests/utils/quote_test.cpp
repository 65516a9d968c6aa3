/*
 * Checks that quoted_path quotes a path and escapes control characters, invisible characters and
 * invalid bytes, but keeps printable UTF-8.
 */
#include "utils/quote.hpp"

#include <gtest/gtest.h>

TEST(Quoted, Escapes) {
    using kestrion::utils::quoted_path;
    // The explicit length 9 keeps the text after the embedded NUL.
    struct { std::string in, out; } cases[] = {
        {"/var/www/a.php", "\"/var/www/a.php\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\nz\0e", 9), "\"t\\tr\\rn\\nz\\0e\""},
        {"\x01", "\"\\u{1}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff\xfe", "\"bad\\xFF\\xFE\""},
        {"\xe2\x80\x8b", "\"\\u{200b}\""},
    };
    for (auto& c : cases) EXPECT_EQ(quoted_path(c.in), c.out);
}
