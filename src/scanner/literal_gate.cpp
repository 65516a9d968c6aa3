#include "scanner/literal_gate.hpp"

#include <cstring>

namespace kestrion::scanner::literal_gate {

namespace {

constexpr std::size_t MIN_LITERAL = 3;
// Optional characters allowed before the literal: each doubles the ways a
// try can begin.
constexpr int MAX_OPTIONAL = 3;

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool is_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }
inline bool is_ascii_alnum(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// Whether the pattern is one sequence at its top level, written only with
// constructs this reading follows: no top-level "|", no quoting, comments,
// inline options or other "(?" forms that could change how the rest reads.
bool is_plain_sequence(std::string_view p) {
    const std::size_t n = p.size();
    int depth = 0;
    for (std::size_t i = 0; i < n;) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= n) return false;
            const char e = p[i + 1];
            if (e == 'Q' || e == 'c') return false;
            i += 2;
        } else if (c == '[') {
            ++i;
            if (i < n && p[i] == '^') ++i;
            if (i < n && p[i] == ']') ++i;
            while (i < n && p[i] != ']') {
                if (p[i] == '\\') {
                    if (i + 1 < n && (p[i + 1] == 'Q' || p[i + 1] == 'c')) return false;
                    i += 2;
                } else if (p[i] == '[' && i + 1 < n && p[i + 1] == ':') {
                    const std::size_t end = p.find(":]", i + 2);
                    if (end == std::string_view::npos) return false;
                    i = end + 2;
                } else {
                    ++i;
                }
            }
            if (i >= n) return false;
            ++i;
        } else if (c == '(') {
            if (i + 1 < n && p[i + 1] == '?') {
                const char k = i + 2 < n ? p[i + 2] : '\0';
                const bool named = (k == '<' || k == '\'' || (k == 'P' && i + 3 < n && p[i + 3] == '<'));
                if (!(k == ':' || k == '=' || k == '!' || k == '>' || k == '|' || named)) return false;
            }
            ++depth;
            ++i;
        } else if (c == ')') {
            if (--depth < 0) return false;
            ++i;
        } else if (c == '|') {
            if (depth == 0) return false;
            ++i;
        } else {
            ++i;
        }
    }
    return depth == 0;
}

// One literal character at i: its byte and the pattern bytes it takes.
bool literal_at(std::string_view p, std::size_t i, char& c, std::size_t& len) {
    if (i >= p.size()) return false;
    const char b = p[i];
    if (b == '\\') {
        if (i + 1 >= p.size()) return false;
        const char e = p[i + 1];
        if (static_cast<unsigned char>(e) >= 0x80 || is_ascii_alnum(e)) return false;
        c = e;
        len = 2;
        return true;
    }
    if (std::strchr("^$.[]|()?*+{}", b) != nullptr && b != '\0') return false;
    c = b;
    len = 1;
    return true;
}

// Patterns whose literals come after repeats, written to skip ahead to
// where a match could begin. Each was checked by hand: before the first
// literal every repeat is possessive (as written, or made so by PCRE2
// because what follows cannot be what it repeats), the one before the
// second is bounded, and the branch that skips never matches. So a try at
// any place of a text that lacks one set's literals fails within a bounded
// number of steps. The tests hold them to a small match limit over long
// runs of what each repeat takes, with the JIT and the interpreter.
struct LaterLiterals {
    std::string_view pattern;
    std::array<std::array<std::string_view, 14>, 2> sets;  // empty ones are none
};
constexpr LaterLiterals LATER_LITERALS[] = {
    {R"((?:;?(?:[ \t]++(*SKIP))?if\s*\(\s*(?:typeof\s+)?nds[jw]\s*===?\s*(?:undefined|(['"])undefined\1)\s*\)\s*\{.*\z|)"
     R"([jw][^jw]*+(?:(?=[jw](?<!nds[jw]))|\z)(*SKIP)(*F)))",
     // The variable's name after the parenthesis or a blank.
     {{{"(ndsj", "(ndsw", " ndsj", " ndsw", "\tndsj", "\tndsw", "\nndsj", "\nndsw", "\vndsj", "\vndsw", "\fndsj",
        "\fndsw", "\rndsj", "\rndsw"}}}},
    // ".ico" with any of its letters written as an escape.
    {R"((?:@?+(?:include|require)(?:_once)?+\s*+(?:\(\s*+)?+(['"])[^'"\r\n]{1,400}?(?:\.|\\x2e|\\056))"
     R"((?:i|\\x69|\\151)(?:c|\\x63|\\143)(?:o|\\x6f|\\157)\1\s*+(?:\)\s*+)?+;[ \t]*+\r?+\n?+|)"
     R"(u[^u]*+(?:(?=u(?<!inclu|requ))|\z)(*SKIP)(*F)))",
     // The rarer set first: the other is looked for only when it is there.
     {{{".ico", "\\x", "\\0", "\\1"}, {"include", "require"}}}},
};

