#include "remedor/black_urls.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "remedor/signatures.hpp"
#include "utils/base64.hpp"
#include "utils/bytes.hpp"
#include "utils/log.hpp"
#include "utils/number.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::black_urls {

namespace {

using pcre2_utils::CompileFlags;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;

constexpr const char* TARGET = "kestrion::remedor::black_urls";

// List patterns are matched a few times per file: no JIT.
constexpr CompileFlags LIST_FLAGS{.caseless = true, .multiline = true, .dotall = true, .jit = false};
constexpr CompileFlags NESTED_FLAGS{.caseless = true, .multiline = true, .dotall = false, .jit = false};
// The two patterns that scan whole files are JIT-compiled (see find_at_or_after).
constexpr CompileFlags SCAN_FLAGS{.caseless = true, .multiline = true, .dotall = true, .jit = true};

// A URL: optional scheme, two slashes (each maybe escaped or written %2F),
// host, top-level domain, path.
constexpr std::string_view URL_HEAD = R"~((?:https?:)?(?:\\?/|%2F)(?:\\?/|%2F))~";
constexpr std::string_view URL_TAIL =
    R"~((?:www\.)?[-a-zA-Z0-9@:%._\+\~#=]{2,256}\.[a-z]{2,10}\b(?:[-a-zA-Z0-9@:;\[\]\|%_\+.\~#?&/=\\\\]*))~";
constexpr std::string_view NESTED_URLS = R"~(((https?://|www\.).+?)(?=(https?://|www\.|$)))~";
constexpr std::string_view EVAL_BASE64 =
    R"~(eval\s*\(\s*base64_decode\s*\(\s*(['"](?:[A-Za-z0-9+/=]+)['"](?:\s*\.\s*['"](?:[A-Za-z0-9+/=]+)['"])*)\s*\)\s*\)\s*;?)~";

// Elements whose opening tag holds a URL, img/embed tags, bracket links and
// bare URLs; group 2 is the URL part where there is one.
std::string url_grab_pattern() {
    std::string u = std::string(URL_HEAD) + std::string(URL_TAIL);
    std::string p;
    p += R"~((?|<(script|iframe|object|a)\s*[^<]{0,3000}?()~";
    p += u;
    p += R"~(.{0,6000}?)(?:</\1>|/>)|<(embed|img)\s*[^<>]{0,3000}?()~";
    p += u;
    p += R"~([^<>]{0,6000}?)(?:>|/>)|\[(url)=()~";
    p += u;
    p += R"~(.{0,300}?)\][^\[]+\[/\1\]|()~";
    p += u;
    p += "))";
    return p;
}

// A pattern and the same pattern held to the start offset.
struct Searchable {
    Pcre2Code code;
    Pcre2Code at;
};

Result<Pcre2Code> held_to_start(std::string_view pattern) {
    return Pcre2Code::create("\\G(?:" + std::string(pattern) + ")", LIST_FLAGS);
}

const std::optional<Searchable>& eval_base64_pattern() {
    static const std::optional<Searchable> code = []() -> std::optional<Searchable> {
        auto c = Pcre2Code::create(EVAL_BASE64, SCAN_FLAGS);
        auto at = held_to_start(EVAL_BASE64);
        if (!c || !at) return std::nullopt;
        return Searchable{std::move(*c), std::move(*at)};
    }();
    return code;
}

constexpr pcre2_utils::MatchMode INTERPRETED{.anchored = false, .interpreted = true};
constexpr pcre2_utils::MatchMode INTERPRETED_AT_START{.anchored = true, .interpreted = true};

bool is_limit(const pcre2_utils::Pcre2MatchError& e) {
    return e.kind == pcre2_utils::Pcre2MatchError::Kind::MatchLimit ||
           e.kind == pcre2_utils::Pcre2MatchError::Kind::DepthLimit;
}

// Start positions tried one by one after a limit error before the search
// goes back to scanning.
constexpr size_t STEP_WINDOW = 64 * 1024;

