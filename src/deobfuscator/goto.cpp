/*
 * Text passes that put goto-scrambled PHP back into reading order. unwrap_goto_in_functions treats
 * function bodies first and then, as a rule, the whole text, each through unwrap_goto. That
 * function edits one working string in a fixed order: rename odd labels, brace bare conditional
 * jumps, label closing braces, rewrite conditional shapes, follow the jumps, clean up. The order
 * matters because later patterns expect forms that earlier passes create. One counter, passed by
 * reference, numbers the invented labels of a run, and limits on size, rounds and steps bound the
 * work on hostile input.
 */
#include "deobfuscator/goto.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::goto_ {

namespace {

namespace quick = pcre2_utils::quick;
using pcre2_utils::Groups;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;

// if_cond_goto_re splices this prefix into its pattern and accepts an inner label only when it is
// this prefix plus digits, so label() and that pattern must stay in step.
constexpr std::string_view LABEL_PREFIX = "tmp_spec_label";
// Each round braces every copy of one matched text, so this bounds the number of distinct if-goto
// texts, not of jumps.
constexpr size_t BRACING_ROUNDS = 100;
constexpr size_t CLOSING_BRACE_ROUNDS = 2000;
constexpr size_t MAX_SHAPES = 200;
// 33,554,432 bytes. The walk tests it only at the top of its loop, so a single step may run past
// it.
constexpr size_t FLATTEN_READ_LIMIT = 32u << 20;

// The set behind the promise made for count_gotos in the header; vertical tab isn't in it.
inline bool is_goto_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

inline bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes from 0x80 up count as word bytes, so a name with multi-byte UTF-8 letters is scanned as
// one word.
inline bool is_word_byte(char c) { return is_ascii_alnum(c) || c == '_' || static_cast<uint8_t>(c) >= 0x80; }

inline bool is_ident_start(char c) { return is_word_byte(c) && !(c >= '0' && c <= '9'); }

bool is_identifier(std::string_view s) {
    return !s.empty() && is_ident_start(s.front()) && std::all_of(s.begin() + 1, s.end(), is_word_byte);
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// First offset at or after `from` holding "goto" in any ASCII case followed
// by a goto blank.
size_t find_goto(std::string_view s, size_t from) {
    // Five bytes must remain: the four letters and the blank after them. A "goto" that ends the
    // text is therefore not found.
    for (size_t i = from; i + 5 <= s.size(); ++i) {
        if (lower(s[i]) == 'g' && lower(s[i + 1]) == 'o' && lower(s[i + 2]) == 't' && lower(s[i + 3]) == 'o' &&
            is_goto_blank(s[i + 4]))
            return i;
    }
    return std::string_view::npos;
}

// Counts occurrences that don't overlap. The needle must not be empty, or the search would stay at
// the same position forever.
size_t count_literal(std::string_view s, std::string_view needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string_view::npos; p = s.find(needle, p + needle.size())) ++n;
    return n;
}

// Works in one pass over the input, so a replacement that itself contains `from` is not expanded
// again. An empty `from` gives back a plain copy.
std::string replace_every(std::string_view s, std::string_view from, std::string_view to) {
    size_t p = from.empty() ? std::string_view::npos : s.find(from);
    if (p == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t last = 0;
    for (; p != std::string_view::npos; p = s.find(from, last)) {
        out.append(s.substr(last, p - last));
        out.append(to);
        last = p + from.size();
    }
    out.append(s.substr(last));
    return out;
}

// Replaces the leftmost occurrence only; false when there is none.
bool replace_first(std::string& s, std::string_view from, std::string_view to) {
    size_t p = from.empty() ? std::string::npos : s.find(from);
    if (p == std::string::npos) return false;
    s.replace(p, from.size(), to);
    return true;
}

// Gives an empty string for no match, for an index out of range and for a group that took no part,
// so callers can chain lookups without checks but can't tell these cases apart.
std::string group(const std::optional<Groups>& g, size_t i) {
    if (!g || i >= g->size() || !(*g)[i]) return {};
    return *(*g)[i];
}

std::string esc(std::string_view s) { return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size())); }

std::string label(size_t n) { return std::string(LABEL_PREFIX) + std::to_string(n); }