// Bytes from the most common in web sites' code to the rarest, letters
// counted in either case; a byte missing from the list is rarer still.
constexpr std::string_view BY_FREQUENCY =
    " etrnaosilc\t\npdum,.)(fh_0bg='1y\"*v;w/:${}-xk2>z&3[]qj4|5@!68?<+97\\`#%^\r~";
// Bytes this common are looked for sixteen places at a time rather than
// from one place to the next.
constexpr std::size_t COMMON_BYTES = 36;

}  // namespace

Gate gate_literals(std::string_view pattern) {
    if (std::string lit = leading_literal(pattern); !lit.empty()) return {{std::move(lit)}};
    for (const auto& known : LATER_LITERALS) {
        if (known.pattern != pattern) continue;
        Gate out;
        for (const auto& set : known.sets) {
            if (set[0].empty()) continue;
            auto& o = out.emplace_back();
            for (std::string_view l : set)
                if (!l.empty()) o.emplace_back(l);
        }
        return out;
    }
    return {};
}

std::string leading_literal(std::string_view p) {
    if (!is_plain_sequence(p)) return {};
    std::size_t i = 0;
    while (true) {
        if (p.substr(i).starts_with("\\A")) i += 2;
        else if (i < p.size() && p[i] == '^') ++i;
        else break;
    }
    std::string lit;
    int optional = 0;
    char c;
    std::size_t len;
    while (literal_at(p, i, c, len)) {
        const char q = i + len < p.size() ? p[i + len] : '\0';
        if (q == '?' || q == '*' || q == '{') {
            if (!lit.empty() || q != '?' || ++optional > MAX_OPTIONAL) break;
            i += len + 1;
            if (i < p.size() && (p[i] == '+' || p[i] == '?')) ++i;
            continue;
        }
        lit += ascii_lower(c);
        i += len;
        if (q == '+') break;  // once at least; what follows may repeat it
    }
    if (lit.size() < MIN_LITERAL) return {};
    return lit;
}

std::size_t LiteralSet::add(std::string_view literal) {
    const auto [it, added] = index_.try_emplace(std::string(literal), literals_.size());
    if (!added) return it->second;
    // The byte of the literal rarest in web sites' code.
    std::size_t anchor = 0;
    for (std::size_t j = 1; j < literal.size(); ++j) {
        const std::size_t a = BY_FREQUENCY.find(literal[anchor]), b = BY_FREQUENCY.find(literal[j]);
        if (a != std::string_view::npos && (b == std::string_view::npos || b > a)) anchor = j;
    }
    const char byte = literal[anchor];
    std::size_t group = 0;
    while (group < groups_.size() && groups_[group].byte != byte) ++group;
    const int after = anchor + 1 < literal.size() ? static_cast<unsigned char>(literal[anchor + 1]) : -1;
    const int before = anchor > 0 ? static_cast<unsigned char>(literal[anchor - 1]) : -1;
    if (group == groups_.size()) groups_.push_back(Group{byte, {}, {}, {}, after, before});
    Group& g = groups_[group];
    if (g.shared_next != after) g.shared_next = -1;
    if (g.shared_prev != before) g.shared_prev = -1;
    g.members.push_back(literals_.size());
    if (anchor + 1 < literal.size()) {
        const char next = literal[anchor + 1];
        g.next[static_cast<unsigned char>(next)] = true;
        if (is_letter(next)) g.next[static_cast<unsigned char>(next - 'a' + 'A')] = true;
    } else {
        g.next.fill(true);
    }
    if (anchor > 0) {
        const char prev = literal[anchor - 1];
        g.prev[static_cast<unsigned char>(prev)] = true;
        if (is_letter(prev)) g.prev[static_cast<unsigned char>(prev - 'a' + 'A')] = true;
    } else {
        g.prev.fill(true);
    }
    literals_.push_back({std::string(literal), anchor, group});
    return literals_.size() - 1;
}

