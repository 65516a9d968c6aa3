#include "remedor/clean.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "remedor/encoding.hpp"
#include "remedor/loader.hpp"
#include "scanner/literal_gate.hpp"
#include "scanner/normalize.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/inflate.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::clean {

namespace {

using pcre2_utils::Captures;
using pcre2_utils::Groups;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;
using pcre2_utils::Pcre2MatchError;
using pcre2_utils::Spans;
using scanner::php_tokenizer::PhpTokenizer;

constexpr const char* TARGET = "kestrion::remedor::clean";

constexpr bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool all_ws(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_ws(static_cast<unsigned char>(c)); });
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

bool is_limit(const Pcre2MatchError& e) {
    return e.kind == Pcre2MatchError::Kind::MatchLimit || e.kind == Pcre2MatchError::Kind::DepthLimit;
}

// The groups of a match as the subject's own bytes, so that a back-reference
// puts back exactly what was matched, whatever its encoding.
Groups exact_groups(std::string_view subject, const Spans& spans) {
    Groups g;
    g.reserve(spans.size());
    for (const auto& sp : spans) {
        if (sp) {
            g.emplace_back(std::string(subject.substr(sp->first, sp->second - sp->first)));
        } else {
            g.emplace_back(std::nullopt);
        }
    }
    return g;
}

std::optional<Span> whole_span(const Spans& spans) {
    if (spans.empty() || !spans[0]) return std::nullopt;
    return spans[0];
}
std::optional<Span> whole_span(const Captures& c) { return whole_span(c.spans); }

// A match's spans as captures_with_offsets_at gives them, without the texts
// of its groups (one of which may be most of the file).
pcre2_utils::MatchResult<std::optional<Spans>> match_spans(const Pcre2Code& code, std::string_view subject,
                                                           size_t start, Pcre2MatchContext& ctx) {
    auto m = code.captures_offsets_at(subject, start, ctx);
    if (m && *m) {
        for (auto& sp : **m) {
            if (sp && (sp->second > subject.size() || sp->second < sp->first)) sp.reset();
        }
    }
    return m;
}

// The replacement for a match; its groups are copied only when it names one.
std::string expand_match(std::string_view replacement, std::string_view subject, const Spans& spans) {
    if (replacement.find('$') == std::string_view::npos) return std::string(replacement);
    return expand_backreferences(replacement, exact_groups(subject, spans));
}

// A match from offset 0 with its span; an error counts as no match.
std::optional<Span> find_span(const Pcre2Code& code, std::string_view subject, Pcre2MatchContext& ctx) {
    auto r = code.find(subject, ctx);
    if (!r || !*r) return std::nullopt;
    return **r;
}

// A signature hit: a match that covers at least one byte. An empty match
// names nothing to cut or condemn.
std::optional<Span> find_hit(const Pcre2Code& code, std::string_view subject, Pcre2MatchContext& ctx) {
    auto sp = find_span(code, subject, ctx);
    if (!sp || sp->first >= sp->second) return std::nullopt;
    return sp;
}

// Where the opening quote of a serialized value stands, from its header.
size_t opening_quote(std::string_view content, const SerializedPosition& sp) {
    size_t q = sp.digits_at + sp.digit_count + 1;
    if (q < content.size() && content[q] == '\\') ++q;
    return q;
}

}  // namespace

// ---------------------------------------------------------------------------
// Serialized strings

std::optional<SerializedPosition> get_serialized_length(std::string_view content, size_t p) {
    const size_t n = content.size();
    const size_t window = p < n ? p + 1 : n;
    for (size_t from = 0;;) {
        size_t s = content.find("s:", from);
        if (s == std::string_view::npos) return std::nullopt;
        from = s + 1;
        const size_t k = s + 1;  // the colon
        if (k >= window) return std::nullopt;
        const size_t d = k + 1;
        if (d >= window) continue;
        size_t j = d;
        uint64_t value = 0;
        bool overflow = false;
        while (j < window && is_digit(static_cast<unsigned char>(content[j]))) {
            unsigned digit = static_cast<unsigned char>(content[j]) - '0';
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
            value = value * 10 + digit;
            ++j;
        }
        if (j >= window || j == d || content[j] != ':') continue;
        size_t q = j + 1;
        if (q < n && content[q] == '\\') ++q;
        if (q >= n || content[q] != '"') continue;
        if (overflow) continue;
        const size_t value_start = q + 1;
        if (value > n - value_start) continue;
        const size_t value_end = value_start + static_cast<size_t>(value);
        if (q < p && p < value_end) return SerializedPosition{value, d, j - d};
    }
}

std::optional<std::string> clear_serialized_value(std::string_view content, size_t p) {
    auto sp = get_serialized_length(content, p);
    if (!sp) return std::nullopt;
    const size_t q = opening_quote(content, *sp);
    const size_t v = q + 1 + static_cast<size_t>(sp->length);
    std::string out;
    out.reserve(content.size());
    out.append(content.substr(0, sp->digits_at));
    out.push_back('0');
    out.append(content.substr(sp->digits_at + sp->digit_count, q + 1 - (sp->digits_at + sp->digit_count)));
    out.append(content.substr(v));
    return out;
}

// ---------------------------------------------------------------------------
// Replacement

ReplacementBuilder::ReplacementBuilder(std::string_view source, bool is_crontab) : src_(source), crontab_(is_crontab) {
    out_.reserve(source.size());
}

ReplacementBuilder ReplacementBuilder::deferred(std::string_view source, bool is_crontab) {
    ReplacementBuilder b(std::string_view(), is_crontab);
    b.src_ = source;
    b.deferred_ = true;
    return b;
}

void ReplacementBuilder::replace(size_t s, size_t e, std::string_view replacement) {
    ++count_;
    if (crontab_) {
        std::tie(s, e) = crontab_lines(s, e);
        replacement = {};
    }
    if (!deferred_) return apply(s, e, replacement);
    if (replacement.size() > e - s) fits_in_place_ = false;
    noted_.push_back(Noted{s, e, std::string(replacement)});
    noted_bytes_ += replacement.size();
    read_ = e;
    if (noted_.size() >= MAX_NOTED || noted_bytes_ >= MAX_NOTED_BYTES) make_output_now();
}

// Whole lines go, but only the lines that hold matched bytes: a match that
// starts with the previous line's line feed or ends with its own keeps its
// neighbours. The output always ends at a line start here.
std::pair<size_t, size_t> ReplacementBuilder::crontab_lines(size_t s, size_t e) const {
    size_t first = s;
    if (e - s >= 2 && src_[s] == '\n') ++first;
    size_t cut_start = read_;
    if (first > read_) {
        size_t nl = src_.rfind('\n', first - 1);
        if (nl != std::string_view::npos && nl >= read_) cut_start = nl + 1;
    }
    size_t cut_end;
    if (e > first && src_[e - 1] == '\n') {
        cut_end = e;
    } else {
        size_t nl = src_.find('\n', e);
        cut_end = nl == std::string_view::npos ? src_.size() : nl + 1;
    }
    return {cut_start, cut_end};
}

void ReplacementBuilder::apply(size_t s, size_t e, std::string_view replacement) {
    emit_source(read_, s);
    read_ = e;
    if (crontab_) return;
    const size_t p = out_size();
    const size_t total = p + (src_.size() - s);  // the bytes the cut is made on
    correct_length(p, e - s, replacement.size(), total);
    emit(replacement);
}

// The noted replacements made into out_, and the later ones as they come:
// the source has not moved, so this is what an ordinary builder has made.
void ReplacementBuilder::make_output_now() {
    deferred_ = false;
    out_.reserve(src_.size());
    std::vector<Noted> noted = std::move(noted_);
    noted_ = {};
    noted_bytes_ = 0;
    read_ = 0;
    for (const Noted& n : noted) apply(n.s, n.e, n.replacement);
}

void ReplacementBuilder::emit_source(size_t from, size_t to) {
    if (!buf_) {
        out_.append(src_.substr(from, to - from));
        return;
    }
    if (w_ != from) {
        shifted_ = true;
        std::memmove(buf_ + w_, buf_ + from, to - from);
    }
    w_ += to - from;
}

void ReplacementBuilder::emit(std::string_view bytes) {
    if (!buf_) {
        out_.append(bytes);
        return;
    }
    // Only while nothing has shifted can a write land on the very bytes it
    // stands for; whether it changes them tells whether the result differs.
    if (!shifted_ && std::memcmp(buf_ + w_, bytes.data(), bytes.size()) != 0) rewrote_ = true;
    std::memcpy(buf_ + w_, bytes.data(), bytes.size());
    w_ += bytes.size();
}

void ReplacementBuilder::set_digits(size_t at, size_t count, std::string_view digits) {
    if (!buf_) {
        out_.replace(at, count, digits);
        return;
    }
    // In place no replacement is longer than its span, so a corrected
    // length is never longer than the declared one.
    if (digits.size() != count) {
        shifted_ = true;
        std::memmove(buf_ + at + digits.size(), buf_ + at + count, w_ - at - count);
        w_ -= count - digits.size();
    } else if (!shifted_ && std::memcmp(buf_ + at, digits.data(), count) != 0) {
        rewrote_ = true;
    }
    std::memcpy(buf_ + at, digits.data(), digits.size());
}

