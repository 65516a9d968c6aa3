#include "scanner/php_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "pcre2_utils/replacers.hpp"
#include "utils/utf8.hpp"

namespace kestrion::scanner::php_tokenizer {

namespace {

// Tab, line feed, form feed, carriage return, space: vertical tab is not
// white space for the lexer.
inline bool is_lexer_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// 0x09..0x0D and space: folding does count the vertical tab.
inline bool is_fold_ws(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

inline bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ieq_at(std::string_view s, std::size_t pos, std::string_view lower_word) {
    if (pos + lower_word.size() > s.size()) return false;
    for (std::size_t k = 0; k < lower_word.size(); ++k)
        if (ascii_lower(s[pos + k]) != lower_word[k]) return false;
    return true;
}

// Word-at-a-time scanning: eight bytes are loaded at once, and a word
// without any byte of interest is skipped (or copied) whole.
constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// High bit of each byte below `limit` (at most 0x80). Only the first flagged
// byte is sure to be one: a borrow may flag bytes after it.
inline uint64_t bytes_below(uint64_t w, uint8_t limit) { return (w - ONES * limit) & ~w & HIGHS; }
inline uint64_t bytes_equal(uint64_t w, uint8_t c) { return bytes_below(w ^ (ONES * c), 1); }
// Index of the first flagged byte of a non-zero mask.
inline std::size_t first_flagged(uint64_t m) {
    if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(m)) / 8;
    else return static_cast<std::size_t>(std::countl_zero(m)) / 8;
}
// The folding blanks are all below 0x21: candidates to check byte by byte.
constexpr uint8_t ABOVE_BLANKS = 0x21;

// Words holding neither case of the first byte are skipped whole.
std::size_t ifind(std::string_view s, std::string_view lower_word, std::size_t from = 0) {
    const std::size_t len = lower_word.size(), n = s.size();
    const char first = lower_word[0];
    const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
    std::size_t i = from;
    while (i + len <= n) {
        if (i + 8 <= n) {
            const uint64_t x = load8(s.data() + i);
            const uint64_t m = bytes_equal(x, static_cast<uint8_t>(first)) | bytes_equal(x, static_cast<uint8_t>(upper));
            if (m == 0) {
                i += 8;
                continue;
            }
            i += first_flagged(m);
            if (i + len > n) break;
        }
        if (ieq_at(s, i, lower_word)) return i;
        ++i;
    }
    return std::string_view::npos;
}

#if defined(__x86_64__)
const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Blocks of places from `i` on, each read with the two bytes after it,
// tested for the first three bytes of `word` (a lower-case letter is
// compared with the byte with bit 5 set: only its two cases give it); the
// first place where the whole word stands, or npos with `i` where the
// blocks ended.
// The bit that a lower-case letter of the word is compared with set.
template <bool Caseless>
constexpr char case_bit(char c) {
    return Caseless && c >= 'a' && c <= 'z' ? 0x20 : 0;
}

#define KESTRION_SCAN_WORD(V, load, set1, eq, or_, and_, movemask)                                              \
    const std::size_t len = word.size(), n = s.size(), starts = n - len + 1;                                   \
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());                                          \
    const V c0 = set1(word[0]), c1 = set1(word[1]), c2 = set1(word[2]);                                        \
    const V b0 = set1(case_bit<Caseless>(word[0])), b1 = set1(case_bit<Caseless>(word[1])),                 \
              b2 = set1(case_bit<Caseless>(word[2]));                                                          \
    for (; i + sizeof(V) + 2 <= n && i < starts; i += sizeof(V)) {                                             \
        const V x0 = or_(load(reinterpret_cast<const V*>(p + i)), b0);                                         \
        const V x1 = or_(load(reinterpret_cast<const V*>(p + i + 1)), b1);                                     \
        const V x2 = or_(load(reinterpret_cast<const V*>(p + i + 2)), b2);                                     \
        const V hit = and_(and_(eq(x0, c0), eq(x1, c1)), eq(x2, c2));                                         \
        for (uint32_t m = static_cast<uint32_t>(movemask(hit)); m != 0; m &= m - 1) {                          \
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(m));                           \
            if (j < starts && (Caseless ? ieq_at(s, j, word) : std::memcmp(p + j, word.data(), len) == 0))     \
                return j;                                                                                      \
        }                                                                                                      \
    }                                                                                                          \
    return std::string_view::npos;

template <bool Caseless>
std::size_t scan_word_16(std::string_view s, std::string_view word, std::size_t& i) {
    KESTRION_SCAN_WORD(__m128i, _mm_loadu_si128, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_or_si128, _mm_and_si128,
                       _mm_movemask_epi8)
}

template <bool Caseless>
__attribute__((target("avx2"))) std::size_t scan_word_32(std::string_view s, std::string_view word,
                                                         std::size_t& i) {
    KESTRION_SCAN_WORD(__m256i, _mm256_loadu_si256, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_or_si256,
                       _mm256_and_si256, _mm256_movemask_epi8)
}
#undef KESTRION_SCAN_WORD
#endif

// Where `word` (three bytes or more; in lower case when `Caseless`, which
// takes ASCII letters of either case alike) first occurs in s at or after
// `from`. Blocks of positions are tested for its first three bytes at once;
// find() would stop at every first byte, and "c", "_" and "<" are common.
template <bool Caseless = false>
std::size_t find_word(std::string_view s, std::string_view word, std::size_t from = 0) {
    const std::size_t len = word.size(), n = s.size();
    if (n < len || from > n - len) return std::string_view::npos;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto equal_at = [&](std::size_t j) {
        if constexpr (Caseless) return ieq_at(s, j, word);
        else return std::memcmp(p + j, word.data(), len) == 0;
    };
    const std::size_t starts = n - len + 1;
    std::size_t i = from;
#if defined(__x86_64__)
    if (HAS_AVX2) {
        if (const std::size_t j = scan_word_32<Caseless>(s, word, i); j != std::string_view::npos) return j;
    }
    if (const std::size_t j = scan_word_16<Caseless>(s, word, i); j != std::string_view::npos) return j;
#else
    auto fold = [](unsigned char c) { return Caseless ? static_cast<unsigned char>(ascii_lower(c)) : c; };
    const auto a = static_cast<unsigned char>(word[0]), b = static_cast<unsigned char>(word[1]),
               c = static_cast<unsigned char>(word[2]);
    constexpr std::size_t BLOCK = 64;
    for (; i + BLOCK <= starts; i += BLOCK) {
        unsigned hit = 0;
        for (std::size_t j = 0; j < BLOCK; ++j)
            hit |= (fold(p[i + j]) == a) & (fold(p[i + j + 1]) == b) & (fold(p[i + j + 2]) == c);
        if (hit)
            for (std::size_t j = 0; j < BLOCK; ++j)
                if (equal_at(i + j)) return i + j;
    }
#endif
    for (; i < starts; ++i)
        if (equal_at(i)) return i;
    return std::string_view::npos;
}

