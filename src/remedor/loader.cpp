/*
 * Finds the run of PHP statements that builds a payload and runs it through eval or assert, and
 * the bytes to cut for it. LayoutReader splits the file into sections and top-level statements and
 * notes which statement holds each call. Finder::find grows a block backwards from a call, runs it
 * alone through run() until its output is accepted, and has statement_cut widen it to whole lines.
 * Offsets are half-open ranges in the raw bytes. The run count and deadline are not reset between
 * searches, so a second search with the same Finder gets what is left of them.
 */
#include "remedor/loader.hpp"

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scanner/php_tokenizer.hpp"

namespace kestrion::remedor::loader {

namespace {

using scanner::php_tokenizer::PhpTokenizer;
using scanner::php_tokenizer::ScanTokenKind;

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }
constexpr bool is_ws(char c) { return is_blank(c) || c == '\n'; }
constexpr bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Compares without regard to case and checks only the border on the right: "else" does not match
// at the start of "elseif", because an "i" follows. The caller must know that a word begins at i.
bool word_at(std::string_view s, size_t i, std::string_view lower) {
    if (i + lower.size() > s.size() || ::strncasecmp(s.data() + i, lower.data(), lower.size()) != 0) return false;
    return i + lower.size() == s.size() || !is_ident(s[i + lower.size()]);
}

bool all_blank(std::string_view s) { return std::all_of(s.begin(), s.end(), is_blank); }

// "<?php" and blanks only (the blanks at least one).
bool is_open_tag_line(std::string_view before) {
    size_t i = 0;
    while (i < before.size() && is_blank(before[i])) ++i;
    if (before.size() - i < 6 || ::strncasecmp(before.data() + i, "<?php", 5) != 0) return false;
    return all_blank(before.substr(i + 5)) ;
}

struct Statement {
    size_t begin, end;
};

struct Section {
    std::vector<Statement> statements;
};

// Indexes into Layout::sections and into that section's statements. Several calls in one statement
// give equal pairs.
struct Call {
    size_t section, statement;
};

// The PHP sections of a file with their top-level statements, and the
// eval and assert calls in them.
struct Layout {
    std::vector<Section> sections;
    std::vector<Call> calls;
    bool text_outside = false;  // something other than blanks outside PHP
};

class LayoutReader {
public:
    explicit LayoutReader(std::string_view raw) : raw_(raw) {}

    Layout read() {
        for (const auto& t : PhpTokenizer::tokenize(raw_)) {
            // The token texts must be views into raw_, since the offset is a difference of
            // pointers.
            const size_t off = static_cast<size_t>(t.text.data() - raw_.data());
            if (!in_php_) {
                if (t.kind == ScanTokenKind::Code && is_open_tag(t.text)) {
                    layout_.sections.emplace_back();
                    in_php_ = true;
                } else if (!std::all_of(t.text.begin(), t.text.end(), is_ws)) {
                    layout_.text_outside = true;
                }
                continue;
            }
            switch (t.kind) {
                case ScanTokenKind::Whitespace:
                case ScanTokenKind::Comment: break;
                case ScanTokenKind::String:
                    // A string counts as one unit, so brackets and semicolons in its text change
                    // no depth and end no statement.
                    unit(off, '"');
                    // A heredoc's token takes the ";" after its closing label.
                    if (t.text.starts_with("<<<") && t.text.ends_with(";")) unit(off + t.text.size() - 1, ';');
                    break;
                case ScanTokenKind::Code:
                    if (t.text == "?>") {
                        // A held "}" is settled first, so that its statement ends at the brace.
                        // end_statement then finds no open statement and adds nothing; without a
                        // held brace it ends the last statement at the tag, as a ";" would.
                        close_pending();
                        end_statement(off);
                        in_php_ = false;
                        break;
                    }
                    code(off, t.text.size());
                    break;
            }
        }
        if (in_php_) {
            close_pending();
            end_statement(raw_.size());
        }
        return std::move(layout_);
    }

private:
    static bool is_open_tag(std::string_view t) {
        return t == "<?" || t == "<?=" || ((t.size() == 5 || t.size() == 6) && ::strncasecmp(t.data(), "<?php", 5) == 0);
    }

    void code(size_t off, size_t len) {
        for (size_t i = off; i < off + len;) {
            // A word starts only where no identifier byte stands before it, even in the previous
            // token, so the tail of a longer name is not taken for a word.
            if (is_ident(raw_[i]) && (i == 0 || !is_ident(raw_[i - 1]))) {
                size_t j = i;
                while (j < off + len && is_ident(raw_[j])) ++j;
                word(i, j);
                i = j;
                continue;
            }
            unit(i, raw_[i]);
            ++i;
        }
    }

