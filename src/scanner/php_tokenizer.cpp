#include "scanner/php_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <optional>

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

std::size_t ifind(std::string_view s, std::string_view lower_word, std::size_t from = 0) {
    for (std::size_t i = from; i + lower_word.size() <= s.size(); ++i)
        if (ieq_at(s, i, lower_word)) return i;
    return std::string_view::npos;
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
// lead-byte rule).
constexpr std::array<bool, 256> make_plain_table(std::string_view special) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x80; ++c) t[c] = true;
    for (char c : special) t[static_cast<uint8_t>(c)] = false;
    return t;
}
constexpr auto PLAIN_HTML = make_plain_table("<");
constexpr auto PLAIN_PHP = make_plain_table("\t\n\f\r \"'#/<?");
constexpr auto PLAIN_LINE_COMMENT = make_plain_table("\n\r?");
constexpr auto PLAIN_SINGLE = make_plain_table("'\\");
constexpr auto PLAIN_DOUBLE = make_plain_table("\"\\");

enum class State : uint8_t { Html, Php, SingleQuoted, DoubleQuoted, HeredocStart, Heredoc, LineComment, BlockComment };

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s), n_(s.size()) {}

    std::vector<ScanToken> run() {
        tokens_.reserve(n_ / 8 + 4);
        while (pos_ < n_) step();
        pos_ = n_;
        if (pos_ > start_) tokens_.push_back({s_.substr(start_, pos_ - start_), end_kind()});
        return std::move(tokens_);
    }

private:
    std::string_view s_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    State state_ = State::Html;
    std::string label_;
    std::vector<ScanToken> tokens_;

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
        if (pos_ > start_) tokens_.push_back({s_.substr(start_, pos_ - start_), kind});
        start_ = pos_;
    }
    void emit(std::size_t len, ScanTokenKind kind) {
        tokens_.push_back({s_.substr(pos_, len), kind});
        pos_ += len;
        start_ = pos_;
    }
    void advance_char() { pos_ = std::min(n_, pos_ + lead_length(s_[pos_])); }
    // One character, or a whole run of bytes that the state ignores.
    void advance(const std::array<bool, 256>& plain) {
        if (!plain[static_cast<uint8_t>(s_[pos_])]) return advance_char();
        do ++pos_;
        while (pos_ < n_ && plain[static_cast<uint8_t>(s_[pos_])]);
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
        if (s_[pos_] != '<' || at(pos_ + 1) != '?') return advance(PLAIN_HTML);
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
            while (pos_ < n_ && is_lexer_ws(s_[pos_])) ++pos_;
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
        advance(PLAIN_PHP);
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
            advance(PLAIN_SINGLE);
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
            advance(PLAIN_DOUBLE);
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
            advance(PLAIN_LINE_COMMENT);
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
    if (content.size() < 2 || content.find("__") == std::string_view::npos) return std::nullopt;
    if (ifind(content, KEYWORD) == std::string_view::npos) return std::nullopt;
    const std::size_t n = content.size();
    auto skip_ws = [&](std::size_t p) {
        while (p < n && is_lexer_ws(content[p])) ++p;
        return p;
    };
    for (const ScanToken& t : PhpTokenizer::tokenize(content)) {
        if (t.kind != ScanTokenKind::Code) continue;
        const std::size_t base = static_cast<std::size_t>(t.text.data() - content.data());
        for (std::size_t k = ifind(t.text, KEYWORD); k != std::string_view::npos; k = ifind(t.text, KEYWORD, k + 1)) {
            if (k > 0 && is_ident_byte_before(t.text[k - 1])) continue;
            std::size_t p = skip_ws(base + k + KEYWORD.size());
            if (p >= n || content[p] != '(' || p + 1 >= n) continue;
            p = skip_ws(p + 1);
            if (p >= n || content[p] != ')' || p + 1 >= n) continue;
            p = skip_ws(p + 1);
            if (p >= n || content[p] != ';') continue;
            return HaltSplit{content.substr(0, base + k), content.substr(base + k)};
        }
    }
    return std::nullopt;
}