template <bool Caseless = false>
bool contains(std::string_view s, std::string_view word) {
    return find_word<Caseless>(s, word) != std::string_view::npos;
}

// Length implied by a UTF-8 lead byte, the following bytes unchecked.
inline std::size_t lead_length(char c) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

// ASCII bytes that no lexer state but Html and Php code looks at: runs of
// them are skipped in one tight loop (non-ASCII bytes still go through the
// lead-byte rule). With few special bytes, eight bytes are tested at once.
template <char... Special>
struct PlainBytes {
    static constexpr std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 0x80; ++c) t[c] = true;
        for (char c : {Special...}) t[static_cast<uint8_t>(c)] = false;
        return t;
    }();
    static constexpr bool by_words = sizeof...(Special) <= 3;
    // Flags every byte the table rejects.
    static uint64_t stops(uint64_t x) { return (x & HIGHS) | (bytes_equal(x, static_cast<uint8_t>(Special)) | ...); }
};
using PlainHtml = PlainBytes<'<'>;
using PlainPhp = PlainBytes<'\t', '\n', '\f', '\r', ' ', '"', '\'', '#', '/', '<', '?'>;
using PlainLineComment = PlainBytes<'\n', '\r', '?'>;
using PlainSingle = PlainBytes<'\'', '\\'>;
using PlainDouble = PlainBytes<'"', '\\'>;

enum class State : uint8_t { Html, Php, SingleQuoted, DoubleQuoted, HeredocStart, Heredoc, LineComment, BlockComment };

// Hands each token to `sink` as it is found; a sink that returns false ends
// the walk there.
template <typename Sink>
class Lexer {
public:
    Lexer(std::string_view s, Sink& sink) : s_(s), n_(s.size()), sink_(sink) {}

    void run() {
        while (pos_ < n_ && !stopped_) {
            // Code is the common state: stay in it without the dispatch.
            if (state_ == State::Php) {
                do php();
                while (state_ == State::Php && pos_ < n_ && !stopped_);
            } else {
                step();
            }
        }
        pos_ = n_;
        if (pos_ > start_) put(s_.substr(start_, pos_ - start_), end_kind());
    }

private:
    std::string_view s_;
    std::size_t n_;
    Sink& sink_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    State state_ = State::Html;
    bool stopped_ = false;
    std::string label_;

    void put(std::string_view text, ScanTokenKind kind) {
        if (!stopped_ && !sink_(ScanToken{text, kind})) stopped_ = true;
    }

