/*
 * Copies, destroys, prints and measures PHP syntax trees, which may be nested too deeply for plain
 * recursion. Destruction, Debug text and text counting each walk the tree with a work list on the
 * heap, while copying does recurse and asks for more stack at each level. The three walkers
 * dispatch through overloaded lambdas with no catch-all case, so a new node kind has to be added
 * to each of them. Destructors and move assignment go through dismantle(), debug() through
 * Renderer, and text_bytes() through TextCounter.
 */
#include "php_vm/ast.hpp"

#include <fmt/format.h>

#include "php_vm/debug.hpp"
#include "utils/stack.hpp"

namespace kestrion::php_vm::ast {

// One counter per thread, starting at 0. As constinit demands a constant initialiser, no thread
// has to run code to set it up.
thread_local constinit std::int64_t detail::TREE_BYTES = 0;

namespace {

// Joins several lambdas into one callable, so that overload resolution picks the lambda by the
// type of the variant's alternative. An alternative that no lambda accepts is a compile error,
// which is how a forgotten node kind shows up.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// A deep copy recurses once per tree level, so each level may move to a
// fresh stack segment.
template <class F>
decltype(auto) on_fresh_stack(F&& f) {
    return utils::stack::maybe_grow(std::forward<F>(f));
}

// Destruction without recursion: a node's children are moved onto a work
// list before the node dies, so every destructor that runs meets a node whose
// children are already gone.
class Dismantler {
public:
    using Item = std::variant<Box<Expr>, Box<AssignTarget>, ExprList, StmtList,
                              Vec<ArrayElement>, Vec<Box<AssignTarget>>,
                              Vec<SwitchCase>, Vec<CatchClause>,
                              Vec<std::pair<Expr, StmtList>>, ParamList,
                              Vec<ClassProperty>, Vec<ClassMethod>,
                              Vec<ClassConstant>, Shared<StmtList>, Shared<ParamList>,
                              Shared<ClassDef>>;

    // Works on the last item until none is left. A box or shared handle is taken off the list at
    // once, while a vector stays there and loses one element per pass. For an expression statement
    // holding `1 + 2`, strip queues the left and right boxes; the right literal is then freed,
    // then the left, and neither destructor goes deeper.
    void run() {
        while (!work_.empty()) {
            std::visit(
                overloaded{
                    [&]<class T>(Box<T>& b) {
                        // The box has to be out of the list before strip runs, since strip appends
                        // to work_ and may reallocate it, which would leave `b` dangling. push()
                        // refuses null boxes, so the dereference below is valid. `local` dies at
                        // the end of this lambda, when its children have already been queued.
                        Box<T> local = std::move(b);
                        work_.pop_back();
                        strip(*local);
                    },
                    [&]<class T>(Vec<T>& v) {
                        // An emptied vector is dropped only on the pass after its last element,
                        // because `v` must not be touched once strip has been called.
                        if (v.empty()) {
                            work_.pop_back();
                            return;
                        }
                        // Taking elements from the back needs no shifting. Children of this
                        // element are queued above the vector, so they are gone before its next
                        // element is reached.
                        T local = std::move(v.back());
                        v.pop_back();
                        strip(local);
                    },
                    [&]<class T>(Shared<T>& s) {
                        // Moving the handle keeps the count unchanged, so a count of 1 below means
                        // that `local` is the last holder. With other holders left, only the count
                        // drops and the shared subtree stays whole for them.
                        Shared<T> local = std::move(s);
                        work_.pop_back();
                        // Only the last holder takes the node apart; it was
                        // created mutable, so casting the const away is sound.
                        if (local.use_count() == 1) strip_shared(const_cast<T&>(*local));
                    },
                },
                work_.back());
        }
    }

    // Queues the direct children of one expression and goes no deeper. Kinds with an empty lambda
    // hold at most plain values and texts, which their own destructors free without recursion.
    // This function makes no call to another strip, which is what bounds the direct calls from
    // targets and statements.
    void strip(Expr& e) {
        auto parts = overloaded{
                [](expr::IntLiteral&) {}, [](expr::FloatLiteral&) {},
                [](expr::StringLiteral&) {}, [](expr::Null&) {}, [](expr::True&) {},
                [](expr::False&) {}, [](expr::Variable&) {}, [](expr::Globals&) {},
                [](expr::PreIncDec&) {}, [](expr::PostIncDec&) {}, [](expr::ConstantRef&) {},
                [](expr::StaticAccess&) {}, [](expr::This&) {},
                [&](expr::VariableVariable& n) { push(n.name); },
                [&](expr::ArrayAccess& n) { push(n.base); push(n.index); },
                [&](expr::FunctionCall& n) { push(n.name); push(n.args); },
                [&](expr::Eval& n) { push(n.code); },
                [&](expr::Assert& n) { push(n.arg); },
                [&](expr::DefineCall& n) { push(n.name); push(n.value); },
                [&](expr::DefinedCall& n) { push(n.name); },
                [&](expr::Isset& n) { push(n.args); },
                [&](expr::EmptyCheck& n) { push(n.arg); },
                [&](expr::Die& n) { push(n.arg); },
                [&](expr::BinaryOp& n) { push(n.left); push(n.right); },
                [&](expr::UnaryOp& n) { push(n.operand); },
                [&](expr::PreIncDecExpr& n) { push(n.expr); },
                [&](expr::PostIncDecExpr& n) { push(n.expr); },
                [&](expr::Ternary& n) { push(n.condition); push(n.then_expr); push(n.else_expr); },
                [&](expr::NullCoalesce& n) { push(n.left); push(n.right); },
                [&](expr::ArrayLiteral& n) { push(n.elements); },
                [&](expr::Cast& n) { push(n.expr); },
                [&](expr::ErrorSuppress& n) { push(n.expr); },
                [&](expr::Assign& n) { push(n.target); push(n.value); },
                [&](expr::CompoundAssign& n) { push(n.target); push(n.value); },
                [&](expr::ListExpr& n) { push(n.items); },
                [&](expr::Print& n) { push(n.expr); },
                [&](expr::New& n) { push(n.args); },
                [&](expr::MethodCall& n) { push(n.object); push(n.args); },
                [&](expr::PropertyAccess& n) { push(n.object); },
                [&](expr::StaticMethodCall& n) { push(n.args); },
                [&](expr::Closure& n) { push(n.params); push(n.body); },
                [&](expr::Instanceof& n) { push(n.expr); },
                [&](expr::PropertyAccessDynamic& n) { push(n.object); push(n.name); },
                [&](expr::MethodCallDynamic& n) { push(n.object); push(n.name); push(n.args); },
                [&](expr::StaticMethodCallDynamic& n) { push(n.class_expr); push(n.args); },
            };
        // One dispatch; a moved-from boxed variant has no box and no parts.
        std::visit(
            [&]<class A>(A& a) {
                // Some alternatives are held through a pointer-like box and others in place;
                // having get() tells them apart at compile time. The null check matters because a
                // moved-from node can reach this point, for example through the destructor of an
                // element that was just moved out of a vector.
                if constexpr (requires { a.get(); }) {
                    if (a) parts(*a);
                } else {
                    parts(a);
                }
            },
            e.node);
    }

