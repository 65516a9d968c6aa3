#include "remedor/black_urls.hpp"

#include <sys/stat.h>

#include <bit>
#include <filesystem>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
constexpr CompileFlags PROBE_FLAGS{.caseless = true, .multiline = true, .dotall = true, .jit = true, .anchored = true};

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
// `match` is one match step of either pattern (what it returns of a match is
// what this returns).
template <typename Found, typename Match>
std::optional<Found> search_past_limits(const Pcre2Code& code, const Pcre2Code& at, std::string_view subject,
                                        size_t start, Pcre2MatchContext& ctx, const Match& match) {
    while (start <= subject.size()) {
        auto m = match(code, subject, start, ctx, INTERPRETED);
        if (m) {
            if (!*m) return std::nullopt;
            return std::move(**m);
        }
        if (!is_limit(m.error())) return std::nullopt;
        size_t p = start;
        const size_t stop = std::min(subject.size(), start + STEP_WINDOW);
        for (; p <= stop; ++p) {
            auto one = match(at, subject, p, ctx, pcre2_utils::MatchMode{});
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

constexpr auto WITH_GROUPS = [](const Pcre2Code& code, std::string_view subject, size_t start,
                                Pcre2MatchContext& ctx, pcre2_utils::MatchMode mode) {
    return code.captures_with_offsets_at(subject, start, ctx, mode);
};
constexpr auto SPANS_ONLY = [](const Pcre2Code& code, std::string_view subject, size_t start,
                               Pcre2MatchContext& ctx, pcre2_utils::MatchMode mode) {
    return code.captures_offsets_at(subject, start, ctx, mode);
};

// The JIT counts towards its match limit differently, and stops at places
// the interpreter gets through: a scan stopped by the limit is tried again
// with this many times the limit before the interpreter takes over.
constexpr uint32_t JIT_RETRY_FACTOR = 10;

Pcre2MatchContext raised_limits(const Pcre2MatchContext& ctx) {
    const uint64_t raised = uint64_t{ctx.match_limit()} * JIT_RETRY_FACTOR;
    return Pcre2MatchContext::with_limits(static_cast<uint32_t>(std::min<uint64_t>(raised, UINT32_MAX)),
                                          ctx.depth_limit());
}

using NextPlace = pcre2_utils::MatchResult<std::optional<size_t>>;

// search_past_limits, with the JIT finding where to look. Limits are those of
// the interpreter, as before the scan had JIT: a position where the JIT
// finds nothing has no match either way, and a position where it finds one
// is tried by the interpreter alone, which decides (with the held pattern
// when the interpreter runs into a limit there, as search_past_limits
// would). `scan` gives the first place at or after a start where the JIT
// finds a match (trying again with the raised limit when it runs into the
// limit); when it fails even so (or its stack runs out) the interpreter
// searches from `start`.
template <typename Found, typename Match, typename Scan>
std::optional<Found> find_at_or_after(const Pcre2Code& code, const Pcre2Code& at, std::string_view subject,
                                      size_t start, Pcre2MatchContext& ctx, const Match& match, const Scan& scan) {
    while (start <= subject.size()) {
        const NextPlace place = scan(start);
        if (!place) return search_past_limits<Found>(code, at, subject, start, ctx, match);
        if (!*place) return std::nullopt;
        const size_t q = **place;
        auto here = match(code, subject, q, ctx, INTERPRETED_AT_START);
        if (here && *here) return std::move(**here);
        if (!here) {
            if (!is_limit(here.error())) return std::nullopt;
            auto held = match(at, subject, q, ctx, pcre2_utils::MatchMode{});
            if (held && *held) return std::move(**held);
            if (!held && !is_limit(held.error())) return std::nullopt;
        }
        start = q + 1;
    }
    return std::nullopt;
}

// The JIT search itself gives the place.
auto jit_search(const Pcre2Code& code, std::string_view subject, Pcre2MatchContext& ctx) {
    return [&code, subject, &ctx](size_t start) -> NextPlace {
        auto scan = code.captures_offsets_at(subject, start, ctx);
        if (!scan && scan.error().kind == pcre2_utils::Pcre2MatchError::Kind::MatchLimit) {
            auto wide = raised_limits(ctx);
            scan = code.captures_offsets_at(subject, start, wide);
        }
        if (!scan) return std::unexpected(scan.error());
        if (!*scan) return std::nullopt;
        if ((*scan)->empty() || !(*scan)->front())
            return std::unexpected(pcre2_utils::Pcre2MatchError{pcre2_utils::Pcre2MatchError::Kind::Other, 0});
        return (*scan)->front()->first;
    };
}

std::optional<pcre2_utils::Captures> find_at_or_after(const Pcre2Code& code, const Pcre2Code& at,
                                                      std::string_view subject, size_t start,
                                                      Pcre2MatchContext& ctx) {
    if (!code.is_jit())
        return search_past_limits<pcre2_utils::Captures>(code, at, subject, start, ctx, WITH_GROUPS);
    return find_at_or_after<pcre2_utils::Captures>(code, at, subject, start, ctx, WITH_GROUPS,
                                                   jit_search(code, subject, ctx));
}

// ---- Where the grabber can start ---------------------------------------------
//
// Each alternative of the grabber opens with fixed bytes: "<" and a tag name,
// "[url=", or a URL head (an optional "http:" or "https:", two slashes each
// maybe written "\/" or "%2F", then a byte a host may start with). At a place
// without them every alternative fails within those bytes, a few steps that
// never come near a match limit (of a few hundred steps or more), so leaving
// such places untried changes neither a match nor where a limit error falls. The first of four bytes at
// or after the start of an opening is its own: "<" or "[" at the start, or
// the "/" or "%" of its first slash, at most seven bytes on; places are
// looked for from those bytes, in order.

unsigned char byte_at(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// `lower` (lower-case letters and other bytes) at `i`, letters in either case.
bool caseless_at(std::string_view s, size_t i, std::string_view lower) {
    if (i > s.size() || s.size() - i < lower.size()) return false;
    for (size_t k = 0; k < lower.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        const auto l = static_cast<unsigned char>(lower[k]);
        if (l >= 'a' && l <= 'z' ? (c | 0x20) != l : c != l) return false;
    }
    return true;
}

// The length of the slash at `p` ("/", "\/" or "%2F"), 0 when there is none.
size_t slash_at(std::string_view s, size_t p) {
    switch (byte_at(s, p)) {
        case '/': return 1;
        case '\\': return byte_at(s, p + 1) == '/' ? 2 : 0;
        case '%': return byte_at(s, p + 1) == '2' && (byte_at(s, p + 2) | 0x20) == 'f' ? 3 : 0;
        default: return 0;
    }
}

// A byte of the class the host starts with.
bool host_byte(unsigned char c) {
    const unsigned char l = c | 0x20;
    if ((l >= 'a' && l <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '@': case ':': case '%': case '.': case '_': case '+': case '~': case '#': case '=': return true;
        default: return false;
    }
}

// Two slashes at `p` and a byte a host may start with after them.
bool url_head_at(std::string_view s, size_t p) {
    const size_t first = slash_at(s, p);
    if (first == 0) return false;
    const size_t second = slash_at(s, p + first);
    return second != 0 && host_byte(byte_at(s, p + first + second));
}

// Whether an alternative of the grabber gets past its opening bytes at `q`.
bool may_start_at(std::string_view s, size_t q) {
    switch (byte_at(s, q)) {
        case '<':
            for (std::string_view tag : {"script", "iframe", "object", "a", "embed", "img"})
                if (caseless_at(s, q + 1, tag)) return true;
            return false;
        case '[': return caseless_at(s, q + 1, "url=");
        case 'h':
        case 'H':
            return (caseless_at(s, q, "http:") && url_head_at(s, q + 5)) ||
                   (caseless_at(s, q, "https:") && url_head_at(s, q + 6));
        default: return url_head_at(s, q);
    }
}

bool is_opening_byte(unsigned char c) { return c == '<' || c == '[' || c == '/' || c == '%'; }

// The first place at or after `from` where an opening whose byte is the one at
// `i` (one of the four) may start: "<" and "[" start their own; a slash may
// follow "http:" or "https:", and a "/" may end a "\/".
size_t start_keyed_at(std::string_view s, size_t i, size_t from) {
    constexpr size_t none = std::string_view::npos;
    auto at = [&](size_t back) { return back <= i && i - back >= from && may_start_at(s, i - back); };
    switch (byte_at(s, i)) {
        case '/':
            if (i > 0 && s[i - 1] == '\\') {
                for (size_t back : {7, 6, 1})
                    if (at(back)) return i - back;
            } else {
                for (size_t back : {6, 5})
                    if (at(back)) return i - back;
            }
            break;
        case '%':
            for (size_t back : {6, 5})
                if (at(back)) return i - back;
            break;
        default: break;
    }
    return at(0) ? i : none;
}

#if defined(__x86_64__)
// The blocks of sixteen (thirty-two) bytes from `i` on, while a whole block
// and the byte after it are left: `start_for` is asked about each byte that
// is one of the four and followed by a byte an opening may have after it (a
// slash, "2" after "%", a tag's first letter, "u" after "["), in order, and
// the first place it gives is returned; `i` ends where the blocks ended.
#define KESTRION_SCAN_BLOCKS(V, load, set1, eq, or_, and_, movemask)                                      \
    const V slash = set1('/'), percent = set1('%'), lt = set1('<'), bracket = set1('[');                            \
    const V backslash = set1('\\'), two = set1('2'), low = set1(0x20), u = set1('u');                               \
    const V ls = set1('s'), li = set1('i'), lo = set1('o'), la = set1('a'), le = set1('e');                         \
    for (; i + sizeof(V) + 1 <= s.size(); i += sizeof(V)) {                                                        \
        const char* p = s.data() + i;                                                                              \
        const V b = load(reinterpret_cast<const V*>(p));                                                           \
        const V b_slash = eq(b, slash), b_percent = eq(b, percent), b_lt = eq(b, lt), b_bracket = eq(b, bracket);  \
        const V c = load(reinterpret_cast<const V*>(p + 1));                                                       \
        const V l = or_(c, low);                                                                                   \
        const V after_slash = or_(or_(eq(c, slash), eq(c, backslash)), eq(c, percent));                            \
        const V tag_letter = or_(or_(or_(eq(l, ls), eq(l, li)), or_(eq(l, lo), eq(l, la))), eq(l, le));             \
        const V hit = or_(or_(and_(b_slash, after_slash), and_(b_percent, eq(c, two))),                           \
                          or_(and_(b_lt, tag_letter), and_(b_bracket, eq(l, u))));                                 \
        for (uint32_t bits = static_cast<uint32_t>(movemask(hit)); bits != 0; bits &= bits - 1) {                  \
            const size_t q = start_for(i + static_cast<size_t>(std::countr_zero(bits)));                           \
            if (q != std::string_view::npos) return q;                                                             \
        }                                                                                                          \
    }                                                                                                              \
    return std::string_view::npos;

template <typename StartFor>
size_t scan_blocks_16(std::string_view s, size_t& i, const StartFor& start_for) {
    KESTRION_SCAN_BLOCKS(__m128i, _mm_loadu_si128, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_or_si128, _mm_and_si128,
                         _mm_movemask_epi8)
}

template <typename StartFor>
__attribute__((target("avx2"))) size_t scan_blocks_32(std::string_view s, size_t& i, const StartFor& start_for) {
    KESTRION_SCAN_BLOCKS(__m256i, _mm256_loadu_si256, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_or_si256,
                         _mm256_and_si256, _mm256_movemask_epi8)
}
#undef KESTRION_SCAN_BLOCKS

const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The first place at or after `from` where the grabber may start, or npos.
size_t next_possible_start(std::string_view s, size_t from) {
    auto start_for = [s, from](size_t i) { return start_keyed_at(s, i, from); };
    size_t i = from;
#if defined(__x86_64__)
    if (HAS_AVX2) {
        if (const size_t q = scan_blocks_32(s, i, start_for); q != std::string_view::npos) return q;
    }
    if (const size_t q = scan_blocks_16(s, i, start_for); q != std::string_view::npos) return q;
#endif
    for (; i < s.size(); ++i) {
        if (!is_opening_byte(static_cast<unsigned char>(s[i]))) continue;
        if (const size_t q = start_for(i); q != std::string_view::npos) return q;
    }
    return std::string_view::npos;
}

// jit_search for the grabber: the anchored pattern tries only the places
// where it may start. The JIT counts its match limit afresh at each place,
// and the anchored pattern counts there as the search does. A place the
// search gets through within the limit it gets through the same way with
// the raised one, and one where it stops at the limit is tried again with
// the raised limit from its start, so each place is tried once, with the
// raised limit: the first place where the search would stop, with a match
// or with an error, is the same.
auto probe_search(const BlackUrlDb& db, std::string_view subject, Pcre2MatchContext& wide) {
    return [&db, subject, &wide](size_t start) -> NextPlace {
        for (size_t q = next_possible_start(subject, start); q != std::string_view::npos;
             q = next_possible_start(subject, q + 1)) {
            auto tried = db.url_grab_probe.captures_offsets_at(subject, q, wide);
            if (!tried) return std::unexpected(tried.error());
            if (*tried) return q;
        }
        return std::nullopt;
    };
}

// The spans of the first tag, bracket link or bare URL at or after `start`.
std::optional<pcre2_utils::Spans> find_grab(const BlackUrlDb& db, std::string_view subject, size_t start,
                                            Pcre2MatchContext& ctx) {
    const Pcre2Code& code = db.url_grab;
    if (!code.is_jit())
        return search_past_limits<pcre2_utils::Spans>(code, db.url_grab_at, subject, start, ctx, SPANS_ONLY);
    if (!db.url_grab_probe.is_jit())
        return find_at_or_after<pcre2_utils::Spans>(code, db.url_grab_at, subject, start, ctx, SPANS_ONLY,
                                                    jit_search(code, subject, ctx));
    auto wide = raised_limits(ctx);
    return find_at_or_after<pcre2_utils::Spans>(code, db.url_grab_at, subject, start, ctx, SPANS_ONLY,
                                                probe_search(db, subject, wide));
}

// Whether `s` holds two places where the nested-URL split starts a piece
// ("http://", "https://" or "www."): with fewer it has fewer than two pieces.
bool holds_two_url_starts(std::string_view s) {
    int found = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char l = static_cast<unsigned char>(s[i]) | 0x20;
        const bool here = l == 'h' ? caseless_at(s, i, "http://") || caseless_at(s, i, "https://")
                                   : l == 'w' && caseless_at(s, i, "www.");
        if (here && ++found == 2) return true;
    }
    return false;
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
    auto probe = Pcre2Code::create(url_grab_pattern(), PROBE_FLAGS);
    if (!probe) return failf("Failed to compile URL_GRAB: {}", probe.error());
    return BlackUrlDb{std::move(*entries), std::move(*grab), std::move(*nested), std::move(*grab_at),
                      std::move(*probe)};
}

std::optional<BlackUrlHit> BlackUrlDb::find_black_url(std::string_view subject, size_t start,
                                                      const WhiteUrlDb* whitelist, Pcre2MatchContext& ctx) const {
    std::string lossy;
    while (start < subject.size()) {
        auto m = find_grab(*this, subject, start, ctx);
        if (!m) return std::nullopt;
        const auto& spans = *m;
        if (spans.empty() || !spans[0]) return std::nullopt;
        const auto [s, e] = *spans[0];
        // The URL part where there is one; the lists see it as text, with
        // ill-formed UTF-8 replaced.
        const auto [cs, ce] = spans.size() > 2 && spans[2] ? *spans[2] : *spans[0];
        std::string_view candidate = subject.substr(cs, ce - cs);
        if (!utils::utf8::is_valid(candidate)) {
            lossy = utils::utf8::to_string_lossy(candidate);
            candidate = lossy;
        }
        auto hit = [&](const UrlEntry& entry) { return BlackUrlHit{s, e, removal_name(entry.id)}; };

        // A text with several URLs one after the other: each is judged alone,
        // so a protected first URL cannot shield a blacklisted second one.
        if (!entries.empty() && holds_two_url_starts(candidate)) {
            std::vector<pcre2_utils::Groups> pieces = nested_urls.captures_iter(candidate, ctx);
            if (pieces.size() >= 2) {
                for (const auto& piece : pieces) {
                    if (piece.empty() || !piece[0]) continue;
                    for (const auto& entry : entries) {
                        if (matches(entry, *piece[0], ctx)) return hit(entry);
                    }
                }
            }
        }
        // The first blacklist entry that names it, unless the whitelist
        // protects it (asked only then: most candidates are named by none).
        const UrlEntry* named = nullptr;
        for (const auto& entry : entries) {
            if (matches(entry, candidate, ctx)) {
                named = &entry;
                break;
            }
        }
        if (named) {
            bool protected_url = false;
            if (whitelist) {
                for (const auto& entry : whitelist->entries) {
                    if (matches(entry, candidate, ctx)) {
                        protected_url = true;
                        break;
                    }
                }
            }
            if (!protected_url) return hit(*named);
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