    ScanTokenKind end_kind() const {
        switch (state_) {
            case State::Html:
            case State::Php: return ScanTokenKind::Code;
            case State::LineComment:
            case State::BlockComment: return ScanTokenKind::Comment;
            default: return ScanTokenKind::String;
        }
    }
    char at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }
    bool has(std::size_t i) const { return i < n_; }
    void flush(ScanTokenKind kind) {
        if (pos_ > start_) put(s_.substr(start_, pos_ - start_), kind);
        start_ = pos_;
    }
    void emit(std::size_t len, ScanTokenKind kind) {
        put(s_.substr(pos_, len), kind);
        pos_ += len;
        start_ = pos_;
    }
    void advance_char() { pos_ = std::min(n_, pos_ + lead_length(s_[pos_])); }
    // One character, or a whole run of bytes that the state ignores.
    template <typename Plain>
    void advance() {
        if (!Plain::table[static_cast<uint8_t>(s_[pos_])]) return advance_char();
        // A local position: the bytes read could alias the member.
        std::size_t p = pos_ + 1;
        const char* const d = s_.data();
        if constexpr (Plain::by_words) {
            for (; p + 8 <= n_; p += 8) {
                if (const uint64_t m = Plain::stops(load8(d + p))) {
                    pos_ = p + first_flagged(m);
                    return;
                }
            }
        }
        while (p < n_ && Plain::table[static_cast<uint8_t>(d[p])]) ++p;
        pos_ = p;
    }
    void skip_past_line_feed() {
        std::size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? n_ : nl + 1;
    }

    void step() {
        switch (state_) {
            case State::Html: return html();
            case State::Php: return php();
            case State::SingleQuoted: return single_quoted();
            case State::DoubleQuoted: return double_quoted();
            case State::HeredocStart: return heredoc_start();
            case State::Heredoc: return heredoc();
            case State::LineComment: return line_comment();
            case State::BlockComment: return block_comment();
        }
    }

    void html() {
        if (s_[pos_] != '<' || at(pos_ + 1) != '?') return advance<PlainHtml>();
        if (ieq_at(s_, pos_ + 1, "?php")) {
            std::size_t after = pos_ + 5;
            if (!has(after) || is_lexer_ws(s_[after]) || s_[after] == '#' || s_[after] == '/') {
                flush(ScanTokenKind::Code);
                emit(has(after) && is_lexer_ws(s_[after]) ? 6 : 5, ScanTokenKind::Code);
                state_ = State::Php;
                return;
            }
        }
        if (at(pos_ + 2) == '=' && has(pos_ + 2)) {
            flush(ScanTokenKind::Code);
            emit(3, ScanTokenKind::Code);
            state_ = State::Php;
            return;
        }
        if (has(pos_ + 2)) {
            char c = s_[pos_ + 2];
            if (!is_lexer_ws(c) && c != '#' && c != '/') {
                ++pos_;  // not a tag
                return;
            }
        }
        flush(ScanTokenKind::Code);
        emit(2, ScanTokenKind::Code);
        state_ = State::Php;
    }

    void php() {
        char c = s_[pos_];
        if (is_lexer_ws(c)) {
            flush(ScanTokenKind::Code);
            std::size_t p = pos_ + 1;
            while (p < n_ && is_lexer_ws(s_[p])) ++p;
            pos_ = p;
            flush(ScanTokenKind::Whitespace);
            return;
        }
        switch (c) {
            case '"':
                flush(ScanTokenKind::Code);
                ++pos_;
                state_ = State::DoubleQuoted;
                return;
            case '\'':
                flush(ScanTokenKind::Code);
                ++pos_;
                state_ = State::SingleQuoted;
                return;
            case '#':
                if (at(pos_ + 1) == '[') {
                    ++pos_;  // attribute
                    return;
                }
                flush(ScanTokenKind::Code);
                ++pos_;
                state_ = State::LineComment;
                return;
            case '/':
                if (at(pos_ + 1) == '/' || at(pos_ + 1) == '*') {
                    flush(ScanTokenKind::Code);
                    state_ = at(pos_ + 1) == '/' ? State::LineComment : State::BlockComment;
                    pos_ += 2;
                    return;
                }
                break;
            case '<':
                if (at(pos_ + 1) == '<' && at(pos_ + 2) == '<') {
                    flush(ScanTokenKind::Code);
                    pos_ += 3;
                    state_ = State::HeredocStart;
                    return;
                }
                break;
            case '?':
                if (at(pos_ + 1) == '>') {
                    flush(ScanTokenKind::Code);
                    emit(2, ScanTokenKind::Code);
                    state_ = State::Html;
                    return;
                }
                break;
            default:
                break;
        }
        advance<PlainPhp>();
    }

    void single_quoted() {
        char c = s_[pos_];
        if (c == '\'') {
            ++pos_;
            flush(ScanTokenKind::String);
            state_ = State::Php;
        } else if (c == '\\') {
            char next = at(pos_ + 1);
            pos_ += (has(pos_ + 1) && (next == '\'' || next == '\\')) ? 2 : 1;
            pos_ = std::min(pos_, n_);
        } else {
            advance<PlainSingle>();
        }
    }

    void double_quoted() {
        char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            flush(ScanTokenKind::String);
            state_ = State::Php;
        } else if (c == '\\') {
            ++pos_;
            if (pos_ < n_) advance_char();
        } else {
            advance<PlainDouble>();
        }
    }

    void heredoc_start() {
        bool quoted = s_[pos_] == '\'' || s_[pos_] == '"';
        if (quoted) ++pos_;
        std::size_t b = pos_;
        while (pos_ < n_ && is_label_byte(s_[pos_])) ++pos_;
        label_.assign(s_.substr(b, pos_ - b));
        if (quoted && pos_ < n_) ++pos_;
        skip_past_line_feed();
        state_ = State::Heredoc;
    }

    void heredoc() {
        // Always at the start of a line here.
        if (s_.substr(pos_).starts_with(label_)) {
            std::size_t after = pos_ + label_.size();
            char c = at(after);
            if (!has(after) || c == '\n' || c == '\r' || c == ';') {
                pos_ = (has(after) && c == ';') ? after + 1 : after;
                flush(ScanTokenKind::String);
                label_.clear();
                state_ = State::Php;
                return;
            }
        }
        skip_past_line_feed();
    }

    void line_comment() {
        char c = s_[pos_];
        if (c == '\n' || c == '\r') {
            flush(ScanTokenKind::Comment);
            state_ = State::Php;
        } else if (c == '?' && at(pos_ + 1) == '>') {
            flush(ScanTokenKind::Comment);
            emit(2, ScanTokenKind::Code);
            state_ = State::Html;
        } else {
            advance<PlainLineComment>();
        }
    }

    void block_comment() {
        std::size_t end = s_.find("*/", pos_);
        if (end == std::string_view::npos) {
            pos_ = n_;
            return;
        }
        pos_ = end + 2;
        flush(ScanTokenKind::Comment);
        state_ = State::Php;
    }
};

struct HaltSplit {
    std::string_view head, tail;
};

