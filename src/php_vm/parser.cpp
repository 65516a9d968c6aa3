#include "php_vm/parser.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/stack.hpp"
#include "utils/utf8.hpp"

// Propagates the error of a VmResult, else yields its value.
#define TRY(...)                                                        \
    ({                                                                  \
        auto try_result_ = (__VA_ARGS__);                               \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(*try_result_);                                        \
    })
#define TRY_VOID(...)                                                   \
    do {                                                                \
        auto try_result_ = (__VA_ARGS__);                               \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    } while (0)

namespace kestrion::php_vm::parser {

using namespace ast;
using K = TokenKind;

namespace {

constexpr Token EOF_TOKEN{K::Eof};

std::unexpected<VmError> parse_error(std::string message) {
    return std::unexpected(VmError::parse_error(std::move(message)));
}
std::unexpected<VmError> timeout() { return std::unexpected(VmError::timeout()); }

bool is_fatal(const VmError& e) {
    return e.is(VmError::Kind::Timeout) || e.is(VmError::Kind::InstructionLimit) ||
           e.is(VmError::Kind::MemoryLimit);
}

bool vm_debug_enabled() {
    const char* v = std::getenv("VM_DEBUG");
    return v && utils::utf8::is_valid(v);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Expr boxed_null() { return expr::Null{}; }

// How an assignment token combines the old value with the new one.
enum class AssignKind : std::uint8_t { None, Plain, Compound, Coalesce };
struct AssignOp {
    AssignKind kind = AssignKind::None;
    CompoundOp op{};
};

AssignOp assign_op(K k) {
    switch (k) {
        case K::Assign: return {AssignKind::Plain, {}};
        case K::PlusAssign: return {AssignKind::Compound, CompoundOp::Add};
        case K::MinusAssign: return {AssignKind::Compound, CompoundOp::Sub};
        case K::StarAssign: return {AssignKind::Compound, CompoundOp::Mul};
        case K::SlashAssign: return {AssignKind::Compound, CompoundOp::Div};
        case K::DotAssign: return {AssignKind::Compound, CompoundOp::Concat};
        case K::AmpAssign: return {AssignKind::Compound, CompoundOp::BitAnd};
        case K::PipeAssign: return {AssignKind::Compound, CompoundOp::BitOr};
        case K::CaretAssign: return {AssignKind::Compound, CompoundOp::BitXor};
        case K::PercentAssign: return {AssignKind::Compound, CompoundOp::Mod};
        case K::ShiftLeftAssign: return {AssignKind::Compound, CompoundOp::ShiftLeft};
        case K::ShiftRightAssign: return {AssignKind::Compound, CompoundOp::ShiftRight};
        case K::PowerAssign: return {AssignKind::Compound, CompoundOp::Pow};
        case K::NullCoalesceAssign: return {AssignKind::Coalesce, {}};
        default: return {};
    }
}

// `target op= value` as an expression; `??=` assigns `left ?? value`, so it
// needs the left side both as target and as operand.
Expr build_assign(AssignOp op, AssignTarget target, Expr value, Expr* left_copy) {
    switch (op.kind) {
        case AssignKind::Compound:
            return expr::CompoundAssign{box(std::move(target)), op.op, box(std::move(value))};
        case AssignKind::Coalesce:
            return expr::Assign{box(std::move(target)),
                                box(Expr(expr::NullCoalesce{box(std::move(*left_copy)),
                                                            box(std::move(value))}))};
        default: return expr::Assign{box(std::move(target)), box(std::move(value))};
    }
}

// Binary operator table: level and operator; level 0 means "not binary".
struct BinLevel {
    std::uint8_t level = 0;
    BinOp op{};
};
BinLevel binary_level(K k) {
    switch (k) {
        case K::DoublePipe: return {4, BinOp::LogicalOr};
        case K::DoubleAmp: return {5, BinOp::LogicalAnd};
        case K::Pipe: return {6, BinOp::BitOr};
        case K::Caret: return {7, BinOp::BitXor};
        case K::Amp: return {8, BinOp::BitAnd};
        case K::Eq: return {9, BinOp::Equal};
        case K::NotEq: return {9, BinOp::NotEqual};
        case K::Identical: return {9, BinOp::Identical};
        case K::NotIdentical: return {9, BinOp::NotIdentical};
        case K::Lt: return {10, BinOp::Less};
        case K::Gt: return {10, BinOp::Greater};
        case K::LtEq: return {10, BinOp::LessEq};
        case K::GtEq: return {10, BinOp::GreaterEq};
        case K::ShiftLeft: return {11, BinOp::ShiftLeft};
        case K::ShiftRight: return {11, BinOp::ShiftRight};
        case K::Plus: return {12, BinOp::Add};
        case K::Minus: return {12, BinOp::Sub};
        case K::Dot: return {12, BinOp::Concat};
        case K::Star: return {13, BinOp::Mul};
        case K::Slash: return {13, BinOp::Div};
        case K::Percent: return {13, BinOp::Mod};
        default: return {};
    }
}

// The PHP word of a keyword usable as a member name after "->".
std::optional<std::string_view> member_keyword(K k) {
    switch (k) {
        case K::If: return "if";
        case K::Else: return "else";
        case K::ElseIf: return "elseif";
        case K::While: return "while";
        case K::For: return "for";
        case K::ForEach: return "foreach";
        case K::As: return "as";
        case K::Do: return "do";
        case K::Return: return "return";
        case K::Function: return "function";
        case K::Echo: return "echo";
        case K::Print: return "print";
        case K::List: return "list";
        case K::Switch: return "switch";
        case K::Case: return "case";
        case K::Default: return "default";
        case K::Break: return "break";
        case K::Continue: return "continue";
        case K::Goto: return "goto";
        case K::Global: return "global";
        case K::Static: return "static";
        case K::Isset: return "isset";
        case K::Unset: return "unset";
        case K::Empty: return "empty";
        case K::Die: return "die";
        case K::Class: return "class";
        case K::Interface: return "interface";
        case K::Trait: return "trait";
        case K::Abstract: return "abstract";
        case K::Try: return "try";
        case K::Catch: return "catch";
        case K::Finally: return "finally";
        case K::Throw: return "throw";
        case K::Final: return "final";
        case K::Namespace: return "namespace";
        case K::Use: return "use";
        case K::Instanceof: return "instanceof";
        case K::New: return "new";
        case K::Include: return "include";
        case K::IncludeOnce: return "include_once";
        case K::Require: return "require";
        case K::RequireOnce: return "require_once";
        default: return std::nullopt;
    }
}

bool callable_base(const Expr& e) {
    return e.is<expr::StringLiteral>() || e.is<expr::Variable>() ||
           e.is<expr::VariableVariable>() || e.is<expr::ArrayAccess>() ||
           e.is<expr::FunctionCall>() || e.is<expr::BinaryOp>() || e.is<expr::MethodCall>() ||
           e.is<expr::PropertyAccess>() || e.is<expr::StaticAccess>() || e.is<expr::Closure>();
}

bool brace_index_base(const Expr& e) {
    return e.is<expr::StringLiteral>() || e.is<expr::Variable>() ||
           e.is<expr::VariableVariable>() || e.is<expr::Globals>() ||
           e.is<expr::ArrayAccess>() || e.is<expr::FunctionCall>() ||
           e.is<expr::MethodCall>() || e.is<expr::PropertyAccess>() ||
           e.is<expr::StaticAccess>();
}

std::string text_of(const Token& t) { return std::string(t.text()); }

template <class F>
decltype(auto) with_stack(F&& f) {
    return utils::stack::maybe_grow(std::forward<F>(f));
}

// Raises a nesting counter for the lifetime of the guard unless it is full.
class LevelGuard {
public:
    LevelGuard(std::uint32_t& counter, std::uint32_t limit)
        : counter_(counter), ok_(counter < limit) {
        if (ok_) ++counter_;
    }
    ~LevelGuard() {
        if (ok_) --counter_;
    }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;
    bool ok() const { return ok_; }

private:
    std::uint32_t& counter_;
    bool ok_;
};

constexpr std::string_view DEPTH_EXCEEDED = "maximum parse depth exceeded";
constexpr const char* FOREACH_KEY_TMP = "__foreach_key_tmp__";

}  // namespace

// ---------------------------------------------------------------------------
// Token primitives

const Token& Parser::cur() const {
    if (timed_out_ || pos_ >= tokens_.size()) return EOF_TOKEN;
    return tokens_[pos_];
}

const Token& Parser::peek(std::size_t ahead) const {
    if (pos_ + ahead >= tokens_.size()) return EOF_TOKEN;
    return tokens_[pos_ + ahead];
}

void Parser::advance() {
    if (pos_ < tokens_.size()) ++pos_;
}

bool Parser::eat(TokenKind k) {
    if (!at(k)) return false;
    advance();
    return true;
}

// A message that renders tokens or a tree only when someone will read it:
// inside a whole parse without VM_DEBUG every parse error is dropped, and a
// rendering can be as large as the input (a long literal in a failed
// expression at each of many levels).
VmError Parser::expected(TokenKind k) const {
    if (quiet_) return VmError::parse_error(fmt::format("expected {}", Token(k).debug()));
    return VmError::parse_error(fmt::format("expected {}, got {}", Token(k).debug(), cur().debug()));
}

VmResult<AssignTarget> Parser::assign_target_or_error(Expr& e) const {
    auto t = to_assign_target(e);
    if (t) return std::move(*t);
    if (quiet_) return parse_error("invalid assignment target");
    return parse_error(fmt::format("invalid assignment target: {}", debug(*t.error())));
}

VmResult<void> Parser::expect(TokenKind k) {
    if (!at(k)) return std::unexpected(expected(k));
    advance();
    return {};
}

void Parser::expect_semicolon() {
    if (!timed_out_ && (at(K::Semicolon) || at(K::CloseTag))) advance();
}

VmResult<void> Parser::tick() {
    if (timed_out_) return timeout();
    if (tree_limit_ && ast::tree_bytes() > *tree_limit_) [[unlikely]] {
        // Every routine then sees the end of input and winds down.
        timed_out_ = out_of_memory_ = true;
        return std::unexpected(VmError::memory_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *tree_limit_))));
    }
    if (deadline_) {
        ++steps_;
        if (steps_ % 64 == 0 && Clock::now() > *deadline_) {
            timed_out_ = true;
            return timeout();
        }
    }
    return {};
}

