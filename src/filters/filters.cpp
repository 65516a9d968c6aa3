/*
 * Decides whether a file's owner puts the file off limits. is_refused_owner compares the owner
 * with a UID threshold given by the caller, after a fixed list of exempt ids, and then allows for
 * one account and one path prefix. read_uid_min gets such a threshold from the login definitions
 * and falls back to a default, while corvanta_uid resolves the account through resolve_uid and
 * keeps the answer for the whole process.
 */
#include "filters/filters.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utils/number.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::filters {

std::optional<uint32_t> resolve_uid(std::string_view name) {
    // c_str() would end at the NUL, so the lookup would be for a shorter name than the one given.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string cname(name);
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    std::vector<char> buf;
    for (;;) {
        buf.resize(size);
        struct passwd pw{};
        struct passwd* found = nullptr;
        int rc = ::getpwnam_r(cname.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            // The test comes before the doubling: from 1024 the buffer grows to 1048576, which is
            // still tried once, and a further ERANGE gives up.
            if (size > MAX_PASSWD_BUFFER) return std::nullopt;
            size *= 2;
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return static_cast<uint32_t>(found->pw_uid);
    }
}

std::optional<uint32_t> read_uid_min_from_login_defs(const std::string& path) {
    auto text = utils::read_utf8_file(path);
    if (!text) return std::nullopt;
    uint32_t value = DEFAULT_UID_MIN;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utils::utf8::trim(line);
        // The key must open the trimmed line, so "#UID_MIN" and "SYS_UID_MIN" lines are passed
        // over.
        if (line.size() <= 6 || !line.starts_with("UID_MIN")) continue;
        std::string_view word = utils::utf8::first_word(line.substr(7));
        if (word.empty()) continue;
        if (auto v = utils::parse_u32(word)) value = *v;
    }
    return value;
}

uint32_t read_uid_min() {
    const char* env = std::getenv(LOGIN_DEFS_ENV);
    auto v = read_uid_min_from_login_defs(env ? env : DEFAULT_LOGIN_DEFS);
    // A threshold of 0 would make is_refused_owner accept every owner, so 0 counts as no value.
    return v && *v != 0 ? *v : DEFAULT_UID_MIN;
}

std::optional<uint32_t> corvanta_uid() {
    static const std::optional<uint32_t> uid = resolve_uid(CORVANTA_ACCOUNT);
    return uid;
}

bool is_refused_owner(uint32_t owner, std::string_view path, uint32_t uid_min) {
    if (std::ranges::find(ALWAYS_CLEANED_UIDS, owner) != std::end(ALWAYS_CLEANED_UIDS)) return false;
    auto corvanta = corvanta_uid();
    if (owner >= uid_min) return false;
    if (corvanta && *corvanta == owner) return false;
    // Invalid UTF-8 never hides an ASCII byte, so the raw bytes compare as the
    // lossily decoded text would.
    if (path.starts_with(CRON_SPOOL_PREFIX)) return false;
    return true;
}

}  // namespace kestrion::filters