inline bool is_ident_byte_before(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Where the code part of a file ends at a __halt_compiler(); statement.
std::optional<HaltSplit> split_halt_compiler(std::string_view content) {
    constexpr std::string_view KEYWORD = "__halt_compiler";
    if (!contains<true>(content, KEYWORD)) return std::nullopt;
    const std::size_t n = content.size();
    auto skip_ws = [&](std::size_t p) {
        while (p < n && is_lexer_ws(content[p])) ++p;
        return p;
    };
    std::optional<HaltSplit> split;
    auto find_in = [&](const ScanToken& t) {
        if (t.kind != ScanTokenKind::Code) return true;
        const std::size_t base = static_cast<std::size_t>(t.text.data() - content.data());
        for (std::size_t k = ifind(t.text, KEYWORD); k != std::string_view::npos; k = ifind(t.text, KEYWORD, k + 1)) {
            if (k > 0 && is_ident_byte_before(t.text[k - 1])) continue;
            std::size_t p = skip_ws(base + k + KEYWORD.size());
            if (p >= n || content[p] != '(' || p + 1 >= n) continue;
            p = skip_ws(p + 1);
            if (p >= n || content[p] != ')' || p + 1 >= n) continue;
            p = skip_ws(p + 1);
            if (p >= n || content[p] != ';') continue;
            split = HaltSplit{content.substr(0, base + k), content.substr(base + k)};
            return false;
        }
        return true;
    };
    Lexer(content, find_in).run();
    return split;
}

// Comment removal and white-space folding of one token stream. The input is
// only copied once a token changes it; when tokens before that one would have
// changed too (a lone tab between tokens, say), the walk stops and is made
// again from the start with copying on.
class Folder {
public:
    Folder(std::string_view part, std::size_t capacity, bool copy_from_start) : part_(part) {
        if (copy_from_start) start_copying(capacity, 0);
        capacity_ = capacity;
    }

    bool operator()(const ScanToken& t) {
        if (!copying_) {
            const std::size_t at = static_cast<std::size_t>(t.text.data() - part_.data());
            if (changes(t)) {
                if (!exact_) {
                    relex_ = true;
                    return false;
                }
                start_copying(capacity_, at);
            } else {
                follow_uncopied(t, at);
                return true;
            }
        }
        switch (t.kind) {
            case ScanTokenKind::Comment: break;
            case ScanTokenKind::Whitespace:
                if (!last_space_ && !(out_.empty() && run_begin_ == run_end_)) {
                    if (t.text == " ") {
                        keep(t.text);
                    } else {
                        write_run();
                        out_.push_back(' ');
                    }
                    last_space_ = true;
                }
                break;
            case ScanTokenKind::Code:
            case ScanTokenKind::String:
                keep(t.text);
                last_space_ = !t.text.empty() && t.text.back() == ' ';
                break;
        }
        return true;
    }

    bool copying() const { return copying_; }
    bool needs_relex() const { return relex_; }
    std::string take() && {
        write_run();
        if (!out_.empty() && out_.back() == ' ') out_.pop_back();
        return std::move(out_);
    }

private:
    static bool changes(const ScanToken& t) {
        return t.kind == ScanTokenKind::Comment ||
               (t.kind == ScanTokenKind::Whitespace && (t.text.size() >= 2 || t.text == "\n"));
    }
    void start_copying(std::size_t capacity, std::size_t upto) {
        out_.reserve(capacity);
        run_begin_ = part_.data();
        run_end_ = part_.data() + upto;
        copying_ = true;
    }
    // Input bytes that go out unchanged gather in one run, written when
    // something else must go out.
    void keep(std::string_view text) {
        if (text.data() != run_end_) {
            write_run();
            run_begin_ = text.data();
        }
        run_end_ = text.data() + text.size();
    }
    void write_run() {
        out_.append(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_));
        run_begin_ = run_end_;
    }
    // Whether folding the tokens so far would give back their own bytes.
    void follow_uncopied(const ScanToken& t, std::size_t at) {
        if (t.kind == ScanTokenKind::Whitespace) {
            // At offset 0 the folded text is still empty and drops it.
            if (last_space_ || at == 0) {
                exact_ = false;
            } else {
                if (t.text != " ") exact_ = false;
                last_space_ = true;
            }
        } else {
            last_space_ = !t.text.empty() && t.text.back() == ' ';
        }
    }

    std::string_view part_;
    std::size_t capacity_ = 0;
    std::string out_;
    const char* run_begin_ = nullptr;
    const char* run_end_ = nullptr;
    bool copying_ = false;
    bool exact_ = true;
    bool relex_ = false;
    bool last_space_ = false;
};


// Copies the bytes from i up to the first candidate a word shows to w and
// moves both on; at most one word is looked at, so the caller checks the
// byte at i itself. `q` is the source, `p` the target: the same bytes
// (w <= i), or a buffer of its own that has room for n bytes.
template <typename Candidates>
inline void copy_to_candidate(const char* q, char* p, std::size_t n, std::size_t& w, std::size_t& i,
                              Candidates candidates) {
    const bool apart = q != p;
    while (i + 8 <= n) {
        const uint64_t x = load8(q + i);
        const uint64_t m = candidates(x);
        if (m == 0) {
            if (apart || w != i) std::memcpy(p + w, &x, 8);
            i += 8;
            w += 8;
            continue;
        }
        const std::size_t k = first_flagged(m);
        if (apart || i - w >= 8) {
            // The whole word fits into bytes already read (or into a buffer
            // of n bytes); what lies past the k bytes kept is written over
            // later.
            std::memcpy(p + w, &x, 8);
        } else if (w != i) {
            for (std::size_t j = 0; j < k; ++j) p[w + j] = p[i + j];
        }
        i += k;
        w += k;
        return;
    }
}

#ifdef __SSE2__
// The folding blanks of a block: space, or tab to carriage return.
inline unsigned blank_mask(__m128i v) {
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(9));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d))));
}
#endif

constexpr std::array<bool, 256> BLANK_OR_AT = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("\t\n\v\f\r @")) t[static_cast<uint8_t>(c)] = true;
    return t;
}();

#if defined(__x86_64__)
// Blocks of fusing while two whole blocks are left. The neighbours of a
// lone space among the candidates (bytes up to 0x20 and at-signs) are input
// bytes that go out as they are, so a block's spaces up to its first other
// candidate are decided in the block; `candidate` writes out the one at i.
#define KESTRION_FUSE_BLOCKS(V, load_, store_, set1, eq, or_, min_u8, movemask)                                \
    constexpr std::size_t B = sizeof(V);                                                                      \
    const V blank_top = set1(0x20), at = set1('@'), space = set1(' ');                                        \
    while (i + 2 * B <= n) {                                                                                  \
        const V x = load_(reinterpret_cast<const V*>(q + i));                                                 \
        const uint32_t m = static_cast<uint32_t>(movemask(or_(eq(min_u8(x, blank_top), x), eq(x, at))));      \
        store_(reinterpret_cast<V*>(p + w), x);                                                               \
        if (m == 0) {                                                                                         \
            i += B;                                                                                           \
            w += B;                                                                                           \
            continue;                                                                                         \
        }                                                                                                     \
        const uint32_t spaces = static_cast<uint32_t>(movemask(eq(x, space)));                                \
        std::size_t from = 0; /* of the block's part not yet written */                                       \
        bool lone = true;                                                                                     \
        for (uint32_t bits = m; bits != 0; bits &= bits - 1) {                                                \
            const std::size_t t = static_cast<std::size_t>(std::countr_zero(bits));                           \
            if (from != 0) store_(reinterpret_cast<V*>(p + w), load_(reinterpret_cast<const V*>(q + i + from))); \
            w += t - from;                                                                                    \
            lone = ((spaces >> t) & 1) != 0 &&                                                                \
                   (t < B - 1 ? ((m >> (t + 1)) & 1) == 0 : !BLANK_OR_AT[static_cast<uint8_t>(q[i + B])]);   \
            if (!lone) {                                                                                      \
                i += t;                                                                                       \
                break;                                                                                        \
            }                                                                                                 \
            /* The byte before the space is the last one written. */                                         \
            const bool prev_op = w > 0 && is_operator_byte(p[w - 1]);                                         \
            const bool next_op = is_operator_byte(q[i + t + 1]);                                              \
            w += !(next_op | prev_op); /* the space is already there */                                       \
            from = t + 1;                                                                                     \
        }                                                                                                     \
        if (!lone) {                                                                                          \
            candidate();                                                                                      \
            continue;                                                                                         \
        }                                                                                                     \
        if (from < B) store_(reinterpret_cast<V*>(p + w), load_(reinterpret_cast<const V*>(q + i + from)));   \
        w += B - from;                                                                                        \
        i += B;                                                                                               \
    }

