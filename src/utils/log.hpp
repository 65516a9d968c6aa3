#pragma once
// Levelled logging with per-target filtering.
//
//   KLOG_INFO("kestrion::remedor", "Loaded {} files", n);
//
// The filter comes from MALVORN_LOG ("info" when unset or unparsable), in the
// directive syntax "target=level,level". Until `install` is called, events go
// to standard error only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.hpp"

namespace kestrion::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr const char* FILTER_ENV = "MALVORN_LOG";

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);
// Writes one event to every sink (no filtering here).
void emit(Level level, std::string_view target, std::string_view message);

// One formatted line without colours and without the trailing line end.
std::string format_line(Level level, std::string_view target, std::string_view message);

// Replaces the filter; returns false (and keeps "info") when the text can't be parsed.
bool set_filter(std::string_view directives);
// Reads the filter from MALVORN_LOG.
void init_filter_from_env();

// Opens the log file for appending (never through a final symbolic link, never
// anything but a regular file) and installs the two sinks. On failure returns
// the system error text.
Result<void> install(const std::string& log_path);

// Test hook: when set, every emitted event is also handed to it.
void set_capture(std::function<void(Level, std::string_view, std::string_view)> capture);

// For a forked child only: from now on every event at or above the lowest
// level any filter directive admits goes to `sink` alone, and no lock of the
// logger is taken (a lock held by another thread at the fork stays held in
// the child). The parent filters the events when it replays them.
using DivertedSink = void (*)(Level, std::string_view target, std::string_view message);
void divert_in_child(DivertedSink sink);

template <typename... Args>
inline void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kestrion::log

#define KLOG_AT(level, target, ...)                                                   \
    do {                                                                              \
        if (::kestrion::log::enabled((level), (target)))                              \
            ::kestrion::log::emit((level), (target), ::fmt::format(__VA_ARGS__));     \
    } while (0)
#define KLOG_TRACE(target, ...) KLOG_AT(::kestrion::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG_AT(::kestrion::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG_AT(::kestrion::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG_AT(::kestrion::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG_AT(::kestrion::log::Level::Error, target, __VA_ARGS__)