// The first match at or after `start`, like one search, except that a start
// position whose attempt alone runs into the match or depth limit is passed
// over instead of ending the search: a look-alike early in a file must not
// hide what follows. After a limit error the positions are tried one at a
// time; a position that fails again on its own is the one passed over.
std::optional<pcre2_utils::Captures> search_past_limits(const Pcre2Code& code, const Pcre2Code& at,
                                                        std::string_view subject, size_t start,
                                                        Pcre2MatchContext& ctx) {
    while (start <= subject.size()) {
        auto m = code.captures_with_offsets_at(subject, start, ctx, INTERPRETED);
        if (m) {
            if (!*m) return std::nullopt;
            return std::move(**m);
        }
        if (!is_limit(m.error())) return std::nullopt;
        size_t p = start;
        const size_t stop = std::min(subject.size(), start + STEP_WINDOW);
        for (; p <= stop; ++p) {
            auto one = at.captures_with_offsets_at(subject, p, ctx);
            if (!one) {
                if (!is_limit(one.error())) return std::nullopt;
                ++p;
                break;
            }
            if (*one) return std::move(**one);
        }
        start = p;
    }
    return std::nullopt;
}

// The JIT counts towards its match limit differently, and stops at places
// the interpreter gets through: a scan stopped by the limit is tried again
// with this many times the limit before the interpreter takes over.
constexpr uint32_t JIT_RETRY_FACTOR = 10;

// search_past_limits, with the JIT finding where to look. Limits are those of
// the interpreter, as before the scan had JIT: a position where the JIT
// finds nothing has no match either way, and a position where it finds one
// is tried by the interpreter alone, which decides (with the held pattern
// when the interpreter runs into a limit there, as search_past_limits
// would). When the JIT fails even with the raised limit (or its stack runs
// out) the interpreter searches from `start`.
std::optional<pcre2_utils::Captures> find_at_or_after(const Pcre2Code& code, const Pcre2Code& at,
                                                      std::string_view subject, size_t start,
                                                      Pcre2MatchContext& ctx) {
    if (!code.is_jit()) return search_past_limits(code, at, subject, start, ctx);
    while (start <= subject.size()) {
        auto scan = code.captures_offsets_at(subject, start, ctx);
        if (!scan && scan.error().kind == pcre2_utils::Pcre2MatchError::Kind::MatchLimit) {
            const uint64_t raised = uint64_t{ctx.match_limit()} * JIT_RETRY_FACTOR;
            auto wide = Pcre2MatchContext::with_limits(
                static_cast<uint32_t>(std::min<uint64_t>(raised, UINT32_MAX)), ctx.depth_limit());
            scan = code.captures_offsets_at(subject, start, wide);
        }
        if (!scan) return search_past_limits(code, at, subject, start, ctx);
        if (!*scan) return std::nullopt;
        if ((*scan)->empty() || !(*scan)->front()) return search_past_limits(code, at, subject, start, ctx);
        const size_t q = (*scan)->front()->first;
        auto here = code.captures_with_offsets_at(subject, q, ctx, INTERPRETED_AT_START);
        if (here && *here) return std::move(**here);
        if (!here) {
            if (!is_limit(here.error())) return std::nullopt;
            auto held = at.captures_with_offsets_at(subject, q, ctx);
            if (held && *held) return std::move(**held);
            if (!held && !is_limit(held.error())) return std::nullopt;
        }
        start = q + 1;
    }
    return std::nullopt;
}

bool matches(const UrlEntry& entry, std::string_view candidate, Pcre2MatchContext& ctx) {
    auto r = entry.code.find(candidate, ctx);
    return r && *r;
}

std::string removal_name(uint32_t id) { return std::string(REMOVAL_PREFIX) + std::to_string(id); }

std::string_view trim_ascii_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The quoted base64 literals of an eval argument, joined.
std::string join_literals(std::string_view argument) {
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t dot = argument.find('.', from);
        std::string_view piece = argument.substr(from, dot == std::string_view::npos ? dot : dot - from);
        out.append(trim_char(trim_char(trim_ascii_ws(piece), '\''), '"'));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    return out;
}