template <typename Candidate>
void fuse_blocks_16(const char* q, char* p, std::size_t n, std::size_t& w, std::size_t& i, Candidate& candidate) {
    KESTRION_FUSE_BLOCKS(__m128i, _mm_loadu_si128, _mm_storeu_si128, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_or_si128,
                         _mm_min_epu8, _mm_movemask_epi8)
}

template <typename Candidate>
__attribute__((target("avx2"))) void fuse_blocks_32(const char* q, char* p, std::size_t n, std::size_t& w,
                                                    std::size_t& i, Candidate& candidate) {
    KESTRION_FUSE_BLOCKS(__m256i, _mm256_loadu_si256, _mm256_storeu_si256, _mm256_set1_epi8, _mm256_cmpeq_epi8,
                         _mm256_or_si256, _mm256_min_epu8, _mm256_movemask_epi8)
}
#undef KESTRION_FUSE_BLOCKS
#endif

// At-signs dropped; a run of blanks (with the at-signs in or after it)
// vanishes next to an operator byte and otherwise becomes one space. From
// the n bytes at q to p, which may be q itself (the text never grows) or a
// buffer of its own with room for n bytes; the length written.
std::size_t fuse_at_ws_ops(const char* q, char* p, std::size_t n) {
    std::size_t w = 0, i = 0;
    // The run of blanks and at-signs at q[i] (or the at-sign or other low
    // byte alone), written out.
    auto candidate = [&] {
        const char c = q[i];
        if (c == '@') {
            ++i;
        } else if (!is_fold_ws(c)) {
            p[w++] = c;
            ++i;
        } else {
            std::size_t k = i + 1;
#ifdef __SSE2__
            for (; k + 16 <= n; k += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
                const unsigned rest =
                    ~(blank_mask(x) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('@'))))) &
                    0xFFFFu;
                if (rest != 0) {
                    k += static_cast<std::size_t>(std::countr_zero(rest));
                    break;
                }
            }
#endif
            while (k < n && BLANK_OR_AT[static_cast<uint8_t>(q[k])]) ++k;
            const bool next_op = k < n && is_operator_byte(q[k]);
            const bool prev_op = w > 0 && is_operator_byte(p[w - 1]);
            p[w] = ' ';
            w += !(next_op | prev_op);
            i = k;
        }
    };
    auto plain = [](char c) { return static_cast<uint8_t>(c) > 0x20 && c != '@'; };
    const bool apart = q != p;
    while (i < n) {
#if defined(__x86_64__)
        // In place, blocks are stored whole only once the bytes written
        // lag far enough behind the bytes read.
        if (apart || i - w >= 32) {
            if (HAS_AVX2) fuse_blocks_32(q, p, n, w, i, candidate);
            fuse_blocks_16(q, p, n, w, i, candidate);
            for (; i < n;) {
                if (plain(q[i])) p[w++] = q[i++];
                else candidate();
            }
            break;
        }
        if (w == i) {
            // Nothing dropped yet: the bytes up to the next candidate stay where they are.
            for (; i + 16 <= n; i += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
                const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                    _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x), _mm_cmpeq_epi8(x, _mm_set1_epi8('@')))));
                if (m != 0) {
                    i += static_cast<std::size_t>(std::countr_zero(m));
                    break;
                }
            }
            w = i;
            if (i == n) break;
        }
#endif
        if (plain(q[i])) p[w++] = q[i++];
        else candidate();
    }
    return w;
}

// Into a new buffer with room for the spaces after open tags; pages not
// written cost nothing.
std::string fused(std::string_view s) {
    std::string out;
    const std::size_t n = s.size();
    out.resize_and_overwrite(n + n / 5 + 16, [&](char* p, std::size_t) { return fuse_at_ws_ops(s.data(), p, n); });
    return out;
}


// Every run of folding blanks becomes one space, in place.
void collapse_whitespace(std::string& s) {
    char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t w = 0, i = 0;
    bool after_blank = false;  // the last byte written is a run's space
    auto one = [&](char c) {
        if (!is_fold_ws(c)) {
            p[w++] = c;
            after_blank = false;
        } else if (!after_blank) {
            p[w++] = ' ';
            after_blank = true;
        }
    };
#ifdef __SSE2__
    // A block whose blanks are lone spaces, the first not after a run,
    // stays as it is.
    while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned blanks = blank_mask(x);
        const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
        if (blanks == spaces && (blanks & (blanks >> 1)) == 0 && !(after_blank && (blanks & 1))) {
            // In place, what this overwrites past the kept bytes is this block's own.
            if (w != i) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + w), x);
            after_blank = (blanks & 0x8000u) != 0;
            i += 16;
            w += 16;
            continue;
        }
        for (const std::size_t end = i + 16; i < end; ++i) one(p[i]);
    }
#endif
    for (; i < n; ++i) one(p[i]);
    s.resize(w);
}

bool has_adjacent_fold_ws(std::string_view s) {
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
#ifdef __SSE2__
    // Blanks of 16 bytes at once, with those of the bytes after them.
    for (; i + 17 <= n; i += 16) {
        const unsigned x = blank_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        const unsigned y = blank_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)));
        if ((x & y) != 0) return true;
    }
