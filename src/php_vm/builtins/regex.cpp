#include "php_vm/builtins/regex.hpp"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using value::PhpMap;

// Compiled afresh for every call, for a subject of this text; a pattern the
// engine refuses, or one past its size or nesting limits, is none.
std::unique_ptr<re2::RE2> compile(std::string_view pattern, bool case_insensitive, bool dot_nl,
                                  std::string_view subject) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_case_sensitive(!case_insensitive);
    options.set_dot_nl(dot_nl);
    options.set_log_errors(false);
    // The Unicode classes cost a hundred times more to compile and match
    // ASCII text exactly as the engine's own do.
    const std::string translated = engine_pattern(pattern, !utils::utf8::is_ascii(subject));
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(translated.data(), translated.size()), options);
    if (!re->ok()) return nullptr;
    return re;
}

// Successive non-overlapping matches over valid UTF-8 text. After an empty
// match the next search starts one character further on; after any other it
// starts at the match's end, where an empty match may follow (as PHP's own
// walk gives it). A walk that needs the whole match only asks for no group.
class MatchWalk {
public:
    enum class Groups { All, WholeMatch };
    MatchWalk(const re2::RE2& re, std::string_view text, Groups wanted = Groups::All)
        : re_(re),
          text_(text.data(), text.size()),
          groups_(wanted == Groups::All ? static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1 : 1) {}

    // Whether the run's deadline has passed, read before match 0 and every
    // 1024th, and also once the searches since the last reading may have
    // scanned a mebibyte: each search can look ahead to the subject's end
    // before it settles on its match ('a.*b|a' over a long run of a's), so
    // one walk can cost the square of the subject.
    bool deadline_passed() {
        const bool due = index_ % 1024 == 0 || scanned_ >= SCAN_BETWEEN_CHECKS;
        ++index_;
        scanned_ += text_.size() - std::min<std::size_t>(pos_, text_.size());
        if (!due) return false;
        scanned_ = 0;
        return vm_deadline_passed();
    }

    // False at the end, and when the groups of the next match would cost
    // more than a call may spend (too_costly then tells).
    bool next() {
        const GroupMatch m = done_ ? GroupMatch::None : match_groups(re_, text(), pos_, groups_);
        if (m != GroupMatch::Found) {
            too_costly_ = m == GroupMatch::TooCostly;
            done_ = true;
            return false;
        }
        const std::size_t start = offset(groups_[0]), end = start + groups_[0].size();
        if (end > start) {
            pos_ = end;
        } else if (end >= text_.size()) {
            done_ = true;
        } else {
            char32_t cp;
            pos_ = end + std::max<std::size_t>(1, utils::utf8::sequence_at(text(), end, cp));
        }
        return true;
    }

    bool too_costly() const { return too_costly_; }
    std::size_t group_count() const { return groups_.size(); }
    // The span of group k in the last match; none when it took no part.
    bool took_part(std::size_t k) const { return groups_[k].data() != nullptr; }
    std::size_t start(std::size_t k) const { return offset(groups_[k]); }
    std::size_t end(std::size_t k) const { return offset(groups_[k]) + groups_[k].size(); }
    std::string_view group(std::size_t k) const { return {groups_[k].data(), groups_[k].size()}; }
    PhpValue group_value(std::size_t k) const {
        if (!took_part(k) || groups_[k].empty()) return PhpValue(PhpString::empty());
        return PhpValue(PhpString::from_latin1(group(k)));
    }

private:
    std::string_view text() const { return {text_.data(), text_.size()}; }
    std::size_t offset(const re2::StringPiece& p) const { return static_cast<std::size_t>(p.data() - text_.data()); }

    static constexpr std::size_t SCAN_BETWEEN_CHECKS = 1 << 20;

    const re2::RE2& re_;
    re2::StringPiece text_;
    std::vector<re2::StringPiece> groups_;
    std::size_t index_ = 0;
    std::size_t scanned_ = 0;
    std::size_t pos_ = 0;
    bool done_ = false;
    bool too_costly_ = false;
};

PhpValue text_value(std::string_view text) {
    if (text.empty()) return PhpValue(PhpString::empty());
    return PhpValue(PhpString::from_latin1(text));
}

// Pattern and subject of preg_match, preg_match_all and preg_split: the
// pattern compiled from its bare body, the subject as text.
struct Prepared {
    std::unique_ptr<re2::RE2> re;
    std::string subject;
};