// A list file in `dir`: absent without a word when the file is not there,
// absent with a DEBUG line when it cannot be loaded.
template <typename Db>
std::optional<Db> load_beside(const std::filesystem::path& dir, std::string_view file) {
    const std::string path = (dir / file).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto db = Db::load(path);
    if (!db) {
        KLOG_DEBUG(TARGET, "Failed to load {}: {}", file, db.error());
        return std::nullopt;
    }
    return std::move(*db);
}

}  // namespace

Result<std::vector<UrlEntry>> load_url_entries(const std::string& path) {
    auto text = utils::read_regular_file(path, signatures::MAX_DATABASE_SIZE);
    if (text && !utils::utf8::is_valid(*text)) text = fail(utils::INVALID_UTF8_MESSAGE);
    if (!text) return std::unexpected(text.error().context(fmt::format("Failed to read URL database: {}",
                                                                        utils::quoted_path(path))));
    auto ctx = Pcre2MatchContext::for_scanning();
    std::vector<UrlEntry> entries;
    size_t invalid = 0, unparseable = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = utils::utf8::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        size_t dash = line.find('-');
        if (dash == std::string_view::npos) {
            ++unparseable;
            continue;
        }
        std::optional<uint32_t> id = utils::parse_u32(line.substr(0, dash));
        std::string_view pattern_text = line.substr(dash + 1);
        if (!id || pattern_text.empty()) {
            ++unparseable;
            continue;
        }
        std::string pattern = pattern_text.starts_with("//")
                                  ? std::string(R"(//(www\.)?)") + std::string(pattern_text.substr(2))
                                  : std::string(pattern_text);
        auto code = Pcre2Code::create(pattern, LIST_FLAGS);
        if (!code) {
            ++invalid;
            KLOG_DEBUG(TARGET, "Skipping URL pattern {}: {}", *id, code.error());
            continue;
        }
        // A pattern that errors even on the empty text would error everywhere.
        if (!code->find("", ctx)) {
            ++invalid;
            continue;
        }
        entries.push_back(UrlEntry{std::move(*code), *id});
    }
    if (invalid > 0) KLOG_DEBUG(TARGET, "Skipped {} invalid URL patterns from {}", invalid, utils::quoted_path(path));
    if (unparseable > 0)
        KLOG_DEBUG(TARGET, "Skipped {} unparseable lines from {} (no '-', non-numeric ID, or empty pattern)",
                   unparseable, utils::quoted_path(path));
    return entries;
}