#endif
    while (i + 1 < n) {
        if (i + 8 <= n) {
            const uint64_t m = bytes_below(load8(p + i), ABOVE_BLANKS);
            if (m == 0) {
                i += 8;
                continue;
            }
            i += first_flagged(m);
            if (i + 1 >= n) break;
        }
        if (is_fold_ws(p[i]) && is_fold_ws(p[i + 1])) return true;
        ++i;
    }
    return false;
}

void replace_all_literal(std::string& s, std::string_view from, std::string_view to) {
    std::size_t p = s.find(from);
    if (p == std::string::npos) return;
    std::string out;
    out.reserve(s.size() + (to.size() > from.size() ? 16 * (to.size() - from.size()) : 0));
    std::size_t last = 0;
    for (; p != std::string::npos; p = s.find(from, last)) {
        out.append(s, last, p - last);
        out.append(to);
        last = p + from.size();
    }
    out.append(s, last, std::string::npos);
    s = std::move(out);
}


// A space after every "<?php". With `unless_blank_follows`, for a text with
// no two blanks side by side, none after a tag that a blank follows: what
// the spaces and a collapse of blank runs would leave.
void space_after_open_tags(std::string& s, bool unless_blank_follows) {
    constexpr std::string_view TAG = "<?php";
    std::vector<std::size_t> ends;  // of the tags that get one
    for (std::size_t p = find_word(s, TAG); p != std::string::npos; p = find_word(s, TAG, p + TAG.size())) {
        const std::size_t e = p + TAG.size();
        if (!unless_blank_follows || e == s.size() || !is_fold_ws(s[e])) ends.push_back(e);
    }
    if (ends.empty()) return;
    const std::size_t n = s.size();
    s.resize(n + ends.size());
    // Segments move right, the last one first.
    std::size_t hi = n, w = n + ends.size();
    for (std::size_t k = ends.size(); k-- > 0;) {
        const std::size_t seg = hi - ends[k];
        w -= seg;
        std::memmove(&s[w], &s[ends[k]], seg);
        s[--w] = ' ';
        hi = ends[k];
    }
}

// The text is only copied when the pattern matches; whether it did.
bool replace_matches(std::string& text, std::string_view pattern, const pcre2_utils::Replacer& replacer) {
    if (!pcre2_utils::quick::is_match(pattern, text)) return false;
    text = pcre2_utils::quick::replace_all(pattern, text, replacer);
    return true;
}

constexpr int MAX_DECODE_ROUNDS = 10;

// The text being normalised: the input's own bytes until a step changes
// them, so that the first change or the fusing makes the only copy.
struct Working {
    std::string_view borrowed;
    std::string own;
    bool owning = false;
    std::string_view view() const { return owning ? std::string_view(own) : borrowed; }
};

bool replace_matches(Working& t, std::string_view pattern, const pcre2_utils::Replacer& replacer) {
    if (!pcre2_utils::quick::is_match(pattern, t.view())) return false;
    std::string next = pcre2_utils::quick::replace_all(pattern, t.view(), replacer);
    t.own = std::move(next);
    t.owning = true;
    return true;
}

// The decoding and joining patterns, matched by hand: each replaces the
// same spans with the same texts as a regex walk over the text would. Where
// an attempt would read a long run of blanks or pieces, the regex might
// stop at its match limit; there the caller falls back to the regex.
constexpr std::size_t LONG_RUN = 256;

