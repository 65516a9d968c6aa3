/*
 * Filters log events by level and target and writes the accepted ones to standard error, an
 * optional file and an optional hook. Callers ask enabled() first and then call emit(), which
 * doesn't filter. The directives, file descriptor and hook live in one process-wide state behind a
 * mutex, with an atomic lowest level beside them for cheap rejection. A diverted sink, once set,
 * bypasses the mutex and the other sinks.
 */
#include "utils/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/fd.hpp"

namespace kestrion::log {
namespace {

// One rule of the filter: the least level accepted for a target and for the targets nested below
// it.
struct Directive {
    std::string target;  // empty: applies to every target
    int level;           // 0..4, 5 = off
};

struct State {
    std::mutex mu;  // guards filter replacement, the file sink and the capture hook
    std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
    std::atomic<int> max_level{static_cast<int>(Level::Info)};  // lowest level any directive admits
    int file_fd = -1;
    bool colours = true;
    std::function<void(Level, std::string_view, std::string_view)> capture;
};

// The state is allocated once and never freed, so code that logs during static destruction still
// finds it alive. A non-empty NO_COLOR turns the colours off.
State& state() {
    static State* s = [] {
        auto* st = new State;
        const char* nc = std::getenv("NO_COLOR");
        st->colours = !(nc && *nc);
        return st;
    }();
    return *s;
}

std::once_flag env_once;
std::atomic<DivertedSink> diverted{nullptr};

// Applies the environment's filter at most once per process. set_filter() must not call back into
// this function: it runs inside the call_once, which would then wait for itself.
void ensure_env_filter() {
    std::call_once(env_once, [] {
        const char* v = std::getenv(FILTER_ENV);
        if (v) set_filter(v);
    });
}

// Level names are matched without regard to ASCII case. "off" gives 5, above Error's 4, so no
// event can reach it.
std::optional<int> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    if (l == "trace") return 0;
    if (l == "debug") return 1;
    if (l == "info") return 2;
    if (l == "warn" || l == "warning") return 3;
    if (l == "error") return 4;
    if (l == "off") return 5;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
    return true;
}

// Matches whole path segments, not mere prefixes: "kestrion::rem" doesn't cover
// "kestrion::remedor", but "kestrion" does, because "::" follows it there.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Names are padded to five characters so that the columns line up.
const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
    // microsecond before the epoch gives 0 s and -1, corrected to -1 s and 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    struct tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

// Parses the whole text into a local list before taking the lock, so other threads see either the
// old filter or the new one. "warn,kestrion::remedor=debug" becomes a default of 3 and a rule of 1
// for that target, with 1 as the lowest level.
bool set_filter(std::string_view text) {
    std::vector<Directive> out;
    bool ok = true;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first, so a target named like a level, such as
            // "debug", can only be given with "=".
            if (auto l = parse_level(item)) {
                out.push_back({"", *l});
            } else if (valid_target(item)) {
                out.push_back({std::string(item), 0});  // a bare target enables everything for it
            } else {
                ok = false;
            }
        } else {
            std::string_view t = trim(item.substr(0, eq));
            auto l = parse_level(trim(item.substr(eq + 1)));
            if (!l || !valid_target(t)) ok = false;
            else out.push_back({std::string(t), *l});
        }
    }
    // One bad item discards the good ones too. Text with no items at all also falls back to info,
    // but still returns true.
    if (!ok || out.empty()) out = {{"", static_cast<int>(Level::Info)}};
    bool has_default = false;
    for (auto& d : out) has_default |= d.target.empty();
    // Without a bare level, targets not named stay at the default.
    if (!has_default) out.push_back({"", static_cast<int>(Level::Info)});
    // The lowest level over all directives is what enabled() compares against before it locks;
    // were it too high, events that some directive admits would be lost.
    int lowest = 5;
    for (auto& d : out) lowest = std::min(lowest, d.level);
    auto& st = state();
    std::lock_guard lk(st.mu);
    st.directives = std::move(out);
    st.max_level.store(lowest, std::memory_order_relaxed);
    return ok;
}

void init_filter_from_env() { ensure_env_filter(); }

// Decides in two steps: a lock-free comparison with the lowest level rejects most unwanted events,
// and only the rest pay for the lock and the search through the directives.
bool enabled(Level level, std::string_view target) {
    auto& st = state();
    int lvl = static_cast<int>(level);
    // This must come before ensure_env_filter() and the lock, either of which could block forever
    // in a forked child. The answer is coarse because targets are not compared.
    if (diverted.load(std::memory_order_relaxed)) return lvl >= st.max_level.load(std::memory_order_relaxed);
    ensure_env_filter();
    if (lvl < st.max_level.load(std::memory_order_relaxed)) return false;
    std::lock_guard lk(st.mu);
    // The most specific (longest) matching directive wins.
    const Directive* best = nullptr;
    // With >=, the later of two equally long matches wins: "a=info,a=debug" leaves "a" at debug.
    for (auto& d : st.directives)
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best && lvl >= best->level;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
    return fmt::format("{} {} {}: {}", timestamp(), level_name(level), target, message);
}

void emit(Level level, std::string_view target, std::string_view message) {
    // The diverted sink gets the raw parts and returns early, before any formatting or locking is
    // done here.
    if (DivertedSink sink = diverted.load(std::memory_order_relaxed)) {
        sink(level, target, message);
        return;
    }
    auto& st = state();
    std::string ts = timestamp();
    std::string plain = fmt::format("{} {} {}: {}\n", ts, level_name(level), target, message);
    std::string err_line = st.colours ? fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", ts,
                                                    level_colour(level), level_name(level), target, message)
                                      : plain;
    // One write per line, so lines of the two threads never interleave.
    utils::write_all(STDERR_FILENO, err_line);
    // The lock keeps install() from closing the descriptor during the write. The hook runs under
    // it as well, so a hook that logs or changes the filter would deadlock on this non-recursive
    // mutex.
    std::lock_guard lk(st.mu);
    if (st.file_fd >= 0) utils::write_all(st.file_fd, plain);
    if (st.capture) st.capture(level, target, message);
}

// The new file is opened and checked before the state is touched, so a failure leaves an earlier
// log file in use.
Result<void> install(const std::string& log_path) {
    ensure_env_filter();
    // The default name is predictable and often lies in a directory site users
    // can write to: never follow a planted final link, never write to anything
    // but a regular file. O_NONBLOCK keeps a FIFO without reader from stalling
    // the open. 0666 is narrowed by the process umask.
    utils::UniqueFd fd(::open(log_path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat sb{};
    if (::fstat(fd.get(), &sb) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(sb.st_mode)) return std::unexpected(Error("not a regular file"));
    // Non-blocking mode was needed only for the open; it is cleared once the file is known to be
    // regular.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    auto& st = state();
    std::lock_guard lk(st.mu);
    // A repeated install replaces the file. release() hands the descriptor to the state, so the
    // local owner doesn't close it on return.
    if (st.file_fd >= 0) ::close(st.file_fd);
    st.file_fd = fd.release();
    return {};
}

void divert_in_child(DivertedSink sink) { diverted.store(sink, std::memory_order_relaxed); }

void set_capture(std::function<void(Level, std::string_view, std::string_view)> capture) {
    auto& st = state();
    std::lock_guard lk(st.mu);
    st.capture = std::move(capture);
}

}  // namespace kestrion::log