Pcre2MatchContext pass_context() {
    return Pcre2MatchContext::with_limits(Pcre2MatchContext::ADHOC_MATCH_LIMIT, Pcre2MatchContext::ADHOC_DEPTH_LIMIT);
}

// The two process-wide patterns: own inline flags only, no JIT; absent for
// good when they do not compile.
const std::optional<Pcre2Code>& if_goto_bare_re() {
    static const std::optional<Pcre2Code> re = []() -> std::optional<Pcre2Code> {
        // Group 1 is the "if (...)" head, group 2 the parenthesis, which recurses into itself to
        // balance nested ones, and group 3 the jump. The possessive quantifiers stop backtracking
        // into a parenthesis already consumed.
        auto c = Pcre2Code::create(R"((?msi)\b(if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*)(goto\s*\w+;))", {});
        if (!c) return std::nullopt;
        return std::move(*c);
    }();
    return re;
}

const std::optional<Pcre2Code>& if_cond_goto_re() {
    static const std::optional<Pcre2Code> re = []() -> std::optional<Pcre2Code> {
        // Matches L: if (C) { goto A; T: } goto B; with groups 1 to 5 holding L, C with its
        // parentheses, A, T and B. T has to be an invented label, so label_closing_braces must
        // have run first.
        std::string p = R"((?msi)\b(\w+):\s*if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*\{\s*goto\s*(\w+);\s*()";
        p += LABEL_PREFIX;
        p += R"([0-9]+):\s*\}\s*goto\s*(\w+);)";
        auto c = Pcre2Code::create(p, {});
        if (!c) return std::nullopt;
        return std::move(*c);
    }();
    return re;
}

// The closing-brace pattern, compiled as the ad-hoc helpers would, but kept
// here so that each search can start where the previous match began.
const std::optional<Pcre2Code>& closing_brace_re() {
    static const std::optional<Pcre2Code> re = []() -> std::optional<Pcre2Code> {
        // The look-behind rejects a brace that follows a colon and exactly one blank, the form in
        // which label_closing_braces writes its own labels.
        auto c = Pcre2Code::create(R"((?msi)(?<!:\s)\}\s*goto\s*\w+;)", pcre2_utils::ALL_FLAGS);
        if (!c) return std::nullopt;
        return std::move(*c);
    }();
    return re;
}

// Some byte i is a word byte followed by ":" that is not the start of "::"
// or ":=".
bool has_label_mark(std::string_view s) {
    // A cheap gate before any pattern runs: "a:" counts, while "A::b" and "a:=" don't.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i + 1] != ':' || !is_word_byte(s[i])) continue;
        if (i + 2 < s.size() && (s[i + 2] == ':' || s[i + 2] == '=')) continue;
        return true;
    }
    return false;
}

// When no label holds ":", none starts with a blank and none ends another,
// the pair-by-pair replacements never touch each other's matches nor make
// new ones, so one pass over the text replaces every "goto OLD;" and "OLD:"
// by the first new name of OLD with the same result, in linear time.
bool rename_in_one_pass(std::string& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The views point into the strings of `pairs`, which must stay unchanged while the maps are in
    // use. Since emplace keeps an existing entry, a label listed twice keeps its first new name.
    std::unordered_map<std::string_view, std::string_view> first;
    std::vector<size_t> lengths;
    for (auto& [old, fresh] : pairs) {
        // front() needs a label that isn't empty; rename_non_word_labels drops empty ones before
        // the call.
        if (old.find(':') != std::string::npos || static_cast<uint8_t>(old.front()) <= 0x20) return false;
        if (first.emplace(old, fresh).second) lengths.push_back(old.size());
    }
    // Ascending order lets the colon scan below stop at the first length that no longer fits.
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    for (auto& [old, fresh] : first)
        for (size_t len : lengths)
            if (len < old.size() && first.contains(old.substr(old.size() - len))) return false;

    std::string out;
    out.reserve(w.size() + pairs.size() * 8);
    size_t last = 0;
    const std::string_view s = w;
    for (size_t i = 0; i < s.size(); ++i) {
        // Looks backwards from a colon for a known label. Only bytes after `last` may be used,
        // because those before it are already written out and can't be replaced a second time.
        if (s[i] == ':') {
            for (size_t len : lengths) {
                if (len > i - last) break;
                auto it = first.find(s.substr(i - len, len));
                if (it == first.end()) continue;
                out.append(s.substr(last, i - len - last));
                out.append(it->second);
                last = i;  // the colon is copied with what follows
                break;
            }
        } else if (s[i] == 'g' && s.substr(i, 5) == "goto ") {
            // The name must fill the whole span up to the next semicolon. If it isn't known, the
            // scan goes on one byte later, so a label inside that span is still seen.
            size_t semi = s.find(';', i + 5);
            if (semi == std::string_view::npos) continue;
            auto it = first.find(s.substr(i + 5, semi - i - 5));
            if (it == first.end()) continue;
            out.append(s.substr(last, i - last));
            out.append("goto ");
            out.append(it->second);
            // The extra blank matches what the pair-by-pair path writes, so both give the same
            // text.
            out.append("; ");
            last = semi + 1;
            i = semi;
        }
    }
    out.append(s.substr(last));
    w = std::move(out);
    return true;
}