    // A word: it continues a statement that a "}" may have ended, and an
    // eval or assert call is noted once its "(" follows.
    void word(size_t i, size_t j) {
        const std::string_view w = raw_.substr(i, j - i);
        // Here pending_end_ is the offset just after a "}" that closed the outermost brace. "if
        // ($a) {} else {}" stays one statement, while "function f() {} eval($x);" becomes two, as
        // "eval" is none of these words.
        if (pending_end_) {
            const bool goes_on = word_at(w, 0, "else") || word_at(w, 0, "elseif") || word_at(w, 0, "catch") ||
                                 word_at(w, 0, "finally") || word_at(w, 0, "while");
            if (!goes_on) close_pending();
            pending_end_.reset();
        }
        begin_statement(i);
        const char before = i > 0 ? raw_[i - 1] : ' ';
        // "$eval(", "->eval(" and "::assert(" name variables or members, and "function eval("
        // declares a name; none of them is noted as a call.
        const bool member = before == '$' || before == '>' || before == ':';
        pending_call_ = !member && !after_function_ && (word_at(w, 0, "eval") || word_at(w, 0, "assert"));
        after_function_ = word_at(w, 0, "function");
    }

    void unit(size_t i, char c) {
        if (pending_end_) {
            // These characters go on with an expression that ended in "}", as in "$f = function ()
            // {};". Any other one starts a new statement, so the old one must be closed before
            // begin_statement, which keeps a start that is already set.
            const bool goes_on = c == ';' || c == ',' || c == '.' || c == ')' || c == ']' || c == '-' || c == '?' ||
                                 c == ':' || c == '(' || c == '[';
            if (!goes_on) close_pending();
            pending_end_.reset();
        }
        begin_statement(i);
        // The statement with the call is not stored yet, so the present count is the index it will
        // get: after two finished statements it is 2. A call inside braces belongs to the
        // top-level statement around it.
        if (pending_call_ && c == '(') layout_.calls.push_back({layout_.sections.size() - 1, current().statements.size()});
        pending_call_ = false;
        after_function_ = false;
        switch (c) {
            case '(':
            case '[': ++parens_; break;
            case ')':
            case ']':
                // A stray closing bracket must not wrap the unsigned depth around.
                if (parens_ > 0) --parens_;
                break;
            case '{': ++braces_; break;
            case '}':
                if (braces_ > 0) --braces_;
                if (braces_ == 0 && parens_ == 0) pending_end_ = i + 1;
                break;
            case ';':
                // The semicolons in "for (;;)" or in a block stand at a depth above zero and end
                // nothing.
                if (braces_ == 0 && parens_ == 0) end_statement(i + 1);
                break;
            default: break;
        }
    }

    Section& current() { return layout_.sections.back(); }
    void begin_statement(size_t i) {
        if (!begin_) begin_ = i;
    }
    void close_pending() {
        if (pending_end_) end_statement(*pending_end_);
        pending_end_.reset();
    }
    void end_statement(size_t end) {
        if (begin_ && end > *begin_) current().statements.push_back({*begin_, end});
        begin_.reset();
        // A brace still open at "?>" is forgotten here, so each section starts at depth zero.
        parens_ = braces_ = 0;
        pending_call_ = after_function_ = false;
    }

    std::string_view raw_;
    Layout layout_;
    bool in_php_ = false;
    std::optional<size_t> begin_;
    std::optional<size_t> pending_end_;
    size_t parens_ = 0, braces_ = 0;
    bool pending_call_ = false, after_function_ = false;
};

}  // namespace

std::pair<Span, bool> statement_cut(std::string_view raw, size_t s, size_t e, size_t floor) {
    // With s == 0, s - 1 would wrap around and the search would cover the whole text. For
    // "a();\neval($x);\n" with s = 5 and e = 14, the line starts at 5 and its line feed is at 14,
    // which makes the cut [5, 15).
    const size_t nl_before = s == 0 ? std::string_view::npos : raw.rfind('\n', s - 1);
    const size_t ls = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    size_t le = raw.find('\n', e);
    if (le == std::string_view::npos) le = raw.size();
    const std::string_view before = raw.substr(ls, s - ls);
    const std::string_view after = raw.substr(e, le - e);
    const size_t line_end = le < raw.size() ? le + 1 : le;

    // Where a close tag follows the code after blanks, and whether only
    // blanks follow that tag on the line.
    size_t k = 0;
    while (k < after.size() && is_blank(after[k])) ++k;
    const bool close_next = after.substr(k).starts_with("?>");
    const bool close_ends_line = close_next && all_blank(after.substr(k + 2));
    const bool blanks_before = all_blank(before);
    const bool tag_before = is_open_tag_line(before);

    std::optional<Span> cut;
    if ((blanks_before && all_blank(after)) || (tag_before && close_ends_line)) {
        cut = Span{ls, line_end};
    } else if (tag_before) {
        // In "<?php eval($x);\n" the cut is [5, 15): the tag and the line feed stay, so the tag is
        // still followed by white space. A carriage return before the line feed stays as well.
        const size_t tag_end = ls + before.find('<') + 5;  // just after "<?php"
        if (all_blank(after)) {
            size_t end = le;
            while (end > e && raw[end - 1] == '\r') --end;
            cut = Span{tag_end, end};
        } else if (close_next) {
            // What stays is an empty pair of tags, which tag removal drops.
            cut = Span{tag_end, e};
        }
    } else if (blanks_before && close_next) {
        // The close tag stays and moves to the start of the line.
        cut = Span{ls, e + k};
    }
    if (!cut || cut->first < floor) return {Span{s, e}, false};
    return {*cut, true};
}