    // Children held by box or list are pushed. An expression held in place cannot become a work
    // item of its own, so it is stripped directly, which costs one more call and no deeper
    // recursion, as strip(Expr) only pushes.
    void strip(AssignTarget& t) {
        std::visit(overloaded{
                       [](target::Variable&) {},
                       [&](target::VariableVariable& n) { strip(n.name); },
                       [&](target::ArrayAccess& n) { push(n.base); strip(n.index); },
                       [&](target::ArrayPush& n) { push(n.base); },
                       [&](target::List& n) { push(n.items); },
                       [&](target::ObjectProperty& n) { push(n.object); },
                       [&](target::ObjectPropertyDynamic& n) { push(n.object); strip(n.property); },
                       [](target::StaticProperty&) {},
                   },
                   t.node);
    }

    // The same split as for targets: in-place parts are stripped now, lists and handles are
    // queued. The order of the pushes has no effect on the result, since nothing is printed or
    // counted here. A class definition is queued as one shared handle and opened only if this was
    // its last holder.
    void strip(Stmt& s) {
        std::visit(overloaded{
                       [&](stmt::Expression& n) { strip(n.expr); },
                       [&](stmt::Echo& n) { push(n.args); },
                       [&](stmt::Assign& n) { strip(n.target); strip(n.value); },
                       [&](stmt::CompoundAssign& n) { strip(n.target); strip(n.value); },
                       [&](stmt::If& n) {
                           strip(n.condition);
                           push(n.then_body);
                           push(n.elseif_clauses);
                           // The list inside the optional is queued and leaves an empty list
                           // behind; an absent else branch has nothing to free.
                           if (n.else_body) push(*n.else_body);
                       },
                       [&](stmt::While& n) { strip(n.condition); push(n.body); },
                       [&](stmt::DoWhile& n) { push(n.body); strip(n.condition); },
                       [&](stmt::For& n) {
                           push(n.init);
                           push(n.condition);
                           push(n.update);
                           push(n.body);
                       },
                       [&](stmt::ForEach& n) { strip(n.iterable); push(n.body); },
                       [&](stmt::Switch& n) { strip(n.expr); push(n.cases); },
                       [&](stmt::Return& n) { strip(n.value); },
                       [&](stmt::Break& n) { strip(n.level); },
                       [&](stmt::Continue& n) { strip(n.level); },
                       [&](stmt::FunctionDecl& n) { push(n.params); push(n.body); },
                       [](stmt::Global&) {},
                       [&](stmt::StaticVar& n) { strip(n.init); },
                       [&](stmt::Unset& n) { push(n.args); },
                       [](stmt::Goto&) {},
                       [](stmt::Label&) {},
                       [&](stmt::ClassDef& n) { push(n); },
                       [&](stmt::TryCatch& n) {
                           push(n.try_body);
                           push(n.catches);
                           if (n.finally_body) push(*n.finally_body);
                       },
                       [&](stmt::Throw& n) { strip(n.expr); },
                       [&](stmt::Include& n) { strip(n.expr); },
                       [](stmt::Noop&) {},
                       [](stmt::InlineHtml&) {},
                   },
                   s.node);
    }

private:
    // An absent value, such as that of a bare `return;`, has no parts.
    void strip(std::optional<Expr>& o) {
        if (o) strip(*o);
    }
    // The box stays with its parent and only the target's children are taken. The target it still
    // owns is then an empty shell that dies without depth.
    void strip(Box<AssignTarget>& b) {
        if (b) strip(*b);
    }
    // The key is boxed and may be null, which push() ignores; the value lives inside the element,
    // so it is stripped in place.
    void strip(ArrayElement& a) {
        push(a.key);
        strip(a.value);
    }
    void strip(SwitchCase& c) {
        push(c.value);
        push(c.body);
    }
    void strip(CatchClause& c) { push(c.body); }
    // An elseif clause: the condition is part of the pair and is stripped here, while the body
    // goes to the work list.
    void strip(std::pair<Expr, StmtList>& p) {
        strip(p.first);
        push(p.second);
    }
    void strip(FuncParam& p) { push(p.default_); }
    void strip(ClassProperty& p) { push(p.default_); }
    // Parameters and body are shared handles, so other holders of the same function body are not
    // disturbed when this method dies.
    void strip(ClassMethod& m) {
        push(m.params);
        push(m.body);
    }
    void strip(ClassConstant& c) { strip(c.value); }

    // Reached only for the last holder. The elements move to the work list, so the handle's own
    // destructor then finds an empty list.
    void strip_shared(StmtList& v) { push(v); }
    void strip_shared(ParamList& v) { push(v); }
    // The texts of the class stay for its destructor; only the three lists can lead to further
    // nodes.
    void strip_shared(ClassDef& c) {
        push(c.properties);
        push(c.methods);
        push(c.constants);
    }

    template <class T>
    void push(Box<T>& b) {
        // Leaves the parent's box null. Null boxes are not queued, and run() relies on that when
        // it dereferences.
        if (b) work_.emplace_back(std::move(b));
    }
    template <class T>
    void push(Vec<T>& v) {
        // Exchanging with a fresh list guarantees that the parent's list is empty afterwards.
        // Skipping empty lists also keeps a leaf from allocating anything.
        if (!v.empty()) work_.emplace_back(std::exchange(v, {}));
    }
    template <class T>
    void push(Shared<T>& s) {
        if (s) work_.emplace_back(std::move(s));
    }

    // Used as a stack: children are dealt with before the items below them. It holds just the
    // parts still waiting, on the heap, so nesting depth costs memory here and not call stack.
    std::vector<Item> work_;
};

// Removes the descendants but not the node itself, which stays behind as a shell for the caller to
// destroy or overwrite. When a node has no children to queue, run() returns at once, and that is
// the case for nodes already stripped by an outer Dismantler.
template <class T>
void dismantle(T& node) {
    Dismantler d;
    d.strip(node);
    d.run();
}

// Debug rendering without recursion: each node expands into a run of pieces
// (fixed text, rendered scalars, child nodes) pushed onto a stack in reverse.
class Renderer {
public:
    explicit Renderer(std::string& out) : out_(out) {}