std::optional<Prepared> prepare(Args a) {
    const PhpString pattern = str_arg(a, 0);
    auto [body, case_insensitive] = strip_php_regex_delimiters(pattern.bytes());
    Prepared p{nullptr, str_arg(a, 1).to_string_lossy()};
    p.re = compile(body, case_insensitive, true, p.subject);
    if (!p.re) return std::nullopt;
    return p;
}

// A result with more entries than the run allows for an array is refused
// with false, as for the other arrays cut from a string: a long subject with
// an empty pattern would otherwise make millions of them.
bool too_many(std::size_t entries) { return entries > VM_BUILTIN_LIMITS.max_array_size; }

// The bytes that copying the groups of the walk's last match into a result
// costs; many long groups, or many matches of many groups, are refused with
// false when the run could not hold them.
uint64_t group_bytes(const MatchWalk& walk) {
    uint64_t n = walk.group_count() * ENTRY_BYTES;
    for (std::size_t k = 0; k < walk.group_count(); ++k) n += walk.group(k).size();
    return n;
}
bool too_large(uint64_t bytes) { return bytes > VM_BUILTIN_LIMITS.max_memory; }

Answer preg_match_all(Args a) {
    if (!has_arg(a, 1)) return PhpValue(false);
    if (!check_vm_deadline()) return std::nullopt;
    std::optional<Prepared> p = prepare(a);
    if (!p) return PhpValue(false);
    MatchWalk walk(*p->re, p->subject);
    std::vector<PhpMap> lists(walk.group_count());
    uint64_t bytes = 0;
    for (std::size_t i = 0;; ++i) {
        if (walk.deadline_passed()) return std::nullopt;
        if (!walk.next()) break;
        bytes += group_bytes(walk);
        if (too_many(i + 1) || too_large(bytes)) return PhpValue(false);
        for (std::size_t k = 0; k < lists.size(); ++k)
            lists[k].emplace(PhpArrayKey(static_cast<int64_t>(i)), walk.group_value(k));
    }
    if (walk.too_costly()) return PhpValue(false);
    PhpMap out;
    out.reserve(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k)
        out.emplace(PhpArrayKey(static_cast<int64_t>(k)), PhpValue(PhpArray(std::move(lists[k]))));
    return PhpValue(PhpArray(std::move(out)));
}

// The special bytes that preg_quote escapes.
constexpr std::string_view QUOTED = ".\\+*?[]^$(){}=!<>|:-#";

Answer preg_quote(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString in = str_arg(a, 0);
    const PhpString delimiters = has_arg(a, 1) ? str_arg(a, 1) : PhpString::empty();
    bool special[256] = {};
    for (unsigned char c : QUOTED) special[c] = true;
    for (unsigned char c : delimiters.bytes()) special[c] = true;
    std::string out;
    out.reserve(in.size() * 2);
    for (char c : in.bytes()) {
        if (special[static_cast<unsigned char>(c)]) out.push_back('\\');
        out.push_back(c);
    }
    return string_answer(std::move(out));
}

// The Unicode lower case of each character (the C library's simple mapping).
std::string unicode_lowered(std::string_view text) {
    static const locale_t UTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = utils::utf8::sequence_at(text, i, cp);
        if (n == 0) {  // not reached for lossy text; kept as it is
            out.push_back(text[i++]);
            continue;
        }
        if (cp < 0x80) {
            out.push_back(ascii_lower(static_cast<char>(cp)));
        } else {
            if (UTF8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), UTF8));
            utils::utf8::append_code_point(out, cp);
        }
        i += n;
    }
    return out;
}

// ereg and eregi: a plain substring test, case ignored, no pattern syntax.
Answer ereg(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const std::string pattern = unicode_lowered(str_arg(a, 0).to_string_lossy());
    const std::string subject = unicode_lowered(str_arg(a, 1).to_string_lossy());
    // memmem's two-way search stays linear on a long self-similar pattern.
    if (!pattern.empty() && !memmem(subject.data(), subject.size(), pattern.data(), pattern.size()))
        return PhpValue(false);
    return PhpValue(int64_t{1});
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group called `name` (a number when all digits); -1 when there is none.
int group_index(const re2::RE2& re, std::string_view name) {
    if (name.empty()) return -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::size_t v = 0;
        for (char c : name) {
            v = v * 10 + static_cast<std::size_t>(c - '0');
            if (v > static_cast<std::size_t>(re.NumberOfCapturingGroups())) return -1;
        }
        return static_cast<int>(v);
    }
    const auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    return it == named.end() ? -1 : it->second;
}