// At-signs dropped; a run of blanks (with the at-signs in or after it)
// vanishes next to an operator byte and otherwise becomes one space.
std::string fuse_at_ws_ops(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && !is_fold_ws(s[j]) && s[j] != '@') ++j;
        out.append(s.data() + i, j - i);
        if (j == n) break;
        if (s[j] == '@') {
            i = j + 1;
            continue;
        }
        std::size_t k = j + 1;
        while (k < n && (is_fold_ws(s[k]) || s[k] == '@')) ++k;
        bool next_op = k < n && is_operator_byte(s[k]);
        bool prev_op = !out.empty() && is_operator_byte(out.back());
        if (!next_op && !prev_op) out.push_back(' ');
        i = k;
    }
    return out;
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && !is_fold_ws(s[j])) ++j;
        out.append(s.data() + i, j - i);
        if (j == n) break;
        out.push_back(' ');
        while (j < n && is_fold_ws(s[j])) ++j;
        i = j;
    }
    return out;
}

bool has_adjacent_fold_ws(std::string_view s) {
    for (std::size_t i = 1; i < s.size(); ++i)
        if (is_fold_ws(s[i]) && is_fold_ws(s[i - 1])) return true;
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


constexpr int MAX_DECODE_ROUNDS = 10;

// chr() calls, backslash and percent escapes, in rounds until a round leaves
// the length unchanged.
void decode_escapes(std::string& text) {
    namespace quick = pcre2_utils::quick;
    namespace rep = pcre2_utils::replacers;
    if (text.find("chr") == std::string::npos && text.find('\\') == std::string::npos &&
        text.find('%') == std::string::npos)
        return;
    for (int round = 0; round < MAX_DECODE_ROUNDS; ++round) {
        const std::size_t before = text.size();
        if (text.find("chr(") != std::string::npos) text = quick::replace_all(rep::CHR_CALL_PATTERN, text, rep::chr_call);
        if (text.find('\\') != std::string::npos)
            text = quick::replace_all(rep::BACKSLASH_ESCAPE_PATTERN, text, rep::backslash_escape);
        if (text.find('%') != std::string::npos) {
            // Twice, so that a doubly encoded escape resolves in one round.
            text = quick::replace_all(rep::PERCENT_ESCAPE_PATTERN, text, rep::percent_escape);
            text = quick::replace_all(rep::PERCENT_ESCAPE_PATTERN, text, rep::percent_escape);
        }
        if (text.size() == before) break;
    }
}

}  // namespace

std::vector<ScanToken> PhpTokenizer::tokenize(std::string_view content) { return Lexer(content).run(); }

MaybeCopied PhpTokenizer::normalize(std::string_view content) {
    std::optional<HaltSplit> split = split_halt_compiler(content);
    std::string_view part = split ? split->head : content;
    std::vector<ScanToken> tokens = tokenize(part);
    bool foldable = split.has_value();
    for (const ScanToken& t : tokens) {
        if (t.kind == ScanTokenKind::Comment ||
            (t.kind == ScanTokenKind::Whitespace && (t.text.size() >= 2 || t.text == "\n"))) {
            foldable = true;
            break;
        }
    }
    if (!foldable) return MaybeCopied::borrowed(content);

    std::string out;
    out.reserve(content.size());
    bool last_space = false;
    for (const ScanToken& t : tokens) {
        switch (t.kind) {
            case ScanTokenKind::Comment: break;
            case ScanTokenKind::Whitespace:
                if (!last_space && !out.empty()) {
                    out.push_back(' ');
                    last_space = true;
                }
                break;
            case ScanTokenKind::Code:
            case ScanTokenKind::String:
                out.append(t.text);
                last_space = !t.text.empty() && t.text.back() == ' ';
                break;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (split) out.append(split->tail);
    return MaybeCopied::owned(std::move(out));
}

std::string PhpTokenizer::normalize_for_scanning(std::string_view content) {
    MaybeCopied folded = normalize(content);
    std::string text = utils::utf8::is_valid(folded.view()) ? std::move(folded).into_string()
                                                           : utils::utf8::to_string_lossy(folded.view());

    replace_all_literal(text, "\xE9\x85\x8D", " ");    // U+914D
    replace_all_literal(text, "\xE5\x86\x85", " ");    // U+5185
    replace_all_literal(text, "\xEF\xBB\xBF", "   ");  // U+FEFF

    decode_escapes(text);
    text = fuse_at_ws_ops(text);
    if (text.find('&') != std::string::npos)
        text = pcre2_utils::quick::replace_all(pcre2_utils::replacers::HTML_ENTITY_PATTERN, text,
                                               pcre2_utils::replacers::html_entity);
    if (text.find_first_of("'\"") != std::string::npos)
        text = deobfuscator::helpers::string_ops::concat_strings_in_content(text);
    replace_all_literal(text, "<?php", "<?php ");
    if (text.empty()) return text;
    if (has_adjacent_fold_ws(text)) text = collapse_whitespace(text);
    return text;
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