Result<WhiteUrlDb> WhiteUrlDb::load(const std::string& path) {
    auto entries = load_url_entries(path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    KLOG_INFO(TARGET, "Loaded {} whitelisted URL patterns from {}", entries->size(), utils::quoted_path(path));
    return WhiteUrlDb{std::move(*entries)};
}

Result<BlackUrlDb> BlackUrlDb::load(const std::string& path) {
    auto entries = load_url_entries(path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    KLOG_INFO(TARGET, "Loaded {} blacklisted URL patterns from {}", entries->size(), utils::quoted_path(path));
    auto grab = Pcre2Code::create(url_grab_pattern(), SCAN_FLAGS);
    if (!grab) return failf("Failed to compile URL_GRAB: {}", grab.error());
    auto nested = Pcre2Code::create(NESTED_URLS, NESTED_FLAGS);
    if (!nested) return failf("Failed to compile NESTED_URLS: {}", nested.error());
    auto grab_at = held_to_start(url_grab_pattern());
    if (!grab_at) return failf("Failed to compile URL_GRAB: {}", grab_at.error());
    return BlackUrlDb{std::move(*entries), std::move(*grab), std::move(*nested), std::move(*grab_at)};
}

std::optional<BlackUrlHit> BlackUrlDb::find_black_url(std::string_view subject, size_t start,
                                                      const WhiteUrlDb* whitelist, Pcre2MatchContext& ctx) const {
    while (start < subject.size()) {
        auto m = find_at_or_after(url_grab, url_grab_at, subject, start, ctx);
        if (!m) return std::nullopt;
        const auto& caps = *m;
        if (caps.spans.empty() || !caps.spans[0]) return std::nullopt;
        const auto [s, e] = *caps.spans[0];
        const std::string& candidate = caps.groups.size() > 2 && caps.groups[2] ? *caps.groups[2] : *caps.groups[0];
        auto hit = [&](const UrlEntry& entry) { return BlackUrlHit{s, e, removal_name(entry.id)}; };

        // A text with several URLs one after the other: each is judged alone,
        // so a protected first URL cannot shield a blacklisted second one.
        std::vector<pcre2_utils::Groups> pieces = nested_urls.captures_iter(candidate, ctx);
        if (pieces.size() >= 2 && !entries.empty()) {
            for (const auto& piece : pieces) {
                if (piece.empty() || !piece[0]) continue;
                for (const auto& entry : entries) {
                    if (matches(entry, *piece[0], ctx)) return hit(entry);
                }
            }
        }
        bool protected_url = false;
        if (whitelist && !whitelist->entries.empty()) {
            for (const auto& entry : whitelist->entries) {
                if (matches(entry, candidate, ctx)) {
                    protected_url = true;
                    break;
                }
            }
        }
        if (!protected_url) {
            for (const auto& entry : entries) {
                if (matches(entry, candidate, ctx)) return hit(entry);
            }
        }
        start = e > s ? e : e + 1;
    }
    return std::nullopt;
}

std::vector<clean::MatchedSignature> remove_black_urls(std::string& content, const BlackUrlDb& blacklist,
                                                       const WhiteUrlDb* whitelist) {
    auto ctx = Pcre2MatchContext::for_scanning();
    std::vector<clean::MatchedSignature> removed;
    // Each pass cuts while it searches, in one go over the content: after a
    // cut the search goes on where the cut bytes ended.
    {
        clean::ReplacementBuilder cuts(content, false);
        for (size_t pos = 0;;) {
            auto hit = blacklist.find_black_url(content, pos, whitelist, ctx);
            if (!hit) break;
            if (hit->start == hit->end) {
                pos = hit->start + 1;
                continue;
            }
            cuts.replace(hit->start, hit->end, "");
            removed.push_back(clean::MatchedSignature{std::move(hit->name), false, 0});
            pos = hit->end;
        }
        if (cuts.count() > 0) content = std::move(cuts).finish();
    }

    // The statement names base64_decode: without the word there is nothing to find.
    const auto& eval = eval_base64_pattern();
    if (!eval || !utils::bytes::contains_ascii_caseless(content, "base64_decode")) return removed;
    clean::ReplacementBuilder cuts(content, false);
    for (size_t pos = 0; pos < content.size();) {
        auto m = find_at_or_after(eval->code, eval->at, content, pos, ctx);
        if (!m) break;
        const auto& caps = *m;
        if (caps.spans.empty() || !caps.spans[0]) break;
        const auto [s, e] = *caps.spans[0];
        if (caps.groups.size() > 1 && caps.groups[1]) {
            if (auto decoded = utils::base64::decode(join_literals(*caps.groups[1]))) {
                if (auto hit = blacklist.find_black_url(*decoded, 0, whitelist, ctx)) {
                    cuts.replace(s, e, "");
                    removed.push_back(clean::MatchedSignature{std::move(hit->name), false, 0});
                }
            }
        }
        pos = e > s ? e : e + 1;
    }
    if (cuts.count() > 0) content = std::move(cuts).finish();
    return removed;
}

UrlDbs load_url_dbs_from_avdb_dir(const std::string& db_path) {
    UrlDbs dbs;
    std::filesystem::path db(db_path);
    if (db_path.empty() || (db.has_root_path() && db.relative_path().empty())) return dbs;
    std::filesystem::path dir = db.parent_path();
    if (dir.empty()) dir = ".";

    dbs.blacklist = load_beside<BlackUrlDb>(dir, BLACKLIST_FILE);
    dbs.whitelist = load_beside<WhiteUrlDb>(dir, WHITELIST_FILE);
    return dbs;
}

}  // namespace kestrion::remedor::black_urls