// The replacement for one match: $$, ${name}, $name and $number.
void expand(const re2::RE2& re, const MatchWalk& m, std::string_view repl, std::string& out) {
    for (std::size_t i = 0; i < repl.size();) {
        const char c = repl[i];
        if (c != '$' || i + 1 == repl.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::string_view name;
        std::size_t next;
        if (repl[i + 1] == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        if (repl[i + 1] == '{') {
            std::size_t close = repl.find('}', i + 2);
            if (close == std::string_view::npos) {
                out.push_back('$');
                ++i;
                continue;
            }
            name = repl.substr(i + 2, close - i - 2);
            next = close + 1;
        } else {
            std::size_t j = i + 1;
            while (j < repl.size() && is_name_char(repl[j])) ++j;
            if (j == i + 1) {
                out.push_back('$');
                ++i;
                continue;
            }
            name = repl.substr(i + 1, j - i - 1);
            next = j;
        }
        int k = group_index(re, name);
        if (k >= 0 && m.took_part(static_cast<std::size_t>(k))) out.append(m.group(static_cast<std::size_t>(k)));
        i = next;
    }
}

Answer ereg_replace(Args a) { return builtin_ereg_replace(a, false); }
Answer eregi_replace(Args a) { return builtin_ereg_replace(a, true); }

constexpr BuiltinCase CASES[] = {
    {"preg_match", builtin_preg_match},
    {"preg_match_all", preg_match_all},
    {"preg_split", builtin_preg_split},
    {"preg_quote", preg_quote},
    {"preg_last_error", answer_int<0>},
    {"ereg", ereg},
    {"eregi", ereg},
    {"ereg_replace", ereg_replace},
    {"eregi_replace", eregi_replace},
};

}  // namespace

GroupMatch match_groups(const re2::RE2& re, std::string_view text, std::size_t pos, std::span<re2::StringPiece> groups) {
    const re2::StringPiece all(text.data(), text.size());
    if (!re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), 1)) return GroupMatch::None;
    if (groups.size() < 2) return GroupMatch::Found;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data()), end = start + groups[0].size();
    const uint64_t work = (uint64_t{end - start} + 1) * static_cast<uint64_t>(re.ProgramSize()) * groups.size();
    if (work > MAX_GROUP_WORK) {
        for (re2::StringPiece& g : groups) g = re2::StringPiece();
        return GroupMatch::TooCostly;
    }
    // The same groups as one unanchored call gives: the engine itself takes
    // them from the match found, anchored at both its ends.
    re.Match(all, start, end, re2::RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()));
    return GroupMatch::Found;
}

namespace {

// Word characters: letters and letter numbers, marks, decimal digits,
// connector punctuation, the two join controls and the letter symbols that
// Unicode counts as alphabetic (circled and squared Latin letters).
constexpr std::string_view WORD_MEMBERS =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})"
    R"(\x{1F170}-\x{1F189})";
// The White_Space property, and its ASCII part (the engine's own \s lacks
// the vertical tab).
constexpr std::string_view SPACE_MEMBERS =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view ASCII_SPACE_MEMBERS = R"(\t\n\x0B\f\r )";

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The end of the text from `from` to `close` (included), or of the pattern.
std::size_t through(std::string_view p, std::size_t from, std::string_view close) {
    std::size_t e = p.find(close, from);
    return e == std::string_view::npos ? p.size() : e + close.size();
}

}  // namespace