// The copy that `a ??= b` makes of `a` is bounded: its size is estimated as
// the tokens it was read from plus the copies made inside it, and all copies
// of one parse together stay within a budget that grows with the input, so
// nested `$a[$a[...] ??= 1] ??= 1` cannot double the tree at every level.
VmResult<Expr> Parser::copy_operand(const Expr& e, Span span) {
    std::uint64_t size = (pos_ - span.pos) + (copied_ - span.copied) + 1;
    std::uint64_t budget = 4 * static_cast<std::uint64_t>(tokens_.size()) + COPY_ALLOWANCE;
    if (copied_ + size > budget) return parse_error("assignment target too large");
    copied_ += size;
    return Expr(e);
}

template <class F>
auto Parser::nested(F&& f) -> decltype(f()) {
    LevelGuard guard(nesting_, MAX_NESTING);
    if (!guard.ok()) return parse_error(std::string(DEPTH_EXCEEDED));
    return with_stack(std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Script, statements and blocks

VmResult<StmtList> Parser::parse() {
    // A parse stopped by the tree limit fails however its routines ended.
    auto stopped = [&]() -> std::unexpected<VmError> {
        if (out_of_memory_)
            return std::unexpected(VmError::memory_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *tree_limit_))));
        return timeout();
    };
    StmtList out;
    if (timed_out_) return out;
    // Every error below is dropped unless VM_DEBUG shows it.
    quiet_ = !vm_debug_enabled();
    while (true) {
        if (at(K::Eof)) {
            depth_ = 0;
            nesting_ = 0;
            if (out_of_memory_) return stopped();
            return out;
        }
        if (!tick()) return stopped();
        std::size_t start = pos_;
        declaration_skipped_ = false;
        auto r = parse_statement();
        if (r) {
            out.push_back(std::move(*r));
            continue;
        }
        if (is_fatal(r.error())) return stopped();
        if (vm_debug_enabled()) {
            std::string token = start < tokens_.size() ? tokens_[start].debug() : "EOF";
            std::string line = fmt::format("DBG parse_error at pos {}: {} token={}\n", start,
                                           r.error().debug(), token);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        if (!timed_out_) {
            if (!declaration_skipped_) recover_plain();
            if (pos_ == start && pos_ < tokens_.size()) advance();
        }
    }
}

void Parser::recover_plain() {
    while (true) {
        K k = kind();
        if (k == K::CloseBrace || k == K::Eof) return;
        advance();
        if (k == K::Semicolon || k == K::CloseTag) return;
    }
}

void Parser::recover_balanced() {
    std::int32_t balance = 0;
    while (true) {
        K k = kind();
        if (k == K::Eof) return;
        if (k == K::OpenBrace) {
            ++balance;
        } else if (k == K::CloseBrace) {
            if (balance <= 0) return;
            --balance;
        } else if (k == K::Semicolon || k == K::CloseTag) {
            if (balance <= 0) {
                advance();
                return;
            }
        }
        advance();
    }
}

VmResult<StmtList> Parser::parse_block_inner(bool depth_aware) {
    if (timed_out_ || !at(K::OpenBrace)) return std::unexpected(expected(K::OpenBrace));
    advance();
    StmtList out;
    while (true) {
        if (at(K::CloseBrace) || at(K::Eof)) {
            if (at(K::CloseBrace)) advance();
            return out;
        }
        if (!tick()) return timeout();
        std::size_t start = pos_;
        declaration_skipped_ = false;
        auto r = parse_statement();
        if (r) {
            out.push_back(std::move(*r));
            continue;
        }
        if (is_fatal(r.error())) return timeout();
        if (vm_debug_enabled()) {
            std::string token = pos_ < tokens_.size() ? tokens_[pos_].debug() : "EOF";
            std::string line =
                fmt::format("DBG block_parse_error: {} token={}\n", r.error().debug(), token);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        if (!timed_out_) {
            if (declaration_skipped_) {
            } else if (depth_aware) {
                recover_balanced();
            } else {
                recover_plain();
            }
            if (pos_ == start && pos_ < tokens_.size()) advance();
        }
    }
}

VmResult<StmtList> Parser::parse_statement_list(std::initializer_list<TokenKind> ends) {
    StmtList out;
    while (!timed_out_) {
        K k = kind();
        if (k == K::Eof) break;
        bool end = false;
        for (K e : ends) end = end || e == k;
        if (end) break;
        std::size_t start = pos_;
        declaration_skipped_ = false;
        auto r = parse_statement();
        if (r) {
            out.push_back(std::move(*r));
            continue;
        }
        if (is_fatal(r.error())) return timeout();
        if (!timed_out_) {
            if (!declaration_skipped_) recover_plain();
            if (pos_ == start && pos_ < tokens_.size()) advance();
        }
    }
    return out;
}

VmResult<Stmt> Parser::parse_statement() {
    return nested([&] { return parse_statement_inner(); });
}

VmResult<Stmt> Parser::parse_statement_inner() {
    if (timed_out_) return timeout();
    while (true) {
        TRY_VOID(tick());
        if (!at(K::Public) && !at(K::Private) && !at(K::Protected)) break;
        advance();
        eat(K::Static);
    }
    switch (kind()) {
        case K::Identifier:
            if (peek().is(K::Colon)) return parse_label();
            break;
        case K::If: return parse_if();
        case K::Else: return parse_stray_else();
        case K::ElseIf: return parse_stray_elseif();
        case K::While: return parse_while();
        case K::For: return parse_for();
        case K::ForEach: return parse_foreach();
        case K::Do: return parse_do_while();
        case K::Switch: return parse_switch();
        case K::Return: return parse_return();
        case K::Break: return parse_break_or_continue(true);
        case K::Continue: return parse_break_or_continue(false);
        case K::Goto: return parse_goto();
        case K::Function: return parse_function_or_closure();
        case K::Echo: return parse_echo();
        case K::Global: return parse_global();
        case K::Static: return parse_static();
        case K::Unset: return parse_unset();
        case K::Class:
        case K::Interface:
        case K::Trait: return parse_class_like();
        case K::Abstract:
        case K::Final:
            if (peek().is(K::Class)) return parse_class_like();
            break;
        case K::Try: return parse_try_catch();
        case K::Throw: return parse_throw();
        case K::Catch: return parse_stray_catch();
        case K::Namespace: return parse_namespace();
        case K::Use: return parse_use_statement();
        case K::Include:
        case K::IncludeOnce:
        case K::Require:
        case K::RequireOnce: return parse_include_statement();
        case K::EndIf:
        case K::EndWhile:
        case K::EndFor:
        case K::EndForEach:
        case K::EndSwitch:
            advance();
            expect_semicolon();
            return stmt::Noop{};
        case K::Const: return parse_const_statement();
        case K::InlineHtml: {
            stmt::InlineHtml html{std::string(cur().bytes())};
            advance();
            return html;
        }
        case K::OpenBrace: {
            StmtList body = TRY(parse_block_inner(false));
            if (body.empty()) return stmt::Noop{};
            return stmt::DoWhile{std::move(body), expr::False{}};
        }
        case K::Semicolon:
        case K::CloseTag: advance(); return stmt::Noop{};
        default: break;
    }
    return parse_expression_or_assign_stmt();
}

VmResult<Stmt> Parser::parse_stray_else() {
    advance();
    if (timed_out_) return stmt::Noop{};
    if (at(K::If)) return parse_if();
    if (at(K::OpenBrace)) {
        (void)parse_block_inner(false);
    } else if (!at(K::Semicolon) && !at(K::Eof)) {
        (void)parse_statement();
    }
    return stmt::Noop{};
}

VmResult<Stmt> Parser::parse_stray_elseif() {
    advance();
    if (eat(K::OpenParen)) {
        (void)parse_expression();
        eat(K::CloseParen);
    }
    if (!timed_out_ && !at(K::Eof) && !at(K::Semicolon)) {
        if (at(K::OpenBrace)) (void)parse_block_inner(false);
        else (void)parse_statement();
    }
    return stmt::Noop{};
}

VmResult<Stmt> Parser::parse_stray_catch() {
    advance();
    if (eat(K::OpenParen)) {
        while (!at(K::CloseParen) && !at(K::Eof)) advance();
        eat(K::CloseParen);
    }
    if (!timed_out_ && at(K::OpenBrace)) (void)parse_block_inner(false);
    return stmt::Noop{};
}

VmResult<Stmt> Parser::parse_include_statement() {
    advance();
    Expr e = TRY(parse_expression());
    expect_semicolon();
    return stmt::Include{std::move(e)};
}

// `const A = 1, B = 2;` at top level defines its constants as define() does.
VmResult<Stmt> Parser::parse_const_statement() {
    advance();
    StmtList defines;
    while (at(K::Identifier)) {
        Expr name = expr::StringLiteral{text_of(cur())};
        advance();
        TRY_VOID(expect(K::Assign));
        Expr value = TRY(parse_expression());
        defines.push_back(stmt::Expression{expr::DefineCall{box(std::move(name)), box(std::move(value))}});
        if (timed_out_ || !eat(K::Comma)) break;
    }
    expect_semicolon();
    if (defines.empty()) return stmt::Noop{};
    if (defines.size() == 1) return std::move(defines[0]);
    return stmt::DoWhile{std::move(defines), expr::False{}};
}

VmResult<StmtList> Parser::parse_body() {
    if (at(K::OpenBrace)) return parse_block_inner(false);
    Stmt s = TRY(parse_statement());
    StmtList out;
    out.push_back(std::move(s));
    return out;
}

VmResult<Expr> Parser::parse_condition() {
    TRY_VOID(expect(K::OpenParen));
    Expr e = TRY(parse_expression());
    TRY_VOID(expect(K::CloseParen));
    return e;
}

// ---------------------------------------------------------------------------
// Control-flow statements

VmResult<Stmt> Parser::parse_if() {
    advance();
    Expr condition = TRY(parse_condition());
    if (eat(K::Colon)) return parse_if_alternative(std::move(condition));
    // Each part is complete before the node is built: leaving in the middle
    // of an aggregate initialisation would skip the finished members.
    StmtList then_body = TRY(parse_body());
    stmt::If node{std::move(condition), std::move(then_body), {}, std::nullopt};
    while (!timed_out_) {
        if (at(K::Else)) {
            advance();
            if (at(K::If)) {
                advance();
                Expr c = TRY(parse_condition());
                StmtList b = TRY(parse_body());
                node.elseif_clauses.emplace_back(std::move(c), std::move(b));
                continue;
            }
            node.else_body = TRY(parse_body());
            break;
        }
        if (at(K::ElseIf)) {
            advance();
            Expr c = TRY(parse_condition());
            StmtList b = TRY(parse_body());
            node.elseif_clauses.emplace_back(std::move(c), std::move(b));
            continue;
        }
        break;
    }
    return node;
}

VmResult<Stmt> Parser::parse_if_alternative(Expr condition) {
    StmtList then_body = TRY(parse_statement_list({K::Else, K::ElseIf, K::EndIf}));
    stmt::If node{std::move(condition), std::move(then_body), {}, std::nullopt};
    while (true) {
        if (at(K::Else) && peek().is(K::If)) {
            advance();
            advance();
        } else if (at(K::Else)) {
            advance();
            eat(K::Colon);
            node.else_body = TRY(parse_statement_list({K::EndIf}));
            break;
        } else if (at(K::ElseIf)) {
            advance();
        } else {
            break;
        }
        Expr c = TRY(parse_condition());
        TRY_VOID(expect(K::Colon));
        StmtList b = TRY(parse_statement_list({K::Else, K::ElseIf, K::EndIf}));
        node.elseif_clauses.emplace_back(std::move(c), std::move(b));
    }
    eat(K::EndIf);
    expect_semicolon();
    return node;
}

VmResult<Stmt> Parser::parse_while() {
    advance();
    Expr condition = TRY(parse_condition());
    StmtList body;
    if (at(K::OpenBrace)) {
        body = TRY(parse_block_inner(false));
    } else if (eat(K::Colon)) {
        body = TRY(parse_statement_list({K::EndWhile}));
        eat(K::EndWhile);
        expect_semicolon();
    } else {
        body = TRY(parse_body());
    }
    return stmt::While{std::move(condition), std::move(body)};
}

VmResult<Stmt> Parser::parse_do_while() {
    advance();
    StmtList body = TRY(parse_block_inner(false));
    TRY_VOID(expect(K::While));
    Expr condition = TRY(parse_condition());
    expect_semicolon();
    return stmt::DoWhile{std::move(body), std::move(condition)};
}

VmResult<Stmt> Parser::parse_for() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    stmt::For node;
    if (!at(K::Semicolon)) {
        node.init.push_back(TRY(parse_for_inner_stmt()));
        while (eat(K::Comma)) node.init.push_back(TRY(parse_for_inner_stmt()));
    }
    TRY_VOID(expect(K::Semicolon));
    if (!at(K::Semicolon)) {
        node.condition.push_back(TRY(parse_expression()));
        while (eat(K::Comma)) node.condition.push_back(TRY(parse_expression()));
    }
    TRY_VOID(expect(K::Semicolon));
    if (!at(K::CloseParen)) {
        node.update.push_back(TRY(parse_for_inner_stmt()));
        while (eat(K::Comma)) node.update.push_back(TRY(parse_for_inner_stmt()));
    }
    TRY_VOID(expect(K::CloseParen));
    if (eat(K::Colon)) {
        node.body = TRY(parse_statement_list({K::EndFor}));
        eat(K::EndFor);
        expect_semicolon();
    } else {
        node.body = TRY(parse_body());
    }
    return node;
}

