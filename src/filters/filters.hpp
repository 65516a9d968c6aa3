#pragma once
// Which owners' files the run may change: UID_MIN from the login definitions,
// user lookup, and the service account whose files are cleaned like a site
// user's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrion::filters {

inline constexpr uint32_t DEFAULT_UID_MIN = 1000;
inline constexpr const char* LOGIN_DEFS_ENV = "KESTRION_LOGIN_DEFS_PATH";
inline constexpr const char* DEFAULT_LOGIN_DEFS = "/etc/login.defs";
inline constexpr const char* CORVANTA_ACCOUNT = "_corvanta";
inline constexpr std::string_view CRON_SPOOL_PREFIX = "/var/spool/cron";
// Owners of web-server content on the common distributions.
inline constexpr uint32_t ALWAYS_CLEANED_UIDS[] = {33, 48, 99};
// Password entries needing a larger lookup buffer than this are treated as absent.
inline constexpr size_t MAX_PASSWD_BUFFER = 1048575;

// The user id of a name; none when the name holds a NUL byte or has no entry.
std::optional<uint32_t> resolve_uid(std::string_view name);

// The last valid "UID_MIN" value of a login definitions file (1000 when the
// file has none); none when the file can't be read or is not UTF-8.
std::optional<uint32_t> read_uid_min_from_login_defs(const std::string& path);

// UID_MIN from $KESTRION_LOGIN_DEFS_PATH or /etc/login.defs; 1000 when that
// gives nothing or 0. Never fails.
uint32_t read_uid_min();

// The id of "_corvanta", looked up once per process (its absence too).
std::optional<uint32_t> corvanta_uid();

// True when a file with this owner must be left alone and reported for manual
// cleanup. The caller logs the refusal.
bool is_refused_owner(uint32_t owner, std::string_view path, uint32_t uid_min);

}  // namespace kestrion::filters