inline bool is_word_byte(char c) { return is_label_byte(c); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
// \s of the patterns (no UTF): the folding blanks.
inline bool is_regex_space(char c) { return is_fold_ws(c); }

// The text of a walk that replaces spans of `in`, copied only once the
// first span is found.
class Rewrite {
public:
    explicit Rewrite(std::string_view in) : in_(in) {}
    void replace(std::size_t begin, std::size_t end, std::string_view with) {
        if (!any_) {
            out_.reserve(in_.size());
            any_ = true;
        }
        out_.append(in_.data() + last_, begin - last_);
        out_.append(with);
        last_ = end;
    }
    bool any() const { return any_; }
    std::string finish() && {
        out_.append(in_.data() + last_, in_.size() - last_);
        return std::move(out_);
    }

private:
    std::string_view in_;
    std::string out_;
    std::size_t last_ = 0;
    bool any_ = false;
};

std::size_t run_end(std::string_view s, std::size_t i, bool (*in_run)(char)) {
    while (i < s.size() && in_run(s[i])) ++i;
    return i;
}

// The result of a hand-made replace walk: nullopt when the regex must decide.
using Walked = std::optional<std::optional<std::string>>;  // inner nullopt: no match

template <typename Attempt>
Walked walk_bytes(std::string_view s, char first, Attempt attempt) {
    Rewrite r(s);
    std::size_t i = 0;
    bool too_long = false;
    while ((i = s.find(first, i)) != std::string_view::npos) {
        const std::size_t end = attempt(i, r, too_long);
        if (too_long) return std::nullopt;
        i = end > i ? end : i + 1;
    }
    if (!r.any()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(r).finish());
}

// HTML_ENTITY_PATTERN (caseless).
Walked walk_entities(std::string_view s) {
    namespace rep = pcre2_utils::replacers;
    const std::size_t n = s.size();
    auto attempt = [&](std::size_t i, Rewrite& r, bool&) -> std::size_t {
        std::size_t j = i + 1;
        pcre2_utils::Groups g;
        if (j < n && s[j] == '#') {
            std::size_t d = run_end(s, j + 1, is_digit);
            if (d > j + 1 && d - (j + 1) <= 7 && d < n && s[d] == ';') {
                g = {std::string(s.substr(i, d + 1 - i)), std::string(s.substr(j + 1, d - j - 1))};
            } else if (j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
                std::size_t h = run_end(s, j + 2, is_hex);
                if (h > j + 2 && h - (j + 2) <= 6 && h < n && s[h] == ';')
                    g = {std::string(s.substr(i, h + 1 - i)), std::nullopt, std::string(s.substr(j + 2, h - j - 2))};
            }
        } else {
            std::size_t w = run_end(s, j, is_word_byte);
            if (w > j && w - j <= 20 && w < n && s[w] == ';')
                g = {std::string(s.substr(i, w + 1 - i)), std::nullopt, std::nullopt, std::string(s.substr(j, w - j))};
        }
        if (g.empty()) return i;
        const std::size_t end = i + g[0]->size();
        r.replace(i, end, rep::html_entity(g));
        return end;
    };
    return walk_bytes(s, '&', attempt);
}

// PERCENT_ESCAPE_PATTERN.
Walked walk_percent(std::string_view s) {
    namespace rep = pcre2_utils::replacers;
    auto attempt = [&](std::size_t i, Rewrite& r, bool&) -> std::size_t {
        if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return i;
        r.replace(i, i + 3, rep::percent_escape({std::string(s.substr(i, 3)), std::string(s.substr(i + 1, 2))}));
        return i + 3;
    };
    return walk_bytes(s, '%', attempt);
}

// BACKSLASH_ESCAPE_PATTERN (caseless).
Walked walk_backslash(std::string_view s) {
    namespace rep = pcre2_utils::replacers;
    const std::size_t n = s.size();
    auto attempt = [&](std::size_t i, Rewrite& r, bool&) -> std::size_t {
        pcre2_utils::Groups g;
        std::size_t end = i;
        if (i + 2 < n && (s[i + 1] == 'x' || s[i + 1] == 'X') && is_hex(s[i + 2])) {
            end = i + 3 + (i + 3 < n && is_hex(s[i + 3]));
            g = {std::string(s.substr(i, end - i)), std::string(s.substr(i + 2, end - i - 2))};
        } else if (i + 2 < n && is_octal_digit(s[i + 1]) && is_octal_digit(s[i + 2])) {
            end = i + 3 + (i + 3 < n && is_octal_digit(s[i + 3]));
            g = {std::string(s.substr(i, end - i)), std::nullopt, std::string(s.substr(i + 1, end - i - 1))};
        } else {
            return i;
        }
        r.replace(i, end, rep::backslash_escape(g));
        return end;
    };
    return walk_bytes(s, '\\', attempt);
}

inline bool is_chr_arg(char c) { return is_hex(c) || c == 'x' || c == 'X' || c == '^'; }

// CHR_CALL_PATTERN: every match starts at a caseless "chr" after a word border.
Walked walk_chr(std::string_view s) {
    namespace rep = pcre2_utils::replacers;
    const std::size_t n = s.size();
    Rewrite r(s);
    for (std::size_t i = find_word<true>(s, "chr"); i != std::string_view::npos;) {
        std::size_t next = i + 1;
        if (i == 0 || !is_word_byte(s[i - 1])) {
            std::size_t k = run_end(s, i + 3, is_regex_space);
            if (k - (i + 3) > LONG_RUN) return std::nullopt;
            if (k < n && s[k] == '(') {
                std::size_t a = run_end(s, k + 1, is_regex_space);
                std::size_t b = run_end(s, a, is_chr_arg);
                std::size_t c = run_end(s, b, is_regex_space);
                if (a - (k + 1) > LONG_RUN || b - a > LONG_RUN || c - b > LONG_RUN) return std::nullopt;
                if (b > a && c < n && s[c] == ')') {
                    r.replace(i, c + 1, rep::chr_call({std::string(s.substr(i, c + 1 - i)), std::string(s.substr(a, b - a))}));
                    next = c + 1;
                }
            }
        }
        i = next < n ? find_word<true>(s, "chr", next) : std::string_view::npos;
    }
    if (!r.any()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(r).finish());
}

bool replace_walked(Working& t, Walked (*walk)(std::string_view), std::string_view pattern,
                    const pcre2_utils::Replacer& replacer) {
    Walked w = walk(t.view());
    if (!w) return replace_matches(t, pattern, replacer);
    if (!*w) return false;
    t.own = std::move(**w);
    t.owning = true;
    return true;
}

// chr() calls, backslash and percent escapes, in rounds until a round leaves
// the length unchanged.
void decode_escapes(Working& t) {
    namespace rep = pcre2_utils::replacers;
    const bool has_chr = contains(t.view(), "chr");
    if (!has_chr && t.view().find('\\') == std::string_view::npos && t.view().find('%') == std::string_view::npos)
        return;
    for (int round = 0; round < MAX_DECODE_ROUNDS; ++round) {
        const std::size_t before = t.view().size();
        // The first round's text is the one looked at above.
        if ((round > 0 || has_chr) && contains(t.view(), "chr("))
            replace_walked(t, walk_chr, rep::CHR_CALL_PATTERN, rep::chr_call);
        if (t.view().find('\\') != std::string_view::npos)
            replace_walked(t, walk_backslash, rep::BACKSLASH_ESCAPE_PATTERN, rep::backslash_escape);
        if (t.view().find('%') != std::string_view::npos) {
            // Twice, so that a doubly encoded escape resolves in one round
            // (when the first found nothing, the text is as it was).
            if (replace_walked(t, walk_percent, rep::PERCENT_ESCAPE_PATTERN, rep::percent_escape))
                replace_walked(t, walk_percent, rep::PERCENT_ESCAPE_PATTERN, rep::percent_escape);
        }
        if (t.view().size() == before) break;
    }
}

}  // namespace

std::vector<ScanToken> PhpTokenizer::tokenize(std::string_view content) {
    std::vector<ScanToken> tokens;
    auto collect = [&](const ScanToken& t) {
        tokens.push_back(t);
        return true;
    };
    Lexer(content, collect).run();
    return tokens;
}

MaybeCopied PhpTokenizer::normalize(std::string_view content) {
    std::optional<HaltSplit> split = split_halt_compiler(content);
    std::string_view part = split ? split->head : content;
    Folder fold(part, content.size(), split.has_value());
    Lexer(part, fold).run();
    if (fold.needs_relex()) {
        fold = Folder(part, content.size(), true);
        Lexer(part, fold).run();
    }
    if (!fold.copying()) return MaybeCopied::borrowed(content);
    std::string out = std::move(fold).take();
    if (split) out.append(split->tail);
    return MaybeCopied::owned(std::move(out));
}