VmResult<Stmt> Parser::parse_for_inner_stmt() {
    Span span = span_start();
    Expr e = TRY(parse_expression());
    AssignOp op = assign_op(kind());
    if (op.kind == AssignKind::None) return stmt::Expression{std::move(e)};
    advance();
    std::optional<Expr> left;
    if (op.kind == AssignKind::Coalesce) left = TRY(copy_operand(e, span));
    AssignTarget target = TRY(assign_target_or_error(e));
    Expr value = TRY(parse_expression());
    Expr built = build_assign(op, std::move(target), std::move(value), left ? &*left : nullptr);
    if (auto* a = built.get_if<expr::Assign>())
        return stmt::Assign{std::move(*a->target), std::move(*a->value)};
    auto& c = *built.get_if<expr::CompoundAssign>();
    return stmt::CompoundAssign{std::move(*c.target), c.op, std::move(*c.value)};
}

VmResult<Stmt> Parser::parse_foreach() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    Expr iterable = TRY(parse_expression());
    TRY_VOID(expect(K::As));
    eat(K::Amp);
    StmtList body;  // the prelude first
    bool first_is_variable = at(K::Variable) && (peek().is(K::Arrow) || peek().is(K::CloseParen));
    std::string first = TRY(parse_foreach_var(body));
    std::optional<std::string> key;
    std::string value;
    if (eat(K::Arrow)) {
        // A key that is no plain variable gets a temporary of its own, or
        // key and value would land in the same variable.
        if (!first_is_variable) {
            first = FOREACH_KEY_TMP;
            if (!body.empty())
                std::get<stmt::Assign>(body.back().node).value = expr::Variable{first};
        }
        eat(K::Amp);
        value = TRY(parse_foreach_var(body));
        key = std::move(first);
    } else {
        value = std::move(first);
    }
    TRY_VOID(expect(K::CloseParen));
    StmtList inner;
    if (at(K::OpenBrace)) {
        inner = TRY(parse_block_inner(false));
    } else if (eat(K::Colon)) {
        inner = TRY(parse_statement_list({K::EndForEach}));
        eat(K::EndForEach);
        expect_semicolon();
    } else {
        inner = TRY(parse_body());
    }
    for (auto& s : inner) body.push_back(std::move(s));
    return stmt::ForEach{std::move(iterable), std::move(key), std::move(value), std::move(body)};
}

// A foreach variable. Anything but a plain variable (an element, a property,
// a variable variable, a list) is assigned from a temporary at the start of
// every iteration.
VmResult<std::string> Parser::parse_foreach_var(StmtList& prelude) {
    static const std::string TMP = "__foreach_tmp__";
    if (at(K::Variable) && (peek().is(K::Arrow) || peek().is(K::CloseParen))) {
        std::string name = text_of(cur());
        advance();
        return name;
    }
    Expr e;
    if (at(K::OpenBracket)) e = expr::ListExpr{TRY(nested([&] { return parse_short_list_targets(); }))};
    else if (at(K::List)) e = TRY(parse_list_expr());
    else if (at(K::VariableVariable)) e = TRY(parse_postfix());
    else if (at(K::Variable)) e = TRY(parse_postfix());
    else return parse_error("expected variable after 'as'");
    if (auto t = to_assign_target(e)) prelude.push_back(stmt::Assign{std::move(*t), expr::Variable{TMP}});
    return TMP;
}

VmResult<Stmt> Parser::parse_switch() {
    advance();
    stmt::Switch node{TRY(parse_condition()), {}};
    bool alternative = eat(K::Colon);
    if (!alternative) TRY_VOID(expect(K::OpenBrace));
    while (true) {
        if (at(K::EndSwitch) || at(K::CloseBrace) || at(K::Eof)) {
            if (alternative) {
                eat(K::EndSwitch);
                expect_semicolon();
            } else {
                eat(K::CloseBrace);
            }
            break;
        }
        SwitchCase c;
        if (eat(K::Default)) {
        } else if (at(K::Case)) {
            advance();
            c.value = box(TRY(parse_expression()));
        } else {
            return parse_error("expected 'case' or 'default' in switch");
        }
        if (at(K::Colon) || at(K::Semicolon) || at(K::CloseTag)) advance();
        c.body = TRY(parse_statement_list({K::Case, K::Default, K::EndSwitch, K::CloseBrace}));
        node.cases.push_back(std::move(c));
    }
    return node;
}

VmResult<Stmt> Parser::parse_break_or_continue(bool is_break) {
    advance();
    std::optional<Expr> level;
    if (!at(K::CloseBrace) && !at(K::Semicolon) && !at(K::Eof)) level = TRY(parse_expression());
    expect_semicolon();
    if (is_break) return stmt::Break{std::move(level)};
    return stmt::Continue{std::move(level)};
}