std::string engine_pattern(std::string_view p, bool unicode) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[i + 1];
            std::size_t end = i + 2;
            if (e == 'Q') end = through(p, i + 2, "\\E");
            else if ((e == 'p' || e == 'P' || e == 'x') && end < p.size() && p[end] == '{') end = through(p, end, "}");
            // \d and \w are ASCII in the engine, \s lacks the vertical tab.
            std::string_view members;
            if (e == 'd' || e == 'D') members = unicode ? "\\p{Nd}" : "";
            else if (e == 'w' || e == 'W') members = unicode ? WORD_MEMBERS : "";
            else if (e == 's' || e == 'S') members = unicode ? SPACE_MEMBERS : ASCII_SPACE_MEMBERS;
            const bool negated = e == 'D' || e == 'W' || e == 'S';
            if (members.empty()) {
                out.append(p.substr(i, end - i));
            } else if (e == 'd' || e == 'D') {
                out += e == 'd' ? "\\p{Nd}" : "\\P{Nd}";
            } else if (in_class) {
                // A negated set cannot be written as members of a class:
                // there the engine's own meaning stays.
                if (negated) out.append(p.substr(i, end - i));
                else out += members;
            } else {
                out += negated ? "[^" : "[";
                out += members;
                out += ']';
            }
            i = end;
        } else if (in_class) {
            std::size_t end = i + 1;
            if (c == '[' && end < p.size() && p[end] == ':') end = through(p, end, ":]");
            else if (c == ']') in_class = false;
            out.append(p.substr(i, end - i));
            i = end;
        } else if (c == '[') {
            in_class = true;
            out += c;
            ++i;
            if (i < p.size() && p[i] == '^') out += p[i++];
            if (i < p.size() && p[i] == ']') out += p[i++];  // a leading "]" is a member
        } else if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && is_name_start(p[i + 3])) {
            out += "(?P<";
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

Answer builtin_preg_match(Args a) {
    if (!has_arg(a, 1)) return PhpValue(false);
    if (vm_deadline_passed()) return std::nullopt;
    std::optional<Prepared> p = prepare(a);
    if (!p) return PhpValue(false);
    MatchWalk walk(*p->re, p->subject);
    if (!walk.next()) return walk.too_costly() ? PhpValue(false) : PhpValue(int64_t{0});
    if (too_large(group_bytes(walk))) return PhpValue(false);
    PhpMap out;
    out.reserve(walk.group_count());
    for (std::size_t k = 0; k < walk.group_count(); ++k)
        out.emplace(PhpArrayKey(static_cast<int64_t>(k)), walk.group_value(k));
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_preg_split(Args a) {
    if (!has_arg(a, 1)) return PhpValue(false);
    if (vm_deadline_passed()) return std::nullopt;
    std::optional<Prepared> p = prepare(a);
    if (!p) return PhpValue(false);
    const int64_t limit = has_arg(a, 2) ? int_arg(a, 2) : -1;
    const std::string_view subject = p->subject;
    MatchWalk walk(*p->re, subject, MatchWalk::Groups::WholeMatch);
    PhpMap out;
    std::size_t last = 0;
    for (int64_t used = 0; limit < 1 || used < limit - 1; ++used) {
        if (walk.deadline_passed()) return std::nullopt;
        if (!walk.next()) break;
        if (too_many(out.size() + 2)) return PhpValue(false);
        out.emplace(PhpArrayKey(static_cast<int64_t>(out.size())), text_value(subject.substr(last, walk.start(0) - last)));
        last = walk.end(0);
    }
    out.emplace(PhpArrayKey(static_cast<int64_t>(out.size())), text_value(subject.substr(last)));
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_ereg_replace(Args a, bool case_insensitive) {
    if (!has_arg(a, 2)) return PhpValue(false);
    if (vm_deadline_passed()) return std::nullopt;
    const std::string pattern = str_arg(a, 0).to_string_lossy();
    const std::string repl = str_arg(a, 1).to_string_lossy();
    const std::string subject = str_arg(a, 2).to_string_lossy();
    std::unique_ptr<re2::RE2> re = compile(pattern, case_insensitive, false, subject);
    if (!re) return PhpValue(false);
    const bool literal = repl.find('$') == std::string::npos;
    MatchWalk walk(*re, subject, literal ? MatchWalk::Groups::WholeMatch : MatchWalk::Groups::All);
    std::string out;
    std::size_t last = 0;
    while (true) {
        if (walk.deadline_passed()) return std::nullopt;
        if (!walk.next()) break;
        out.append(subject, last, walk.start(0) - last);
        if (literal) out.append(repl);
        else expand(*re, walk, repl, out);
        last = walk.end(0);
        // Every match can add the whole replacement: stop at the run's limit.
        if (out.size() > VM_BUILTIN_LIMITS.max_string_size) return PhpValue(PhpString::empty());
    }
    if (walk.too_costly()) return PhpValue(false);
    out.append(subject, last);
    return string_answer(std::move(out));
}

BuiltinTable regex_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
