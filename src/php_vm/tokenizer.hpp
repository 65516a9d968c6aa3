#pragma once
// PHP tokens and the tokenizer that turns script bytes into them.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "php_vm/value.hpp"

namespace kestrion::php_vm::tokenizer {

// The 127 token kinds; the numeric value is the kind's number.
enum class TokenKind : uint8_t {
    // Literals and names (payload kinds).
    IntLiteral, FloatLiteral, StringLiteral, Identifier, Variable,
    VariableVariable,
    // Keywords.
    If, Else, ElseIf, While, For, ForEach, As, Do, Return, Function,
    Eval, Assert, Echo, Print, Define, List, Switch, Case, Default, Break,
    Continue, Goto, Global, Static, Isset, Unset, Empty, Die, CreateFunction, Class,
    Interface, Trait, Abstract, Extends, Implements, Try, Catch, Finally, Throw, Final,
    Namespace, Use, Instanceof, New, Include, IncludeOnce, Require, RequireOnce, EndIf, EndWhile,
    EndFor, EndForEach, EndSwitch, Public, Private, Protected, Const, KeywordAnd, KeywordOr, KeywordXor,
    // Text after a close tag (payload kind).
    InlineHtml,
    // Operators and punctuation.
    Backslash, Ellipsis, Plus, Minus, Star, Power, Slash, Percent, Dot, Amp,
    Pipe, Caret, Tilde, Exclaim, At, DoubleAmp, DoublePipe, ShiftLeft, ShiftRight, Eq,
    NotEq, Identical, NotIdentical, Lt, Gt, LtEq, GtEq, Assign, PlusAssign, MinusAssign,
    StarAssign, SlashAssign, DotAssign, AmpAssign, PipeAssign, CaretAssign, PercentAssign,
    ShiftLeftAssign, ShiftRightAssign, PowerAssign, NullCoalesceAssign, Increment, Decrement,
    OpenParen, CloseParen, OpenBracket, CloseBracket, OpenBrace, CloseBrace, Semicolon, Comma,
    Arrow, ObjectOp, DoubleColon, Question, Colon, DoubleQuestion,
    // Markers: OpenTag and CloseTag never reach a token list; Eof ends every list.
    OpenTag, CloseTag, Eof,
};

inline constexpr std::size_t TOKEN_KIND_COUNT = 127;
static_assert(static_cast<std::size_t>(TokenKind::Eof) + 1 == TOKEN_KIND_COUNT);

// The kind's name as written above ("Semicolon").
std::string_view kind_name(TokenKind kind);

// Kinds whose payload is bytes or text.
constexpr bool has_byte_payload(TokenKind k) {
    return k == TokenKind::StringLiteral || k == TokenKind::Identifier || k == TokenKind::Variable ||
           k == TokenKind::InlineHtml;
}

// One token: a kind and, for seven kinds, a payload. 16 bytes: the bytes of a
// StringLiteral, InlineHtml, Identifier or Variable are not owned but point
// into the arena of the TokenList that made the token (or into any storage
// that outlives the token).
class Token {
public:
    constexpr explicit Token(TokenKind kind) noexcept : i_(0), len_(0), kind_(kind) {}
    static constexpr Token int_literal(int64_t v) noexcept {
        Token t(TokenKind::IntLiteral);
        t.i_ = v;
        return t;
    }
    static constexpr Token float_literal(double v) noexcept {
        Token t(TokenKind::FloatLiteral);
        t.f_ = v;
        return t;
    }
    // A byte-payload kind viewing `bytes`, which must outlive the token.
    static Token with_bytes(TokenKind kind, std::string_view bytes);

    TokenKind kind() const noexcept { return kind_; }
    bool is(TokenKind k) const noexcept { return kind_ == k; }

    int64_t int_value() const noexcept { return kind_ == TokenKind::IntLiteral ? i_ : 0; }
    double float_value() const noexcept { return kind_ == TokenKind::FloatLiteral ? f_ : 0.0; }
    // Payload of StringLiteral and InlineHtml (bytes) and of Identifier and
    // Variable (text); empty for every other kind.
    std::string_view bytes() const noexcept {
        if (!has_byte_payload(kind_)) return {};
        if (len_ == LONG_PAYLOAD) return *reinterpret_cast<const std::string_view*>(p_);
        return std::string_view(p_, len_);
    }
    std::string_view text() const noexcept { return bytes(); }

