#pragma once
// Collects the log events of a scope as "LEVEL message" lines.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(const char* filter = "trace") {
        kestrion::log::set_filter(filter);
        kestrion::log::set_capture([this](kestrion::log::Level level, std::string_view, std::string_view message) {
            static const char* NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
            std::lock_guard lk(mu_);
            lines_.push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(message));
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
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
