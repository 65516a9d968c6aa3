#pragma once
// PHP syntax tree: what the parser builds and the evaluator walks.
//
// Every node owns its children. Variants are std::variant alternatives whose
// index is the node's number in the tree's vocabulary (Expr::IntLiteral is 0,
// Expr::Instanceof is 41, the members named at run time follow). The bodies and parameter lists of functions,
// closures and methods, and whole class definitions, are shared immutable
// nodes (Shared<T>): the evaluator may keep them alive past the parse and
// hand them around without copying. Destroying, copying and rendering a tree
// is safe for trees deeper than any thread stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace kestrion::php_vm::ast {

struct Expr;
struct Stmt;
struct AssignTarget;
struct ArrayElement;
struct FuncParam;
struct SwitchCase;
struct CatchClause;
struct ClassDef;

namespace detail {
// Bytes held by this thread's syntax trees (see tree_bytes).
extern thread_local constinit std::int64_t TREE_BYTES;
}  // namespace detail

// Bytes this thread's syntax trees hold: boxed nodes, the storage of every
// list, shared nodes with the texts in them, and the texts of the statement
// lists a TreeTexts charges. A sandbox run is held to its memory limit by it.
inline std::int64_t tree_bytes() noexcept { return detail::TREE_BYTES; }

// The allocator of the tree's lists: their storage is counted in tree_bytes.
template <class T>
struct TreeAllocator {
    using value_type = T;
    TreeAllocator() noexcept = default;
    template <class U>
    TreeAllocator(const TreeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        detail::TREE_BYTES += static_cast<std::int64_t>(n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        detail::TREE_BYTES -= static_cast<std::int64_t>(n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const TreeAllocator&, const TreeAllocator&) noexcept { return true; }
};
template <class T>
using Vec = std::vector<T, TreeAllocator<T>>;

// Owning pointer whose copy is a deep copy. Null only where a field is
// optional (documented at the field) or after a move.
template <class T>
class Box {
public:
    Box() noexcept = default;
    Box(std::nullptr_t) noexcept {}
    explicit Box(T value) : p_(new T(std::move(value))) { detail::TREE_BYTES += sizeof(T); }
    Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {
        if (p_) detail::TREE_BYTES += sizeof(T);
    }
    Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Box& operator=(const Box& o) {
        if (this != &o) Box(o).swap(*this);
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        Box(std::move(o)).swap(*this);
        return *this;
    }
    ~Box() {
        if (p_) detail::TREE_BYTES -= sizeof(T);
        delete p_;
    }

    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(Box& o) noexcept { std::swap(p_, o.p_); }

private:
    T* p_ = nullptr;
};

template <class T>
Box<T> box(T value) {
    return Box<T>(std::move(value));
}

// Immutable node shared by every holder; never null.
template <class T>
using Shared = std::shared_ptr<const T>;

using StmtList = Vec<Stmt>;
using ParamList = Vec<FuncParam>;
using ExprList = Vec<Expr>;

enum class BinOp : std::uint8_t {
    Add, Sub, Mul, Div, Mod, Concat, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
    Equal, NotEqual, Identical, NotIdentical, Less, Greater, LessEq, GreaterEq,
    LogicalAnd, LogicalOr, LogicalXor, KeywordAnd, KeywordOr,
    Pow,  // **, right-associative
};
enum class UnaryOp : std::uint8_t { Negate, Not, BitwiseNot, Plus };
enum class CastType : std::uint8_t { Int, Float, String, Bool, Array, Object };
enum class CompoundOp : std::uint8_t {
    Concat, Add, Sub, Mul, Div, Mod, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
    Pow,  // **=
};
enum class Visibility : std::uint8_t { Public, Protected, Private };

std::string_view name(BinOp op);
std::string_view name(UnaryOp op);
std::string_view name(CastType t);
std::string_view name(CompoundOp op);
std::string_view name(Visibility v);

// Where the evaluator keeps what a variable node last resolved to: an index
// into the evaluator's own table, checked there against the node's address.
// A copied or moved node starts without one (its address is another).
struct SlotHint {
    static constexpr std::uint32_t NONE = UINT32_MAX;
    mutable std::uint32_t index = NONE;
    SlotHint() noexcept = default;
    SlotHint(const SlotHint&) noexcept {}
    SlotHint& operator=(const SlotHint&) noexcept {
        index = NONE;
        return *this;
    }
};

// Whether an operand runs no code and stores into no variable, once the
// evaluator has asked (-1: not yet): it follows from the operand's shape.
struct QuietHint {
    mutable std::int8_t known = -1;
};

namespace expr {
struct IntLiteral { std::int64_t value = 0; };
struct FloatLiteral { double value = 0; };
struct StringLiteral { std::string bytes; };
struct Null {};
struct True {};
struct False {};
struct Variable { std::string name; SlotHint slot = {}; };  // without the dollar sign
struct VariableVariable { Box<Expr> name; };         // its value names the variable
struct Globals {};
struct ArrayAccess { Box<Expr> base; Box<Expr> index; QuietHint quiet_index = {}; };  // index Null: empty "[]"
struct FunctionCall { Box<Expr> name; ExprList args; };  // StringLiteral name: call by name
struct Eval { Box<Expr> code; };
struct Assert { Box<Expr> arg; };
struct DefineCall { Box<Expr> name; Box<Expr> value; };
struct DefinedCall { Box<Expr> name; };
struct Isset { ExprList args; };
struct EmptyCheck { Box<Expr> arg; };
struct Die { Box<Expr> arg; };                       // null: no argument
struct BinaryOp { Box<Expr> left; ast::BinOp op{}; Box<Expr> right; QuietHint quiet_right = {}; };
struct UnaryOp { ast::UnaryOp op{}; Box<Expr> operand; };
struct PreIncDec { std::string var; bool is_increment = true; SlotHint slot = {}; };
struct PostIncDec { std::string var; bool is_increment = true; SlotHint slot = {}; };
struct PreIncDecExpr { Box<Expr> expr; bool is_increment = true; };
struct PostIncDecExpr { Box<Expr> expr; bool is_increment = true; };
struct Ternary { Box<Expr> condition; Box<Expr> then_expr; Box<Expr> else_expr; };  // then null: "?:"
struct NullCoalesce { Box<Expr> left; Box<Expr> right; };
struct ArrayLiteral { Vec<ArrayElement> elements; };
struct Cast { CastType type{}; Box<Expr> expr; };
struct ErrorSuppress { Box<Expr> expr; };
struct Assign { Box<AssignTarget> target; Box<Expr> value; };
struct CompoundAssign { Box<AssignTarget> target; CompoundOp op{}; Box<Expr> value; };
struct ListExpr { Vec<Box<AssignTarget>> items; };  // null item: skipped position
struct Print { Box<Expr> expr; };
struct ConstantRef { std::string name; };
struct New { std::string class_name; ExprList args; };
struct MethodCall { Box<Expr> object; std::string method; ExprList args; };
struct PropertyAccess { Box<Expr> object; std::string property; };
struct StaticMethodCall { std::string class_name; std::string method; ExprList args; };
struct StaticAccess { std::string class_name; std::string member; };  // "$p", "X" or "class"
struct Closure {
    Shared<ParamList> params;
    Shared<StmtList> body;
    Vec<std::pair<std::string, bool>> use_vars;  // name, by reference
};
struct This {};
struct Instanceof { Box<Expr> expr; std::string class_name; };
// Members named at run time: $o->$p, $o->{expr}, $o->$p(...), $c::m(...).
struct PropertyAccessDynamic { Box<Expr> object; Box<Expr> name; };
struct MethodCallDynamic { Box<Expr> object; Box<Expr> name; ExprList args; };
// The class is the value of class_expr (a name or an object); a method
// written with a "$" is named by that variable's value.
struct StaticMethodCallDynamic { Box<Expr> class_expr; std::string method; ExprList args; };
}  // namespace expr

// The five largest variants live in a box of their own, so that an Expr
// stays at 48 bytes; is(), get_if() and visit() hide the box.
template <class T>
inline constexpr bool boxed_variant =
    std::is_same_v<T, expr::New> || std::is_same_v<T, expr::MethodCall> ||
    std::is_same_v<T, expr::StaticMethodCall> || std::is_same_v<T, expr::StaticAccess> ||
    std::is_same_v<T, expr::Closure> || std::is_same_v<T, expr::StaticMethodCallDynamic>;
template <class T>
using ExprAlt = std::conditional_t<boxed_variant<T>, Box<T>, T>;

template <class T>
concept ExprVariant =
    std::is_same_v<T, expr::IntLiteral> || std::is_same_v<T, expr::FloatLiteral> ||
    std::is_same_v<T, expr::StringLiteral> || std::is_same_v<T, expr::Null> ||
    std::is_same_v<T, expr::True> || std::is_same_v<T, expr::False> ||
    std::is_same_v<T, expr::Variable> || std::is_same_v<T, expr::VariableVariable> ||
    std::is_same_v<T, expr::Globals> || std::is_same_v<T, expr::ArrayAccess> ||
    std::is_same_v<T, expr::FunctionCall> || std::is_same_v<T, expr::Eval> ||
    std::is_same_v<T, expr::Assert> || std::is_same_v<T, expr::DefineCall> ||
    std::is_same_v<T, expr::DefinedCall> || std::is_same_v<T, expr::Isset> ||
    std::is_same_v<T, expr::EmptyCheck> || std::is_same_v<T, expr::Die> ||
    std::is_same_v<T, expr::BinaryOp> || std::is_same_v<T, expr::UnaryOp> ||
    std::is_same_v<T, expr::PreIncDec> || std::is_same_v<T, expr::PostIncDec> ||
    std::is_same_v<T, expr::PreIncDecExpr> || std::is_same_v<T, expr::PostIncDecExpr> ||
    std::is_same_v<T, expr::Ternary> || std::is_same_v<T, expr::NullCoalesce> ||
    std::is_same_v<T, expr::ArrayLiteral> || std::is_same_v<T, expr::Cast> ||
    std::is_same_v<T, expr::ErrorSuppress> || std::is_same_v<T, expr::Assign> ||
    std::is_same_v<T, expr::CompoundAssign> || std::is_same_v<T, expr::ListExpr> ||
    std::is_same_v<T, expr::Print> || std::is_same_v<T, expr::ConstantRef> ||
    std::is_same_v<T, expr::New> || std::is_same_v<T, expr::MethodCall> ||
    std::is_same_v<T, expr::PropertyAccess> || std::is_same_v<T, expr::StaticMethodCall> ||
    std::is_same_v<T, expr::StaticAccess> || std::is_same_v<T, expr::Closure> ||
    std::is_same_v<T, expr::This> || std::is_same_v<T, expr::Instanceof> ||
    std::is_same_v<T, expr::PropertyAccessDynamic> || std::is_same_v<T, expr::MethodCallDynamic> ||
    std::is_same_v<T, expr::StaticMethodCallDynamic>;

struct Expr {
    using Node = std::variant<
        expr::IntLiteral, expr::FloatLiteral, expr::StringLiteral, expr::Null, expr::True,
        expr::False, expr::Variable, expr::VariableVariable, expr::Globals, expr::ArrayAccess,
        expr::FunctionCall, expr::Eval, expr::Assert, expr::DefineCall, expr::DefinedCall,
        expr::Isset, expr::EmptyCheck, expr::Die, expr::BinaryOp, expr::UnaryOp,
        expr::PreIncDec, expr::PostIncDec, expr::PreIncDecExpr, expr::PostIncDecExpr,
        expr::Ternary, expr::NullCoalesce, expr::ArrayLiteral, expr::Cast, expr::ErrorSuppress,
        expr::Assign, expr::CompoundAssign, expr::ListExpr, expr::Print, expr::ConstantRef,
        ExprAlt<expr::New>, ExprAlt<expr::MethodCall>, expr::PropertyAccess,
        ExprAlt<expr::StaticMethodCall>, ExprAlt<expr::StaticAccess>, ExprAlt<expr::Closure>,
        expr::This, expr::Instanceof, expr::PropertyAccessDynamic, expr::MethodCallDynamic,
        ExprAlt<expr::StaticMethodCallDynamic>>;
    Node node;

    Expr() : node(expr::Null{}) {}
    template <class T>
        requires ExprVariant<std::remove_cvref_t<T>>
    Expr(T&& alt) : node(wrap(std::forward<T>(alt))) {}
    Expr(const Expr& o);
    // A moved-from Expr is Null, so that the many temporaries the parser
    // moves through die without a look at their (moved-away) children.
    Expr(Expr&& o) noexcept : node(std::move(o.node)) {
        if (!o.is_leaf()) o.node.emplace<expr::Null>();
    }
    Expr& operator=(const Expr& o);
    Expr& operator=(Expr&& o) noexcept;
    ~Expr() {
        if (!is_leaf()) dismantle();
    }

    // Variants that own no child node.
    bool is_leaf() const noexcept {
        switch (node.index()) {
            case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 8:
            case 20: case 21: case 33: case 38: case 40: return true;
            default: return false;
        }
    }

    template <class T>
    bool is() const noexcept { return std::holds_alternative<ExprAlt<T>>(node); }
    template <class T>
    T* get_if() noexcept {
        auto* p = std::get_if<ExprAlt<T>>(&node);
        if constexpr (boxed_variant<T>) return p ? p->get() : nullptr;
        else return p;
    }
    template <class T>
    const T* get_if() const noexcept {
        return const_cast<Expr*>(this)->get_if<T>();
    }
    // Calls f with the variant's struct (never with its box).
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& a) -> decltype(auto) { return f(unbox(a)); }, node);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& a) -> decltype(auto) { return f(unbox(a)); }, node);
    }

