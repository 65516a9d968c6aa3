#include "php_vm/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "php_vm/debug.hpp"

namespace kestrion::php_vm::tokenizer {
namespace {

constexpr std::array<std::string_view, TOKEN_KIND_COUNT> KIND_NAMES = {
    "IntLiteral", "FloatLiteral", "StringLiteral", "Identifier", "Variable",
    "VariableVariable",
    "If", "Else", "ElseIf", "While", "For", "ForEach", "As", "Do", "Return", "Function",
    "Eval", "Assert", "Echo", "Print", "Define", "List", "Switch", "Case", "Default", "Break",
    "Continue", "Goto", "Global", "Static", "Isset", "Unset", "Empty", "Die", "CreateFunction", "Class",
    "Interface", "Trait", "Abstract", "Extends", "Implements", "Try", "Catch", "Finally", "Throw", "Final",
    "Namespace", "Use", "Instanceof", "New", "Include", "IncludeOnce", "Require", "RequireOnce", "EndIf",
    "EndWhile", "EndFor", "EndForEach", "EndSwitch", "Public", "Private", "Protected", "Const",
    "KeywordAnd", "KeywordOr", "KeywordXor",
    "InlineHtml",
    "Backslash", "Ellipsis", "Plus", "Minus", "Star", "Power", "Slash", "Percent", "Dot", "Amp",
    "Pipe", "Caret", "Tilde", "Exclaim", "At", "DoubleAmp", "DoublePipe", "ShiftLeft", "ShiftRight", "Eq",
    "NotEq", "Identical", "NotIdentical", "Lt", "Gt", "LtEq", "GtEq", "Assign", "PlusAssign", "MinusAssign",
    "StarAssign", "SlashAssign", "DotAssign", "AmpAssign", "PipeAssign", "CaretAssign", "PercentAssign",
    "ShiftLeftAssign", "ShiftRightAssign", "PowerAssign", "NullCoalesceAssign", "Increment", "Decrement",
    "OpenParen", "CloseParen", "OpenBracket", "CloseBracket", "OpenBrace", "CloseBrace", "Semicolon", "Comma",
    "Arrow", "ObjectOp", "DoubleColon", "Question", "Colon", "DoubleQuestion",
    "OpenTag", "CloseTag", "Eof",
};

// Arena blocks grow from 4 KiB to 1 MiB; a payload larger than a quarter of
// the block size gets a block of its own.
constexpr std::size_t FIRST_BLOCK = 4096;
constexpr std::size_t MAX_BLOCK = 1 << 20;

}  // namespace

std::string_view kind_name(TokenKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < KIND_NAMES.size() ? KIND_NAMES[i] : std::string_view("?");
}

Token Token::with_bytes(TokenKind kind, std::string_view bytes) {
    Token t(kind);
    if (!has_byte_payload(kind)) return t;
    // Long payloads need arena storage for their view; callers of this
    // factory hold short payloads only.
    t.p_ = bytes.data();
    t.len_ = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), LONG_PAYLOAD - 1));
    return t;
}

bool operator==(const Token& a, const Token& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case TokenKind::IntLiteral: return a.i_ == b.i_;
        case TokenKind::FloatLiteral: return a.f_ == b.f_;
        default: return !has_byte_payload(a.kind_) || a.bytes() == b.bytes();
    }
}

void Token::append_debug(std::string& out) const {
    out += kind_name(kind_);
    switch (kind_) {
        case TokenKind::IntLiteral: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, i_);
            out += '(';
            out.append(buf, r.ptr);
            out += ')';
            return;
        }
        case TokenKind::FloatLiteral:
            out += '(';
            debug::append_float(out, f_);
            out += ')';
            return;
        case TokenKind::Identifier:
        case TokenKind::Variable:
            out += '(';
            debug::append_quoted(out, bytes());
            out += ')';
            return;
        case TokenKind::StringLiteral:
        case TokenKind::InlineHtml:
            out += '(';
            debug::append_byte_list(out, bytes());
            out += ')';
            return;
        default: return;
    }
}

std::string Token::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

std::string_view TokenList::copy_to_arena(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::size_t n = bytes.size();
    if (n > block_size_ / 4 || block_used_ + n > block_size_) {
        if (n > MAX_BLOCK / 4) {
            // Own block, inserted before the current one so that the current
            // block keeps taking small payloads.
            auto own = std::make_unique<char[]>(n);
            std::memcpy(own.get(), bytes.data(), n);
            std::string_view v(own.get(), n);
            blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
            arena_bytes_ += n;
            return v;
        }
        if (block_used_ + n > block_size_) {
            block_size_ = block_size_ == 0 ? FIRST_BLOCK : std::min(block_size_ * 2, MAX_BLOCK);
            while (block_size_ < n * 4 && block_size_ < MAX_BLOCK) block_size_ *= 2;
            blocks_.push_back(std::make_unique<char[]>(block_size_));
            block_used_ = 0;
            arena_bytes_ += block_size_;
        }
    }
    char* dst = blocks_.back().get() + block_used_;
    std::memcpy(dst, bytes.data(), n);
    block_used_ += n;
    return std::string_view(dst, n);
}

Token TokenList::store(TokenKind kind, std::string_view bytes) {
    Token t(kind);
    if (!has_byte_payload(kind)) return t;
    std::string_view v = copy_to_arena(bytes);
    if (v.size() < Token::LONG_PAYLOAD) {
        t.p_ = v.data();
        t.len_ = static_cast<uint32_t>(v.size());
        return t;
    }
    auto box = std::make_unique<char[]>(sizeof(std::string_view));
    new (box.get()) std::string_view(v);
    t.p_ = box.get();
    t.len_ = Token::LONG_PAYLOAD;
    blocks_.insert(blocks_.end() - 1, std::move(box));
    return t;
}

std::size_t TokenList::memory_bytes() const noexcept {
    return tokens_.capacity() * sizeof(Token) + arena_bytes_ + blocks_.capacity() * sizeof(blocks_[0]);
}

std::string TokenList::debug() const {
    std::string out = "[";
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (i) out += ", ";
        tokens_[i].append_debug(out);
    }
    out += ']';
    return out;
}

}  // namespace kestrion::php_vm::tokenizer