std::optional<std::string> Finder::run(std::string_view path, std::string code, std::string_view file) {
    const auto now = std::chrono::steady_clock::now();
    // The clock starts with the first run, not when the Finder is made.
    if (!deadline_) deadline_ = now + std::chrono::seconds(MAX_SECONDS);
    if (runs_ >= MAX_RUNS || now >= *deadline_ || !functions_.deobfuscate) {
        spent_ = true;
        return std::nullopt;
    }
    ++runs_;
    // Whole seconds, rounded up: with 2.3 seconds left the block may ask for 3, but no more than
    // the usual budget of a view.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - now).count();
    const uint64_t budget = std::min<uint64_t>(content::VIEW_VM_BUDGET_SECS, static_cast<uint64_t>(std::max<int64_t>(1, left)));
    // The block runs as part of its file: the file it reads as its own is the whole one.
    auto out = functions_.deobfuscate(path, code, content::VIEW_VM_LIMITS, budget, file);
    if (!out || out->empty() || *out == code) return std::nullopt;
    return out;
}

std::optional<Loader> Finder::find(std::string_view path, std::string_view raw, const Produces& produces) {
    const Layout layout = LayoutReader(raw).read();
    size_t statements = 0;
    for (const auto& sec : layout.sections) statements += sec.statements.size();

    // Builds a small PHP file of statements a to i, one to a line, without the comments between
    // them. `without` leaves one statement out, to test whether the block works without it.
    auto text_of = [&](const std::vector<Statement>& st, size_t a, size_t i, std::optional<size_t> without) {
        std::string code = "<?php\n";
        for (size_t j = a; j <= i; ++j) {
            if (j == without) continue;
            code.append(raw.substr(st[j].begin, st[j].end - st[j].begin));
            code.push_back('\n');
        }
        return code;
    };
    auto shows = [&](std::string code) {
        auto out = run(path, std::move(code), raw);
        return out && produces(*out);
    };

    std::vector<std::pair<size_t, size_t>> tried;
    for (const Call& call : layout.calls) {
        // The limit counts distinct statements, not calls: a second call in a statement already
        // tried is passed over.
        if (tried.size() >= MAX_CALLS || spent_) break;
        const auto key = std::make_pair(call.section, call.statement);
        const auto& st = layout.sections[call.section].statements;
        if (call.statement >= st.size() || std::find(tried.begin(), tried.end(), key) != tried.end()) continue;
        tried.push_back(key);
        const size_t i = call.statement;

        // The fewest statements before the call that make it show the payload.
        std::optional<size_t> first;
        // With the call in statement 5 and the payload's string in statement 3, the blocks 5, 4-5
        // and 3-5 are run in turn and `first` becomes 3. Starting from the shortest keeps
        // unrelated statements in front out of the block.
        for (size_t k = 0; k < MAX_STATEMENTS && k <= i && !first; ++k) {
            if (shows(text_of(st, i - k, i, std::nullopt))) first = i - k;
        }
        // A longer loader gets one more try, with everything from the start of its section. For a
        // smaller i the loop has already reached statement 0.
        if (!first && i >= MAX_STATEMENTS && shows(text_of(st, 0, i, std::nullopt))) first = 0;
        if (!first) continue;

        const Span code{st[*first].begin, st[i].end};
        auto [cut, own] = statement_cut(raw, code.first, code.second);
        // Nothing but this code in the file: whatever else stands beside it
        // is blanks, comments and tags, which a cut of the code itself keeps.
        if (!layout.text_outside && statements == i - *first + 1) return Loader{code, own ? cut : code, true};
        if (!own) continue;
        // Every statement in between must be part of it: an ordinary one
        // between the loader's statements would go with them.
        bool needed = true;
        // Each statement strictly inside the block is left out in turn. If 3 and 5 still show the
        // payload without 4, then 4 is ordinary code and this block is given up for the next call.
        // spent_ must be read after shows(), which may set it.
        for (size_t j = *first + 1; j < i && needed; ++j) {
            // Unknown once the bounds are spent: not cut.
            needed = !shows(text_of(st, *first, i, j)) && !spent_;
        }
        if (!needed) continue;
        return Loader{code, cut, false};
    }
    return std::nullopt;
}

}  // namespace kestrion::remedor::loader