private:
    template <class T>
    static ExprAlt<std::remove_cvref_t<T>> wrap(T&& alt) {
        if constexpr (boxed_variant<std::remove_cvref_t<T>>) return box(std::forward<T>(alt));
        else return std::forward<T>(alt);
    }
    template <class T>
    static T& unbox(Box<T>& b) { return *b; }
    template <class T>
    static const T& unbox(const Box<T>& b) { return *b; }
    template <class T>
    static T& unbox(T& a) { return a; }
    template <class T>
    static const T& unbox(const T& a) { return a; }

    void dismantle() noexcept;
};
// Tree bytes are counted by node size: a variable's place hint fits in what
// the largest variant already takes.
static_assert(sizeof(Expr) <= 48);

namespace target {
struct Variable { std::string name; SlotHint slot = {}; };  // also "this" and "GLOBALS"
struct VariableVariable { Expr name; };
struct ArrayAccess { Box<AssignTarget> base; Expr index; };
struct ArrayPush { Box<AssignTarget> base; };
struct List { Vec<Box<AssignTarget>> items; };  // null item: skipped position
struct ObjectProperty { Box<AssignTarget> object; std::string property; };
struct ObjectPropertyDynamic { Box<AssignTarget> object; Expr property; };  // $o->$p, $o->{expr}
struct StaticProperty { std::string class_name; std::string property; };  // property without "$"
}  // namespace target