VmResult<Stmt> Parser::parse_return() {
    advance();
    std::optional<Expr> value;
    if (!at(K::CloseBrace) && !at(K::Semicolon) && !at(K::Eof)) value = TRY(parse_expression());
    expect_semicolon();
    return stmt::Return{std::move(value)};
}

VmResult<Stmt> Parser::parse_goto() {
    advance();
    if (!at(K::Identifier)) return parse_error("expected label after 'goto'");
    stmt::Goto node{text_of(cur())};
    advance();
    expect_semicolon();
    return node;
}

VmResult<Stmt> Parser::parse_label() {
    stmt::Label node{text_of(cur())};
    advance();
    advance();
    return node;
}

// ---------------------------------------------------------------------------
// Declarations and other statements

void Parser::skip_qualified_name() {
    eat(K::Backslash);
    while (at(K::Identifier)) {
        advance();
        if (!eat(K::Backslash)) break;
    }
}

void Parser::skip_type_name() {
    if (timed_out_) return;
    if (eat(K::Static)) return;
    if (!at(K::Identifier) && !at(K::Backslash)) return;
    skip_qualified_name();
}

namespace {

bool starts_type(const Token& t) {
    return t.is(K::Identifier) || t.is(K::Backslash) || t.is(K::Static) || t.is(K::OpenParen) ||
           t.is(K::Question);
}

}  // namespace

// A declared type: nullable (?T), union (A|B), intersection (A&B) and their
// groups ((A&B)|null). An `&` that is not followed by a type is left: it
// marks a parameter taken by reference.
void Parser::skip_type() {
    eat(K::Question);
    while (!timed_out_) {
        if (eat(K::OpenParen)) {
            while (!at(K::CloseParen) && !at(K::Eof)) advance();
            eat(K::CloseParen);
        } else {
            skip_type_name();
        }
        if (eat(K::Pipe)) continue;
        if (at(K::Amp) && (peek().is(K::Identifier) || peek().is(K::Backslash) || peek().is(K::OpenParen))) {
            advance();
            continue;
        }
        return;
    }
}

void Parser::skip_return_type_hint() {
    if (!at(K::Colon) || !starts_type(peek())) return;
    advance();
    skip_type();
}

// After a declaration failed before its body: the body, if one follows
// before the statement ends, is skipped whole, so that its statements are
// not read as statements of the enclosing code.
void Parser::skip_failed_declaration() {
    if (timed_out_) return;
    std::int32_t parens = 0;
    while (!at(K::Eof)) {
        if (at(K::OpenParen)) ++parens;
        else if (at(K::CloseParen)) --parens;
        else if ((at(K::Semicolon) || at(K::CloseTag) || at(K::CloseBrace)) && parens <= 0) return;
        else if (at(K::OpenBrace)) break;
        advance();
    }
    skip_rest_of_block(0);
}

// Skips to the "}" that closes a block `depth` levels up from here, and past it.
void Parser::skip_rest_of_block(std::int32_t depth) {
    if (timed_out_) return;
    while (!at(K::Eof)) {
        if (at(K::OpenBrace)) {
            ++depth;
        } else if (at(K::CloseBrace)) {
            if (--depth <= 0) {
                advance();
                declaration_skipped_ = true;
                return;
            }
        }
        advance();
    }
    declaration_skipped_ = true;
}

VmResult<Stmt> Parser::parse_function_or_closure() {
    advance();
    eat(K::Amp);
    if (at(K::OpenParen)) return stmt::Expression{TRY(parse_closure_expr())};
    if (!at(K::Identifier)) return parse_error("expected function name");
    std::string name = text_of(cur());
    advance();
    auto head = [&]() -> VmResult<ParamList> {
        TRY_VOID(expect(K::OpenParen));
        ParamList params = TRY(parse_func_params());
        TRY_VOID(expect(K::CloseParen));
        skip_return_type_hint();
        return params;
    };
    auto params = head();
    if (!params) {
        if (!is_fatal(params.error())) skip_failed_declaration();
        return std::unexpected(std::move(params).error());
    }
    StmtList body;
    if (!eat(K::Semicolon)) body = TRY(parse_block_inner(true));
    return stmt::FunctionDecl{std::move(name), share(std::move(*params)), share(std::move(body))};
}

VmResult<ParamList> Parser::parse_func_params(std::vector<Promoted>* promoted) {
    ParamList out;
    if (at(K::CloseParen)) return out;
    while (true) {
        // Constructor promotion: visibility and readonly before the type.
        std::optional<Visibility> visibility;
        while (true) {
            if (eat(K::Public)) visibility = Visibility::Public;
            else if (eat(K::Protected)) visibility = Visibility::Protected;
            else if (eat(K::Private)) visibility = Visibility::Private;
            else if (at(K::Identifier) && iequals(cur().text(), "readonly") && !peek().is(K::Variable)) {
                advance();
                if (!visibility) visibility = Visibility::Public;
            } else break;
        }
        skip_type();
        FuncParam p;
        p.by_reference = eat(K::Amp);
        eat(K::Ellipsis);
        if (!p.by_reference) p.by_reference = eat(K::Amp);
        if (!at(K::Variable)) return parse_error("expected parameter name");
        p.name = text_of(cur());
        advance();
        if (eat(K::Assign)) p.default_ = box(TRY(parse_expression()));
        if (visibility && promoted) promoted->push_back({p.name, *visibility});
        out.push_back(std::move(p));
        if (!eat(K::Comma)) return out;
        if (at(K::CloseParen)) return out;  // a trailing comma
    }
}

VmResult<Stmt> Parser::parse_class_like() {
    bool is_abstract = eat(K::Abstract);
    eat(K::Final);
    K k = kind();
    if (k != K::Class && k != K::Interface && k != K::Trait)
        return parse_error("expected class, interface, or trait");
    advance();
    if (!at(K::Identifier)) return parse_error("expected class/interface/trait name");
    ClassDef def;
    def.name = text_of(cur());
    advance();
    if (eat(K::Extends)) {
        def.parent = read_class_name();
        while (eat(K::Comma)) skip_qualified_name();
    }
    if (eat(K::Implements)) {
        while (at(K::Identifier) || at(K::Comma) || at(K::Backslash)) advance();
    }
    if (k != K::Class) {
        TRY(parse_block_inner(false));
        return stmt::Noop{};
    }
    return parse_class_body(std::move(def), is_abstract);
}

// Whether a type followed by a property name starts here.
bool Parser::typed_property_ahead() const {
    for (std::size_t i = 0; i < 32; ++i) {
        const Token& t = peek(i);
        if (t.is(K::Variable)) return true;
        if (!(t.is(K::Identifier) || t.is(K::Backslash) || t.is(K::Question) || t.is(K::Pipe) || t.is(K::Amp) ||
              t.is(K::OpenParen) || t.is(K::CloseParen) || t.is(K::Static)))
            return false;
    }
    return false;
}

VmResult<Stmt> Parser::parse_class_body(ClassDef def, bool is_abstract) {
    TRY_VOID(expect(K::OpenBrace));
    auto r = parse_class_members(std::move(def), is_abstract);
    // A failed member fails the class; its body is skipped whole, so that
    // its methods' statements are not read as statements of their own.
    if (!r && !is_fatal(r.error())) skip_rest_of_block(1);
    return r;
}

VmResult<Stmt> Parser::parse_class_members(ClassDef def, bool is_abstract) {
    while (true) {
        if (at(K::CloseBrace) || at(K::Eof)) {
            if (timed_out_) return timeout();
            if (at(K::Eof)) return std::unexpected(expected(K::CloseBrace));
            advance();
            return stmt::ClassDef(share(std::move(def)));
        }
        TRY_VOID(tick());
        bool is_static = false;
        bool abstract_member = is_abstract;
        Visibility visibility = Visibility::Public;
        while (true) {
            if (eat(K::Static)) is_static = true;
            else if (eat(K::Abstract)) abstract_member = true;
            else if (eat(K::Final)) {
            } else if (eat(K::Public)) visibility = Visibility::Public;
            else if (eat(K::Protected)) visibility = Visibility::Protected;
            else if (eat(K::Private)) visibility = Visibility::Private;
            else if (at(K::Identifier) && iequals(cur().text(), "readonly")) advance();
            else break;
        }
        // A typed property keeps the modifiers written before its type.
        if (!at(K::Variable) && starts_type(cur()) && !(at(K::Identifier) && iequals(cur().text(), "var")) &&
            typed_property_ahead())
            skip_type();
        switch (kind()) {
            case K::Variable: {
                ClassProperty p{text_of(cur()), nullptr, is_static, visibility};
                advance();
                if (eat(K::Assign)) p.default_ = box(TRY(parse_expression()));
                expect_semicolon();
                def.properties.push_back(std::move(p));
                break;
            }
            case K::Function: {
                advance();
                eat(K::Amp);
                ClassMethod m;
                m.name = at(K::Identifier) ? text_of(cur()) : cur().debug();
                advance();
                TRY_VOID(expect(K::OpenParen));
                std::vector<Promoted> promoted;
                ParamList params = TRY(parse_func_params(&promoted));
                TRY_VOID(expect(K::CloseParen));
                skip_return_type_hint();
                StmtList body;
                if (!(abstract_member && eat(K::Semicolon))) body = TRY(parse_block_inner(true));
                // Promoted constructor parameters are properties set on entry.
                if (iequals(m.name, "__construct") && !promoted.empty()) {
                    StmtList set;
                    for (const Promoted& pr : promoted) {
                        def.properties.push_back(ClassProperty{pr.name, nullptr, false, pr.visibility});
                        set.push_back(stmt::Assign{
                            target::ObjectProperty{box(AssignTarget(target::Variable{"this"})), pr.name},
                            expr::Variable{pr.name}});
                    }
                    for (auto& st : body) set.push_back(std::move(st));
                    body = std::move(set);
                }
                m.params = share(std::move(params));
                m.body = share(std::move(body));
                m.is_static = is_static;
                m.visibility = visibility;
                def.methods.push_back(std::move(m));
                break;
            }
            case K::Const: {
                advance();
                std::string name = at(K::Identifier) ? text_of(cur()) : "UNKNOWN";
                advance();
                TRY_VOID(expect(K::Assign));
                Expr value = TRY(parse_expression());
                expect_semicolon();
                def.constants.push_back(ClassConstant{std::move(name), std::move(value)});
                break;
            }
            case K::Use:
                advance();
                if (!timed_out_) {
                    while (!at(K::OpenBrace) && !at(K::Semicolon) && !at(K::Eof)) advance();
                    if (at(K::OpenBrace)) {
                        while (!at(K::CloseBrace) && !at(K::Eof)) advance();
                        eat(K::CloseBrace);
                    }
                }
                eat(K::Semicolon);
                break;
            case K::Identifier:
                if (iequals(cur().text(), "var")) {
                    advance();
                    if (!at(K::Variable)) {
                        advance();
                        break;
                    }
                    ClassProperty p{text_of(cur()), nullptr, false, Visibility::Public};
                    advance();
                    if (eat(K::Assign)) p.default_ = box(TRY(parse_expression()));
                    expect_semicolon();
                    def.properties.push_back(std::move(p));
                    break;
                }
                advance();
                break;
            default: advance(); break;
        }
    }
}

