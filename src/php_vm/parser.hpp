#pragma once
// Error-tolerant recursive-descent parser from PHP tokens to the syntax tree.
//
// A statement that fails to parse is skipped and parsing goes on; only a
// Timeout ends a parse early. Two nesting counters bound the recursion:
// assignment-expression levels (MAX_DEPTH) and every other recursive rule
// (statements, prefix operators and casts, chained ?: and ??, nested
// variable variables, new new ...; MAX_NESTING). At each of those levels the
// parser continues on a fresh stack segment when the thread stack runs low.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "php_vm/ast.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm/value.hpp"

namespace kestrion::php_vm::parser {

using tokenizer::Token;
using tokenizer::TokenKind;
using value::VmError;
using value::VmResult;

class Parser {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;

    static constexpr std::uint32_t MAX_DEPTH = 256;
    static constexpr std::uint32_t MAX_NESTING = 1024;

    // `tokens` ends with Eof and must outlive the parser.
    explicit Parser(std::span<const Token> tokens, Deadline deadline = std::nullopt)
        : tokens_(tokens), deadline_(deadline) {}

    // The whole script. Fails only with Timeout.
    VmResult<ast::StmtList> parse();
    // One statement at the current position.
    VmResult<ast::Stmt> parse_statement();
    // One full expression (a deadline tick, then the expression grammar).
    VmResult<ast::Expr> parse_expression();

    std::size_t position() const { return pos_; }
    bool timed_out() const { return timed_out_; }
    // Ends the parse with MemoryLimit once this thread's syntax trees hold
    // more than `limit` bytes (ast::tree_bytes), looked at on every tick.
    void set_tree_limit(std::int64_t limit) { tree_limit_ = limit; }

private:
    // Token primitives.
    const Token& cur() const;
    const Token& peek(std::size_t ahead = 1) const;
    TokenKind kind() const { return cur().kind(); }
    bool at(TokenKind k) const { return cur().kind() == k; }
    void advance();
    bool eat(TokenKind k);
    VmResult<void> expect(TokenKind k);
    void expect_semicolon();
    VmResult<void> tick();
    VmError expected(TokenKind k) const;
    VmResult<ast::AssignTarget> assign_target_or_error(ast::Expr& e) const;

    template <class F>
    auto nested(F&& f) -> decltype(f());

    // Where an operand began, for sizing the copy `??=` makes of it.
    struct Span {
        std::size_t pos;
        std::uint64_t copied;
    };
    Span span_start() const { return {pos_, copied_}; }
    VmResult<ast::Expr> copy_operand(const ast::Expr& e, Span span);
    static constexpr std::uint64_t COPY_ALLOWANCE = 1 << 16;

    // Statements and blocks.
    VmResult<ast::StmtList> parse_block_inner(bool depth_aware);
    VmResult<ast::StmtList> parse_statement_list(std::initializer_list<TokenKind> ends);
    void recover_plain();
    void recover_balanced();
    VmResult<ast::Stmt> parse_statement_inner();
    VmResult<ast::Stmt> parse_stray_else();
    VmResult<ast::Stmt> parse_stray_elseif();
    VmResult<ast::Stmt> parse_stray_catch();
    VmResult<ast::StmtList> parse_body();
    VmResult<ast::Expr> parse_condition();

    // Control flow.
    VmResult<ast::Stmt> parse_if();
    VmResult<ast::Stmt> parse_if_alternative(ast::Expr condition);
    VmResult<ast::Stmt> parse_while();
    VmResult<ast::Stmt> parse_do_while();
    VmResult<ast::Stmt> parse_for();
    VmResult<ast::Stmt> parse_for_inner_stmt();
    VmResult<ast::Stmt> parse_foreach();
    VmResult<std::string> parse_foreach_var(ast::StmtList& prelude);
    VmResult<ast::Stmt> parse_switch();
    VmResult<ast::Stmt> parse_break_or_continue(bool is_break);
    VmResult<ast::Stmt> parse_return();
    VmResult<ast::Stmt> parse_goto();
    VmResult<ast::Stmt> parse_label();