struct AssignTarget {
    using Node = std::variant<target::Variable, target::VariableVariable, target::ArrayAccess,
                              target::ArrayPush, target::List, target::ObjectProperty,
                              target::ObjectPropertyDynamic, target::StaticProperty>;
    Node node;

    AssignTarget() : node(target::Variable{}) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, AssignTarget> &&
                 std::is_constructible_v<Node, T &&>)
    AssignTarget(T&& alt) : node(std::forward<T>(alt)) {}
    AssignTarget(const AssignTarget& o);
    AssignTarget(AssignTarget&& o) noexcept = default;
    AssignTarget& operator=(const AssignTarget& o);
    AssignTarget& operator=(AssignTarget&& o) noexcept;
    ~AssignTarget();

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(node); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&node); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&node); }
};

struct ArrayElement {
    Box<Expr> key;  // null: positional element
    Expr value;
};

struct FuncParam {
    std::string name;     // without the dollar sign
    Box<Expr> default_;   // null: no default (renders as the field "default")
    bool by_reference = false;
};

struct ClassProperty {
    std::string name;
    Box<Expr> default_;  // null: no default
    bool is_static = false;
    Visibility visibility = Visibility::Public;
};

struct ClassMethod {
    std::string name;
    Shared<ParamList> params;
    Shared<StmtList> body;
    bool is_static = false;
    Visibility visibility = Visibility::Public;
};