VmResult<Stmt> Parser::parse_try_catch() {
    advance();
    stmt::TryCatch node;
    node.try_body = TRY(parse_block_inner(false));
    while (!timed_out_) {
        if (eat(K::Catch)) {
            TRY_VOID(expect(K::OpenParen));
            CatchClause c;
            eat(K::Backslash);
            if (at(K::Identifier)) {
                c.type_name = text_of(cur());
                advance();
                while (at(K::Backslash) && peek().is(K::Identifier)) {
                    advance();
                    advance();
                }
                while (eat(K::Pipe)) skip_qualified_name();
            }
            bool named = at(K::Variable);
            c.var_name = named ? text_of(cur()) : std::string(1, 'e');
            if (named) advance();
            TRY_VOID(expect(K::CloseParen));
            c.body = TRY(parse_block_inner(false));
            node.catches.push_back(std::move(c));
        } else if (eat(K::Finally)) {
            node.finally_body = TRY(parse_block_inner(false));
            break;
        } else {
            break;
        }
    }
    return node;
}

VmResult<Stmt> Parser::parse_throw() {
    advance();
    Expr e = TRY(parse_expression());
    expect_semicolon();
    return stmt::Throw{std::move(e)};
}

VmResult<Stmt> Parser::parse_global() {
    advance();
    if (timed_out_) return timeout();
    stmt::Global node;
    while (true) {
        TRY_VOID(tick());
        if (at(K::Variable)) {
            node.names.push_back(text_of(cur()));
            advance();
        } else if (at(K::VariableVariable)) {
            if (peek().is(K::OpenBrace) && peek(2).is(K::StringLiteral)) {
                std::string name = text_of(peek(2));
                advance();
                advance();
                advance();
                if (eat(K::CloseBrace)) node.names.push_back(std::move(name));
            } else if (peek().is(K::OpenBrace)) {
                advance();
                advance();
                (void)parse_expression();
                eat(K::CloseBrace);
            } else {
                advance();
                TRY(parse_primary());
            }
        } else {
            return parse_error("expected variable name after 'global'");
        }
        if (timed_out_) break;
        if (eat(K::Comma)) continue;
        expect_semicolon();
        break;
    }
    return node;
}

VmResult<Stmt> Parser::parse_static() {
    advance();
    if (at(K::Function)) return parse_function_or_closure();
    std::vector<stmt::StaticVar> vars;
    while (true) {
        if (!at(K::Variable)) return parse_error("expected variable after 'static'");
        stmt::StaticVar v{text_of(cur()), std::nullopt};
        advance();
        if (eat(K::Assign)) v.init = TRY(parse_expression());
        vars.push_back(std::move(v));
        if (timed_out_) break;
        if (eat(K::Comma)) continue;
        if (at(K::Semicolon) || at(K::CloseTag)) advance();
        break;
    }
    if (vars.size() == 1) return std::move(vars[0]);
    StmtList body;
    for (auto& v : vars) body.push_back(std::move(v));
    return stmt::DoWhile{std::move(body), expr::False{}};
}

VmResult<Stmt> Parser::parse_unset() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    stmt::Unset node;
    node.args.push_back(TRY(parse_expression()));
    while (eat(K::Comma)) node.args.push_back(TRY(parse_expression()));
    TRY_VOID(expect(K::CloseParen));
    expect_semicolon();
    return node;
}

VmResult<Stmt> Parser::parse_echo() {
    advance();
    stmt::Echo node;
    node.args.push_back(TRY(parse_expression()));
    while (eat(K::Comma)) node.args.push_back(TRY(parse_expression()));
    expect_semicolon();
    return node;
}

VmResult<Stmt> Parser::parse_namespace() {
    advance();
    if (!timed_out_) {
        while (at(K::Identifier)) {
            advance();
            if (!eat(K::Backslash)) break;
        }
    }
    if (at(K::OpenBrace)) {
        StmtList body = TRY(parse_block_inner(false));
        return stmt::DoWhile{std::move(body), expr::False{}};
    }
    expect_semicolon();
    return stmt::Noop{};
}

VmResult<Stmt> Parser::parse_use_statement() {
    advance();
    if (!timed_out_) {
        while (!at(K::Semicolon) && !at(K::Eof)) advance();
        eat(K::Semicolon);
    }
    return stmt::Noop{};
}

VmResult<Expr> Parser::parse_eval_or_assert(bool is_eval) {
    advance();
    TRY_VOID(expect(K::OpenParen));
    Expr e = TRY(parse_expression());
    TRY_VOID(expect(K::CloseParen));
    if (is_eval) return expr::Eval{box(std::move(e))};
    return expr::Assert{box(std::move(e))};
}

// ---------------------------------------------------------------------------
// Expressions

VmResult<Expr> Parser::parse_expression() {
    TRY_VOID(tick());
    return parse_logical_expr(1);
}

VmResult<Expr> Parser::parse_logical_expr(std::uint8_t min_level) {
    Expr left = TRY(parse_assignment_expr());
    while (true) {
        std::uint8_t level;
        BinOp op;
        switch (kind()) {
            case K::KeywordAnd: level = 3; op = BinOp::KeywordAnd; break;
            case K::KeywordXor: level = 2; op = BinOp::LogicalXor; break;
            case K::KeywordOr: level = 1; op = BinOp::KeywordOr; break;
            default: return left;
        }
        if (level < min_level) return left;
        advance();
        Expr right = TRY(parse_logical_expr(static_cast<std::uint8_t>(level + 1)));
        left = expr::BinaryOp{box(std::move(left)), op, box(std::move(right))};
    }
}

VmResult<Expr> Parser::parse_assignment_expr() {
    LevelGuard guard(depth_, MAX_DEPTH);
    if (!guard.ok()) return parse_error(std::string(DEPTH_EXCEEDED));
    return with_stack([&] { return parse_assignment_expr_inner(); });
}

VmResult<Expr> Parser::parse_assignment_expr_inner() {
    Span span = span_start();
    Expr left = TRY(parse_ternary());
    if (timed_out_) return left;
    AssignOp op = assign_op(kind());
    if (op.kind == AssignKind::None) return left;
    std::optional<Expr> left_copy;
    if (op.kind == AssignKind::Coalesce) left_copy = TRY(copy_operand(left, span));
    auto target = to_assign_target(left);
    advance();
    Expr value = TRY(parse_assignment_expr());
    if (!target) return value;  // not assignable: the value alone
    return build_assign(op, std::move(*target), std::move(value),
                        left_copy ? &*left_copy : nullptr);
}

VmResult<Expr> Parser::parse_ternary() {
    Expr condition = TRY(parse_null_coalesce());
    if (!at(K::Question)) return condition;
    advance();
    if (timed_out_) return timeout();
    if (eat(K::Colon)) {
        Expr else_expr = TRY(nested([&] { return parse_ternary(); }));
        return expr::Ternary{box(std::move(condition)), nullptr, box(std::move(else_expr))};
    }
    TRY_VOID(tick());
    Expr then_expr = TRY(parse_logical_expr(1));
    if (!at(K::Colon)) return std::unexpected(expected(K::Colon));
    advance();
    Expr else_expr = TRY(nested([&] { return parse_ternary(); }));
    return expr::Ternary{box(std::move(condition)), box(std::move(then_expr)),
                         box(std::move(else_expr))};
}

VmResult<Expr> Parser::parse_null_coalesce() {
    Expr left = TRY(parse_binop(0));
    if (!at(K::DoubleQuestion)) return left;
    advance();
    Expr right = TRY(nested([&] { return parse_null_coalesce(); }));
    return expr::NullCoalesce{box(std::move(left)), box(std::move(right))};
}