    // Declarations and other statements.
    void skip_type_name();
    void skip_type();
    void skip_return_type_hint();
    void skip_qualified_name();
    void skip_failed_declaration();
    void skip_rest_of_block(std::int32_t depth);
    VmResult<ast::Stmt> parse_function_or_closure();
    // A constructor parameter declared with a visibility: also a property.
    struct Promoted {
        std::string name;
        ast::Visibility visibility;
    };
    VmResult<ast::ParamList> parse_func_params(std::vector<Promoted>* promoted = nullptr);
    VmResult<ast::Stmt> parse_class_like();
    VmResult<ast::Stmt> parse_class_body(ast::ClassDef def, bool is_abstract);
    VmResult<ast::Stmt> parse_class_members(ast::ClassDef def, bool is_abstract);
    bool typed_property_ahead() const;
    VmResult<ast::Stmt> parse_try_catch();
    VmResult<ast::Stmt> parse_throw();
    VmResult<ast::Stmt> parse_global();
    VmResult<ast::Stmt> parse_static();
    VmResult<ast::Stmt> parse_unset();
    VmResult<ast::Stmt> parse_echo();
    VmResult<ast::Stmt> parse_namespace();
    VmResult<ast::Stmt> parse_use_statement();
    VmResult<ast::Stmt> parse_include_statement();
    VmResult<ast::Stmt> parse_const_statement();
    VmResult<ast::Expr> parse_eval_or_assert(bool is_eval);

    // Expressions.
    VmResult<ast::Expr> parse_logical_expr(std::uint8_t min_level);
    VmResult<ast::Expr> parse_assignment_expr();
    VmResult<ast::Expr> parse_assignment_expr_inner();
    VmResult<ast::Expr> parse_ternary();
    VmResult<ast::Expr> parse_null_coalesce();
    VmResult<ast::Expr> parse_binop(std::uint8_t min_level);
    VmResult<ast::Expr> parse_unary();
    VmResult<ast::Expr> parse_prefix_operand(bool before_instanceof);
    ast::Expr parse_instanceof(ast::Expr left);
    std::string read_class_name();
    VmResult<ast::Expr> parse_power(ast::Expr base);
    VmResult<ast::Vec<ast::Box<ast::AssignTarget>>> parse_short_list_targets();
    VmResult<ast::Vec<ast::Box<ast::AssignTarget>>> parse_list_target_items();
    std::optional<std::size_t> matching_bracket() const;
    VmResult<ast::Stmt> parse_expression_or_assign_stmt();

    // Postfix and primary expressions.
    VmResult<ast::Expr> parse_postfix();
    VmResult<ast::Expr> parse_primary();
    VmResult<ast::Expr> apply_postfix_access(ast::Expr base);
    VmResult<ast::Expr> parse_paren_expr();
    VmResult<ast::ExprList> parse_call_args();
    VmResult<ast::Vec<ast::ArrayElement>> parse_array_elements(TokenKind close);
    VmResult<ast::Expr> parse_closure_expr();
    VmResult<ast::Expr> parse_create_function_call();
    VmResult<ast::Expr> parse_array_literal_keyword();
    VmResult<ast::Expr> parse_named_call_or_constant();
    VmResult<ast::Expr> parse_variable_variable();
    VmResult<ast::Expr> parse_define();
    VmResult<ast::Expr> parse_list_expr();
    VmResult<ast::Expr> parse_isset();
    VmResult<ast::Expr> parse_new();

    std::span<const Token> tokens_;
    Deadline deadline_;
    std::size_t pos_ = 0;
    std::uint32_t steps_ = 0;
    std::uint32_t depth_ = 0;
    std::uint32_t nesting_ = 0;
    std::uint64_t copied_ = 0;  // tokens' worth of operands copied for `??=`
    bool timed_out_ = false;  // also set when the tree limit stops the parse
    std::optional<std::int64_t> tree_limit_;
    bool out_of_memory_ = false;
    // The failed statement's declaration body was skipped whole: the
    // position is already where the next statement starts.
    bool declaration_skipped_ = false;
    // Errors are only dropped: their messages name nothing they saw.
    bool quiet_ = false;
};

// Converts an expression into an assignment target. On success the parts the
// target keeps are moved out of `e` (the caller drops it); on failure `e` is
// left as it was and the error names the part that cannot be assigned to.
VmResult<ast::AssignTarget> expr_to_assign_target(ast::Expr& e);
// The same without a message: on failure, the part that cannot be assigned to.
std::expected<ast::AssignTarget, const ast::Expr*> to_assign_target(ast::Expr& e);

// Parses a whole token list (see Parser::parse).
VmResult<ast::StmtList> parse(const tokenizer::TokenList& tokens,
                              Parser::Deadline deadline = std::nullopt);

}  // namespace kestrion::php_vm::parser