struct ClassConstant {
    std::string name;
    Expr value;
};

struct SwitchCase {
    Box<Expr> value;  // null: default
    StmtList body;
};

struct CatchClause {
    std::optional<std::string> type_name;
    std::string var_name;
    StmtList body;
};

struct ClassDef {
    std::string name;
    std::optional<std::string> parent;
    Vec<ClassProperty> properties;
    Vec<ClassMethod> methods;
    Vec<ClassConstant> constants;
};

namespace stmt {
struct Expression { Expr expr; };
struct Echo { ExprList args; };
struct Assign { AssignTarget target; Expr value; };
struct CompoundAssign { AssignTarget target; CompoundOp op{}; Expr value; };
struct If {
    Expr condition;
    StmtList then_body;
    Vec<std::pair<Expr, StmtList>> elseif_clauses;
    std::optional<StmtList> else_body;
};
struct While { Expr condition; StmtList body; };
struct DoWhile { StmtList body; Expr condition; };
struct For { StmtList init; ExprList condition; StmtList update; StmtList body; };
struct ForEach {
    Expr iterable;
    std::optional<std::string> key_var;
    std::string value_var;
    StmtList body;
};
struct Switch { Expr expr; Vec<SwitchCase> cases; };
struct Return { std::optional<Expr> value; };
struct Break { std::optional<Expr> level; };
struct Continue { std::optional<Expr> level; };
struct FunctionDecl { std::string name; Shared<ParamList> params; Shared<StmtList> body; };
struct Global { Vec<std::string> names; };
struct StaticVar { std::string name; std::optional<Expr> init; };
struct Unset { ExprList args; };
struct Goto { std::string label; };
struct Label { std::string name; };
using ClassDef = Shared<ast::ClassDef>;
struct TryCatch {
    StmtList try_body;
    Vec<CatchClause> catches;
    std::optional<StmtList> finally_body;
};
struct Throw { Expr expr; };
struct Include { Expr expr; };
struct Noop {};
struct InlineHtml { std::string bytes; };
}  // namespace stmt