VmResult<Expr> Parser::parse_binop(std::uint8_t min_level) {
    Expr left = TRY(parse_unary());
    if (timed_out_) return timeout();
    while (true) {
        TRY_VOID(tick());
        if (at(K::Instanceof)) {
            left = parse_instanceof(std::move(left));
            continue;
        }
        BinLevel b = binary_level(kind());
        if (b.level == 0 || b.level < min_level) return left;
        advance();
        Span span = span_start();
        Expr right = TRY(parse_binop(static_cast<std::uint8_t>(b.level + 1)));
        AssignOp op = assign_op(kind());
        if (!timed_out_ && op.kind != AssignKind::None) {
            std::optional<Expr> right_copy;
            if (op.kind == AssignKind::Coalesce) right_copy = TRY(copy_operand(right, span));
            if (auto target = to_assign_target(right)) {
                advance();
                TRY_VOID(tick());
                Expr value = TRY(parse_logical_expr(1));
                right = build_assign(op, std::move(*target), std::move(value),
                                     right_copy ? &*right_copy : nullptr);
            }
        }
        left = expr::BinaryOp{box(std::move(left)), b.op, box(std::move(right))};
    }
}

Expr Parser::parse_instanceof(Expr left) {
    advance();
    return expr::Instanceof{box(std::move(left)), read_class_name()};
}

// A class name as written: an optional leading backslash, then identifiers
// joined by backslashes. It may be empty or end with a backslash.
std::string Parser::read_class_name() {
    std::string name;
    if (eat(K::Backslash)) name = "\\";
    while (at(K::Identifier)) {
        name += cur().text();
        advance();
        if (!eat(K::Backslash)) break;
        name += '\\';
    }
    return name;
}

VmResult<Expr> Parser::parse_unary() {
    if (timed_out_) return parse_power(TRY(parse_postfix()));
    while (at(K::Amp)) advance();
    switch (kind()) {
        case K::Print: {
            advance();
            TRY_VOID(tick());
            Expr operand = TRY(parse_logical_expr(1));
            return expr::Print{box(std::move(operand))};
        }
        case K::Plus:
        case K::Minus:
        case K::Tilde:
        case K::Exclaim: {
            bool is_not = at(K::Exclaim);
            UnaryOp op = at(K::Plus) ? UnaryOp::Plus
                         : at(K::Minus) ? UnaryOp::Negate
                         : at(K::Tilde) ? UnaryOp::BitwiseNot
                                        : UnaryOp::Not;
            advance();
            Expr operand = TRY(parse_prefix_operand(is_not));
            return expr::UnaryOp{op, box(std::move(operand))};
        }
        case K::At: {
            advance();
            Expr operand = TRY(parse_prefix_operand(false));
            return expr::ErrorSuppress{box(std::move(operand))};
        }
        case K::Increment:
        case K::Decrement: {
            bool inc = at(K::Increment);
            advance();
            Expr node;
            if (at(K::Variable)) {
                std::string name = text_of(cur());
                advance();
                if (at(K::OpenBracket) || at(K::ObjectOp)) {
                    Expr target = TRY(apply_postfix_access(expr::Variable{std::move(name)}));
                    node = expr::PreIncDecExpr{box(std::move(target)), inc};
                } else {
                    node = expr::PreIncDec{std::move(name), inc};
                }
            } else if (at(K::VariableVariable)) {
                Expr operand = TRY(parse_primary());
                node = expr::PreIncDecExpr{box(std::move(operand)), inc};
            } else {
                return parse_error(inc ? "expected variable after '++'"
                                       : "expected variable after '--'");
            }
            return parse_power(std::move(node));
        }
        case K::OpenParen: {
            const Token& name = peek(1);
            if (name.is(K::Identifier) && peek(2).is(K::CloseParen)) {
                std::optional<CastType> type;
                std::string_view t = name.text();
                if (iequals(t, "int") || iequals(t, "integer")) type = CastType::Int;
                else if (iequals(t, "bool") || iequals(t, "boolean")) type = CastType::Bool;
                else if (iequals(t, "float") || iequals(t, "double")) type = CastType::Float;
                else if (iequals(t, "string")) type = CastType::String;
                else if (iequals(t, "array")) type = CastType::Array;
                else if (iequals(t, "object")) type = CastType::Object;
                if (type) {
                    advance();
                    advance();
                    advance();
                    Expr operand = TRY(parse_prefix_operand(false));
                    return expr::Cast{*type, box(std::move(operand))};
                }
            }
            break;
        }
        default: break;
    }
    return parse_power(TRY(parse_postfix()));
}

// The operand of a prefix operator. `instanceof` binds tighter than `!`, and
// an assignable operand followed by an assignment takes the assignment:
// `!$x = f()` is `!($x = f())`, `@$x = f()` is `@($x = f())`.
VmResult<Expr> Parser::parse_prefix_operand(bool before_instanceof) {
    Span span = span_start();
    Expr operand = TRY(nested([&] { return parse_unary(); }));
    if (timed_out_) return operand;
    if (before_instanceof) {
        while (at(K::Instanceof)) operand = parse_instanceof(std::move(operand));
    }
    AssignOp op = assign_op(kind());
    if (op.kind == AssignKind::None) return operand;
    std::optional<Expr> copy;
    if (op.kind == AssignKind::Coalesce) copy = TRY(copy_operand(operand, span));
    auto target = to_assign_target(operand);
    if (!target) return operand;  // the enclosing tiers deal with the token
    advance();
    Expr value = TRY(parse_assignment_expr());
    return build_assign(op, std::move(*target), std::move(value), copy ? &*copy : nullptr);
}

// `**` binds tighter than the prefix operators and groups to the right.
VmResult<Expr> Parser::parse_power(Expr base) {
    if (timed_out_ || !at(K::Power)) return base;
    advance();
    Expr exponent = TRY(nested([&] { return parse_unary(); }));
    return expr::BinaryOp{box(std::move(base)), BinOp::Pow, box(std::move(exponent))};
}

VmResult<AssignTarget> expr_to_assign_target(Expr& e) {
    auto t = to_assign_target(e);
    if (!t) return parse_error(fmt::format("invalid assignment target: {}", debug(*t.error())));
    return std::move(*t);
}

// The conversion; on failure `e` is unchanged and the error is the part that
// cannot be assigned to, for a message built only when one is shown.
std::expected<AssignTarget, const Expr*> to_assign_target(Expr& e) {
    // First find out, without changing anything, whether the spine of
    // elements, properties and @ ends in something assignable.
    const Expr* walk = &e;
    while (true) {
        if (walk->is<expr::Variable>() || walk->is<expr::VariableVariable>() ||
            walk->is<expr::Globals>() || walk->is<expr::This>() || walk->is<expr::ListExpr>())
            break;
        if (auto* s = walk->get_if<expr::StaticAccess>(); s && s->member.starts_with('$')) break;
        if (auto* a = walk->get_if<expr::ArrayAccess>()) walk = a->base.get();
        else if (auto* p = walk->get_if<expr::PropertyAccess>()) walk = p->object.get();
        else if (auto* d = walk->get_if<expr::PropertyAccessDynamic>()) walk = d->object.get();
        else if (auto* s = walk->get_if<expr::ErrorSuppress>()) walk = s->expr.get();
        else return std::unexpected(walk);
    }

    // Then move the pieces over, outermost step first, and build the target
    // from the inside out.
    struct Step {
        enum { Index, Push, Property, DynamicProperty } kind;
        Expr index;  // also the name of a dynamic property
        std::string property;
    };
    std::vector<Step> steps;
    Expr* node = &e;
    while (true) {
        if (auto* a = node->get_if<expr::ArrayAccess>()) {
            if (a->index->is<expr::Null>()) steps.push_back({Step::Push, {}, {}});
            else steps.push_back({Step::Index, std::move(*a->index), {}});
            node = a->base.get();
        } else if (auto* p = node->get_if<expr::PropertyAccess>()) {
            steps.push_back({Step::Property, {}, std::move(p->property)});
            node = p->object.get();
        } else if (auto* d = node->get_if<expr::PropertyAccessDynamic>()) {
            steps.push_back({Step::DynamicProperty, std::move(*d->name), {}});
            node = d->object.get();
        } else if (auto* s = node->get_if<expr::ErrorSuppress>()) {
            node = s->expr.get();
        } else {
            break;
        }
    }
    AssignTarget t;
    if (auto* v = node->get_if<expr::Variable>()) t = target::Variable{std::move(v->name)};
    else if (auto* vv = node->get_if<expr::VariableVariable>())
        t = target::VariableVariable{std::move(*vv->name)};
    else if (node->is<expr::Globals>()) t = target::Variable{"GLOBALS"};
    else if (node->is<expr::This>()) t = target::Variable{"this"};
    else if (auto* l = node->get_if<expr::ListExpr>()) t = target::List{std::move(l->items)};
    else {
        auto& s = *node->get_if<expr::StaticAccess>();
        t = target::StaticProperty{std::move(s.class_name), s.member.substr(1)};
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        switch (it->kind) {
            case Step::Index:
                t = target::ArrayAccess{box(std::move(t)), std::move(it->index)};
                break;
            case Step::Push: t = target::ArrayPush{box(std::move(t))}; break;
            case Step::Property:
                t = target::ObjectProperty{box(std::move(t)), std::move(it->property)};
                break;
            case Step::DynamicProperty:
                t = target::ObjectPropertyDynamic{box(std::move(t)), std::move(it->index)};
                break;
        }
    }
    return t;
}