    // The root is queued like any child, so one loop handles the root and its descendants. The
    // Renderer stores pointers into the tree, so the tree must stay alive and unchanged until this
    // returns.
    template <class T>
    void render(const T& root) {
        node(root);
        flush();
        render_pending();
    }

    void render_list(const StmtList& stmts) {
        list(stmts);
        flush();
        render_pending();
    }

private:
    using Piece = std::variant<std::string_view, std::string, const Expr*, const Stmt*,
                               const AssignTarget*>;

    // Pops one piece at a time: text goes to the output, a node is replaced by its own pieces. For
    // `1 + 2` the first expansion leaves "BinaryOp { left: " on top, then the left node, ", op: ",
    // "Add", ", right: ", the right node and " }". Popping the left node puts "IntLiteral(", "1"
    // and ")" above the rest, so they are written before ", op: ".
    void render_pending() {
        while (!stack_.empty()) {
            // The piece is moved out before the pop, as flush() below pushes to the same stack and
            // may reallocate it.
            Piece p = std::move(stack_.back());
            stack_.pop_back();
            std::visit(overloaded{
                           [&](std::string_view s) { out_ += s; },
                           [&](std::string& s) { out_ += s; },
                           [&](const Expr* e) { expand(*e); },
                           [&](const Stmt* s) { expand(*s); },
                           [&](const AssignTarget* t) { expand(*t); },
                       },
                       p);
            flush();
        }
    }

    // Pieces are gathered in reading order but the stack gives back the last one first, hence the
    // reverse copy. It has to run after each expansion and before the next pop, or the pieces of
    // two nodes would mix in batch_.
    void flush() {
        for (auto it = batch_.rbegin(); it != batch_.rend(); ++it) stack_.push_back(std::move(*it));
        batch_.clear();
    }

    // Keeps a view and makes no copy, so the text must outlive the rendering. String literals and
    // the tables behind name() do; text built on the spot has to go through own().
    void lit(std::string_view s) { batch_.emplace_back(s); }
    void own(std::string s) { batch_.emplace_back(std::move(s)); }
    void node(const Expr& e) { batch_.emplace_back(&e); }
    void node(const Stmt& s) { batch_.emplace_back(&s); }
    void node(const AssignTarget& t) { batch_.emplace_back(&t); }
    // Dereferences without a check, so it is for children that must be present. Children that may
    // be null go through opt().
    void node(const Box<Expr>& b) { node(*b); }
    void node(const Box<AssignTarget>& b) { node(*b); }

    // Names are printed in quoted form, while string literals and inline HTML go through bytes(),
    // which prints them as a list of byte values.
    void text(const std::string& s) { own(debug::quoted(s)); }
    void bytes(const std::string& s) {
        std::string r;
        debug::append_byte_list(r, s);
        own(std::move(r));
    }
    void integer(std::int64_t v) { own(fmt::format("{}", v)); }
    void floating(double v) { own(debug::float_repr(v)); }
    void boolean(bool b) { lit(b ? "true" : "false"); }

    // The four forms of opt() print "None" for an absent value and "Some(...)" around a present
    // one, so an absent list differs from an empty one: "None" against "Some([])".
    template <class T>
    void opt(const Box<T>& b) {
        if (!b) return lit("None");
        lit("Some(");
        node(*b);
        lit(")");
    }
    void opt(const std::optional<Expr>& o) {
        if (!o) return lit("None");
        lit("Some(");
        node(*o);
        lit(")");
    }
    void opt(const std::optional<std::string>& o) {
        if (!o) return lit("None");
        lit("Some(");
        text(*o);
        lit(")");
    }
    void opt(const std::optional<StmtList>& o) {
        if (!o) return lit("None");
        lit("Some(");
        list(*o);
        lit(")");
    }

    // Writes "[a, b]" by calling `each` for every element, with the separator before all but the
    // first; an empty list gives "[]". The callback must only append pieces, and nested nodes are
    // expanded later by render_pending().
    template <class T, class F>
    void list(const Vec<T>& v, F&& each) {
        lit("[");
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) lit(", ");
            each(v[i]);
        }
        lit("]");
    }
    void list(const ExprList& v) {
        list(v, [&](const Expr& e) { node(e); });
    }
    void list(const StmtList& v) {
        list(v, [&](const Stmt& s) { node(s); });
    }
    // Entries go through opt() because a slot may be null: a list with its middle slot skipped
    // prints as Some(...), None, Some(...).
    void list(const Vec<Box<AssignTarget>>& v) {
        list(v, [&](const Box<AssignTarget>& t) { opt(t); });
    }
    void list(const ParamList& v) {
        list(v, [&](const FuncParam& p) { record(p); });
    }

    // The record functions print structs that are not nodes themselves. They are expanded at once
    // into the current batch, and only the expressions and statements in them wait on the stack.
    // The printed field is `default`, without the underscore of the C++ member.
    void record(const FuncParam& p) {
        lit("FuncParam { name: ");
        text(p.name);
        lit(", default: ");
        opt(p.default_);
        lit(", by_reference: ");
        boolean(p.by_reference);
        lit(" }");
    }
    void record(const ArrayElement& a) {
        lit("ArrayElement { key: ");
        opt(a.key);
        lit(", value: ");
        node(a.value);
        lit(" }");
    }
    void record(const ClassProperty& p) {
        lit("ClassProperty { name: ");
        text(p.name);
        lit(", default: ");
        opt(p.default_);
        lit(", is_static: ");
        boolean(p.is_static);
        lit(", visibility: ");
        // This calls the free name() overloads, whose results point to static tables and so may be
        // kept as views.
        lit(name(p.visibility));
        lit(" }");
    }
    void record(const ClassMethod& m) {
        lit("ClassMethod { name: ");
        text(m.name);
        lit(", params: ");
        // Parameters and body are printed in full through their shared handles, so a body with
        // several holders appears at every place that refers to it.
        list(*m.params);
        lit(", body: ");
        list(*m.body);
        lit(", is_static: ");
        boolean(m.is_static);
        lit(", visibility: ");
        lit(name(m.visibility));
        lit(" }");
    }
    void record(const ClassConstant& c) {
        lit("ClassConstant { name: ");
        text(c.name);
        lit(", value: ");
        node(c.value);
        lit(" }");
    }
    void record(const SwitchCase& c) {
        lit("SwitchCase { value: ");
        opt(c.value);
        lit(", body: ");
        list(c.body);
        lit(" }");
    }
    void record(const CatchClause& c) {
        lit("CatchClause { type_name: ");
        // The type is an optional text, so a catch clause without one prints "None" here, while
        // the variable name is always printed as text.
        opt(c.type_name);
        lit(", var_name: ");
        text(c.var_name);
        lit(", body: ");
        list(c.body);
        lit(" }");
    }