struct Stmt {
    using Node = std::variant<
        stmt::Expression, stmt::Echo, stmt::Assign, stmt::CompoundAssign, stmt::If, stmt::While,
        stmt::DoWhile, stmt::For, stmt::ForEach, stmt::Switch, stmt::Return, stmt::Break,
        stmt::Continue, stmt::FunctionDecl, stmt::Global, stmt::StaticVar, stmt::Unset,
        stmt::Goto, stmt::Label, stmt::ClassDef, stmt::TryCatch, stmt::Throw, stmt::Include,
        stmt::Noop, stmt::InlineHtml>;
    Node node;

    Stmt() : node(stmt::Noop{}) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Stmt> &&
                 std::is_constructible_v<Node, T &&>)
    Stmt(T&& alt) : node(std::forward<T>(alt)) {}
    Stmt(const Stmt& o);
    Stmt(Stmt&& o) noexcept = default;
    Stmt& operator=(const Stmt& o);
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(node); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&node); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&node); }
};

// Heap bytes of the texts (names, literals, inline HTML) in a tree, shared
// parts left out: they count their own.
std::int64_t text_bytes(const StmtList& stmts);
std::int64_t text_bytes(const ParamList& params);
std::int64_t text_bytes(const ClassDef& def);

namespace detail {
// Counts the shared node's block and the texts inside it for as long as the
// node lives.
template <class T>
struct ChargedAllocator {
    using value_type = T;
    std::int64_t texts = 0;
    explicit ChargedAllocator(std::int64_t t) noexcept : texts(t) {}
    template <class U>
    ChargedAllocator(const ChargedAllocator<U>& o) noexcept : texts(o.texts) {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        TREE_BYTES += static_cast<std::int64_t>(n * sizeof(T)) + texts;
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        TREE_BYTES -= static_cast<std::int64_t>(n * sizeof(T)) + texts;
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const ChargedAllocator&, const ChargedAllocator&) noexcept { return true; }
};
}  // namespace detail

template <class T>
Shared<T> share(T value) {
    const std::int64_t texts = text_bytes(value);
    return std::allocate_shared<const T>(detail::ChargedAllocator<T>(texts), std::move(value));
}

// Counts the texts of a statement list that is not shared (a parsed script)
// while it lives.
class TreeTexts {
public:
    explicit TreeTexts(const StmtList& stmts) : bytes_(text_bytes(stmts)) { detail::TREE_BYTES += bytes_; }
    TreeTexts(TreeTexts&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
    TreeTexts& operator=(TreeTexts&& o) noexcept {
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    ~TreeTexts() { detail::TREE_BYTES -= bytes_; }

private:
    std::int64_t bytes_ = 0;
};

// Debug rendering: variant and record names with their fields, text quoted,
// bytes as lists of decimal byte values.
std::string debug(const Expr& e);
std::string debug(const Stmt& s);
std::string debug(const AssignTarget& t);
std::string debug(const StmtList& stmts);
void debug_to(std::string& out, const Expr& e);
void debug_to(std::string& out, const Stmt& s);
void debug_to(std::string& out, const AssignTarget& t);
void debug_to(std::string& out, const StmtList& stmts);

}  // namespace kestrion::php_vm::ast

namespace kestrion::php_vm::ast::detail {
template <class T>
struct DebugFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <class Ctx>
    auto format(const T& node, Ctx& ctx) const {
        std::string s;
        debug_to(s, node);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
}  // namespace kestrion::php_vm::ast::detail

// Tree nodes have only the debug rendering; "{}" and "{:?}" both give it.
template <>
struct fmt::formatter<kestrion::php_vm::ast::Expr>
    : kestrion::php_vm::ast::detail::DebugFormatter<kestrion::php_vm::ast::Expr> {};
template <>
struct fmt::formatter<kestrion::php_vm::ast::Stmt>
    : kestrion::php_vm::ast::detail::DebugFormatter<kestrion::php_vm::ast::Stmt> {};
template <>
struct fmt::formatter<kestrion::php_vm::ast::AssignTarget>
    : kestrion::php_vm::ast::detail::DebugFormatter<kestrion::php_vm::ast::AssignTarget> {};
