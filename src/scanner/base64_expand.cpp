/*
 * Replaces eval statements around a base64 literal with the code they would run, one nesting layer
 * per round. Each round scans the text left to right, copies what it does not recognise and
 * splices decoded code in place of what it does. All rounds draw on one budget, and once that is
 * exhausted the rest of the text is kept as written and no further round starts.
 */
#include "scanner/base64_expand.hpp"

#include <algorithm>
#include <optional>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "utils/inflate.hpp"

namespace kestrion::scanner::base64_expand {

namespace {

namespace decode_ops = deobfuscator::helpers::decode_ops;
using utils::inflate::Framing;
using utils::inflate::Status;

constexpr std::string_view EVAL_OPEN = "eval(";

// The closers count the parentheses that must follow the literal, the one of eval included:
// eval(gzinflate(base64_decode('...'))) needs 3.
struct Opening {
    std::string_view rest;  // after "eval("
    std::size_t closers;
    std::optional<Framing> framing;
};
constexpr Opening OPENINGS[] = {
    {"gzuncompress(base64_decode(", 3, Framing::Zlib},
    {"gzinflate(base64_decode(", 3, Framing::Raw},
    {"base64_decode(", 2, std::nullopt},
};

inline bool is_literal_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// What one call may still spend; shared by all its rounds.
struct Budget {
    std::size_t max_length;
    uint64_t inflate_left = MAX_TOTAL_INFLATED;
    bool exhausted = false;
};

struct Expansion {
    std::string code;
    std::size_t end;  // first byte after the statement
};

// An empty result leaves the statement alone; whether scanning may go on is told separately by
// budget.exhausted.
std::optional<Expansion> expand_at(std::string_view s, std::size_t p, const Opening& op, Budget& budget) {
    if (p >= s.size() || (s[p] != '\'' && s[p] != '"')) return std::nullopt;
    const char quote = s[p];
    // Escaped quotes need no handling, since a backslash in the literal fails the byte check
    // below.
    std::size_t close = s.find(quote, p + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t end = close + 1;
    for (std::size_t k = 0; k < op.closers; ++k, ++end)
        if (end >= s.size() || s[end] != ')') return std::nullopt;
    std::string_view literal = s.substr(p + 1, close - p - 1);
    if (literal.size() < MIN_LITERAL || !std::all_of(literal.begin(), literal.end(), is_literal_byte))
        return std::nullopt;
    std::optional<std::string> decoded = decode_ops::decode_base64_bytes(decode_ops::bytes_to_latin1(literal));
    if (!decoded) return std::nullopt;
    if (op.framing) {
        if (budget.inflate_left == 0) {
            budget.exhausted = true;
            return std::nullopt;
        }
        uint64_t cap = std::min<uint64_t>(MAX_INFLATED_LITERAL, budget.inflate_left);
        auto out = utils::inflate::inflate_bounded(*decoded, *op.framing, cap);
        // Failed attempts are charged too, and the clamp keeps the unsigned remainder from
        // wrapping below zero.
        budget.inflate_left -= std::min(budget.inflate_left, out.produced);
        // A cap lowered by the budget says nothing about the literal itself: with 500000 bytes
        // left, a 600000-byte result stops the whole expansion. At the full cap only this
        // statement is given up.
        if (out.status == Status::TooLarge && cap < MAX_INFLATED_LITERAL) {
            budget.exhausted = true;
            return std::nullopt;
        }
        if (out.status != Status::Done || out.data.empty()) return std::nullopt;
        decoded = std::move(out.data);
    }
    // The statement's own semicolon goes with it, as the decoded code brings its own text.
    if (end < s.size() && s[end] == ';') ++end;
    return Expansion{std::move(*decoded), end};
}

// One pass over the text; sets `expanded` when a statement was replaced.
std::string run_round(std::string_view cur, Budget& budget, bool& expanded) {
    std::string out;
    out.reserve(cur.size());
    std::size_t pos = 0;
    while (pos < cur.size()) {
        std::size_t at = cur.find(EVAL_OPEN, pos);
        const Opening* op = nullptr;
        for (; at != std::string_view::npos; at = cur.find(EVAL_OPEN, at + 1)) {
            std::string_view after = cur.substr(at + EVAL_OPEN.size());
            for (const Opening& o : OPENINGS)
                if (after.starts_with(o.rest)) op = &o;
            if (op) break;
        }
        if (!op) break;
        out.append(cur.substr(pos, at - pos));
        std::size_t literal_at = at + EVAL_OPEN.size() + op->rest.size();
        std::optional<Expansion> e = expand_at(cur, literal_at, *op, budget);
        // Checks the length the whole text would have after this replacement: output so far,
        // decoded code and unread remainder.
        if (e && out.size() + e->code.size() + (cur.size() - e->end) > budget.max_length) budget.exhausted = true;
        if (budget.exhausted) {
            pos = at;  // this statement and the rest stay as written
            break;
        }
        if (e) {
            out.append(e->code);
            expanded = true;
            pos = e->end;
        } else {
            // Steps past "eval(" only, so a later statement, even one inside this argument, is
            // still found.
            out.append(EVAL_OPEN);
            pos = at + EVAL_OPEN.size();
        }
    }
    out.append(cur.substr(std::min(pos, cur.size())));
    return out;
}

}  // namespace

std::string expand_inline_base64_evals(std::string_view text) {
    std::string current(text);
    if (text.find("base64_decode") == std::string_view::npos) return current;
    // The limit is measured from the original text, so growth cannot compound from round to round.
    Budget budget{text.size() + MAX_TOTAL_GROWTH};
    for (int round = 0; round < MAX_ROUNDS && !budget.exhausted; ++round) {
        if (current.find(EVAL_OPEN) == std::string::npos || current.find("base64_decode") == std::string::npos) break;
        bool expanded = false;
        // Decoded code is not rescanned within its round, so three nested layers take three
        // rounds.
        std::string next = run_round(current, budget, expanded);
        if (!expanded || next == current) break;
        current = std::move(next);
    }
    return current;
}

}  // namespace kestrion::scanner::base64_expand
