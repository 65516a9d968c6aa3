#pragma once
// Links to malicious hosts: the URL blacklist and whitelist that lie beside
// the signature database, and the removal of blacklisted tags, bracket links,
// bare URLs and eval'd base64 blobs that carry them.
//
// List files: one "<id>-<pattern>" per line (first "-" separates; the id is
// an unsigned 32-bit number); a pattern starting with "//" also matches the
// host with a "www." prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/mod.hpp"
#include "remedor/clean.hpp"
#include "utils/error.hpp"

namespace kestrion::remedor::black_urls {

inline constexpr std::string_view BLACKLIST_FILE = "blacklistedUrls.db";
inline constexpr std::string_view WHITELIST_FILE = "whitelistUrls.db";
inline constexpr std::string_view REMOVAL_PREFIX = "RVD-URL-";

struct UrlEntry {
    pcre2_utils::Pcre2Code code;
    uint32_t id;
};

// Bad lines and patterns are skipped and counted in DEBUG lines; only an
// unreadable or non-UTF-8 file is an error.
Result<std::vector<UrlEntry>> load_url_entries(const std::string& path);

struct WhiteUrlDb {
    std::vector<UrlEntry> entries;

    static Result<WhiteUrlDb> load(const std::string& path);
};

// A span to remove (end exclusive) and the name of the removal.
struct BlackUrlHit {
    size_t start;
    size_t end;
    std::string name;
};

struct BlackUrlDb {
    std::vector<UrlEntry> entries;
    pcre2_utils::Pcre2Code url_grab;     // tags, bracket links and bare URLs
    pcre2_utils::Pcre2Code nested_urls;  // splits a text into its URLs
    pcre2_utils::Pcre2Code url_grab_at;  // url_grab held to the start offset
    // url_grab compiled anchored: with JIT, it tries single places that could
    // start a match, with the match limit counted as url_grab's JIT search
    // counts it there.
    pcre2_utils::Pcre2Code url_grab_probe;

    static Result<BlackUrlDb> load(const std::string& path);

    // The first tag, bracket link or bare URL at or after `start` that a
    // blacklist entry names and no whitelist entry protects. A start
    // position whose attempt runs into the match limit is passed over.
    std::optional<BlackUrlHit> find_black_url(std::string_view subject, size_t start, const WhiteUrlDb* whitelist,
                                              pcre2_utils::Pcre2MatchContext& ctx) const;
};

// Cuts every blacklisted link, then every eval(base64_decode(...)) statement
// whose decoded text carries one; one report per cut, in order.
std::vector<clean::MatchedSignature> remove_black_urls(std::string& content, const BlackUrlDb& blacklist,
                                                       const WhiteUrlDb* whitelist);

struct UrlDbs {
    std::optional<BlackUrlDb> blacklist;
    std::optional<WhiteUrlDb> whitelist;
};

// Both lists from the directory of the signature database; a list that is
// missing or cannot be loaded stays absent. Never fails.
UrlDbs load_url_dbs_from_avdb_dir(const std::string& db_path);

}  // namespace kestrion::remedor::black_urls