bool Presence::has(std::string_view text, std::size_t k) {
    if (state_[k] == 0) scan(text, set_->literals_[k].group);
    return state_[k] == 1;
}

void Presence::scan(std::string_view t, std::size_t group) {
    const auto& g = set_->groups_[group];
    const auto& members = g.members;
    const char lower = g.byte;
    const char upper = is_letter(lower) ? static_cast<char>(lower - 'a' + 'A') : lower;
    std::size_t left = members.size();
    auto test_at = [&](std::size_t at) {
        // No member can match where the byte after the anchor is none of theirs.
        if (at + 1 < t.size() && !g.next[static_cast<unsigned char>(t[at + 1])]) return;
        if (at > 0 && !g.prev[static_cast<unsigned char>(t[at - 1])]) return;
        for (std::size_t k : members) {
            if (state_[k] != 0) continue;
            const auto& l = set_->literals_[k];
            if (at < l.anchor || at - l.anchor + l.text.size() > t.size()) continue;
            const char* s = t.data() + (at - l.anchor);
            std::size_t j = 0;
            while (j < l.text.size() && ascii_lower(s[j]) == l.text[j]) ++j;
            if (j == l.text.size()) {
                state_[k] = 1;
                --left;
            }
        }
    };
    if (is_letter(lower) || BY_FREQUENCY.find(lower) < COMMON_BYTES) {
        // Both cases in one pass, sixteen places at a time (a letter differs
        // from its other case in bit 5 alone), with the byte beside the
        // anchor that every member has there.
        using V16 = unsigned char __attribute__((vector_size(16)));
        auto load = [&](std::size_t at) {
            V16 v;
            std::memcpy(&v, t.data() + at, sizeof v);
            return v;
        };
        const int side = g.shared_next >= 0 ? 1 : g.shared_prev >= 0 ? -1 : 0;
        const char beside = static_cast<char>(side > 0 ? g.shared_next : side < 0 ? g.shared_prev : 0);
        auto splat = [](int c) {
            V16 v;
            std::memset(&v, c, sizeof v);
            return v;
        };
        const V16 fold = splat(is_letter(lower) ? 0x20 : 0), fold_beside = splat(is_letter(beside) ? 0x20 : 0);
        const V16 want = splat(static_cast<unsigned char>(lower)), want_beside = splat(static_cast<unsigned char>(beside));
        const std::size_t n = t.size();
        std::size_t i = 0;
        for (; left > 0 && i < n && i < 1; ++i)
            if (t[i] == lower || t[i] == upper) test_at(i);
        for (; left > 0 && i + sizeof(V16) + 1 <= n; i += sizeof(V16)) {
            auto hits = (load(i) | fold) == want;
            if (side != 0) hits &= (load(i + side) | fold_beside) == want_beside;
            uint64_t w[2];
            std::memcpy(w, &hits, sizeof w);
            if ((w[0] | w[1]) == 0) continue;
            for (int half = 0; half < 2; ++half) {
                // A place that holds is a lane of eight set bits.
                for (uint64_t m = w[half]; m != 0 && left > 0;) {
                    const int bit = __builtin_ctzll(m);
                    m &= ~(uint64_t{0xFF} << bit);
                    test_at(i + static_cast<std::size_t>(half * 8 + bit / 8));
                }
            }
        }
        for (; left > 0 && i < n; ++i)
            if (t[i] == lower || t[i] == upper) test_at(i);
    } else {
        auto next = [&](std::size_t from) -> std::size_t {
            if (from >= t.size()) return std::string_view::npos;
            const void* hit = std::memchr(t.data() + from, lower, t.size() - from);
            return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - t.data()) : std::string_view::npos;
        };
        for (std::size_t at = next(0); left > 0 && at != std::string_view::npos; at = next(at + 1)) test_at(at);
    }
    for (std::size_t k : members)
        if (state_[k] == 0) state_[k] = 2;
}

}  // namespace kestrion::scanner::literal_gate