// Labels of non-word bytes (often non-ASCII letters) get invented names.
void rename_non_word_labels(std::string& w, size_t& counter) {
    auto found = quick::captures_iter(R"((?msi)\bgoto\s+([^\w;]+);)", w);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Groups& g : found) {
        std::string old = g.size() > 1 && g[1] ? *g[1] : std::string();
        // The counter advances for every match, even a repeated label, so the numbers in the text
        // may have gaps.
        std::string fresh = label(++counter);
        if (!old.empty()) pairs.emplace_back(std::move(old), std::move(fresh));
    }
    if (pairs.empty() || rename_in_one_pass(w, pairs)) return;
    std::unordered_set<std::string> done;
    for (auto& [old, fresh] : pairs) {
        // A repeated label finds nothing left to replace, except one starting
        // with a blank: the blank after an earlier "goto X; " can complete it.
        if (old.front() != ' ' && !done.insert(old).second) continue;
        w = replace_every(w, "goto " + old + ";", "goto " + fresh + "; ");
        w = replace_every(w, old + ":", fresh + ":");
    }
}

// if (...) goto L;  becomes  if (...)  { goto L; }
void brace_bare_conditional_gotos(std::string& w) {
    const auto& re = if_goto_bare_re();
    if (!re) return;
    Pcre2MatchContext ctx = pass_context();
    // A braced jump no longer matches, since "{" now stands between the condition and the goto, so
    // each round moves on to another text. "if ($a) goto b;" becomes "if ($a)  { goto b; } ", with
    // two blanks because the head keeps its own.
    for (size_t round = 0; round < BRACING_ROUNDS; ++round) {
        auto m = re->captures(w, ctx);
        if (!m || !*m) return;
        const Groups& g = **m;
        std::string whole = g.empty() || !g[0] ? std::string() : *g[0];
        if (whole.empty()) return;
        std::string head = g.size() > 1 && g[1] ? *g[1] : std::string();
        std::string jump = g.size() > 3 && g[3] ? *g[3] : std::string();
        w = replace_every(w, whole, head + " { " + jump + " } ");
    }
}

// "} goto X;" not preceded by a label colon gets an invented label before
// the brace, so the flattening can reach the code after the block.
void label_closing_braces(std::string& w, size_t& counter) {
    const auto& re = closing_brace_re();
    if (!re) return;
    Pcre2MatchContext ctx = pass_context();
    // An inserted label only changes what the look-behind sees at its own
    // brace, so searching the unchanged text from one byte after each match
    // start finds exactly the braces that repeated searches of the growing
    // text would.
    std::vector<size_t> at;
    size_t start = 0;
    while (at.size() < CLOSING_BRACE_ROUNDS && start <= w.size()) {
        auto m = re->captures_offsets_at(w, start, ctx);
        if (!m || !*m || (*m)->empty() || !(**m)[0]) break;
        at.push_back((**m)[0]->first);
        start = (**m)[0]->first + 1;
    }
    if (at.empty()) return;
    std::string out;
    out.reserve(w.size() + at.size() * (LABEL_PREFIX.size() + 8));
    size_t last = 0;
    // Copies the text up to each brace, then puts the label in front of it: "goto a; } goto b;"
    // becomes "goto a; tmp_spec_label1: } goto b;" when the counter stood at 0.
    for (size_t p : at) {
        out.append(w, last, p - last);
        out += label(++counter);
        out += ": ";
        last = p;
    }
    out.append(w, last);
    w = std::move(out);
}