    // Unnamed fields: Name(a, b).
    template <class... F>
    void tuple(std::string_view name, F&&... fields) {
        // The fields come as callbacks and not as values, because each one appends its own pieces
        // to the batch and must do so at its place between the separators.
        lit(name);
        lit("(");
        // The comma fold below runs the callbacks from left to right and puts ", " ahead of each
        // one but the first. A cast thus prints as Cast(type, expression).
        bool first = true;
        ((first ? void(first = false) : lit(", "), fields()), ...);
        lit(")");
    }

    // Appends the pieces of one node only, with child expressions as pointers, so the call depth
    // does not grow with the tree. Expr::visit hands over the node struct itself, so the lambdas
    // need no unboxing as in Dismantler::strip. Field names and their order are part of the text,
    // so changing them changes what debug() returns.
    void expand(const Expr& e) {
        e.visit(
            overloaded{
                [&](const expr::IntLiteral& n) { tuple("IntLiteral", [&] { integer(n.value); }); },
                [&](const expr::FloatLiteral& n) { tuple("FloatLiteral", [&] { floating(n.value); }); },
                [&](const expr::StringLiteral& n) { tuple("StringLiteral", [&] { bytes(n.bytes); }); },
                [&](const expr::Null&) { lit("Null"); },
                [&](const expr::True&) { lit("True"); },
                [&](const expr::False&) { lit("False"); },
                [&](const expr::Variable& n) { tuple("Variable", [&] { text(n.name); }); },
                [&](const expr::VariableVariable& n) { tuple("VariableVariable", [&] { node(n.name); }); },
                [&](const expr::Globals&) { lit("Globals"); },
                [&](const expr::ArrayAccess& n) {
                    tuple("ArrayAccess", [&] { node(n.base); }, [&] { node(n.index); });
                },
                [&](const expr::FunctionCall& n) {
                    lit("FunctionCall { name: ");
                    // The callee is an expression and not a text, so a call through a variable is
                    // printed by the same case as a call by name.
                    node(n.name);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
                [&](const expr::Eval& n) { tuple("Eval", [&] { node(n.code); }); },
                [&](const expr::Assert& n) { tuple("Assert", [&] { node(n.arg); }); },
                [&](const expr::DefineCall& n) {
                    tuple("DefineCall", [&] { node(n.name); }, [&] { node(n.value); });
                },
                [&](const expr::DefinedCall& n) { tuple("DefinedCall", [&] { node(n.name); }); },
                [&](const expr::Isset& n) { tuple("Isset", [&] { list(n.args); }); },
                [&](const expr::EmptyCheck& n) { tuple("EmptyCheck", [&] { node(n.arg); }); },
                [&](const expr::Die& n) { tuple("Die", [&] { opt(n.arg); }); },
                [&](const expr::BinaryOp& n) {
                    lit("BinaryOp { left: ");
                    node(n.left);
                    lit(", op: ");
                    lit(name(n.op));
                    lit(", right: ");
                    node(n.right);
                    lit(" }");
                },
                [&](const expr::UnaryOp& n) {
                    lit("UnaryOp { op: ");
                    lit(name(n.op));
                    lit(", operand: ");
                    node(n.operand);
                    lit(" }");
                },
                [&](const expr::PreIncDec& n) { incdec("PreIncDec { var: ", n.var, n.is_increment); },
                [&](const expr::PostIncDec& n) { incdec("PostIncDec { var: ", n.var, n.is_increment); },
                [&](const expr::PreIncDecExpr& n) {
                    incdec_expr("PreIncDecExpr { expr: ", n.expr, n.is_increment);
                },
                [&](const expr::PostIncDecExpr& n) {
                    incdec_expr("PostIncDecExpr { expr: ", n.expr, n.is_increment);
                },
                [&](const expr::Ternary& n) {
                    lit("Ternary { condition: ");
                    node(n.condition);
                    lit(", then_expr: ");
                    // The middle operand may be absent, as in the short form `$a ?: $b`, and then
                    // prints as "None".
                    opt(n.then_expr);
                    lit(", else_expr: ");
                    node(n.else_expr);
                    lit(" }");
                },
                [&](const expr::NullCoalesce& n) {
                    lit("NullCoalesce { left: ");
                    node(n.left);
                    lit(", right: ");
                    node(n.right);
                    lit(" }");
                },
                [&](const expr::ArrayLiteral& n) {
                    tuple("ArrayLiteral", [&] {
                        // An element has no case in Piece, so it is written out through record();
                        // its key prints as "None" when the source gave none.
                        list(n.elements, [&](const ArrayElement& a) { record(a); });
                    });
                },
                [&](const expr::Cast& n) {
                    tuple("Cast", [&] { lit(name(n.type)); }, [&] { node(n.expr); });
                },
                [&](const expr::ErrorSuppress& n) { tuple("ErrorSuppress", [&] { node(n.expr); }); },
                [&](const expr::Assign& n) {
                    lit("Assign { target: ");
                    node(n.target);
                    lit(", value: ");
                    node(n.value);
                    lit(" }");
                },
                [&](const expr::CompoundAssign& n) {
                    lit("CompoundAssign { target: ");
                    node(n.target);
                    lit(", op: ");
                    lit(name(n.op));
                    lit(", value: ");
                    node(n.value);
                    lit(" }");
                },
                [&](const expr::ListExpr& n) { tuple("ListExpr", [&] { list(n.items); }); },
                [&](const expr::Print& n) { tuple("Print", [&] { node(n.expr); }); },
                [&](const expr::ConstantRef& n) { tuple("ConstantRef", [&] { text(n.name); }); },
                [&](const expr::New& n) {
                    lit("New { class_name: ");
                    // The class is a plain text here, unlike the callee of FunctionCall, so it is
                    // printed quoted and not expanded.
                    text(n.class_name);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
                [&](const expr::MethodCall& n) {
                    lit("MethodCall { object: ");
                    node(n.object);
                    lit(", method: ");
                    text(n.method);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
                [&](const expr::PropertyAccess& n) {
                    lit("PropertyAccess { object: ");
                    node(n.object);
                    lit(", property: ");
                    text(n.property);
                    lit(" }");
                },
                [&](const expr::StaticMethodCall& n) {
                    lit("StaticMethodCall { class_name: ");
                    text(n.class_name);
                    lit(", method: ");
                    text(n.method);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
                [&](const expr::StaticAccess& n) {
                    lit("StaticAccess { class_name: ");
                    text(n.class_name);
                    lit(", member: ");
                    text(n.member);
                    lit(" }");
                },
                [&](const expr::Closure& n) {
                    lit("Closure { params: ");
                    // Parameters and body are shared handles that are dereferenced without a
                    // check, so a closure must have both, even if they are empty lists.
                    list(*n.params);
                    lit(", body: ");
                    list(*n.body);
                    lit(", use_vars: ");
                    // Each captured variable prints as an unnamed pair of its name and its flag.
                    list(n.use_vars, [&](const std::pair<std::string, bool>& u) {
                        lit("(");
                        text(u.first);
                        lit(", ");
                        boolean(u.second);
                        lit(")");
                    });
                    lit(" }");
                },
                [&](const expr::This&) { lit("This"); },
                [&](const expr::Instanceof& n) {
                    lit("Instanceof { expr: ");
                    node(n.expr);
                    lit(", class_name: ");
                    text(n.class_name);
                    lit(" }");
                },
                [&](const expr::PropertyAccessDynamic& n) {
                    lit("PropertyAccessDynamic { object: ");
                    node(n.object);
                    lit(", name: ");
                    node(n.name);
                    lit(" }");
                },
                [&](const expr::MethodCallDynamic& n) {
                    lit("MethodCallDynamic { object: ");
                    node(n.object);
                    lit(", name: ");
                    node(n.name);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
                [&](const expr::StaticMethodCallDynamic& n) {
                    lit("StaticMethodCallDynamic { class_expr: ");
                    node(n.class_expr);
                    lit(", method: ");
                    text(n.method);
                    lit(", args: ");
                    list(n.args);
                    lit(" }");
                },
            });
    }

    // The head holds everything up to the first value, which lets the prefix and postfix forms
    // share one function. It is kept as a view, so callers must pass string literals.
    void incdec(std::string_view head, const std::string& var, bool inc) {
        lit(head);
        text(var);
        lit(", is_increment: ");
        boolean(inc);
        lit(" }");
    }
    // The twin of incdec() for operands that are expressions and not just a variable name; the
    // operand is queued as a node.
    void incdec_expr(std::string_view head, const Box<Expr>& e, bool inc) {
        lit(head);
        node(e);
        lit(", is_increment: ");
        boolean(inc);
        lit(" }");
    }

    // Target kinds print under the same names as the expression kinds they resemble, for example
    // Variable and ArrayAccess. Which of the two is meant shows only from the place in the text,
    // such as the `target:` field.
    void expand(const AssignTarget& t) {
        std::visit(
            overloaded{
                [&](const target::Variable& n) { tuple("Variable", [&] { text(n.name); }); },
                [&](const target::VariableVariable& n) {
                    tuple("VariableVariable", [&] { node(n.name); });
                },
                [&](const target::ArrayAccess& n) {
                    // The base of an array target is boxed and its index is held in place; the
                    // node() overloads accept both.
                    tuple("ArrayAccess", [&] { node(n.base); }, [&] { node(n.index); });
                },
                [&](const target::ArrayPush& n) { tuple("ArrayPush", [&] { node(n.base); }); },
                [&](const target::List& n) { tuple("List", [&] { list(n.items); }); },
                [&](const target::ObjectProperty& n) {
                    tuple("ObjectProperty", [&] { node(n.object); }, [&] { text(n.property); });
                },
                [&](const target::ObjectPropertyDynamic& n) {
                    tuple("ObjectPropertyDynamic", [&] { node(n.object); },
                          [&] { node(n.property); });
                },
                [&](const target::StaticProperty& n) {
                    tuple("StaticProperty", [&] { text(n.class_name); },
                          [&] { text(n.property); });
                },
            },
            t.node);
    }

    // Assignments exist both as statements and as expressions and print the same text. An
    // assignment expression used as a statement differs only by the "Expression(...)" around it.
    void expand(const Stmt& s) {
        std::visit(
            overloaded{
                [&](const stmt::Expression& n) { tuple("Expression", [&] { node(n.expr); }); },
                [&](const stmt::Echo& n) { tuple("Echo", [&] { list(n.args); }); },
                [&](const stmt::Assign& n) {
                    lit("Assign { target: ");
                    node(n.target);
                    lit(", value: ");
                    node(n.value);
                    lit(" }");
                },
                [&](const stmt::CompoundAssign& n) {
                    lit("CompoundAssign { target: ");
                    node(n.target);
                    lit(", op: ");
                    lit(name(n.op));
                    lit(", value: ");
                    node(n.value);
                    lit(" }");
                },
                [&](const stmt::If& n) {
                    lit("If { condition: ");
                    node(n.condition);
                    lit(", then_body: ");
                    list(n.then_body);
                    lit(", elseif_clauses: ");
                    // Clauses are printed in source order as (condition, body) pairs. The
                    // condition is queued as a node, and the body's statements are queued one by
                    // one.
                    list(n.elseif_clauses, [&](const std::pair<Expr, StmtList>& c) {
                        lit("(");
                        node(c.first);
                        lit(", ");
                        list(c.second);
                        lit(")");
                    });
                    lit(", else_body: ");
                    // Printed through opt(), so `else {}` gives "Some([])" and a missing else
                    // gives "None".
                    opt(n.else_body);
                    lit(" }");
                },
                [&](const stmt::While& n) {
                    lit("While { condition: ");
                    node(n.condition);
                    lit(", body: ");
                    list(n.body);
                    lit(" }");
                },
                [&](const stmt::DoWhile& n) {
                    lit("DoWhile { body: ");
                    // The body comes first, in the order in which a do-while loop is written; the
                    // while case prints its condition first.
                    list(n.body);
                    lit(", condition: ");
                    node(n.condition);
                    lit(" }");
                },
                [&](const stmt::For& n) {
                    lit("For { init: ");
                    // The three header parts are lists, because PHP allows several comma-separated
                    // expressions in each; an empty part prints as "[]".
                    list(n.init);
                    lit(", condition: ");
                    list(n.condition);
                    lit(", update: ");
                    list(n.update);
                    lit(", body: ");
                    list(n.body);
                    lit(" }");
                },
                [&](const stmt::ForEach& n) {
                    lit("ForEach { iterable: ");
                    node(n.iterable);
                    lit(", key_var: ");
                    // The key variable is an optional text, so a loop without one prints "None"
                    // and a loop with one prints its quoted name.
                    opt(n.key_var);
                    lit(", value_var: ");
                    text(n.value_var);
                    lit(", body: ");
                    list(n.body);
                    lit(" }");
                },
                [&](const stmt::Switch& n) {
                    lit("Switch { expr: ");
                    node(n.expr);
                    lit(", cases: ");
                    // A case without a value, which is how `default` has to appear, prints "value:
                    // None" through record().
                    list(n.cases, [&](const SwitchCase& c) { record(c); });
                    lit(" }");
                },
                [&](const stmt::Return& n) { tuple("Return", [&] { opt(n.value); }); },
                [&](const stmt::Break& n) { tuple("Break", [&] { opt(n.level); }); },
                [&](const stmt::Continue& n) { tuple("Continue", [&] { opt(n.level); }); },
                [&](const stmt::FunctionDecl& n) {
                    lit("FunctionDecl { name: ");
                    text(n.name);
                    lit(", params: ");
                    list(*n.params);
                    lit(", body: ");
                    list(*n.body);
                    lit(" }");
                },
                [&](const stmt::Global& n) {
                    tuple("Global", [&] {
                        list(n.names, [&](const std::string& v) { text(v); });
                    });
                },
                [&](const stmt::StaticVar& n) {
                    tuple("StaticVar", [&] { text(n.name); }, [&] { opt(n.init); });
                },
                [&](const stmt::Unset& n) { tuple("Unset", [&] { list(n.args); }); },
                [&](const stmt::Goto& n) { tuple("Goto", [&] { text(n.label); }); },
                [&](const stmt::Label& n) { tuple("Label", [&] { text(n.name); }); },
                [&](const stmt::ClassDef& p) {
                    // The statement holds a shared handle to the definition, which is printed in
                    // full here, method bodies included.
                    const ClassDef& n = *p;
                    lit("ClassDef { name: ");
                    text(n.name);
                    lit(", parent: ");
                    opt(n.parent);
                    lit(", properties: ");
                    list(n.properties, [&](const ClassProperty& c) { record(c); });
                    lit(", methods: ");
                    list(n.methods, [&](const ClassMethod& c) { record(c); });
                    lit(", constants: ");
                    list(n.constants, [&](const ClassConstant& c) { record(c); });
                    lit(" }");
                },
                [&](const stmt::TryCatch& n) {
                    lit("TryCatch { try_body: ");
                    list(n.try_body);
                    lit(", catches: ");
                    list(n.catches, [&](const CatchClause& c) { record(c); });
                    lit(", finally_body: ");
                    opt(n.finally_body);
                    lit(" }");
                },
                [&](const stmt::Throw& n) { tuple("Throw", [&] { node(n.expr); }); },
                [&](const stmt::Include& n) { tuple("Include", [&] { node(n.expr); }); },
                [&](const stmt::Noop&) { lit("Noop"); },
                [&](const stmt::InlineHtml& n) { tuple("InlineHtml", [&] { bytes(n.bytes); }); },
            },
            s.node);
    }

    // Text is appended after whatever the caller's string already holds; nothing here clears it.
    std::string& out_;
    // The pieces still to be written, with the next one at the back. Its size follows the width
    // and depth of the open nodes, not the length of the output.
    std::vector<Piece> stack_;
    // The pieces of the node being expanded, in reading order. It is a member and not a local so
    // that its capacity is used again for the next node.
    std::vector<Piece> batch_;
};

}  // namespace

// The enumerator's value is the index into the table, with no range check. The texts must
// therefore stand in the same order as the enumerators, and a new operator needs its text at the
// matching place.
std::string_view name(BinOp op) {
    static constexpr std::string_view names[] = {
        "Add", "Sub", "Mul", "Div", "Mod", "Concat", "BitAnd", "BitOr", "BitXor", "ShiftLeft",
        "ShiftRight", "Equal", "NotEqual", "Identical", "NotIdentical", "Less", "Greater",
        "LessEq", "GreaterEq", "LogicalAnd", "LogicalOr", "LogicalXor", "KeywordAnd",
        "KeywordOr", "Pow"};
    return names[static_cast<size_t>(op)];
}
// Indexed like the table for BinOp: value 0 gives "Negate" and value 3 gives "Plus".
std::string_view name(UnaryOp op) {
    static constexpr std::string_view names[] = {"Negate", "Not", "BitwiseNot", "Plus"};
    return names[static_cast<size_t>(op)];
}
std::string_view name(CastType t) {
    static constexpr std::string_view names[] = {"Int", "Float", "String", "Bool", "Array", "Object"};
    return names[static_cast<size_t>(t)];
}
// The order differs from the BinOp table: index 0 is "Concat" here and "Add" there. The value of
// one enum must not be used to look up the other.
std::string_view name(CompoundOp op) {
    static constexpr std::string_view names[] = {"Concat", "Add", "Sub", "Mul", "Div",
                                                 "Mod", "BitAnd", "BitOr", "BitXor",
                                                 "ShiftLeft", "ShiftRight", "Pow"};
    return names[static_cast<size_t>(op)];
}
// As with the other name() functions, the returned view points to static storage and stays valid
// after the call, which Renderer::lit() needs.
std::string_view name(Visibility v) {
    static constexpr std::string_view names[] = {"Public", "Protected", "Private"};
    return names[static_cast<size_t>(v)];
}

namespace {

// Sums the heap bytes of the texts in a tree without recursion; shared parts
// are not entered.
class TextCounter {
public:
    // Pops a node, adds its texts and queues its children until the list is empty. The order of
    // the visits does not matter for a sum, so children are pushed without the reversal that
    // Renderer needs.
    std::int64_t run() {
        while (!work_.empty()) {
            // Items are plain pointers, so copying one is cheap, and the copy has to be made
            // before the pop because expand() pushes to the same vector.
            Item item = work_.back();
            work_.pop_back();
            std::visit([&](const auto* n) { expand(*n); }, item);
        }
        return total_;
    }

    void add(const std::string& s) {
        // An empty string's capacity is the size of the buffer inside the object. A text that fits
        // there owns no heap memory and counts as 0.
        static const std::size_t inline_capacity = std::string().capacity();
        // Capacity is counted and not length, as that is what was allocated, plus 1 for the
        // terminator. If the inline capacity is 15, a string with capacity 30 adds 31 bytes.
        if (s.capacity() > inline_capacity) total_ += static_cast<std::int64_t>(s.capacity() + 1);
    }
    void add(const std::optional<std::string>& s) {
        if (s) add(*s);
    }
    // push() queues nodes for a later visit, while add() counts a text right away. Only the
    // address is stored, so the node must outlive run().
    void push(const Expr& e) { work_.emplace_back(&e); }
    void push(const Stmt& st) { work_.emplace_back(&st); }
    void push(const AssignTarget& t) { work_.emplace_back(&t); }
    template <class T>
    void push(const Box<T>& b) {
        // Children that may be absent, such as the argument of `die`, are simply skipped when
        // null.
        if (b) push(*b);
    }
    void push(const std::optional<Expr>& o) {
        if (o) push(*o);
    }
    void push(const std::optional<StmtList>& o) {
        if (o) push(*o);
    }
    template <class T>
    void push(const Vec<T>& v) {
        // Picks the push() overload by element type. Expressions and statements are queued, while
        // elements such as switch cases or parameters have their texts counted at once and pass on
        // the nodes in them. The storage of the list itself is not part of the sum.
        for (const T& x : v) push(x);
    }
    void push(const ArrayElement& a) {
        push(a.key);
        push(a.value);
    }
    void push(const FuncParam& p) {
        add(p.name);
        push(p.default_);
    }
    void push(const SwitchCase& c) {
        push(c.value);
        push(c.body);
    }
    // The texts of the clause are counted here, since a clause is not a node and cannot be queued
    // itself.
    void push(const CatchClause& c) {
        add(c.type_name);
        add(c.var_name);
        push(c.body);
    }
    void push(const std::pair<Expr, StmtList>& p) {
        push(p.first);
        push(p.second);
    }
    // Used when a class definition is measured by itself; a class statement met inside a tree adds
    // nothing, since its definition is shared.
    void push(const ClassDef& c) {
        add(c.name);
        add(c.parent);
        for (const ClassProperty& p : c.properties) {
            add(p.name);
            push(p.default_);
        }
        // Only the method's name is counted. Its parameters and body sit behind shared handles,
        // and those lists have text_bytes overloads of their own, so adding them here would count
        // them again.
        for (const ClassMethod& m : c.methods) add(m.name);
        for (const ClassConstant& k : c.constants) {
            add(k.name);
            push(k.value);
        }
    }

private:
    using Item = std::variant<const Expr*, const Stmt*, const AssignTarget*>;

    // Must name every text and every child that the node owns directly; one left out would
    // silently lower the sum. Number, flag and operator fields own no text, so their kinds have
    // empty lambdas or only push operands.
    void expand(const Expr& e) {
        e.visit(overloaded{
            [](const expr::IntLiteral&) {}, [](const expr::FloatLiteral&) {},
            [&](const expr::StringLiteral& n) { add(n.bytes); }, [](const expr::Null&) {},
            [](const expr::True&) {}, [](const expr::False&) {},
            [&](const expr::Variable& n) { add(n.name); },
            [&](const expr::VariableVariable& n) { push(n.name); }, [](const expr::Globals&) {},
            [&](const expr::ArrayAccess& n) { push(n.base); push(n.index); },
            [&](const expr::FunctionCall& n) { push(n.name); push(n.args); },
            [&](const expr::Eval& n) { push(n.code); }, [&](const expr::Assert& n) { push(n.arg); },
            [&](const expr::DefineCall& n) { push(n.name); push(n.value); },
            [&](const expr::DefinedCall& n) { push(n.name); }, [&](const expr::Isset& n) { push(n.args); },
            [&](const expr::EmptyCheck& n) { push(n.arg); }, [&](const expr::Die& n) { push(n.arg); },
            [&](const expr::BinaryOp& n) { push(n.left); push(n.right); },
            [&](const expr::UnaryOp& n) { push(n.operand); },
            [&](const expr::PreIncDec& n) { add(n.var); }, [&](const expr::PostIncDec& n) { add(n.var); },
            [&](const expr::PreIncDecExpr& n) { push(n.expr); },
            [&](const expr::PostIncDecExpr& n) { push(n.expr); },
            [&](const expr::Ternary& n) { push(n.condition); push(n.then_expr); push(n.else_expr); },
            [&](const expr::NullCoalesce& n) { push(n.left); push(n.right); },
            [&](const expr::ArrayLiteral& n) { push(n.elements); }, [&](const expr::Cast& n) { push(n.expr); },
            [&](const expr::ErrorSuppress& n) { push(n.expr); },
            [&](const expr::Assign& n) { push(n.target); push(n.value); },
            [&](const expr::CompoundAssign& n) { push(n.target); push(n.value); },
            [&](const expr::ListExpr& n) { push(n.items); }, [&](const expr::Print& n) { push(n.expr); },
            [&](const expr::ConstantRef& n) { add(n.name); },
            [&](const expr::New& n) { add(n.class_name); push(n.args); },
            [&](const expr::MethodCall& n) { push(n.object); add(n.method); push(n.args); },
            [&](const expr::PropertyAccess& n) { push(n.object); add(n.property); },
            [&](const expr::StaticMethodCall& n) { add(n.class_name); add(n.method); push(n.args); },
            [&](const expr::StaticAccess& n) { add(n.class_name); add(n.member); },
            [&](const expr::Closure& n) {
                // The names of captured variables belong to the closure itself. Its parameters and
                // body are shared and are left out, as for methods.
                for (const auto& [name, by_ref] : n.use_vars) add(name);
            },
            [](const expr::This&) {}, [&](const expr::Instanceof& n) { push(n.expr); add(n.class_name); },
            [&](const expr::PropertyAccessDynamic& n) { push(n.object); push(n.name); },
            [&](const expr::MethodCallDynamic& n) { push(n.object); push(n.name); push(n.args); },
            [&](const expr::StaticMethodCallDynamic& n) { push(n.class_expr); add(n.method); push(n.args); },
        });
    }

    // Targets mix both forms: a static property is just two texts, while an object property has a
    // node to queue and a name to count.
    void expand(const AssignTarget& t) {
        std::visit(overloaded{
                       [&](const target::Variable& n) { add(n.name); },
                       [&](const target::VariableVariable& n) { push(n.name); },
                       [&](const target::ArrayAccess& n) { push(n.base); push(n.index); },
                       [&](const target::ArrayPush& n) { push(n.base); },
                       [&](const target::List& n) { push(n.items); },
                       [&](const target::ObjectProperty& n) { push(n.object); add(n.property); },
                       [&](const target::ObjectPropertyDynamic& n) { push(n.object); push(n.property); },
                       [&](const target::StaticProperty& n) { add(n.class_name); add(n.property); },
                   },
                   t.node);
    }

    // Function and class statements stop at their shared parts: a function adds its name, a class
    // adds nothing. Other statements pass on their bodies, so a nested block is counted with the
    // tree that contains it.
    void expand(const Stmt& st) {
        std::visit(overloaded{
                       [&](const stmt::Expression& n) { push(n.expr); },
                       [&](const stmt::Echo& n) { push(n.args); },
                       [&](const stmt::Assign& n) { push(n.target); push(n.value); },
                       [&](const stmt::CompoundAssign& n) { push(n.target); push(n.value); },
                       [&](const stmt::If& n) {
                           push(n.condition);
                           push(n.then_body);
                           push(n.elseif_clauses);
                           // The overload for an optional list skips an absent else branch, so no
                           // check is needed here.
                           push(n.else_body);
                       },
                       [&](const stmt::While& n) { push(n.condition); push(n.body); },
                       [&](const stmt::DoWhile& n) { push(n.body); push(n.condition); },
                       [&](const stmt::For& n) {
                           push(n.init);
                           push(n.condition);
                           push(n.update);
                           push(n.body);
                       },
                       [&](const stmt::ForEach& n) {
                           push(n.iterable);
                           // The key variable is optional and the value variable is not; both are
                           // texts of the loop itself.
                           add(n.key_var);
                           add(n.value_var);
                           push(n.body);
                       },
                       [&](const stmt::Switch& n) { push(n.expr); push(n.cases); },
                       [&](const stmt::Return& n) { push(n.value); },
                       [&](const stmt::Break& n) { push(n.level); },
                       [&](const stmt::Continue& n) { push(n.level); },
                       [&](const stmt::FunctionDecl& n) { add(n.name); },
                       [&](const stmt::Global& n) {
                           // A `global` statement holds names only, so they are counted directly
                           // and nothing is queued.
                           for (const std::string& name : n.names) add(name);
                       },
                       [&](const stmt::StaticVar& n) { add(n.name); push(n.init); },
                       [&](const stmt::Unset& n) { push(n.args); },
                       [&](const stmt::Goto& n) { add(n.label); },
                       [&](const stmt::Label& n) { add(n.name); },
                       [](const stmt::ClassDef&) {},
                       [&](const stmt::TryCatch& n) {
                           push(n.try_body);
                           push(n.catches);
                           push(n.finally_body);
                       },
                       [&](const stmt::Throw& n) { push(n.expr); },
                       [&](const stmt::Include& n) { push(n.expr); },
                       [](const stmt::Noop&) {},
                       [&](const stmt::InlineHtml& n) { add(n.bytes); },
                   },
                   st.node);
    }

    std::vector<Item> work_;
    // Signed and 64 bits wide, the same type as TREE_BYTES.
    std::int64_t total_ = 0;
};

}  // namespace

// Measures a statement list such as a function body. An empty list, or one with only short texts
// that fit inside their string objects, gives 0.
std::int64_t text_bytes(const StmtList& stmts) {
    TextCounter c;
    c.push(stmts);
    return c.run();
}

// Counts parameter names and the texts inside default values; a parameter without a default adds
// its name only.
std::int64_t text_bytes(const ParamList& params) {
    TextCounter c;
    c.push(params);
    return c.run();
}

// Counts the class, parent and member names, plus the texts in property defaults and constant
// values, but no method parameters or bodies.
std::int64_t text_bytes(const ClassDef& def) {
    TextCounter c;
    c.push(def);
    return c.run();
}

// Copying the variant copies the children, and that comes back to these copy constructors one
// level down. Each level passes through on_fresh_stack first, so a deep tree does not use up the
// call stack.
Expr::Expr(const Expr& o) : node(on_fresh_stack([&] { return Node(o.node); })) {}
Expr& Expr::operator=(const Expr& o) {
    // The full copy is made before the old tree is touched. If copying throws, the target keeps
    // its value, and assigning a node from its own subtree works, because the source is read
    // before it is taken apart.
    if (this != &o) *this = Expr(o);
    return *this;
}
Expr& Expr::operator=(Expr&& o) noexcept {
    // `o` may live inside this node's subtree: take it out before dismantling.
    Node incoming = std::move(o.node);
    // The qualifier is needed because Expr has a member named dismantle that hides the free
    // function. On a self-move the node has already moved to `incoming`, so this finds nothing to
    // free and the value comes back on the next line.
    ast::dismantle(*this);
    // The old node has lost its children by now, so overwriting it frees one shell and does not
    // recurse.
    node = std::move(incoming);
    return *this;
}
// Lets the children be freed on demand without recursion. The expression keeps its kind but its
// boxes are null and its lists empty, so afterwards it is fit only for destruction or assignment.
void Expr::dismantle() noexcept { ast::dismantle(*this); }

AssignTarget::AssignTarget(const AssignTarget& o)
    : node(on_fresh_stack([&] { return Node(o.node); })) {}
AssignTarget& AssignTarget::operator=(const AssignTarget& o) {
    // The temporary goes to the move assignment below, which frees the old target without
    // recursion.
    if (this != &o) *this = AssignTarget(o);
    return *this;
}
AssignTarget& AssignTarget::operator=(AssignTarget&& o) noexcept {
    // `o` may live inside this node's subtree: take it out before dismantling.
    Node incoming = std::move(o.node);
    ast::dismantle(*this);
    node = std::move(incoming);
    return *this;
}
// Runs before the member destructor, which then meets a node without children. It also runs for
// targets taken apart by an outer Dismantler; those have nothing left to queue, so the nested call
// ends at once.
AssignTarget::~AssignTarget() { dismantle(*this); }

Stmt::Stmt(const Stmt& o) : node(on_fresh_stack([&] { return Node(o.node); })) {}
Stmt& Stmt::operator=(const Stmt& o) {
    if (this != &o) *this = Stmt(o);
    return *this;
}
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    // `o` may live inside this node's subtree: take it out before dismantling.
    Node incoming = std::move(o.node);
    // Frees the old statement with its whole body before the new one moves in, so that the
    // assignment after it has no subtree to destroy.
    ast::dismantle(*this);
    node = std::move(incoming);
    return *this;
}
// As for AssignTarget, children go first. Without this, a long chain of nested blocks would be
// destroyed by one nested destructor call per level.
Stmt::~Stmt() { dismantle(*this); }

// Each call uses a Renderer of its own, so calls share no state, and several results can be
// appended to one string one after the other.
void debug_to(std::string& out, const Expr& e) { Renderer(out).render(e); }
void debug_to(std::string& out, const Stmt& s) { Renderer(out).render(s); }
void debug_to(std::string& out, const AssignTarget& t) { Renderer(out).render(t); }
// A statement list is not a node, so it starts through render_list(), which puts the brackets and
// statements into the first batch.
void debug_to(std::string& out, const StmtList& stmts) { Renderer(out).render_list(stmts); }

// Returns the text as a new string; an integer literal 5 gives "IntLiteral(5)".
std::string debug(const Expr& e) {
    std::string s;
    debug_to(s, e);
    return s;
}
std::string debug(const Stmt& s) {
    std::string r;
    debug_to(r, s);
    return r;
}
std::string debug(const AssignTarget& t) {
    std::string s;
    debug_to(s, t);
    return s;
}
// An empty list gives "[]", and otherwise the statements follow each other between the brackets,
// separated by ", " and without line breaks.
std::string debug(const StmtList& stmts) {
    std::string s;
    debug_to(s, stmts);
    return s;
}

}  // namespace kestrion::php_vm::ast
