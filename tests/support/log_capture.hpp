#pragma once
// Collects the log events of a scope as "LEVEL message" lines, and as events
// with their targets.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace testsupport {

struct LogEvent {
    kestrion::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(const char* filter = "trace") {
        kestrion::log::set_filter(filter);
        kestrion::log::set_capture(
            [this](kestrion::log::Level level, std::string_view target, std::string_view message) {
                static const char* NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
                std::lock_guard lk(mu_);
                lines_.push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(message));
                events_.push_back({level, std::string(target), std::string(message)});
            });
    }
    ~LogCapture() {
        kestrion::log::set_capture(nullptr);
        kestrion::log::set_filter("info");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Lines that start with `prefix` (a level, or a level and the start of a message).
    std::vector<std::string> matching(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (std::string_view(l).starts_with(prefix)) out.push_back(l);
        }
        return out;
    }
    bool has(const std::string& line) {
        auto ls = lines();
        return std::find(ls.begin(), ls.end(), line) != ls.end();
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
        events_.clear();
    }

    std::vector<LogEvent> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // The messages of one level (and target, when given), in order.
    std::vector<std::string> messages(kestrion::log::Level level, std::string_view target = "") {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
        return out;
    }
    // Every event as "target: message" lines, for "this text appears nowhere" checks.
    std::string all_text() {
        std::string out;
        for (const auto& e : events()) out += e.target + ": " + e.message + "\n";
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<LogEvent> events_;
};

}  // namespace testsupport
