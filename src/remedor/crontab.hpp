#pragma once
// Users' crontabs, read, replaced, removed and tested only through the
// system's `crontab` command, never by opening the spool file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::remedor::crontab {

// The program run, by absolute path, with a minimal environment.
inline constexpr const char* CRONTAB_PROGRAM = "/usr/bin/crontab";

// A read whose output exceeded the cap; no partial content is handed out.
struct CrontabOversize {
    std::string username;
    uint64_t cap = 0;
    std::string text() const;
};

struct ReadFailure {
    std::optional<CrontabOversize> oversize;  // set when the cap was exceeded
    Error error;                              // always set (also for oversize)
};

// The user name a spool path names: its last component, ASCII letters,
// digits, ".", "_" and "-", not empty, not starting with "-".
std::optional<std::string> username_from_path(std::string_view path);

// `crontab -l`; a user without a crontab has empty content.
std::expected<std::string, ReadFailure> read_crontab(std::string_view user, uint64_t cap);
// `crontab -`; returns the exit code (-1 for a signal death).
Result<int> write_crontab(std::string_view user, std::string_view content);
// `crontab -r`; a user without a crontab is not an error.
Result<void> clear_crontab(std::string_view user);
// True when `crontab -l` succeeds for the user.
bool crontab_exists(std::string_view user);

}  // namespace kestrion::remedor::crontab