    // Same kind and equal payload.
    friend bool operator==(const Token& a, const Token& b) noexcept;

    // IntLiteral(42), FloatLiteral(1.5), Identifier("foo"), StringLiteral([104, 105]), Semicolon.
    std::string debug() const;
    void append_debug(std::string& out) const;

private:
    friend class TokenList;
    // Payloads of 4 GiB or more point at a std::string_view in the arena.
    static constexpr uint32_t LONG_PAYLOAD = UINT32_MAX;

    union {
        int64_t i_;
        double f_;
        const char* p_;
    };
    uint32_t len_;
    TokenKind kind_;
};

static_assert(sizeof(Token) == 16);

// The tokenizer's output: the tokens in order and the arena that holds their
// byte payloads. Tokens stay valid while the list lives (also after a move).
class TokenList {
public:
    TokenList() = default;
    TokenList(TokenList&&) noexcept = default;
    TokenList& operator=(TokenList&&) noexcept = default;
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;

    std::size_t size() const noexcept { return tokens_.size(); }
    bool empty() const noexcept { return tokens_.empty(); }
    const Token& operator[](std::size_t i) const noexcept { return tokens_[i]; }
    const Token& back() const noexcept { return tokens_.back(); }
    std::span<const Token> tokens() const noexcept { return tokens_; }
    auto begin() const noexcept { return tokens_.begin(); }
    auto end() const noexcept { return tokens_.end(); }

    // Appends a token; a byte payload is copied into the arena.
    void push(const Token& t) {
        tokens_.push_back(has_byte_payload(t.kind()) ? store(t.kind(), t.bytes()) : t);
    }
    void push(TokenKind kind) { tokens_.push_back(Token(kind)); }
    void push(TokenKind kind, std::string_view bytes) { tokens_.push_back(store(kind, bytes)); }
    // A token whose payload is a copy in this list's arena, not appended.
    Token store(TokenKind kind, std::string_view bytes);
    // Appends a token made by this list's store() (no second copy).
    void push_stored(const Token& t) { tokens_.push_back(t); }
    void pop_back() noexcept { tokens_.pop_back(); }

    // Bytes held: the token vector's capacity and the arena's blocks.
    std::size_t memory_bytes() const noexcept;

    // "[Echo, IntLiteral(1), Eof]"
    std::string debug() const;

private:
    std::string_view copy_to_arena(std::string_view bytes);

    std::vector<Token> tokens_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
    std::size_t arena_bytes_ = 0;
};

using Instant = std::chrono::steady_clock::time_point;

// Turns the bytes of a PHP source into tokens. Built for hostile input: it
// never fails on malformed text (what it can't read is skipped), reads files
// without an open tag when they look like code and UTF-16LE files, and stops
// with Timeout when the deadline passes. Single use.
class Tokenizer {
public:
    // The source is borrowed for the tokenizer's life.
    explicit Tokenizer(std::string_view source) : source_(source) {}

    // The token list, ending with exactly one Eof, or VmError Timeout. Stores
    // the source in builtins::VM_FILE_SOURCE when that slot is empty.
    value::VmResult<TokenList> tokenize_with_deadline(std::optional<Instant> deadline);

private:
    std::optional<Instant> deadline_;
    std::string_view source_;
};

// A name's text: bytes below 0x80 kept, every other byte written as "_x" and
// two lower-case hex digits (C3 A9 becomes "_xc3_xa9").
std::string bytes_to_var_name(std::string_view bytes);

}  // namespace kestrion::php_vm::tokenizer

template <>
struct fmt::formatter<kestrion::php_vm::tokenizer::TokenKind> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(kestrion::php_vm::tokenizer::TokenKind k, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrion::php_vm::tokenizer::kind_name(k), ctx);
    }
};

// Tokens have only the debug rendering; "{}" and "{:?}" both give it.
template <>
struct fmt::formatter<kestrion::php_vm::tokenizer::Token> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <typename Ctx>
    auto format(const kestrion::php_vm::tokenizer::Token& t, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", t.debug());
    }
};
