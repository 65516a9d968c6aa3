#pragma once
// A text that lacks the literal every match of a pattern opens with cannot
// match it, and a try of the pattern there fails before its first choice:
// such texts are told apart without running the pattern, many literals in
// one pass over the text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrion::scanner::literal_gate {

// The literal, ASCII letters in lower case, with which every match of a
// pattern compiled caseless, in byte mode and without the extended flag
// begins, after at most a few optional single characters and a start
// anchor; empty when there is none to rely on (an alternation at the top,
// a quantifier, class or group before any literal, inline options, quoting,
// a literal shorter than three bytes). Before the literal the pattern holds
// no choice but those optional characters, so a try at any place fails
// after a handful of steps when the text lacks the literal: the pattern's
// answer there is no match, never a limit error.
std::string leading_literal(std::string_view pattern);

// Sets of literals (lower case): every match of a pattern, compiled as
// above, holds a literal of each set, and on a text without any literal of
// one set a try at any place fails within a bounded number of steps, far
// below any match limit in use, so that the pattern's answer there is no
// match, never a limit error. The leading literal when there is one, else
// what is known of a few patterns whose literals come later; empty when
// nothing is known.
using Gate = std::vector<std::vector<std::string>>;
Gate gate_literals(std::string_view pattern);

// Distinct literals (lower case, as leading_literal gives them), grouped by
// the byte that is looked for to find them.
class LiteralSet {
public:
    // The index of `literal` (not empty), added when new.
    std::size_t add(std::string_view literal);
    std::size_t size() const { return literals_.size(); }

private:
    friend class Presence;
    struct Literal {
        std::string text;
        std::size_t anchor;  // the offset of the byte looked for
        std::size_t group;
    };
    std::vector<Literal> literals_;
    std::unordered_map<std::string, std::size_t> index_;
    struct Group {
        char byte;                       // the anchor byte, in lower case
        std::vector<std::size_t> members;
        // The bytes that follow the anchor in some member, either case; all
        // of them when a member ends with its anchor.
        std::array<bool, 256> next{};
        // The same for the byte before the anchor.
        std::array<bool, 256> prev{};
        // The byte (lower case) after, and before, the anchor in every
        // member; -1 when they differ or one has none.
        int shared_next = -1, shared_prev = -1;
    };
    std::vector<Group> groups_;
};

// Which literals of a set occur in one text, ASCII letters of either case
// alike: the text must be the same (the same bytes) at every call. The
// literals that share an anchor byte are looked for together, in one pass,
// when the first of them is asked for. The set must outlive it.
class Presence {
public:
    explicit Presence(const LiteralSet& set) : set_(&set), state_(set.size()) {}
    bool has(std::string_view text, std::size_t k);

private:
    void scan(std::string_view text, std::size_t group);
    const LiteralSet* set_;
    // Per literal: 0 not looked for yet, 1 present, 2 absent.
    std::vector<uint8_t> state_;
};

}  // namespace kestrion::scanner::literal_gate