std::optional<std::size_t> Parser::matching_bracket() const {
    std::int32_t count = 0;
    for (std::size_t i = 0; i <= 100; ++i) {
        const Token& t = peek(i);
        if (t.is(K::OpenBracket)) {
            ++count;
        } else if (t.is(K::CloseBracket)) {
            if (count == 1) return i;
            --count;
        } else if (t.is(K::Eof)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

VmResult<Vec<Box<AssignTarget>>> Parser::parse_short_list_targets() {
    advance();
    return parse_list_target_items();
}

VmResult<Vec<Box<AssignTarget>>> Parser::parse_list_target_items() {
    Vec<Box<AssignTarget>> items;
    while (true) {
        if (timed_out_) return timeout();
        if (at(K::OpenBracket)) {
            auto m = matching_bracket();
            if (m && (peek(*m + 1).is(K::Comma) || peek(*m + 1).is(K::CloseBracket))) {
                auto inner = TRY(nested([&] { return parse_short_list_targets(); }));
                items.push_back(box(AssignTarget(target::List{std::move(inner)})));
                if (!eat(K::Comma)) break;
                continue;
            }
        }
        if (eat(K::Comma)) {
            items.emplace_back(nullptr);
            continue;
        }
        if (at(K::CloseBracket)) break;
        TRY_VOID(tick());
        Expr e = TRY(parse_logical_expr(1));
        auto t = to_assign_target(e);
        items.push_back(t ? box(std::move(*t)) : nullptr);
        if (!eat(K::Comma)) break;
    }
    TRY_VOID(expect(K::CloseBracket));
    return items;
}

VmResult<Stmt> Parser::parse_expression_or_assign_stmt() {
    if (timed_out_) return timeout();
    if (at(K::OpenBracket)) {
        auto m = matching_bracket();
        if (m && peek(*m + 1).is(K::Assign)) {
            advance();
            auto items = TRY(parse_list_target_items());
            TRY_VOID(expect(K::Assign));
            TRY_VOID(tick());
            Expr value = TRY(parse_logical_expr(1));
            expect_semicolon();
            return stmt::Assign{target::List{std::move(items)}, std::move(value)};
        }
    }
    bool starts_with_list = at(K::List);
    TRY_VOID(tick());
    Span span = span_start();
    Expr e = TRY(parse_logical_expr(1));
    if (!starts_with_list && (at(K::PowerAssign) || at(K::NullCoalesceAssign))) {
        AssignOp op = assign_op(kind());
        advance();
        std::optional<Expr> left_copy;
        if (op.kind == AssignKind::Coalesce) left_copy = TRY(copy_operand(e, span));
        AssignTarget target = TRY(assign_target_or_error(e));
        TRY_VOID(tick());
        Expr value = TRY(parse_logical_expr(1));
        expect_semicolon();
        e = build_assign(op, std::move(target), std::move(value), left_copy ? &*left_copy : nullptr);
    } else {
        expect_semicolon();
    }
    if (auto* a = e.get_if<expr::Assign>())
        return stmt::Assign{std::move(*a->target), std::move(*a->value)};
    if (auto* c = e.get_if<expr::CompoundAssign>())
        return stmt::CompoundAssign{std::move(*c->target), c->op, std::move(*c->value)};
    return stmt::Expression{std::move(e)};
}

// ---------------------------------------------------------------------------
// Postfix and primary expressions

VmResult<Expr> Parser::parse_postfix() {
    Expr base = TRY(parse_primary());
    while (true) {
        switch (kind()) {
            case K::Increment:
            case K::Decrement: {
                bool inc = at(K::Increment);
                advance();
                if (auto* v = base.get_if<expr::Variable>())
                    base = expr::PostIncDec{std::move(v->name), inc};
                else
                    base = expr::PostIncDecExpr{box(std::move(base)), inc};
                break;
            }
            case K::OpenParen: {
                if (!callable_base(base)) return base;
                advance();
                auto args = TRY(parse_call_args());
                TRY_VOID(expect(K::CloseParen));
                base = expr::FunctionCall{box(std::move(base)), std::move(args)};
                break;
            }
            case K::OpenBracket: {
                advance();
                if (eat(K::CloseBracket)) {
                    base = expr::ArrayAccess{box(std::move(base)), box(boxed_null())};
                    break;
                }
                if (timed_out_) return timeout();
                TRY_VOID(tick());
                Expr index = TRY(parse_logical_expr(1));
                TRY_VOID(expect(K::CloseBracket));
                base = expr::ArrayAccess{box(std::move(base)), box(std::move(index))};
                break;
            }
            case K::OpenBrace: {
                if (!brace_index_base(base)) return base;
                advance();
                TRY_VOID(tick());
                Expr index = TRY(parse_logical_expr(1));
                TRY_VOID(expect(K::CloseBrace));
                base = expr::ArrayAccess{box(std::move(base)), box(std::move(index))};
                break;
            }
            case K::ObjectOp: {
                advance();
                std::string member;
                if (at(K::Identifier)) {
                    member = text_of(cur());
                } else if (auto word = member_keyword(kind())) {
                    member = std::string(*word);
                } else if (at(K::Variable) || at(K::VariableVariable) || at(K::OpenBrace)) {
                    // A name computed at run time: $o->$p, $o->$$p, $o->${expr}, $o->{expr}.
                    Expr name;
                    if (at(K::Variable)) {
                        name = expr::Variable{text_of(cur())};
                        advance();
                    } else if (at(K::VariableVariable)) {
                        name = TRY(nested([&] { return parse_variable_variable(); }));
                    } else {
                        advance();
                        if (timed_out_) return timeout();
                        TRY_VOID(tick());
                        name = TRY(parse_logical_expr(1));
                        TRY_VOID(expect(K::CloseBrace));
                    }
                    if (eat(K::OpenParen)) {
                        auto args = TRY(parse_call_args());
                        TRY_VOID(expect(K::CloseParen));
                        base = expr::MethodCallDynamic{box(std::move(base)), box(std::move(name)), std::move(args)};
                    } else {
                        base = expr::PropertyAccessDynamic{box(std::move(base)), box(std::move(name))};
                    }
                    break;
                } else {
                    return base;
                }
                advance();
                if (eat(K::OpenParen)) {
                    auto args = TRY(parse_call_args());
                    TRY_VOID(expect(K::CloseParen));
                    base = expr::MethodCall{box(std::move(base)), std::move(member),
                                            std::move(args)};
                } else {
                    base = expr::PropertyAccess{box(std::move(base)), std::move(member)};
                }
                break;
            }
            case K::DoubleColon: {
                std::optional<std::string> class_name;
                if (auto* c = base.get_if<expr::ConstantRef>()) class_name = c->name;
                else if (base.is<expr::This>()) class_name = "self";
                advance();
                if (class_name) {
                    std::string member;
                    if (at(K::Class)) member = "class";
                    else if (at(K::Variable)) member = "$" + text_of(cur());
                    else if (at(K::Identifier)) member = text_of(cur());
                    else return base;
                    advance();
                    if (eat(K::OpenParen)) {
                        auto args = TRY(parse_call_args());
                        TRY_VOID(expect(K::CloseParen));
                        base = expr::StaticMethodCall{std::move(*class_name), std::move(member),
                                                      std::move(args)};
                    } else {
                        base = expr::StaticAccess{std::move(*class_name), std::move(member)};
                    }
                    break;
                }
                if (!at(K::Identifier) && !at(K::Variable) && !at(K::Class)) return base;
                // $c::m() and $c::$m(): the class is the value of the base.
                std::string member = at(K::Variable) ? "$" + text_of(cur()) : text_of(cur());
                bool is_class = at(K::Class);
                advance();
                if (eat(K::OpenParen)) {
                    auto args = TRY(parse_call_args());
                    TRY_VOID(expect(K::CloseParen));
                    if (!is_class) {
                        base = expr::StaticMethodCallDynamic{box(std::move(base)), std::move(member), std::move(args)};
                        break;
                    }
                }
                base = boxed_null();
                break;
            }
            default: return base;
        }
    }
}

VmResult<Expr> Parser::parse_primary() {
    const Token& t = cur();
    switch (t.kind()) {
        case K::IntLiteral: advance(); return expr::IntLiteral{t.int_value()};
        case K::FloatLiteral: advance(); return expr::FloatLiteral{t.float_value()};
        case K::StringLiteral: {
            expr::StringLiteral s{std::string(t.bytes())};
            advance();
            return s;
        }
        case K::Identifier: {
            std::string_view name = t.text();
            if (iequals(name, "true")) { advance(); return expr::True{}; }
            if (iequals(name, "false")) { advance(); return expr::False{}; }
            if (iequals(name, "null")) { advance(); return expr::Null{}; }
            if (iequals(name, "array")) return parse_array_literal_keyword();
            return parse_named_call_or_constant();
        }
        case K::Variable: {
            std::string name = text_of(t);
            advance();
            if (name == "this") return expr::This{};
            if (name == "GLOBALS") return expr::Globals{};
            return expr::Variable{std::move(name)};
        }
        case K::VariableVariable: return parse_variable_variable();
        case K::Function:
            if (peek().is(K::Amp) || peek().is(K::OpenParen)) {
                advance();
                eat(K::Amp);
                return parse_closure_expr();
            }
            break;
        case K::Eval:
        case K::Assert: {
            bool is_eval = t.is(K::Eval);
            if (peek().is(K::OpenParen)) return parse_eval_or_assert(is_eval);
            advance();
            return expr::ConstantRef{is_eval ? "eval" : "assert"};
        }
        case K::CreateFunction:
            if (peek().is(K::OpenParen)) return parse_create_function_call();
            advance();
            return expr::ConstantRef{"create_function"};
        case K::Define: return parse_define();
        case K::List: return parse_list_expr();
        case K::Isset: return parse_isset();
        case K::Empty: {
            advance();
            TRY_VOID(expect(K::OpenParen));
            Expr e = TRY(parse_expression());
            TRY_VOID(expect(K::CloseParen));
            return expr::EmptyCheck{box(std::move(e))};
        }
        case K::Die: {
            advance();
            if (!eat(K::OpenParen)) return expr::Die{};
            if (eat(K::CloseParen)) return expr::Die{};
            Expr e = TRY(parse_expression());
            TRY_VOID(expect(K::CloseParen));
            return expr::Die{box(std::move(e))};
        }
        case K::New: return parse_new();
        case K::Include:
        case K::IncludeOnce:
        case K::Require:
        case K::RequireOnce:
            advance();
            if (timed_out_) return timeout();
            TRY_VOID(tick());
            TRY(parse_logical_expr(1));
            return expr::Null{};
        case K::Backslash:
            advance();
            if (!at(K::Identifier)) return parse_error("expected identifier after '\\'");
            return parse_named_call_or_constant();
        case K::OpenParen: return parse_paren_expr();
        case K::OpenBracket: {
            // `[$a, $b] = ...` inside an expression destructures as list() does.
            if (auto m = matching_bracket(); m && peek(*m + 1).is(K::Assign))
                return expr::ListExpr{TRY(nested([&] { return parse_short_list_targets(); }))};
            advance();
            auto elements = TRY(parse_array_elements(K::CloseBracket));
            TRY_VOID(expect(K::CloseBracket));
            return expr::ArrayLiteral{std::move(elements)};
        }
        case K::Eof: return parse_error("unexpected end of input");
        default: break;
    }
    if (quiet_) return parse_error("unexpected token");
    return parse_error(fmt::format("unexpected token: {}", t.debug()));
}

VmResult<Expr> Parser::parse_variable_variable() {
    advance();
    if (at(K::Identifier) || at(K::Variable)) {
        Expr name = expr::Variable{text_of(cur())};
        advance();
        return expr::VariableVariable{box(std::move(name))};
    }
    if (eat(K::OpenBrace)) {
        Expr name = TRY(parse_expression());
        TRY_VOID(expect(K::CloseBrace));
        return expr::VariableVariable{box(std::move(name))};
    }
    Expr name = TRY(nested([&] { return parse_primary(); }));
    return expr::VariableVariable{box(std::move(name))};
}

VmResult<Expr> Parser::parse_define() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    TRY_VOID(tick());
    Expr name = TRY(parse_logical_expr(1));
    TRY_VOID(expect(K::Comma));
    TRY_VOID(tick());
    Expr value = TRY(parse_logical_expr(1));
    if (eat(K::Comma)) {
        if (tick()) (void)parse_logical_expr(1);
    }
    TRY_VOID(expect(K::CloseParen));
    return expr::DefineCall{box(std::move(name)), box(std::move(value))};
}

VmResult<Expr> Parser::parse_list_expr() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    expr::ListExpr node;
    while (!at(K::CloseParen)) {
        if (eat(K::Comma)) {
            node.items.emplace_back(nullptr);
            continue;
        }
        TRY_VOID(tick());
        Expr e = TRY(parse_logical_expr(1));
        auto t = to_assign_target(e);
        node.items.push_back(t ? box(std::move(*t)) : nullptr);
        if (!eat(K::Comma)) break;
    }
    TRY_VOID(expect(K::CloseParen));
    return node;
}

VmResult<Expr> Parser::parse_isset() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    expr::Isset node;
    TRY_VOID(tick());
    node.args.push_back(TRY(parse_logical_expr(1)));
    while (eat(K::Comma)) {
        TRY_VOID(tick());
        node.args.push_back(TRY(parse_logical_expr(1)));
    }
    TRY_VOID(expect(K::CloseParen));
    return node;
}

