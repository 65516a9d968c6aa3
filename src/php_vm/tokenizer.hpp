#pragma once
// PHP tokens and the tokenizer that turns script bytes into them.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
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

// One token: a kind and, for seven kinds, a payload, in 8 bytes. Payloads
// live on the side, in the arena of the TokenList that made the token: the
// token holds the kind in its low byte and, above it, a small integer inline
// or the address of its payload record (a length and the bytes, a boxed
// integer or a float). A token is valid while its list lives.
class Token {
public:
    constexpr explicit Token(TokenKind kind) noexcept : bits_(static_cast<uint64_t>(kind)) {}

    TokenKind kind() const noexcept { return static_cast<TokenKind>(bits_ & KIND_MASK); }
    bool is(TokenKind k) const noexcept { return kind() == k; }

    int64_t int_value() const noexcept {
        if (!is(TokenKind::IntLiteral)) return 0;
        if (bits_ & BOXED) return load<int64_t>();
        return static_cast<int64_t>(bits_) >> PAYLOAD_SHIFT;
    }
    double float_value() const noexcept { return is(TokenKind::FloatLiteral) ? load<double>() : 0.0; }
    // Payload of StringLiteral and InlineHtml (bytes) and of Identifier and
    // Variable (text); empty for every other kind.
    std::string_view bytes() const noexcept {
        if (!has_byte_payload(kind()) || (bits_ >> PAYLOAD_SHIFT) == 0) return {};
        const unsigned char* p = record();
        std::size_t len = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned char b = *p++;
            len |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        return std::string_view(reinterpret_cast<const char*>(p), len);
    }
    std::string_view text() const noexcept { return bytes(); }

    // Same kind and equal payload.
    friend bool operator==(const Token& a, const Token& b) noexcept;

    // IntLiteral(42), FloatLiteral(1.5), Identifier("foo"), StringLiteral([104, 105]), Semicolon.
    std::string debug() const;
    void append_debug(std::string& out) const;

private:
    friend class TokenList;
    static constexpr uint64_t KIND_MASK = 0x7F;
    static constexpr uint64_t BOXED = 0x80;  // an IntLiteral whose value is in the arena
    static constexpr unsigned PAYLOAD_SHIFT = 8;

    const unsigned char* record() const noexcept {
        return reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(bits_ >> PAYLOAD_SHIFT));
    }
    template <typename T>
    T load() const noexcept {
        T v;
        std::memcpy(&v, record(), sizeof v);
        return v;
    }

    uint64_t bits_;
};

static_assert(sizeof(Token) == 8);
static_assert(std::is_trivially_copyable_v<Token>);

// The tokenizer's output: the tokens in order and the arena that holds their
// payloads. Tokens stay valid while the list lives (also after a move).
class TokenList {
public:
    TokenList() = default;
    TokenList(TokenList&& o) noexcept { *this = std::move(o); }
    TokenList& operator=(TokenList&& o) noexcept;
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    ~TokenList();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Token& operator[](std::size_t i) const noexcept { return data_[i]; }
    const Token& back() const noexcept { return data_[size_ - 1]; }
    std::span<const Token> tokens() const noexcept { return {data_, size_}; }
    const Token* begin() const noexcept { return data_; }
    const Token* end() const noexcept { return data_ + size_; }

    // Appends a token, copying its payload into this list's arena.
    void push(const Token& t) { push_stored(copy(t)); }
    void push(TokenKind kind) { push_stored(Token(kind)); }
    void push(TokenKind kind, std::string_view bytes) { push_stored(store(kind, bytes)); }
    void push_int(int64_t v) { push_stored(store_int(v)); }
    void push_float(double v) { push_stored(store_float(v)); }

    // Tokens whose payload is in this list's arena, not appended.
    Token store(TokenKind kind, std::string_view bytes);
    Token store_int(int64_t v);
    Token store_float(double v);
    Token copy(const Token& t);

    // Appends a token made by this list's store functions (no second copy).
    void push_stored(const Token& t) {
        if (size_ == capacity_) grow();
        data_[size_++] = t;
    }
    void pop_back() noexcept { --size_; }
    void reserve(std::size_t n);
    // Gives back the unused capacity when it is more than an eighth.
    void shrink_to_fit();

    // Bytes held: the token array's capacity and the arena's blocks.
    std::size_t memory_bytes() const noexcept;

    // "[Echo, IntLiteral(1), Eof]"
    std::string debug() const;

    // Where the bytes after a __halt_compiler(); statement (or its "?>" and
    // one line end) begin in the source, when such a statement ended it.
    std::optional<std::size_t> halt_offset() const noexcept { return halt_offset_; }
    void set_halt_offset(std::optional<std::size_t> at) noexcept { halt_offset_ = at; }

private:
    void grow();
    unsigned char* arena_alloc(std::size_t n);
    Token with_record(TokenKind kind, const unsigned char* record, uint64_t flags = 0);

    // Grown with realloc: large arrays move by remapping, not copying.
    Token* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
    std::size_t arena_bytes_ = 0;
    std::optional<std::size_t> halt_offset_;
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
