/*
 * Runs one table of texts through parse_strict. Accepted text must give the same value as
 * nlohmann's own parser, and refused text must give a readable error.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

using kestrion::utils::json::parse_strict;

TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
    // A key may recur in sibling or nested objects, but not within one object. 512 nested arrays
    // pass and 513 fail; 100000 unclosed brackets also report the depth, so that check comes
    // before the missing end is noticed.
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"a":[{"x":1},{"x":2}],"b":{"x":{"x":3}}})", nullptr},
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"a":[{"k":1,"k":1}]})", "duplicate key \"k\""},
        {R"({"a":{"b":1},"c":{"b":1}})", nullptr},
        {R"({"a":1} trailing)", "*"},
        {"\"\xff\"", "*"},
        {"", "*"},
        {std::string(512, '[') + std::string(512, ']'), nullptr},
        {std::string(513, '[') + std::string(513, ']'), "nesting deeper than 512 levels"},
        {std::string(100000, '[') , "nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        std::string shown = c.text.substr(0, 40);
        if (!c.error) {
            ASSERT_TRUE(r) << shown << ": " << r.error().what();
            EXPECT_EQ(*r, nlohmann::json::parse(c.text)) << shown;
        } else {
            ASSERT_FALSE(r) << shown;
            // "*" leaves the wording open.
            if (std::string(c.error) != "*") {
                EXPECT_EQ(r.error().what(), c.error) << shown;
            }
            EXPECT_FALSE(r.error().what().empty()) << shown;
            // The library's own exception prefix must not show through.
            EXPECT_EQ(r.error().what().find("[json.exception"), std::string::npos) << r.error().what();
        }
    }
}