// Reads the "s:N:" headers of the output in order, as far as each one is
// decided by bytes already written.
void ReplacementBuilder::scan_headers() {
    const std::string_view out = out_view();
    const size_t n = out.size();
    while (scanned_ < n) {
        size_t k = out.find("s:", scanned_);
        if (k == std::string_view::npos || k + 2 >= n) {
            scanned_ = k == std::string_view::npos ? (n > 0 ? n - 1 : 0) : k;
            return;
        }
        const size_t d = k + 2;
        size_t j = d;
        uint64_t value = 0;
        bool overflow = false;
        while (j < n && is_digit(static_cast<unsigned char>(out[j]))) {
            unsigned digit = static_cast<unsigned char>(out[j]) - '0';
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
            value = value * 10 + digit;
            ++j;
        }
        size_t q = j + 1;
        if (j < n && out[j] == ':' && q < n && out[q] == '\\') ++q;
        // Not decided until the bytes through the opening quote are written.
        if (q >= n && (j >= n || out[j] == ':')) {
            scanned_ = k;
            return;
        }
        scanned_ = k + 1;
        if (j == d || out[j] != ':' || out[q] != '"' || overflow) continue;
        headers_.push_back(Header{d, j - d, q, value});
    }
}

void ReplacementBuilder::correct_length(size_t p, size_t removed, size_t inserted, size_t total) {
    scan_headers();
    // The leftmost header whose value holds p decides. A header whose value
    // ends at or before p can hold no later cut either.
    size_t keep = 0;
    std::optional<size_t> found;
    for (size_t i = 0; i < headers_.size(); ++i) {
        const Header& h = headers_[i];
        const uint64_t room = total - (h.quote + 1);
        const bool fits = h.length <= room;
        const size_t value_end = fits ? h.quote + 1 + static_cast<size_t>(h.length) : total + 1;
        if (value_end <= p) continue;
        headers_[keep++] = h;
        if (!found && fits && h.quote < p) found = keep - 1;
    }
    headers_.resize(keep);
    if (!found) return;
    Header& h = headers_[*found];
    // The declared length is only rewritten when the cut stays inside the
    // value, so that the new length is the value's real byte count.
    const size_t value_end = h.quote + 1 + static_cast<size_t>(h.length);
    if (p + removed > value_end || removed > h.length) return;
    const uint64_t kept = h.length - removed;
    if (inserted > std::numeric_limits<uint64_t>::max() - kept) return;
    const std::string digits = std::to_string(kept + inserted);
    set_digits(h.digits_at, h.digit_count, digits);
    // Everything written after the digits moves with them.
    const size_t from = h.digit_count, to = digits.size();
    auto moved = [&](size_t& pos) { pos = pos + to - from; };
    h.length = kept + inserted;
    h.digit_count = to;
    moved(h.quote);
    for (size_t i = *found + 1; i < headers_.size(); ++i) {
        moved(headers_[i].digits_at);
        moved(headers_[i].quote);
    }
    if (scanned_ > h.digits_at) moved(scanned_);
}

std::string ReplacementBuilder::finish() && {
    if (deferred_) make_output_now();
    out_.append(src_.substr(read_));
    return std::move(out_);
}

bool ReplacementBuilder::finish_in_place(std::string& buffer) && {
    if (!deferred_ || !fits_in_place_ || buffer.data() != src_.data() || buffer.size() != src_.size()) {
        std::string out = std::move(*this).finish();
        const bool changed = out != buffer;
        buffer = std::move(out);
        return changed;
    }
    // Each replacement is written where the output stands, never past the
    // end of its span: the bytes still to be read are never overwritten.
    std::vector<Noted> noted = std::move(noted_);
    noted_ = {};
    deferred_ = false;
    buf_ = buffer.data();
    w_ = 0;
    read_ = 0;
    for (const Noted& n : noted) apply(n.s, n.e, n.replacement);
    emit_source(read_, src_.size());
    const size_t size = w_;
    buf_ = nullptr;
    buffer.resize(size);
    return size != src_.size() || rewrote_;
}

std::string apply_replacement(std::string_view content, std::string_view replacement, size_t s, size_t e,
                              bool is_crontab) {
    ReplacementBuilder b(content, is_crontab);
    b.replace(s, e, replacement);
    return std::move(b).finish();
}

