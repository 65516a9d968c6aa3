/*
 * Pins the layout of a log line and the way filter directives decide whether a level is enabled
 * for a target. The filter is shared state that set_filter writes and enabled reads, so each case
 * sets it before asking.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <regex>

using kestrion::log::Level;

TEST(LogLine, FormatIsTimestampLevelTargetMessage) {
    std::string line = kestrion::log::format_line(Level::Info, "kestrion::remedor", "hello");
    // The level is padded on the left to five characters, so INFO has two spaces before it and
    // ERROR one.
    std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kestrion::remedor: hello$)");
    EXPECT_TRUE(std::regex_match(line, re)) << line;
    line = kestrion::log::format_line(Level::Error, "malvorn", "x");
    EXPECT_NE(line.find("Z ERROR malvorn: x"), std::string::npos) << line;
}

TEST(LogFilter, Directives) {
    // A directive covers its target and whatever lies below it after "::", so kestrion::remedor
    // does not match kestrion::remedorx. The longer matching target wins, and targets without a
    // match use the bare level, or info if none is given.
    struct Case {
        const char* filter;
        bool ok;
        Level level;
        const char* target;
        bool enabled;
    } cases[] = {
        {"info", true, Level::Info, "kestrion::remedor", true},
        {"info", true, Level::Debug, "kestrion::remedor", false},
        {"debug", true, Level::Debug, "malvorn", true},
        {"kestrion::remedor=trace", true, Level::Trace, "kestrion::remedor::clean", true},
        {"kestrion::remedor=trace", true, Level::Debug, "kestrion::remedorx", false},
        {"kestrion::remedor=trace", true, Level::Info, "malvorn", true},
        {"warn,kestrion::remedor=debug", true, Level::Info, "malvorn", false},
        {"warn,kestrion::remedor=debug", true, Level::Debug, "kestrion::remedor", true},
        {"kestrion=error,kestrion::remedor=debug", true, Level::Debug, "kestrion::remedor::file", true},
        {"kestrion=error,kestrion::remedor=debug", true, Level::Warn, "kestrion::php_vm", false},
        {"off", true, Level::Error, "malvorn", false},
        {"=bogus=", false, Level::Info, "malvorn", true},
        {"a=notalevel", false, Level::Debug, "a", false},
        {"a=notalevel", false, Level::Info, "a", true},
    };
    for (const auto& c : cases) {
        // "=bogus=" runs right after "off" and still enables Info, so a rejected filter does not
        // leave the previous one in force.
        EXPECT_EQ(kestrion::log::set_filter(c.filter), c.ok) << c.filter;
        EXPECT_EQ(kestrion::log::enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
    }
    kestrion::log::set_filter("info");
}