VmResult<Expr> Parser::parse_new() {
    advance();
    std::string name;
    if (at(K::Identifier) || at(K::Backslash)) {
        if (eat(K::Backslash)) name = "\\";
        if (at(K::Identifier)) {
            name += cur().text();
            advance();
        }
        while (eat(K::Backslash)) {
            if (at(K::Identifier)) {
                name += '\\';
                name += cur().text();
                advance();
            }
        }
    } else if (eat(K::Static)) {
        name = "static";
    } else {
        // A computed class: read it all, keep nothing.
        TRY(nested([&] { return parse_primary(); }));
        if (eat(K::OpenParen)) {
            TRY(parse_call_args());
            TRY_VOID(expect(K::CloseParen));
        }
        return expr::Null{};
    }
    ExprList args;
    if (eat(K::OpenParen)) {
        args = TRY(parse_call_args());
        TRY_VOID(expect(K::CloseParen));
    }
    return expr::New{std::move(name), std::move(args)};
}

VmResult<Expr> Parser::parse_named_call_or_constant() {
    if (!at(K::Identifier)) return parse_error("expected identifier");
    std::string name = text_of(cur());
    advance();
    if (!eat(K::OpenParen)) return expr::ConstantRef{std::move(name)};
    auto args = TRY(parse_call_args());
    TRY_VOID(expect(K::CloseParen));
    if (iequals(name, "defined") && args.size() == 1)
        return expr::DefinedCall{box(std::move(args[0]))};
    return expr::FunctionCall{box(Expr(expr::StringLiteral{std::move(name)})), std::move(args)};
}

VmResult<Expr> Parser::parse_array_literal_keyword() {
    advance();
    if (timed_out_ || !at(K::OpenParen)) return std::unexpected(expected(K::OpenParen));
    advance();
    auto elements = TRY(parse_array_elements(K::CloseParen));
    TRY_VOID(expect(K::CloseParen));
    return expr::ArrayLiteral{std::move(elements)};
}

VmResult<Expr> Parser::parse_paren_expr() {
    advance();
    if (timed_out_) return timeout();
    TRY_VOID(tick());
    Expr e = TRY(parse_logical_expr(1));
    TRY_VOID(expect(K::CloseParen));
    return e;
}

VmResult<ExprList> Parser::parse_call_args() {
    ExprList args;
    if (at(K::CloseParen)) return args;
    while (true) {
        eat(K::Ellipsis);
        if (timed_out_) return timeout();
        TRY_VOID(tick());
        args.push_back(TRY(parse_logical_expr(1)));
        if (!eat(K::Comma)) return args;
    }
}

VmResult<Vec<ArrayElement>> Parser::parse_array_elements(TokenKind close) {
    if (timed_out_) return timeout();
    Vec<ArrayElement> out;
    while (true) {
        if (at(close)) return out;
        TRY_VOID(tick());
        Expr e = TRY(parse_logical_expr(1));
        if (eat(K::Arrow)) {
            if (timed_out_) return timeout();
            TRY_VOID(tick());
            Expr v = TRY(parse_logical_expr(1));
            out.push_back(ArrayElement{box(std::move(e)), std::move(v)});
        } else {
            out.push_back(ArrayElement{nullptr, std::move(e)});
        }
        if (!eat(K::Comma)) return out;
        if (timed_out_) return timeout();
    }
}

VmResult<Expr> Parser::parse_closure_expr() {
    TRY_VOID(expect(K::OpenParen));
    ParamList params = TRY(parse_func_params());
    TRY_VOID(expect(K::CloseParen));
    expr::Closure node;
    if (eat(K::Use)) {
        TRY_VOID(expect(K::OpenParen));
        while (true) {
            bool by_ref = eat(K::Amp);
            if (!at(K::Variable)) break;
            node.use_vars.emplace_back(text_of(cur()), by_ref);
            advance();
            if (!eat(K::Comma)) break;
        }
        TRY_VOID(expect(K::CloseParen));
    }
    skip_return_type_hint();
    StmtList body = TRY(parse_block_inner(false));
    node.params = share(std::move(params));
    node.body = share(std::move(body));
    return node;
}

VmResult<Expr> Parser::parse_create_function_call() {
    advance();
    TRY_VOID(expect(K::OpenParen));
    ExprList args;
    if (!at(K::CloseParen)) {
        TRY_VOID(tick());
        args.push_back(TRY(parse_logical_expr(1)));
        while (eat(K::Comma)) {
            if (at(K::CloseParen)) break;
            TRY_VOID(tick());
            args.push_back(TRY(parse_logical_expr(1)));
        }
    }
    TRY_VOID(expect(K::CloseParen));
    return expr::FunctionCall{box(Expr(expr::StringLiteral{"create_function"})), std::move(args)};
}

VmResult<Expr> Parser::apply_postfix_access(Expr base) {
    while (true) {
        if (eat(K::OpenBracket)) {
            if (timed_out_) return timeout();
            if (eat(K::CloseBracket)) {
                base = expr::ArrayAccess{box(std::move(base)), box(boxed_null())};
                continue;
            }
            TRY_VOID(tick());
            Expr index = TRY(parse_logical_expr(1));
            TRY_VOID(expect(K::CloseBracket));
            base = expr::ArrayAccess{box(std::move(base)), box(std::move(index))};
        } else if (eat(K::ObjectOp)) {
            if (at(K::Variable))
                base = expr::PropertyAccessDynamic{box(std::move(base)), box(Expr(expr::Variable{text_of(cur())}))};
            else if (at(K::Identifier))
                base = expr::PropertyAccess{box(std::move(base)), text_of(cur())};
            else
                return base;
            advance();
        } else {
            return base;
        }
    }
}

VmResult<StmtList> parse(const tokenizer::TokenList& tokens, Parser::Deadline deadline) {
    return Parser(tokens.tokens(), deadline).parse();
}

}  // namespace kestrion::php_vm::parser