std::string expand_backreferences(std::string_view replacement, const Groups& groups) {
    std::string out;
    out.reserve(replacement.size());
    for (size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        if (c == '$' && i + 1 < replacement.size() && is_digit(static_cast<unsigned char>(replacement[i + 1]))) {
            size_t d = static_cast<size_t>(replacement[i + 1] - '0');
            if (d < groups.size() && groups[d]) out.append(*groups[d]);
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Empty PHP tags

EmptyPhpTagPatterns EmptyPhpTagPatterns::create() {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TABLE{{
        // PHP drops the one line end right after a close tag: the pair goes
        // with it, so that what the page prints stays the same.
        {R"(<\?php\s*\?>(?:\r\n|\n|\r)?)", ""},
        {R"(<\?\s*\?>(?:\r\n|\n|\r)?)", ""},
        {R"(\A\s*<\?php\s*\z)", ""},
        {R"(\A\s*<\?php\s*<\?php\s*\z)", ""},
        {R"(\A\s*<\?\s*\z)", ""},
        {R"(\A\s*\?>\s*\z)", ""},
        {R"(\A\s+<\?)", "<?"},
        {R"(\A\xEF\xBB\xBF\s*\z)", ""},
    }};
    EmptyPhpTagPatterns p;
    for (const auto& [pattern, replacement] : TABLE) {
        auto code = Pcre2Code::create(pattern, pcre2_utils::ALL_FLAGS);
        if (code) p.rows_.push_back(Row{std::move(*code), std::string(replacement)});
    }
    return p;
}

namespace {

// What replace_all_str_fast gives, made in the bytes themselves when there
// are few matches and none is shorter than the replacement: every match is
// found before a byte moves, so the pattern sees what it would have seen.
void replace_all_in_place(const Pcre2Code& code, std::string& s, Pcre2MatchContext& ctx,
                          std::string_view replacement) {
    constexpr size_t MAX_SPANS = 1024;
    std::vector<Span> spans;
    size_t last = 0, start = 0;
    const size_t n = s.size();
    while (n > 0) {
        auto m = match_spans(code, s, start, ctx);
        if (!m || !*m) break;
        auto whole = whole_span(**m);
        if (!whole || whole->first < last) break;
        if (spans.size() == MAX_SPANS || whole->second - whole->first < replacement.size()) {
            s = code.replace_all_str_fast(s, ctx, replacement);
            return;
        }
        spans.push_back(*whole);
        last = whole->second;
        // As the walk there moves on: past an empty match by one byte, and
        // never back.
        const size_t next = whole->first == whole->second ? whole->second + 1 : whole->second;
        if (next >= n || next <= start) break;
        start = next;
    }
    size_t w = 0, r = 0;
    for (const Span& sp : spans) {
        std::memmove(&s[w], &s[r], sp.first - r);
        w += sp.first - r;
        std::memcpy(&s[w], replacement.data(), replacement.size());
        w += replacement.size();
        r = sp.second;
    }
    if (spans.empty()) return;
    std::memmove(&s[w], &s[r], n - r);
    s.resize(w + n - r);
}

// The bytes are copied only when a row matches.
void remove_empty_php_tags_in_place(std::string& cur) {
    static const EmptyPhpTagPatterns PATTERNS = EmptyPhpTagPatterns::create();
    constexpr int MAX_TAG_PASSES = 10;
    auto ctx = Pcre2MatchContext::for_scanning();
    for (int pass = 0; pass < MAX_TAG_PASSES; ++pass) {
        bool changed = false;
        for (const auto& row : PATTERNS.rows()) {
            if (!find_span(row.code, cur, ctx)) continue;
            replace_all_in_place(row.code, cur, ctx, row.replacement);
            changed = true;
        }
        if (!changed) break;
    }
}

}  // namespace

std::string remove_empty_php_tags_bytes(std::string_view content) {
    std::string cur(content);
    remove_empty_php_tags_in_place(cur);
    return cur;
}

bool apply_empty_tag_removal(std::string& working) {
    // A remainder that holds a comment or text stays: an index.php that only
    // says "Silence is golden" still keeps its directory from being listed.
    remove_empty_php_tags_in_place(working);
    return all_ws(working);
}

// ---------------------------------------------------------------------------
// Escape readers

std::optional<EscapeReading> try_parse_hex_escape(std::string_view raw, size_t p) {
    if (p + 3 > raw.size() || raw[p] != '\\' || (raw[p + 1] != 'x' && raw[p + 1] != 'X')) return std::nullopt;
    int v = utils::hex::digit_value(raw[p + 2]);
    if (v < 0) return std::nullopt;
    size_t consumed = 3;
    if (p + 3 < raw.size()) {
        int v2 = utils::hex::digit_value(raw[p + 3]);
        if (v2 >= 0) {
            v = v * 16 + v2;
            consumed = 4;
        }
    }
    if (v >= 0x80) return std::nullopt;
    return EscapeReading{static_cast<uint8_t>(v), consumed};
}

std::optional<EscapeReading> try_parse_octal_escape(std::string_view raw, size_t p) {
    if (p + 3 > raw.size() || raw[p] != '\\') return std::nullopt;
    auto a = static_cast<unsigned char>(raw[p + 1]);
    auto b = static_cast<unsigned char>(raw[p + 2]);
    if (!is_octal(a) || !is_octal(b)) return std::nullopt;
    int v = (a - '0') * 8 + (b - '0');
    size_t consumed = 3;
    if (p + 3 < raw.size() && is_octal(static_cast<unsigned char>(raw[p + 3]))) {
        v = v * 8 + (raw[p + 3] - '0');
        consumed = 4;
    }
    if (v >= 0x80) return std::nullopt;
    return EscapeReading{static_cast<uint8_t>(v), consumed};
}

std::optional<EscapeReading> try_parse_url_encoding(std::string_view raw, size_t p) {
    if (p + 3 > raw.size() || raw[p] != '%') return std::nullopt;
    int a = utils::hex::digit_value(raw[p + 1]);
    int b = utils::hex::digit_value(raw[p + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    int v = a * 16 + b;
    if (v >= 0x80) return std::nullopt;
    return EscapeReading{static_cast<uint8_t>(v), 3};
}

bool is_string_concat_boundary(std::string_view raw, size_t p) {
    auto quote = [&](size_t i) { return i < raw.size() && (raw[i] == '\'' || raw[i] == '"'); };
    if (p + 2 >= raw.size() || !quote(p)) return false;
    size_t i = p + 1;
    while (i < raw.size() && raw[i] == ' ') ++i;
    if (i >= raw.size() || (raw[i] != '.' && raw[i] != '+')) return false;
    ++i;
    while (i < raw.size() && raw[i] == ' ') ++i;
    return quote(i);
}

size_t string_concat_skip_len(std::string_view raw, size_t p) {
    size_t i = p + 1;
    while (i < raw.size() && raw[i] == ' ') ++i;
    if (i < raw.size()) ++i;  // the operator
    while (i < raw.size() && raw[i] == ' ') ++i;
    return i < raw.size() ? i + 1 - p : raw.size() - p;
}

// ---------------------------------------------------------------------------
// Mapping an excerpt of a view back to the raw bytes

namespace {

// Length of the UTF-8 sequence a lead byte announces, cut at the end.
size_t lead_length(std::string_view raw, size_t f) {
    auto r = static_cast<unsigned char>(raw[f]);
    size_t len = r <= 0xDF ? 2 : r <= 0xEF ? 3 : 4;
    return std::min(len, raw.size() - f);
}

// The ASCII byte that a multi-byte character at f stands for: its look-alike,
// else "?"; none when the bytes there are no valid character.
std::optional<unsigned char> transliterated_at(std::string_view raw, size_t f, size_t len) {
    auto cp = scanner::normalize::decode_utf8_char(raw.substr(f, len));
    if (!cp) return std::nullopt;
    auto t = scanner::normalize::transliterate_to_latin(*cp);
    return static_cast<unsigned char>(t ? *t : '?');
}

// Facts about the raw bytes that several walks need, worked out once.
struct RawFacts {
    explicit RawFacts(std::string_view r) : raw(r) {}
    std::string_view raw;
    std::optional<size_t> last_comment_close;  // offset of the "*" of the last "*/"
    bool close_known = false;

    size_t last_close(WorkBudget& budget) {
        if (!close_known) {
            size_t k = raw.rfind("*/");
            budget.spend(k == std::string_view::npos ? raw.size() : raw.size() - k);
            if (k != std::string_view::npos) last_comment_close = k;
            close_known = true;
        }
        return last_comment_close ? *last_comment_close : std::string_view::npos;
    }
};

std::optional<Span> fuzzy_walk(RawFacts& facts, std::string_view excerpt, size_t start, WorkBudget& budget) {
    const std::string_view raw = facts.raw;
    const size_t n = raw.size();
    size_t f = start, i = 0, b = start;
    bool started = false;
    auto begin_at = [&](size_t pos) {
        if (!started) b = pos;
        started = true;
    };
    auto excerpt_at = [&](size_t k) { return static_cast<unsigned char>(excerpt[k]); };
    for (;;) {
        if (i >= excerpt.size()) return Span{b, f};
        if (f >= n) return std::nullopt;
        if (!budget.spend(1)) return std::nullopt;
        const auto r = static_cast<unsigned char>(raw[f]);
        const unsigned char c = excerpt_at(i);

        // 1. Block comment.
        if (r == '/' && f + 1 < n && raw[f + 1] == '*') {
            size_t window_end = std::min(n, f + MAX_FUZZY_BLOCK_COMMENT + 2);
            size_t k = raw.substr(0, window_end).find("*/", f + 2);
            if (k != std::string_view::npos) {
                if (!budget.spend(k + 2 - f)) return std::nullopt;
                f = k + 2;
                if (!started) b = f;
                continue;
            }
            if (!budget.spend(window_end - f)) return std::nullopt;
            size_t last = facts.last_close(budget);
            if (last != std::string_view::npos && last >= f + 2) return std::nullopt;
            // Never closed: an ordinary "/", rules 3 to 6.
        } else if (is_ws(r)) {
            // 2. Raw white space.
            size_t run = f;
            while (run < n && is_ws(static_cast<unsigned char>(raw[run]))) {
                if (run - f > MAX_FUZZY_BLANK_RUN) return std::nullopt;
                ++run;
            }
            if (run - f > MAX_FUZZY_BLANK_RUN) return std::nullopt;
            if (!budget.spend(run - f)) return std::nullopt;
            if (is_ws(c)) {
                if (!started) b = f;
                started = true;
                while (i < excerpt.size() && is_ws(excerpt_at(i))) ++i;
                f = run;
            } else {
                f = run;
                if (!started) b = f;
            }
            continue;
        }

        // 3. Excerpt white space against other raw bytes.
        if (is_ws(c)) {
            size_t run = i;
            while (run < excerpt.size() && is_ws(excerpt_at(run))) ++run;
            if (run - i > MAX_FUZZY_BLANK_RUN) return std::nullopt;
            i = run;
            continue;
        }
        // 4. At-sign.
        if (r == '@' && c != '@') {
            ++f;
            if (!started) b = f;
            continue;
        }
        // 5. Same byte.
        if (r == c) {
            begin_at(f);
            ++f;
            ++i;
            continue;
        }
        // 6. Different bytes.
        if (r == '/' && f + 1 < n && raw[f + 1] == '/') {
            size_t nl = raw.find('\n', f + 2);
            size_t to = nl == std::string_view::npos ? n : nl + 1;
            if (!budget.spend(to - f)) return std::nullopt;
            f = to;
            continue;
        }
        if (r == '#' && c != '#') {
            bool after_break = f == 0;
            if (!after_break) {
                char p = raw[f - 1];
                after_break = p == '\t' || p == '\n' || p == '\r' || p == ' ' || p == ')' || p == ';' || p == '{' ||
                              p == '}';
            }
            if (after_break) {
                size_t nl = raw.find('\n', f + 1);
                size_t to = nl == std::string_view::npos ? n : nl + 1;
                if (!budget.spend(to - f)) return std::nullopt;
                f = to;
                continue;
            }
        }
        if (is_string_concat_boundary(raw, f)) {
            f += string_concat_skip_len(raw, f);
            continue;
        }
        if (r >= 0xC0) {
            size_t len = lead_length(raw, f);
            if (auto t = transliterated_at(raw, f, len)) {
                if (c == *t) {
                    begin_at(f);
                    ++i;
                    f += len;
                    continue;
                }
            } else if (i + 1 < excerpt.size() && c == 0xC3 && excerpt_at(i + 1) == (r & 0xBF)) {
                begin_at(f);
                i += 2;
                ++f;
                continue;
            }
        }
        if (r == '\\' || r == '%') {
            std::optional<EscapeReading> esc;
            if (r == '\\') {
                esc = try_parse_hex_escape(raw, f);
                if (!esc || esc->value != c) esc = try_parse_octal_escape(raw, f);
            } else {
                esc = try_parse_url_encoding(raw, f);
            }
            if (esc && esc->value == c) {
                begin_at(f);
                f += esc->consumed;
                ++i;
                continue;
            }
        }
        if (((r >= 0x80 && r <= 0xBF) || r >= 0xF8) && i + 1 < excerpt.size() && c == (0xC0 | (r >> 6)) &&
            excerpt_at(i + 1) == (r & 0xBF)) {
            begin_at(f);
            i += 2;
            ++f;
            continue;
        }
        return std::nullopt;
    }
}

size_t backtrack(std::string_view raw, size_t p, WorkBudget& budget) {
    if (p == 0) return 0;
    size_t q = p;
    while (q > 0 && is_ws(static_cast<unsigned char>(raw[q - 1]))) --q;
    budget.spend(p - q);
    if (q == 0) return 0;
    if (q >= 4 && raw[q - 2] == '*' && raw[q - 1] == '/') {
        size_t o = raw.rfind("/*", q - 4);
        budget.spend(o == std::string_view::npos ? q : q - o);
        if (o == std::string_view::npos) return q;
        size_t t = o;
        while (t > 0 && is_ws(static_cast<unsigned char>(raw[t - 1]))) --t;
        budget.spend(o - t);
        return t;
    }
    return q;
}

}  // namespace

size_t backtrack_over_whitespace_and_comments(std::string_view raw, size_t p, WorkBudget& budget) {
    return backtrack(raw, p, budget);
}

std::optional<Span> try_fuzzy_match_at(std::string_view raw, std::string_view excerpt, size_t start,
                                       WorkBudget& budget) {
    RawFacts facts(raw);
    return fuzzy_walk(facts, excerpt, start, budget);
}

namespace {

// Where excerpts stand verbatim after a position, so that the many matches
// of one text in a view cost one forward search together.
class ExactSearches {
public:
    std::optional<size_t> find(std::string_view raw, std::string_view excerpt, size_t from) {
        if (excerpt.size() > MAX_CACHED_EXCERPT) return search(raw, excerpt, from);
        auto it = next_.find(std::string(excerpt));
        if (it != next_.end() && (it->second == std::string_view::npos || it->second >= from)) {
            if (it->second == std::string_view::npos) return std::nullopt;
            return it->second;
        }
        std::optional<size_t> at = search(raw, excerpt, from);
        if (it != next_.end()) it->second = at.value_or(std::string_view::npos);
        else if (next_.size() < MAX_CACHED) next_.emplace(std::string(excerpt), at.value_or(std::string_view::npos));
        return at;
    }

private:
    static constexpr size_t MAX_CACHED = 256;
    static constexpr size_t MAX_CACHED_EXCERPT = 4096;
    static std::optional<size_t> search(std::string_view raw, std::string_view excerpt, size_t from) {
        if (excerpt.empty() || from > raw.size() || excerpt.size() > raw.size() - from) return std::nullopt;
        const void* hit = memmem(raw.data() + from, raw.size() - from, excerpt.data(), excerpt.size());
        if (!hit) return std::nullopt;
        return static_cast<size_t>(static_cast<const char*>(hit) - raw.data());
    }
    std::unordered_map<std::string, size_t> next_;
};

// find_normalized_text_in_raw for spans that start at or after `from`.
std::optional<Span> map_excerpt(std::string_view raw, std::string_view excerpt, size_t from, WorkBudget& budget,
                                ExactSearches& exact) {
    if (auto at = exact.find(raw, excerpt, from)) return Span{*at, *at + excerpt.size()};
    if (excerpt.empty() || excerpt.size() > MAX_FUZZY_EXCERPT || from >= raw.size() || budget.exhausted())
        return std::nullopt;
    size_t k = 0;
    while (k < excerpt.size() && is_ws(static_cast<unsigned char>(excerpt[k]))) ++k;
    if (k == excerpt.size()) return std::nullopt;
    const auto ch = static_cast<unsigned char>(excerpt[k]);

    RawFacts facts(raw);
    const size_t n = raw.size();
    auto attempt = [&](size_t j) -> std::optional<Span> {
        if (!budget.spend(1)) return std::nullopt;
        size_t b = std::max(backtrack(raw, j, budget), from);
        auto r = fuzzy_walk(facts, excerpt, b, budget);
        if (!r && j != b && !budget.exhausted()) r = fuzzy_walk(facts, excerpt, j, budget);
        return r;
    };

    // Pass 1: the byte itself.
    for (size_t j = from; j < n;) {
        const void* hit = memchr(raw.data() + j, ch, n - j);
        if (!hit) break;
        j = static_cast<size_t>(static_cast<const char*>(hit) - raw.data());
        if (auto r = attempt(j)) return r;
        if (budget.exhausted()) return std::nullopt;
        ++j;
    }
    // Pass 2: an escape or a look-alike character standing for it.
    if (ch < 0x80) {
        for (size_t j = from; j < n; ++j) {
            const auto x = static_cast<unsigned char>(raw[j]);
            bool candidate = false;
            if (x == '%') {
                auto e = try_parse_url_encoding(raw, j);
                candidate = e && e->value == ch;
            } else if (x == '\\') {
                auto e = try_parse_hex_escape(raw, j);
                if (!e || e->value != ch) e = try_parse_octal_escape(raw, j);
                candidate = e && e->value == ch;
            } else if (x >= 0xC0) {
                auto t = transliterated_at(raw, j, lead_length(raw, j));
                candidate = (t ? *t : '?') == ch;
            }
            if (!candidate) continue;
            if (auto r = attempt(j)) return r;
            if (budget.exhausted()) return std::nullopt;
        }
    }
    // Pass 3: a Latin-1 byte whose UTF-8 form the excerpt holds.
    if ((ch == 0xC2 || ch == 0xC3) && k + 1 < excerpt.size()) {
        const auto next = static_cast<unsigned char>(excerpt[k + 1]);
        for (size_t j = from; j < n; ++j) {
            const auto x = static_cast<unsigned char>(raw[j]);
            if (x < 0x80 || ch != (0xC0 | (x >> 6)) || next != (0x80 | (x & 0x3F))) continue;
            if (auto r = attempt(j)) return r;
            if (budget.exhausted()) return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Span> find_normalized_text_in_raw(std::string_view raw, std::string_view excerpt, WorkBudget& budget) {
    ExactSearches exact;
    return map_excerpt(raw, excerpt, 0, budget, exact);
}

std::optional<Span> find_normalized_text_in_raw(std::string_view raw, std::string_view excerpt) {
    WorkBudget budget;
    return find_normalized_text_in_raw(raw, excerpt, budget);
}

namespace {

// The cuts of a view sweep, noted against the raw bytes; made by the caller.
struct ViewCuts {
    ReplacementBuilder cuts;
    bool all_noops = true;
    bool left = false;
    bool emptied = false;  // the match is the file: nothing is left
};

ViewCuts sweep_view_cuts(std::string_view working, const Pcre2Code& pattern, std::string_view replacement,
                         std::string_view view, Pcre2MatchContext& ctx, bool is_crontab, ViewKind kind,
                         WorkBudget& budget, size_t max_matches, bool deferred) {
    ViewCuts r{deferred ? ReplacementBuilder::deferred(working, is_crontab) : ReplacementBuilder(working, is_crontab)};
    ReplacementBuilder& cuts = r.cuts;
    ExactSearches exact;
    for (size_t from = 0; cuts.count() < max_matches && from <= view.size();) {
        auto m = match_spans(pattern, view, from, ctx);
        if (!m) {
            if (is_limit(m.error())) KLOG_TRACE(TARGET, "Match limit exceeded during normalized cleanup");
            r.left = true;
            break;
        }
        if (!*m) break;
        // An empty match names nothing to cut.
        auto span = whole_span(**m);
        if (!span || span->first == span->second) break;
        const auto [s, e] = *span;
        std::string expansion = expand_match(replacement, view, **m);
        auto mapped = map_excerpt(working, view.substr(s, e - s), cuts.consumed(), budget, exact);
        if (!mapped) {
            // Nowhere in the file's bytes. A match that is nearly the whole
            // normalised text and whose replacement is nothing leaves
            // nothing: the file is that code. Anything else would rewrite
            // the file as normalised text.
            if (kind == ViewKind::Normalized && cuts.count() == 0 && expansion.empty() && !budget.exhausted() &&
                static_cast<double>(e - s) / static_cast<double>(view.size()) >= 0.9) {
                r.emptied = true;
                return r;
            }
            r.left = true;
            break;
        }
        auto [rs, re] = *mapped;
        if (re - rs < (e - s) / 2) {
            r.left = true;
            break;
        }
        // The views drop at-signs; one left before a cut-out expression
        // would stick to whatever follows and may break the file.
        while (rs > cuts.consumed() && working[rs - 1] == '@') --rs;
        if (!(re - rs == expansion.size() && working.compare(rs, re - rs, expansion) == 0)) r.all_noops = false;
        cuts.replace(rs, re, expansion);
        from = e;
    }
    return r;
}

}  // namespace

ViewSweep sweep_view(std::string_view working, const Pcre2Code& pattern, std::string_view replacement,
                     std::string_view view, Pcre2MatchContext& ctx, bool is_crontab, ViewKind kind, WorkBudget& budget,
                     size_t max_matches) {
    ViewCuts c = sweep_view_cuts(working, pattern, replacement, view, ctx, is_crontab, kind, budget, max_matches, false);
    ViewSweep r;
    if (c.emptied) {
        r.content = std::string();
        r.replaced = 1;
        return r;
    }
    r.left = c.left;
    r.replaced = c.cuts.count();
    r.all_noops = c.all_noops;
    if (r.replaced > 0) r.content = std::move(c.cuts).finish();
    return r;
}

InnerOutcome try_normalized_match_inner(std::string& working, const Pcre2Code& pattern, std::string_view replacement,
                                        std::string_view view, Pcre2MatchContext& ctx, bool is_crontab,
                                        uint32_t& noop_counter, ViewKind kind, WorkBudget& budget) {
    ViewSweep r = sweep_view(working, pattern, replacement, view, ctx, is_crontab, kind, budget, 1);
    if (r.content) {
        working = std::move(*r.content);
        noop_counter = r.all_noops ? noop_counter + 1 : 0;
        return InnerOutcome::Replaced;
    }
    return r.left ? InnerOutcome::MatchedNotReplaced : InnerOutcome::NoMatch;
}

namespace {

struct ViewHit {
    std::string_view view;
    Span span;
};

std::optional<ViewHit> first_view_hit(const Pcre2Code& pattern, const content::ContentObject& object,
                                      Pcre2MatchContext& ctx) {
    auto try_view = [&](std::string_view v) -> std::optional<ViewHit> {
        if (auto sp = find_hit(pattern, v, ctx)) return ViewHit{v, *sp};
        return std::nullopt;
    };
    if (auto h = try_view(object.normalized())) return h;
    if (const auto& v = object.decoded_normalized()) {
        if (auto h = try_view(*v)) return h;
    }
    if (const auto& v = object.base64_expanded()) {
        if (auto h = try_view(*v)) return h;
    }
    if (const auto& v = object.goto_unwrapped()) {
        if (auto h = try_view(*v)) return h;
    }
    return std::nullopt;
}

}  // namespace

std::optional<size_t> pattern_matches_any_normalized_with_pos(const Pcre2Code& pattern,
                                                              const content::ContentObject& object,
                                                              Pcre2MatchContext& ctx) {
    auto h = first_view_hit(pattern, object, ctx);
    if (!h) return std::nullopt;
    return h->span.first;
}

bool try_goto_block_replacement(std::string& working, const Pcre2Code& pattern, std::string_view view,
                                Pcre2MatchContext& ctx) {
    auto sp = find_span(pattern, view, ctx);
    if (!sp || sp->first >= sp->second) return false;
    if (static_cast<double>(sp->second - sp->first) / static_cast<double>(view.size()) < 0.5) return false;
    working.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Base64 statement blocks

namespace {

struct Marker {
    std::string_view text;
    std::optional<utils::inflate::Framing> framing;
    size_t closing_parens;
};

constexpr std::array<Marker, 3> MARKERS{{
    {"eval(gzuncompress(base64_decode(", utils::inflate::Framing::Zlib, 3},
    {"eval(gzinflate(base64_decode(", utils::inflate::Framing::Raw, 3},
    {"eval(base64_decode(", std::nullopt, 2},
}};

constexpr bool is_base64_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

struct Statement {
    std::string_view literal;
    size_t end;  // just after the closing parentheses (and the ";")
};

// The statement of marker `m` at `p`, when its shape is right.
std::optional<Statement> read_statement(std::string_view s, size_t p, const Marker& m, bool take_semicolon) {
    size_t q = p + m.text.size();
    if (q >= s.size() || (s[q] != '\'' && s[q] != '"')) return std::nullopt;
    size_t close = s.find(s[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    size_t end = close + 1;
    if (end + m.closing_parens > s.size()) return std::nullopt;
    for (size_t k = 0; k < m.closing_parens; ++k) {
        if (s[end + k] != ')') return std::nullopt;
    }
    end += m.closing_parens;
    if (take_semicolon && end < s.size() && s[end] == ';') ++end;
    std::string_view literal = s.substr(q + 1, close - q - 1);
    if (literal.size() < MIN_BLOCK_LITERAL ||
        !std::all_of(literal.begin(), literal.end(), [](char c) { return is_base64_byte(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return Statement{literal, end};
}

std::optional<std::string> decode_literal(std::string_view literal) {
    return deobfuscator::helpers::decode_ops::decode_base64_bytes(
        deobfuscator::helpers::decode_ops::bytes_to_latin1(literal));
}

// Decompression of a decoded literal for a compressed marker; none for an
// error, an empty result or one over the size window.
std::optional<std::string> decompress(std::string decoded, const Marker& m, WorkBudget& budget) {
    if (!m.framing) return decoded;
    auto out = utils::inflate::inflate_bounded(decoded, *m.framing, MAX_BLOCK_INFLATED);
    budget.spend(out.produced);
    if (out.status != utils::inflate::Status::Done || out.data.empty() || out.data.size() > MAX_BLOCK_INFLATED)
        return std::nullopt;
    return std::move(out.data);
}

const Marker* marker_at_start(std::string_view s) {
    for (const auto& m : MARKERS) {
        if (s.starts_with(m.text)) return &m;
    }
    return nullptr;
}

// Inner eval(base64_decode(...)) layers of a payload, peeled. A layer that
// holds no further statement is kept as it is, its own open tag included.
std::string peel_layers(std::string payload, WorkBudget& budget) {
    for (int layer = 0; layer < MAX_PEELED_LAYERS; ++layer) {
        std::string_view rest = payload;
        if (rest.starts_with("<?php")) {
            rest.remove_prefix(rest.size() > 5 && is_ws(static_cast<unsigned char>(rest[5])) ? 6 : 5);
        }
        const Marker* m = marker_at_start(rest);
        if (!m) break;
        auto st = read_statement(rest, 0, *m, false);
        if (!st) break;
        auto decoded = decode_literal(st->literal);
        if (!decoded) break;
        auto inner = decompress(std::move(*decoded), *m, budget);
        if (!inner) break;
        payload = std::move(*inner);
    }
    return payload;
}

std::optional<Captures> captures_at_0(const Pcre2Code& pattern, std::string_view s, Pcre2MatchContext& ctx) {
    auto r = pattern.captures_with_offsets_at(s, 0, ctx);
    if (!r || !*r) return std::nullopt;
    auto sp = whole_span(**r);
    if (!sp || sp->first >= sp->second) return std::nullopt;
    return std::move(**r);
}

// The statement at p with the at-signs before it (blanks between them
// allowed), never before `floor`.
size_t with_at_signs(std::string_view s, size_t p, size_t floor) {
    size_t start = p;
    for (size_t j = p; j > floor;) {
        while (j > floor && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
        if (j == floor || s[j - 1] != '@') break;
        start = --j;
    }
    return start;
}

// Statements whose payload matches only together with the code around them:
// each try normalises the whole file again.
constexpr size_t MAX_COMBINED_TRIES = 4;

}  // namespace

bool try_base64_block_replacement(std::string& working, const Pcre2Code& pattern, std::string_view replacement,
                                  Pcre2MatchContext& ctx, bool is_crontab, WorkBudget& budget) {
    const std::string_view src = working;
    ReplacementBuilder cuts(src, is_crontab);
    // Where each marker next occurs; one that occurs nowhere after a point is
    // never searched again.
    std::array<size_t, MARKERS.size()> next{};
    std::array<bool, MARKERS.size()> known{};
    size_t combined_tries = 0;
    for (size_t pos = 0; pos < src.size();) {
        if (budget.exhausted()) break;
        size_t p = std::string::npos;
        const Marker* marker = nullptr;
        for (size_t i = 0; i < MARKERS.size(); ++i) {
            if (!known[i] || (next[i] != std::string::npos && next[i] < pos)) {
                next[i] = src.find(MARKERS[i].text, pos);
                known[i] = true;
            }
            if (next[i] < p) {
                p = next[i];
                marker = &MARKERS[i];
            }
        }
        if (!marker || p + marker->text.size() >= src.size()) break;
        auto st = read_statement(src, p, *marker, true);
        if (!st) {
            pos = p + 5;
            continue;
        }
        auto decoded = decode_literal(st->literal);
        if (!decoded) {
            pos = p + 5;
            continue;
        }
        const size_t end = st->end;
        pos = end;
        if (p < cuts.consumed()) continue;
        auto payload = decompress(std::move(*decoded), *marker, budget);
        if (!payload) continue;
        std::string inner = peel_layers(std::move(*payload), budget);

        budget.spend(inner.size());
        std::string normalized = PhpTokenizer::normalize_for_scanning(inner);
        auto m = captures_at_0(pattern, normalized, ctx);
        std::string_view matched = normalized;
        if (!m) {
            m = captures_at_0(pattern, inner, ctx);
            matched = inner;
        }
        if (m) {
            // The payload is the signature's: the statement that runs it goes,
            // with its at-signs and, when it stands alone, its line.
            const size_t start = with_at_signs(src, p, cuts.consumed());
            const Span cut = loader::statement_cut(src, start, end, cuts.consumed()).first;
            cuts.replace(cut.first, cut.second, expand_backreferences(replacement, exact_groups(matched, m->spans)));
            pos = std::max(pos, cuts.consumed());
            continue;
        }
        if (p == 0 || combined_tries >= MAX_COMBINED_TRIES) continue;
        ++combined_tries;
        // Only the payload and the code around it together match: the match
        // is carried back to the file's bytes, the statement standing for
        // the payload's part of it.
        std::string combined;
        combined.reserve(p + inner.size() + src.size() - end);
        combined.append(src.substr(0, p));
        combined.append(inner);
        combined.append(src.substr(end));
        budget.spend(combined.size());
        const std::string n = PhpTokenizer::normalize_for_scanning(combined);
        auto c = captures_at_0(pattern, n, ctx);
        if (!c) continue;
        const Span sp = *whole_span(*c);
        auto mapped = find_normalized_text_in_raw(combined, std::string_view(n).substr(sp.first, sp.second - sp.first),
                                                  budget);
        const size_t payload_end = p + inner.size();
        if (!mapped || mapped->first >= payload_end || mapped->second <= p) continue;
        size_t from = mapped->first < p ? mapped->first : with_at_signs(src, p, cuts.consumed());
        const size_t to = mapped->second <= payload_end ? end : mapped->second - payload_end + end;
        if (from < cuts.consumed()) continue;
        cuts.replace(from, to, expand_backreferences(replacement, exact_groups(n, c->spans)));
        pos = std::max(pos, cuts.consumed());
    }
    if (cuts.count() == 0) return false;
    working = std::move(cuts).finish();
    return true;
}

// ---------------------------------------------------------------------------
// Applying the signature set

namespace {

using signatures::CleanSignature;

enum class Step : uint8_t { Applied, Blank, Stop, NoMatch };

std::string as_text(std::string_view bytes) {
    if (utils::utf8::is_valid(bytes)) return std::string(bytes);
    return utils::utf8::to_string_lossy(bytes);
}

// The gate literals of a signature table (scanner::literal_gate), all in one
// set: groups are looked for only when a file's signature asks for one of
// their literals, so one set serves every file's mask.
struct GateIndex {
    scanner::literal_gate::LiteralSet literals;
    // Per signature, its range of `sets`; per set, its range of `members`
    // (indices into `literals`).
    std::vector<std::pair<size_t, size_t>> of;
    std::vector<std::pair<size_t, size_t>> sets;
    std::vector<size_t> members;
    // What it was built from, to know the table again.
    const CleanSignature* table = nullptr;
    std::vector<scanner::literal_gate::Gate> gates;

    bool built_from(std::span<const CleanSignature> signatures) const {
        if (signatures.data() != table || signatures.size() != gates.size()) return false;
        for (size_t i = 0; i < gates.size(); ++i)
            if (signatures[i].gate_literals != gates[i]) return false;
        return true;
    }
};

// The index of a table, built once per thread while the same table is
// cleaned with (a run's), and held by each cleaner that reads it.
std::shared_ptr<const GateIndex> gate_index(std::span<const CleanSignature> signatures) {
    thread_local std::shared_ptr<const GateIndex> last;
    if (last && last->built_from(signatures)) return last;
    auto g = std::make_shared<GateIndex>();
    g->table = signatures.data();
    g->of.reserve(signatures.size());
    for (const auto& sig : signatures) {
        const size_t first = g->sets.size();
        for (const auto& set : sig.gate_literals) {
            const size_t from = g->members.size();
            for (const auto& l : set) g->members.push_back(g->literals.add(l));
            g->sets.emplace_back(from, g->members.size());
        }
        g->of.emplace_back(first, g->sets.size());
        g->gates.push_back(sig.gate_literals);
    }
    last = std::move(g);
    return last;
}

class Cleaner {
public:
    Cleaner(std::string_view input, OwnedInput* owned, bool deobfuscate, bool is_crontab,
            const CleanSettings& settings)
        : input_(input),
          owned_(owned),
          cur_(input),
          deobfuscate_(deobfuscate),
          is_crontab_(is_crontab),
          settings_(settings),
          mask_ctx_(Pcre2MatchContext::for_scanning()),
          sig_ctx_(Pcre2MatchContext::for_scanning()),
          budget_(settings.mapping_budget),
          finder_(settings.view_functions),
          growth_cap_(2 * input.size() + (size_t{1} << 20)) {}

    CleanOutcome run(std::string_view path, std::span<const CleanSignature> signatures) {
        path_ = path;
        signatures_ = signatures;
        const size_t n = signatures.size();
        std::vector<char>& fits = fits_;
        fits.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            fits[i] = signatures[i].file_mask.matches(path, mask_ctx_);
            if (fits[i] && signatures[i].sig_type == 3) views_only_fits_ = true;
        }
        gates_ = gate_index(signatures);
        reported_.assign(n, 0);
        passes_.assign(n, 0);
        // A cut can bring a match of an earlier signature to light: the table
        // is swept again while a sweep changed something. The last sweep
        // decides which matches are left.
        std::vector<char> changed_by(n);
        for (sweep_ = 0;; ++sweep_) {
            left_.assign(n, 0);
            changed_by.assign(n, 0);
            bool changed = false;
            for (size_t i = 0; i < n; ++i) {
                if (!fits[i]) continue;
                index_ = i;
                const auto& sig = signatures[i];
                const uint64_t generation = generation_;
                bool done = false;
                switch (sig.sig_type) {
                    case 1: done = whole_file(sig, i, false); break;
                    case 3: done = whole_file(sig, i, true); break;
                    default: done = replacing(sig, i); break;
                }
                if (done) return finish();
                if (generation_ != generation) {
                    changed = true;
                    changed_by[i] = 1;
                }
            }
            if (!changed) break;
            if (sweep_ + 1 >= MAX_TABLE_SWEEPS || cur_.size() > growth_cap_) {
                // Still changing: what the last sweep changed may match again.
                KLOG_DEBUG(TARGET, "Signatures still changing {} after {} sweeps; not counted as cleaned",
                           utils::quoted_path(path), sweep_ + 1);
                for (size_t i = 0; i < n; ++i) left_[i] |= changed_by[i];
                break;
            }
        }
        std::string content = !same_as_input_ ? std::move(cur_owned_)
                              : owned_        ? std::move(owned_->bytes)
                                              : std::string(input_);
        if (!out_.matches.empty()) remove_empty_php_tags_in_place(content);
        for (size_t i = 0; i < n; ++i) {
            if (left_[i]) out_.unremoved.push_back({signatures[i].name, false, signatures[i].sig_type});
        }
        out_.uncleanable = !out_.unremoved.empty();
        out_.empty = all_ws(content);
        out_.content = std::move(content);
        return finish();
    }

private:
    CleanOutcome finish() {
        if (budget_.exhausted())
            KLOG_DEBUG(TARGET, "Work budget for mapping view matches spent on {}; later view matches stay uncleanable",
                       utils::quoted_path(path_));
        return std::move(out_);
    }

    const content::ContentObject& input_views() {
        if (!input_views_)
            input_views_.emplace(
                content::ContentObject::over(input_, deobfuscate_, settings_.view_functions, std::string(path_)));
        return *input_views_;
    }
    // While the bytes are still the input's, the input's views serve.
    const content::ContentObject& cur_views() {
        if (same_as_input_) return input_views();
        if (!cur_views_)
            cur_views_.emplace(
                content::ContentObject::over(cur_, deobfuscate_, settings_.view_functions, std::string(path_)));
        return *cur_views_;
    }
    // The current bytes are the input's own until a signature changes them.
    void set_current(std::string bytes) {
        const bool unchanged = cur_digest_ ? matches(bytes, *cur_digest_) : bytes == cur_;
        if (cur_digest_) {
            cur_digest_.reset();
            if (unchanged) hold_as_current(std::move(bytes));
        }
        if (unchanged) return;
        cur_views_.reset();
        ++generation_;
        same_as_input_ = input_digest_ ? matches(bytes, *input_digest_) : bytes == input_;
        cur_owned_ = std::string();
        hold_as_current(std::move(bytes));
        release_input_views();
        if (!same_as_input_) let_go_of_input(cur_.size());
    }
    // The bytes are the current ones: the input's when they are the same.
    void hold_as_current(std::string bytes) {
        if (same_as_input_) {
            if (input_digest_) take_back_input(std::move(bytes));
            cur_ = input_;
        } else {
            cur_owned_ = std::move(bytes);
            cur_ = cur_owned_;
        }
    }
    struct Digest {
        size_t size;
        std::string sha256;
    };
    static Digest digest_of(std::string_view bytes) { return Digest{bytes.size(), utils::sha256_hex(bytes)}; }
    static bool matches(std::string_view bytes, const Digest& d) {
        return bytes.size() == d.size && utils::sha256_hex(bytes) == d.sha256;
    }
    // A given input once the bytes changed. Only the first sweep's checks
    // of whole-file signatures still read it: those of the later signatures
    // are made now, and the input is known by its SHA-256 and size after.
    // With the sandbox the views are kept, and they read it; with a
    // views-only signature its views would be needed. Beside small new
    // bytes it is no burden.
    void let_go_of_input(size_t current_size) {
        if (!owned_ || input_digest_ || deobfuscate_ || views_only_fits_ ||
            input_.size() <= settings_.digest_current_above || current_size <= settings_.digest_current_above)
            return;
        std::vector<std::optional<std::string>> hits(signatures_.size());
        if (sweep_ == 0) {
            size_t held = 0;
            for (size_t j = index_ + 1; j < signatures_.size(); ++j) {
                if (!fits_[j] || signatures_[j].sig_type != 1) continue;
                auto sp = find_hit(signatures_[j].pattern, input_, sig_ctx_);
                if (!sp) continue;
                // Hits that are much of the file: as well keep the file.
                held += sp->second - sp->first;
                if (held > input_.size() / 8) return;
                hits[j] = std::string(input_.substr(sp->first, sp->second - sp->first));
            }
        }
        Digest d = digest_of(input_);
        if (owned_->last_look && !looked_) {
            looked_ = true;
            owned_->last_look(owned_->bytes);
        }
        if (same_as_input_) {
            cur_digest_ = d;
            cur_ = {};
        }
        input_views_.reset();
        input_ = {};
        std::string().swap(owned_->bytes);
        owned_->let_go = true;
        input_digest_ = std::move(d);
        input_hits_ = std::move(hits);
    }
    // The bytes came back to the input that was let go.
    void take_back_input(std::string bytes) {
        owned_->bytes = std::move(bytes);
        owned_->let_go = false;
        input_ = owned_->bytes;
        input_digest_.reset();
        input_hits_.clear();
    }
    // Without the sandbox the input's views are cheap to build again, and
    // once the bytes changed only signatures that read views alone ask for
    // them: they are not kept beside the views of the new bytes.
    void release_input_views() {
        if (!same_as_input_ && !deobfuscate_) input_views_.reset();
    }
    // A large file's current bytes while a loop holds new ones: nothing but
    // the final comparison reads them, and the loop replaces them unless it
    // gave them back.
    void let_go_of_current() {
        // With the sandbox the views are kept, and they read these bytes.
        if (same_as_input_ || deobfuscate_ || cur_owned_.size() <= settings_.digest_current_above) return;
        cur_digest_ = digest_of(cur_owned_);
        std::string().swap(cur_owned_);
        cur_ = {};
    }
    // Views of the bytes a loop started from, once it moved on from them;
    // built again on request.
    void drop_cur_views() {
        if (same_as_input_) {
            if (!deobfuscate_) input_views_.reset();
        } else if (!deobfuscate_) {
            cur_views_.reset();
        }
    }
    // At most one entry per signature; a later condemnation marks it.
    void record(size_t i, const CleanSignature& sig, bool whole) {
        if (!reported_[i]) {
            reported_[i] = 1;
            out_.matches.push_back({sig.name, whole, sig.sig_type});
            return;
        }
        if (!whole) return;
        for (auto& m : out_.matches) {
            if (m.name == sig.name && m.sig_type == sig.sig_type) m.whole_file = true;
        }
    }
    void condemn(size_t i, const CleanSignature& sig) {
        record(i, sig, true);
        out_.content.reset();
        out_.empty = true;
    }
    // The bytes went blank: the file is deleted.
    bool blank_now() {
        if (!all_ws(cur_)) return false;
        out_.content.reset();
        out_.empty = true;
        return true;
    }

    // Whether the sandbox's output for a block shows a match of the pattern.
    loader::Produces produces(const Pcre2Code& pattern) {
        return [this, &pattern](std::string_view output) {
            const std::string text = as_text(output);
            if (find_hit(pattern, text, sig_ctx_)) return true;
            return find_hit(pattern, PhpTokenizer::normalize_for_scanning(text), sig_ctx_).has_value();
        };
    }

    // Whether signature i may match the current bytes or their normalised
    // view: not when they lack every literal of a set one of which each
    // match holds, where the pattern would answer no match
    // (scanner::literal_gate).
    template <typename Has>
    bool may_match(size_t i, Has&& has) {
        for (size_t g = gates_->of[i].first; g < gates_->of[i].second; ++g) {
            const auto [b, e] = gates_->sets[g];
            bool any = false;
            for (size_t k = b; k < e && !any; ++k) any = has(gates_->members[k]);
            if (!any) return false;
        }
        return true;
    }
    bool may_match_current(size_t i) {
        return may_match(i, [&](size_t k) {
            if (!cur_literals_ || cur_literals_generation_ != generation_) {
                cur_literals_.emplace(gates_->literals);
                cur_literals_generation_ = generation_;
            }
            return cur_literals_->has(cur_, k);
        });
    }
    bool may_match_normalized(size_t i) {
        return may_match(i, [&](size_t k) { return cur_views().normalized_has(gates_->literals, k); });
    }

    // Types 1 and 3. True when the file is condemned.
    bool whole_file(const CleanSignature& sig, size_t i, bool views_only) {
        struct Hit {
            bool decoded = false;  // in a sandbox view
            bool input = false;    // of the input rather than the current bytes
            std::optional<size_t> pos;
        };
        std::optional<Hit> hit;
        auto in_bytes = [&](std::string_view bytes, bool carry) {
            auto sp = find_hit(sig.pattern, bytes, sig_ctx_);
            if (sp) hit = Hit{false, false, carry ? carry_back(bytes.substr(sp->first, sp->second - sp->first)) : sp->first};
            return sp.has_value();
        };
        auto in_view = [&](const std::optional<std::string>& view) { return view && in_bytes(*view, true); };
        auto in_current = [&] { return may_match_current(i) && in_bytes(cur_, false); };
        auto in_normalized = [&](const content::ContentObject& views, bool input) {
            return (input || may_match_normalized(i)) && in_bytes(views.normalized(), true);
        };
        // The input's own bytes, or what they showed before they were let go.
        auto in_input = [&] {
            if (!input_digest_) return in_bytes(input_, true);
            if (!input_hits_[i]) return false;
            hit = Hit{false, false, carry_back(*input_hits_[i])};
            return true;
        };
        auto in_decoded = [&](const content::ContentObject& views, bool input) {
            const auto& v = views.decoded_normalized();
            if (!v || !find_hit(sig.pattern, *v, sig_ctx_)) return false;
            hit = Hit{true, input, std::nullopt};
            return true;
        };
        // Each view is asked for only when everything before it missed, so
        // a file condemned by its raw bytes pays for no view. The input's
        // own bytes and views only differ from the current ones once a
        // signature changed the bytes, and they are asked in the first sweep
        // only: later sweeps would find again what was dealt with.
        const bool with_input = sweep_ == 0 && !same_as_input_;
        if (!views_only) {
            (void)(in_current() || in_decoded(cur_views(), false) || in_view(cur_views().base64_expanded()) ||
                   in_view(cur_views().goto_unwrapped()) ||
                   (with_input && (in_input() || (deobfuscate_ && in_decoded(input_views(), true)))));
        } else {
            auto any_view = [&](const content::ContentObject& views, bool input) {
                return in_normalized(views, input) || in_decoded(views, input) || in_view(views.base64_expanded()) ||
                       in_view(views.goto_unwrapped());
            };
            (void)(any_view(cur_views(), false) || (with_input && any_view(input_views(), true)));
        }
        if (!hit) return false;
        if (hit->decoded) return decoded_whole_file(sig, i, hit->input);
        // A hit inside a serialized string empties that value alone.
        if (hit->pos) {
            if (auto cleared = clear_serialized_value(cur_, *hit->pos)) {
                set_current(std::move(*cleared));
                record(i, sig, false);
                return false;
            }
        }
        condemn(i, sig);
        return true;
    }

    // A whole-file signature that only the sandbox's view shows: the file
    // goes only when it holds nothing but the loader that made that code;
    // otherwise the loader is cut out, and when it cannot be found as a
    // block of its own the file stays and the signature is reported as not
    // cleaned.
    bool decoded_whole_file(const CleanSignature& sig, size_t i, bool input) {
        const std::string_view subject = input ? input_ : std::string_view(cur_);
        auto found = finder_.find(path_, subject, produces(sig.pattern));
        if (!found) {
            // The input's sandbox view alone: the loader is no longer in the
            // current bytes in working order.
            if (!input) left_[i] = 1;
            return false;
        }
        if (found->only_code) {
            condemn(i, sig);
            return true;
        }
        size_t at = found->cut.first;
        const size_t len = found->cut.second - found->cut.first;
        if (input) {
            at = cur_.find(subject.substr(found->cut.first, len));
            if (at == std::string::npos) return false;
        }
        std::string next = apply_replacement(cur_, "", at, at + len, is_crontab_);
        apply_empty_tag_removal(next);
        set_current(std::move(next));
        record(i, sig, false);
        return blank_now();
    }

    // The position in the current bytes of a text matched elsewhere; none
    // when it cannot be found there, so that no unrelated value is cleared.
    std::optional<size_t> carry_back(std::string_view excerpt) {
        if (excerpt.empty()) return std::nullopt;
        auto sp = find_normalized_text_in_raw(cur_, excerpt, budget_);
        if (!sp) return std::nullopt;
        return sp->first;
    }

    struct Loop {
        const CleanSignature& sig;
        size_t index;
        std::string replacement;
        // The bytes passes work on: the current bytes until a pass changes
        // them, then `owned`.
        std::string_view working;
        std::string owned;
        uint32_t pass = 1;
        bool changed = false;  // this pass changed the bytes
        bool left = false;     // a match was found that could not be removed
        bool whole = false;
    };

    // Types 0, 4 and 5. True when the file is left blank. Each pass removes
    // every match it finds, left to right, in one go over the bytes.
    bool replacing(const CleanSignature& sig, size_t i) {
        Loop L{sig, i, sig.replacement.value_or(std::string()), cur_, {}};
        if (trim_ws(L.replacement) == "<?php") L.replacement = "<?php ";
        bool applied = false;
        // The pass bound holds for the signature over all sweeps of the table.
        for (;; ++L.pass, ++passes_[i]) {
            if (passes_[i] >= MAX_PASSES) {
                if (find_hit(sig.pattern, L.working, sig_ctx_)) {
                    KLOG_DEBUG(TARGET, "{} still matches {} after {} passes", sig.name, utils::quoted_path(path_),
                               MAX_PASSES);
                    L.left = true;
                }
                break;
            }
            L.changed = false;
            Step step = raw_sweep(L);
            if (step == Step::NoMatch) step = view_steps(L);
            if (step == Step::Stop || step == Step::NoMatch) break;
            applied = true;
            // A pass that changed nothing would only repeat itself.
            if (step == Step::Blank || !L.changed || L.working.size() > growth_cap_) break;
        }
        if (L.left) left_[i] = 1;
        if (!applied) return false;
        set_current(std::move(L.owned));
        record(i, sig, L.whole);
        return blank_now();
    }

    // The bytes after a pass. A blank result of a pass through a derived
    // view (consulted in the first pass only) always counts as whole-file;
    // otherwise only when a single cut in the first pass left it.
    Step after_pass(Loop& L, std::string next, size_t cuts, bool derived) {
        L.changed = next != L.working;
        // The views of the bytes the loop started from serve its first pass
        // only.
        if (L.pass == 1 && L.changed) {
            drop_cur_views();
            let_go_of_current();
            let_go_of_input(next.size());
        }
        L.owned = std::move(next);
        return settle(L, cuts, derived);
    }
    // The same for cuts made in the loop's own bytes (passes after the first).
    Step after_pass_in_place(Loop& L, ReplacementBuilder cuts, bool derived) {
        const size_t count = cuts.count();
        L.changed = std::move(cuts).finish_in_place(L.owned);
        return settle(L, count, derived);
    }
    Step settle(Loop& L, size_t cuts, bool derived) {
        const size_t before = L.owned.size();
        const bool blank = apply_empty_tag_removal(L.owned);
        L.working = L.owned;
        if (L.working.size() != before) L.changed = true;
        if (derived) {
            if (blank) L.whole = true;
        } else if (L.pass == 1) {
            L.whole = blank && cuts == 1;
        }
        return blank ? Step::Blank : Step::Applied;
    }

    // After the first pass the bytes are the loop's own, and its cuts are
    // made in them.
    bool owns_working(const Loop& L) const {
        return L.pass > 1 && L.working.data() == L.owned.data() && L.working.size() == L.owned.size();
    }

    Step raw_sweep(Loop& L) {
        // The first pass works on the current bytes.
        if (L.pass == 1 && !may_match_current(L.index)) return Step::NoMatch;
        const bool in_place = owns_working(L);
        ReplacementBuilder cuts = in_place ? ReplacementBuilder::deferred(L.working, is_crontab_)
                                           : ReplacementBuilder(L.working, is_crontab_);
        for (size_t pos = 0; pos <= L.working.size();) {
            auto m = match_spans(L.sig.pattern, L.working, pos, sig_ctx_);
            if (!m) {
                if (cuts.count() > 0) break;
                if (is_limit(m.error())) KLOG_TRACE(TARGET, "Match limit exceeded during raw cleanup");
                return Step::Stop;
            }
            if (!*m) break;
            auto span = whole_span(**m);
            if (!span || span->first == span->second) {
                if (cuts.count() > 0) break;
                return Step::Stop;
            }
            const auto [s, e] = *span;
            // A pass that cuts raw bytes reads no view of them.
            if (L.pass == 1 && cuts.count() == 0) drop_cur_views();
            cuts.replace(s, e, expand_match(L.replacement, L.working, **m));
            pos = cuts.consumed();
        }
        if (cuts.count() == 0) return Step::NoMatch;
        if (in_place) return after_pass_in_place(L, std::move(cuts), false);
        const size_t count = cuts.count();
        return after_pass(L, std::move(cuts).finish(), count, false);
    }

    Step view_steps(Loop& L) {
        const Pcre2Code& pattern = L.sig.pattern;
        std::string fresh;
        std::string_view normalized;
        if (L.pass == 1) {
            normalized = cur_views().normalized();
        } else {
            fresh = utils::utf8::is_valid(L.working)
                        ? PhpTokenizer::normalize_for_scanning(L.working)
                        : PhpTokenizer::normalize_for_scanning(encoding::bytes_to_string_byte_preserving(L.working));
            normalized = fresh;
        }
        const bool differs = normalized != std::string_view(L.working);

        if (normalized.empty() || !differs) {
            // Path B: only the block replacements, in the first pass.
            if (L.pass > 1) return Step::Stop;
            const content::ContentObject& cv = cur_views();
            if (const auto& b64 = cv.base64_expanded(); b64 && *b64 != L.working) {
                if (captures_at_0(pattern, *b64, sig_ctx_)) {
                    std::string next(L.working);
                    if (try_base64_block_replacement(next, pattern, L.replacement, sig_ctx_, is_crontab_, budget_))
                        return after_pass(L, std::move(next), 1, true);
                    L.left = true;
                }
            }
            if (const auto& go = cv.goto_unwrapped(); go && *go != L.working) {
                std::string next(L.working);
                if (try_goto_block_replacement(next, pattern, *go, sig_ctx_)) {
                    L.left = false;
                    return after_pass(L, std::move(next), 1, true);
                }
            }
            return Step::Stop;
        }

        // Path A. The cuts are noted first and made once the view is let go.
        // A first pass over a view without the literal looks for no match.
        const size_t most = L.pass == 1 && !may_match_normalized(L.index) ? 0 : SIZE_MAX;
        ViewCuts found = sweep_view_cuts(L.working, pattern, L.replacement, normalized, sig_ctx_, is_crontab_,
                                         ViewKind::Normalized, budget_, most, true);
        if (found.left) L.left = true;
        if (found.emptied || found.cuts.count() > 0) {
            std::string().swap(fresh);
            if (L.pass == 1) drop_cur_views();
            if (found.emptied) return after_pass(L, std::string(), 1, false);
            if (owns_working(L)) return after_pass_in_place(L, std::move(found.cuts), false);
            const size_t count = found.cuts.count();
            return after_pass(L, std::move(found.cuts).finish(), count, false);
        }
        if (found.left || L.pass > 1) return Step::Stop;

        ViewSweep r;
        const content::ContentObject& cv = cur_views();
        if (const auto& b64 = cv.base64_expanded(); b64 && *b64 != L.working) {
            r = sweep_view(L.working, pattern, L.replacement, *b64, sig_ctx_, is_crontab_, ViewKind::Derived, budget_);
            if (r.content) {
                L.left = r.left;
                return after_pass(L, std::move(*r.content), r.replaced, true);
            }
            if (r.left) {
                std::string next(L.working);
                if (try_base64_block_replacement(next, pattern, L.replacement, sig_ctx_, is_crontab_, budget_))
                    return after_pass(L, std::move(next), 1, true);
                L.left = true;
                return Step::Stop;
            }
        }
        if (const auto& go = cv.goto_unwrapped(); go && *go != L.working) {
            r = sweep_view(L.working, pattern, L.replacement, *go, sig_ctx_, is_crontab_, ViewKind::Derived, budget_);
            if (r.content) {
                L.left = r.left;
                return after_pass(L, std::move(*r.content), r.replaced, true);
            }
            if (r.left) {
                std::string next(L.working);
                if (try_goto_block_replacement(next, pattern, *go, sig_ctx_))
                    return after_pass(L, std::move(next), 1, true);
                L.left = true;
                return Step::Stop;
            }
        }
        if (const auto& dec = cv.decoded(); dec && dec->text != L.working) {
            if (!find_hit(pattern, dec->text, sig_ctx_)) return Step::Stop;
            // The sandbox's text is never written: the loader that made the
            // matched code is cut from the file's own bytes, or the match is
            // left. The replacement was written for the code the view shows,
            // not for the loader, so the block is cut without one.
            if (auto found = finder_.find(path_, L.working, produces(pattern))) {
                return after_pass(L, apply_replacement(L.working, "", found->cut.first, found->cut.second, is_crontab_),
                                  1, true);
            }
            L.left = true;
            return Step::Stop;
        }
        return Step::Stop;
    }

    std::string_view input_;
    OwnedInput* owned_;
    // Set once a given input was let go.
    std::optional<Digest> input_digest_;
    // What the input showed the later whole-file signatures of the first sweep.
    std::vector<std::optional<std::string>> input_hits_;
    bool looked_ = false;
    std::string_view path_;
    std::span<const CleanSignature> signatures_;
    std::vector<char> fits_;
    bool views_only_fits_ = false;
    size_t index_ = 0;
    std::string_view cur_;
    std::string cur_owned_;
    std::optional<Digest> cur_digest_;
    bool same_as_input_ = true;
    bool deobfuscate_;
    bool is_crontab_;
    const CleanSettings& settings_;
    // Before the views: their looks for literals read its set.
    std::shared_ptr<const GateIndex> gates_;
    std::optional<content::ContentObject> input_views_;
    std::optional<content::ContentObject> cur_views_;
    std::optional<scanner::literal_gate::Presence> cur_literals_;
    uint64_t cur_literals_generation_ = 0;
    Pcre2MatchContext mask_ctx_;
    Pcre2MatchContext sig_ctx_;
    WorkBudget budget_;
    loader::Finder finder_;
    size_t growth_cap_;
    uint64_t generation_ = 0;
    size_t sweep_ = 0;
    std::vector<char> reported_;
    std::vector<uint32_t> passes_;
    std::vector<char> left_;
    CleanOutcome out_;
};

}  // namespace

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           std::span<const signatures::CleanSignature> signatures, bool deobfuscate, bool is_crontab,
                           const CleanSettings& settings) {
    Cleaner cleaner(content, nullptr, deobfuscate, is_crontab, settings);
    return cleaner.run(path, signatures);
}

CleanOutcome clean_content(OwnedInput& input, std::string_view path,
                           std::span<const signatures::CleanSignature> signatures, bool deobfuscate, bool is_crontab,
                           const CleanSettings& settings) {
    input.let_go = false;
    Cleaner cleaner(input.bytes, &input, deobfuscate, is_crontab, settings);
    return cleaner.run(path, signatures);
}

}  // namespace kestrion::remedor::clean