// Follows the goto chain from the start, emitting the piece of each label
// reached; none when a reached goto names an undefined label. Labels defined
// inside other pieces make pieces overlap, so hostile text could have the
// walk emit and re-read the same bytes thousands of times: the flat text is
// capped at the largest input and the bytes read at FLATTEN_READ_LIMIT; past
// either the walk ends with what it has.
std::optional<std::string> flatten(std::string_view w, std::string flat) {
    // Maps each label name to the offset where the name starts. The keys are views into `w`, and
    // the first definition wins when a name occurs twice.
    std::unordered_map<std::string_view, size_t> labels;
    const size_t n = w.size();
    for (size_t i = 0; i < n;) {
        if (!is_ident_start(w[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && is_word_byte(w[j])) ++j;
        // A word that runs to the end of the text has no colon after it, so it can't be a label.
        if (j == n) break;
        if (w[j] == ':' && (j + 1 >= n || (w[j + 1] != ':' && w[j + 1] != '=')))
            labels.emplace(w.substr(i, j - i), i);
        i = j;
    }
    // Offsets are gathered in ascending order, which the binary search in next_goto relies on.
    std::vector<size_t> gotos;
    for (size_t p = find_goto(w, 0); p != std::string_view::npos; p = find_goto(w, p + 1)) gotos.push_back(p);
    auto next_goto = [&](size_t from) {
        auto it = std::lower_bound(gotos.begin(), gotos.end(), from);
        return it == gotos.end() ? std::string_view::npos : *it;
    };
    // Jumps the walk may follow: 10 gotos allow 130, and large counts stop at MAX_GOTOS. It starts
    // at 100 or more and the loop leaves at zero, so the unsigned value can't wrap.
    size_t budget = std::min<size_t>(3 * gotos.size() + 100, MAX_GOTOS);
    size_t read = 0;
    std::unordered_set<std::string_view> visited;
    size_t cursor = 0;
    // Each turn follows one jump. For "goto b; a: echo 2; goto c; b: echo 1; goto a; c:" the walk
    // goes to b, a and c and emits "echo 1; echo 2; ". The gotos themselves are not emitted,
    // because a piece ends where the next one starts.
    while (cursor < n && read <= FLATTEN_READ_LIMIT) {
        size_t g = next_goto(cursor);
        if (g == std::string_view::npos) break;
        size_t k = g + 4;
        while (k < n && is_goto_blank(w[k])) ++k;
        size_t semi = w.find(';', k);
        read += (semi == std::string_view::npos ? n : semi) - g;
        if (semi == std::string_view::npos) break;
        std::string_view target = utils::utf8::trim(w.substr(k, semi - k));
        // A target that isn't a plain name ends the walk but keeps the text so far, while an
        // undefined label discards it all.
        if (!is_identifier(target)) break;
        auto it = labels.find(target);
        if (it == labels.end()) return std::nullopt;
        --budget;
        // A label already visited isn't emitted again, which is what ends loops. The search
        // resumes behind this goto, and the text between here and the next goto is not emitted.
        if (!visited.insert(target).second) {
            cursor = semi + 1;
        } else {
            // The piece begins just after the colon: a two-byte label at offset 10 gives 13.
            size_t piece = it->second + target.size() + 1;
            if (piece >= n) {
                cursor = n;
            } else {
                size_t next = next_goto(piece);
                // Another jump directly after the colon means an empty piece, so that jump is
                // followed at once.
                if (next == piece) {
                    cursor = piece;
                } else {
                    size_t end = next == std::string_view::npos ? n : next;
                    read += end - piece;
                    std::string_view text = utils::utf8::trim(w.substr(piece, end - piece));
                    // The 1 is for the blank added after each piece.
                    if (flat.size() + text.size() + 1 > MAX_INPUT_BYTES) break;
                    if (!text.empty()) {
                        flat += text;
                        flat += ' ';
                    }
                    // The goto that ended this piece is the next one to follow; with none left,
                    // `end` is the text's end and the loop stops.
                    cursor = end;
                }
            }
        }
        if (budget == 0) break;
    }
    return flat;
}

// hex2bin of a literal through the safe functions, as a single-quoted literal.
std::optional<std::string> hex_literal(const std::string& hex) {
    const std::string args[1] = {hex};
    auto r = helpers::safe_exec::execute_wrapper_core("hex2bin", args);
    if (!r) return std::nullopt;
    return "'" + replace_every(*r, "'", "\\'") + "'";
}

std::string final_cleanup(std::string_view flat) {
    std::string s = quick::replace_all_str(R"((?msi)\w{1,20}:(?!//))", flat, "");
    // Unescaping comes before the two searches below, so that calls spelled with escapes can be
    // found by them.
    s = helpers::string_ops::stripcslashes_latin1(s);
    if (s.find("hex2bin(") != std::string::npos) {
        // The branch-reset group (?|...) puts the argument in group 1 for either quote style. A
        // call that can't be decoded is put back as it was.
        s = quick::replace_all(R"re((?msi)hex2bin\s*\((?|"([^"]*)"|'([^']*)')\))re", s, [](const Groups& g) {
            auto lit = hex_literal(group(g, 1));
            return lit ? *lit : group(g, 0);
        });
    }
    if (s.find("pack(") != std::string::npos) {
        s = quick::replace_all(R"re((?msi)pack\s*\(\s*"([^"]+)"\s*,\s*(?|"([^"]*)"|'([^']*)')\s*\))re", s,
                               [](const Groups& g) {
                                   // Only the exact format "H*" is decoded; a call with another
                                   // format stays unchanged.
                                   if (group(g, 1) == "H*")
                                       if (auto lit = hex_literal(group(g, 2))) return *lit;
                                   return group(g, 0);
                               });
    }
    return s;
}

// One L: if C { goto A; T: } goto B; with label L, condition C including its parentheses,
// then_target A, inner_label T and else_target B. The strings are copies, so they outlive edits to
// the text.
struct CondMatch {
    std::string full_text, label, condition, then_target, inner_label, else_target;
};

// Works on the text alone: "($a)" becomes "(!($a))" and "(!$a)" becomes "($a)".
std::string negate(const std::string& c) {
    if (c.size() >= 2 && c.starts_with("(!") && c.ends_with(")")) return "(" + c.substr(2, c.size() - 3) + ")";
    return "(!" + c + ")";
}

std::vector<CondMatch> collect_shapes(std::string_view text) {
    std::vector<CondMatch> out;
    const auto& re = if_cond_goto_re();
    Pcre2MatchContext ctx = pass_context();
    if (!re || text.empty()) return out;
    size_t offset = 0;
    while (offset < text.size() && out.size() < MAX_SHAPES) {
        std::string_view rest = text.substr(offset);
        auto m = re->captures(rest, ctx);
        if (!m || !*m) break;
        const std::optional<Groups>& g = *m;
        CondMatch c{group(g, 0), group(g, 1), group(g, 2), group(g, 3), group(g, 4), group(g, 5)};
        // The captures are used as strings without offsets, so the match is located again by its
        // text in order to continue right behind it.
        size_t at = c.full_text.empty() ? std::string_view::npos : rest.find(c.full_text);
        if (at == std::string_view::npos) break;
        offset += at + c.full_text.size();
        out.push_back(std::move(c));
    }
    return out;
}

// Probes the labels around the shape to pick a block form, then edits the text so that flatten,
// following the jumps, meets the opening and closing lines in the right places. The first form
// that fits wins: if-else, do-while, while, then plain if.
void rewrite_shape(std::string& w, const CondMatch& m) {
    const std::string &L = m.label, &C = m.condition, &A = m.then_target, &T = m.inner_label,
                      &B = m.else_target;
    // Finds "x: Y: goto L", a piece that jumps back to the condition; Y is its second label.
    auto q1 = quick::captures(R"((?msi)\b\w+:\s*(\w+):\s*goto\s*)" + esc(L), w);
    auto q2 = quick::captures(R"((?msi)\b)" + esc(B) + R"(:\s*(\w+):\s*goto\s*(\w+);)", w);
    // Finds the label P standing directly before A. The next probe then looks for "x: goto W; goto
    // P", which gives W, the presumed meeting point of both branches.
    auto q3 = quick::captures(R"((?msi)\b(\w+):\s*)" + esc(A) + R"(:\s*goto\s*(\w+);)", w);
    std::optional<Groups> q4, q5;
    if (q3) q4 = quick::captures(R"((?msi)\b(\w+):\s*goto\s*(\w+);\s*goto\s*)" + esc(group(q3, 1)) + ";", w);
    const std::string W = group(q4, 2);
    if (q4) q5 = quick::captures(R"((?msi)\b(\w+):\s*)" + esc(W) + R"(:\s*goto\s*(\w+);)", w);
    const std::string Y = group(q1, 1);
    const bool p = q1 && quick::is_match(R"((?msi)\b\w+:\s*goto\s*)" + esc(Y) + R"(;\s*goto\s*\w+;)", w);
    // Despite its name, this selects the if-else form. The last term rules out a W whose piece
    // jumps back to L, since that would be a loop.
    const bool loop = q3 && q4 && !(q5 && group(q5, 2) == L);
    const bool back = q1 && p;

    if (loop) {
        // if-else; the label before W now jumps to T, and W closes the else block.
        replace_first(w, m.full_text, L + ": if " + C + " { goto " + A + "; " + T + ": } else { goto " + B + ";");
        // Turns "V: W: goto Z;" into "V: goto T; W: } goto Z;". The then-branch now ends at T,
        // whose brace closes it, and the brace at W closes the else block opened above.
        auto q8 = quick::captures(R"((?msi)(\w+):\s*()" + esc(W) + R"():\s*goto\s*(\w+);)", w);
        if (q8)
            replace_first(w, group(q8, 0),
                          group(q8, 1) + ": goto " + T + "; " + group(q8, 2) + ": } goto " + group(q8, 3) + ";");
    } else if (q2) {
        // do-while: the loop body starts at A.
        auto q9 = quick::captures(R"((?msi)(\w+):\s*()" + esc(A) + R"():\s*goto\s*)", w);
        // Turns "V: A: goto " into "V: do { goto A; A: goto ", so the opening line is emitted just
        // before the body. The condition at L then becomes the closing "} while".
        if (q9)
            replace_first(w, group(q9, 0),
                          group(q9, 1) + ": do { goto " + group(q9, 2) + "; " + group(q9, 2) + ": goto ");
        replace_first(w, m.full_text, L + ": } while " + C + "; goto " + B + ";");
    } else if (back) {
        const std::string neg = negate(C);
        // Finds a jump to Y, the piece that led back to L, and points it at T instead. The body
        // then ends at the closing brace of the while block rather than at a backward jump.
        auto q6 = quick::captures(R"((?msi)\w+:\s*goto\s*()" + esc(Y) + R"()\b)", w);
        if (q6) {
            std::string g = get_capture(*q6);
            replace_first(w, g, replace_every(g, Y, T));
        }
        replace_first(w, m.full_text, L + ": while (" + neg + ") {goto " + B + "; " + T + ": } goto " + A + ";");
    } else {
        // Plain if with its branches swapped, so the fall-through comes first.
        replace_first(w, m.full_text, L + ": if " + negate(C) + " { goto " + B + "; " + T + ": } goto " + A + ";");
        // Code that ran into A from above now jumps to T first: "V: A: goto X" becomes "V: goto T;
        // A: goto X". That closes the block before A is reached through the goto behind the brace.
        auto q7 = quick::captures(R"((?msi)(\w+):\s*()" + esc(A) + R"():\s*goto\s*(\w+))", w);
        if (q7)
            replace_first(w, group(q7, 0),
                          group(q7, 1) + ": goto " + T + "; " + group(q7, 2) + ": goto " + group(q7, 3));
    }
}

}  // namespace

size_t count_gotos(std::string_view text) {
    size_t n = 0;
    for (size_t p = find_goto(text, 0); p != std::string_view::npos; p = find_goto(text, p + 1)) ++n;
    return n;
}

std::string get_capture(const Groups& groups) {
    if (groups.empty() || !groups[0]) return {};
    return *groups[0];
}

std::string rewrite_conditional_shapes(std::string_view text) {
    std::string w(text);
    // Shapes are collected from the untouched input, so text produced by a rewrite is not itself
    // searched for new shapes.
    for (const CondMatch& m : collect_shapes(text)) {
        if (w.find(m.full_text) == std::string::npos) continue;  // an earlier rewrite changed it
        rewrite_shape(w, m);
    }
    return w;
}

std::string unwrap_goto(std::string_view code) {
    if (code.size() > MAX_INPUT_BYTES) return std::string(code);
    const size_t gotos = count_gotos(code);
    if (gotos == 0 || gotos > MAX_GOTOS) return std::string(code);
    if (!has_label_mark(code)) return std::string(code);
    // Asks for a dollar sign followed by at least one character that isn't a bracket, parenthesis,
    // quote, "=", "+" or "-", as in an ordinary variable.
    if (!quick::is_match(R"re((?msi)\$[^\[\(\)\]=\+\-"']{1,20})re", code)) return std::string(code);

    std::string w(code);
    size_t counter = 0;
    // Renaming goes first because the later patterns take only \w labels. Bracing precedes the
    // labelling of braces since it creates new "} goto" places.
    rename_non_word_labels(w, counter);
    brace_bare_conditional_gotos(w);

    std::string flat;
    // Keeps the text before the first jump or label, which flatten wouldn't emit because it copies
    // only what follows a label it reached.
    if (auto m = quick::captures(R"((?msi)(.*?)(?:goto\s+\w+;|\w+:))", w)) {
        flat = utils::utf8::trim(group(m, 1));
        flat += '\n';
    }
    label_closing_braces(w, counter);
    w = rewrite_conditional_shapes(w);
    auto flattened = flatten(w, std::move(flat));
    if (!flattened) return std::string(code);
    return final_cleanup(*flattened);
}

std::string unwrap_goto_in_functions(std::string_view source) {
    if (source.size() > MAX_INPUT_BYTES) return std::string(source);
    // Counts only lowercase "goto" with a space, a narrower test than count_gotos.
    if (count_literal(source, "goto ") < 3) return std::string(source);
    std::string out;
    out.reserve(source.size());
    bool changed = false;
    const size_t n = source.size();
    size_t cursor = 0;
    while (cursor < n) {
        size_t f = source.find("function ", cursor);
        while (f != std::string_view::npos && f > 0 && (is_ascii_alnum(source[f - 1]) || source[f - 1] == '_'))
            f = source.find("function ", f + 1);
        if (f == std::string_view::npos) {
            out.append(source.substr(cursor));
            break;
        }
        out.append(source.substr(cursor, f - cursor));
        size_t open = source.find('{', f);
        if (open == std::string_view::npos) {
            out.append(source.substr(f));
            break;
        }
        out.append(source.substr(f, open + 1 - f));
        size_t depth = 1, close = std::string_view::npos;
        // Finds the brace that closes the body. Quoted strings are skipped so that braces inside
        // them don't count, and a quote right after a backslash doesn't end a string.
        for (size_t i = open + 1; i < n; ++i) {
            char c = source[i];
            if (c == '"' || c == '\'') {
                size_t j = i + 1;
                while (j < n && !(source[j] == c && source[j - 1] != '\\')) ++j;
                if (j >= n) break;  // unclosed string: no body end
                i = j;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == std::string_view::npos) {
            out.append(source.substr(open + 1));
            break;
        }
        std::string_view body = source.substr(open + 1, close - open - 1);
        if (count_literal(body, "goto ") >= 3) {
            std::string r = unwrap_goto(body);
            // A result under 11 bytes is dropped and the original body kept.
            if (r.size() >= 11 && r != body) {
                out += r;
                changed = true;
            } else {
                out.append(body);
            }
        } else {
            out.append(body);
        }
        out += '}';
        // Continues behind the whole body, so functions nested in it get no separate turn.
        cursor = close + 1;
    }
    // With no body rewritten, `out` offers nothing new and the source itself is tried. Otherwise a
    // second run is made only if at least three jumps remain.
    if (!changed) return unwrap_goto(source);
    return count_literal(out, "goto ") >= 3 ? unwrap_goto(out) : out;
}

}  // namespace kestrion::deobfuscator::goto_