namespace {

// Folding keeps whole tokens, and on valid UTF-8 every token border falls
// between characters, so the folded text of a valid text is valid too.
std::string normalize_for_scanning_impl(std::string_view content, bool known_valid) {
    constexpr std::string_view LOOKALIKES[][2] = {
        {"\xE9\x85\x8D", " "},    // U+914D
        {"\xE5\x86\x85", " "},    // U+5185
        {"\xEF\xBB\xBF", "   "},  // U+FEFF
    };
    MaybeCopied folded = PhpTokenizer::normalize(content);
    Working t;
    if (!known_valid && !utils::utf8::is_valid(folded.view())) {
        t.own = utils::utf8::to_string_lossy(folded.view());
        t.owning = true;
    } else if (folded.is_borrowed()) {
        t.borrowed = content;
        for (const auto& l : LOOKALIKES) t.owning |= content.find(l[0]) != std::string_view::npos;
        if (t.owning) t.own = std::string(content);
    } else {
        t.own = std::move(folded).into_string();
        t.owning = true;
    }
    if (t.owning)
        for (const auto& l : LOOKALIKES) replace_all_literal(t.own, l[0], l[1]);

    decode_escapes(t);
    std::string text;
    if (t.owning) {
        text = std::move(t.own);
        text.resize(fuse_at_ws_ops(text.data(), text.data(), text.size()));
    } else {
        text = fused(t.borrowed);
    }
    // The fusing leaves no two blanks side by side: only a decoded entity
    // or a join of literals can bring two together.
    bool may_have_runs = false;
    if (text.find('&') != std::string::npos) {
        // Every match counts, even one left as it was.
        Walked w = walk_entities(text);
        if (!w) {
            may_have_runs = replace_matches(text, pcre2_utils::replacers::HTML_ENTITY_PATTERN,
                                            pcre2_utils::replacers::html_entity);
        } else if (*w) {
            text = std::move(**w);
            may_have_runs = true;
        }
    }
    if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) {
        const std::size_t before = text.size();
        deobfuscator::helpers::string_ops::concat_strings_in_place(text);  // a join shortens the text
        may_have_runs |= text.size() != before;
    }
    if (!may_have_runs) {
        space_after_open_tags(text, true);
        return text;
    }
    space_after_open_tags(text, false);
    if (text.empty()) return text;
    if (has_adjacent_fold_ws(text)) collapse_whitespace(text);
    return text;
}

}  // namespace

std::string PhpTokenizer::normalize_for_scanning(std::string_view content) {
    return normalize_for_scanning_impl(content, false);
}

std::string PhpTokenizer::normalize_for_scanning_valid(std::string_view valid_utf8) {
    return normalize_for_scanning_impl(valid_utf8, true);
}

MaybeCopied PhpTokenizer::strip_comments_fast(std::string_view s) {
    if (s.find('/') == std::string_view::npos && s.find('#') == std::string_view::npos)
        return MaybeCopied::borrowed(s);

    enum class St : uint8_t { Outside, Code, Single, Double, Heredoc };
    St st = St::Outside;
    std::string label;
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };

    auto skip_line_comment = [&] {
        // Drop up to "?>" (kept for the code rule), or the line end (one line feed written).
        while (i < n) {
            char c = s[i];
            if (c == '?' && at(i + 1) == '>') return;
            if (c == '\n' || c == '\r') {
                out.push_back('\n');
                i += (c == '\r' && at(i + 1) == '\n') ? 2 : 1;
                return;
            }
            ++i;
        }
    };

    while (i < n) {
        char c = s[i];
        switch (st) {
            case St::Outside:
                if (c == '<' && at(i + 1) == '?') {
                    out.append("<?");
                    i += 2;
                    if (ieq_at(s, i, "php") && i + 3 < n) {
                        out.append(s.substr(i, 3));
                        i += 3;
                    }
                    st = St::Code;
                } else {
                    out.push_back(c);
                    ++i;
                }
                break;
            case St::Code:
                if (c == '?' && at(i + 1) == '>') {
                    out.append("?>");
                    i += 2;
                    st = St::Outside;
                } else if (c == '"' || c == '\'') {
                    out.push_back(c);
                    ++i;
                    st = c == '"' ? St::Double : St::Single;
                } else if (c == '<' && at(i + 1) == '<' && at(i + 2) == '<') {
                    out.append("<<<");
                    i += 3;
                    if (i < n && (s[i] == '\'' || s[i] == '"')) out.push_back(s[i++]);
                    std::size_t b = i;
                    while (i < n && is_label_byte(s[i])) ++i;
                    label.assign(s.substr(b, i - b));
                    out.append(label);
                    if (!label.empty()) st = St::Heredoc;
                } else if ((c == '#' && (i == 0 || s[i - 1] != '$')) || (c == '/' && at(i + 1) == '/')) {
                    i += c == '#' ? 1 : 2;
                    skip_line_comment();
                } else if (c == '/' && at(i + 1) == '*') {
                    std::size_t end = s.find("*/", i + 2);
                    // An unterminated comment runs to the end, as PHP reads it.
                    i = end == std::string_view::npos ? n : end + 2;
                } else {
                    out.push_back(c);
                    ++i;
                }
                break;
            case St::Single:
            case St::Double:
                if (c == '\\' && i + 1 < n) {
                    out.append(s.substr(i, 2));
                    i += 2;
                } else {
                    out.push_back(c);
                    ++i;
                    if (c == (st == St::Double ? '"' : '\'')) st = St::Code;
                }
                break;
            case St::Heredoc:
                out.push_back(c);
                ++i;
                if (c == '\n' && s.substr(i).starts_with(label)) {
                    char after = at(i + label.size());
                    if (i + label.size() >= n || after == '\n' || after == '\r' || after == ';') st = St::Code;
                }
                break;
        }
    }
    if (out.size() == s.size() && out == s) return MaybeCopied::borrowed(s);
    return MaybeCopied::owned(std::move(out));
}

}  // namespace kestrion::scanner::php_tokenizer
