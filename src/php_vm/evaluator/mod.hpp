#pragma once
// The sandbox's tree-walking PHP interpreter: one Evaluator per sandbox run,
// bound to the run's PhpVm. It runs statements and expressions, user
// functions, closures, classes, eval and create_function under the run's
// instruction, time, size and depth limits, answers the language-level PHP
// functions itself and asks the builtin library for the rest. It never
// touches the host: output and captured payloads go into the PhpVm.
//
// Nested code (eval, assert, create_function, the e modifier of
// preg_replace) runs in the same evaluator and shares its functions,
// classes, constants, variables and counters.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/mod.hpp"
#include "php_vm/value.hpp"

namespace kestrion::php_vm::evaluator {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpObject;
using value::PhpString;
using value::PhpValue;
using value::ValueMap;
using value::VmError;
using value::VmResult;

// Hash and equality that let a std::string-keyed map be searched with a
// string_view.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

namespace detail {
// Raised whenever a table of names gains or loses an entry, is made, replaced
// or dropped, and whenever the names a scope imports or that stand for
// $GLOBALS change: a variable found before at the same value of it is still
// found in the same place by the same rules.
extern thread_local constinit std::uint64_t NAMES_EPOCH;
inline void names_changed() noexcept { ++NAMES_EPOCH; }
}  // namespace detail

// A map keyed by names that a script makes (variables, constants, functions,
// classes) whose entries, names included, count in the thread's held bytes:
// a name can be as long as any string, and a run may make many. Entries are
// added and removed through the mutators below only.
template <class Map>
class CountedTable : public Map {
public:
    CountedTable() { detail::names_changed(); }
    CountedTable(const CountedTable& o) : Map(o) { recount(); }
    CountedTable(CountedTable&& o) noexcept : Map(std::move(o)) {
        recount();
        o.recount();
    }
    CountedTable& operator=(const Map& o) {
        Map::operator=(o);
        recount();
        return *this;
    }
    CountedTable& operator=(const CountedTable& o) { return *this = static_cast<const Map&>(o); }
    CountedTable& operator=(CountedTable&& o) noexcept {
        Map::operator=(std::move(o));
        recount();
        o.recount();
        return *this;
    }
    ~CountedTable() {
        value::detail::HELD_BYTES -= held_;
        detail::names_changed();
    }

    template <class K, class V>
    auto insert_or_assign(K&& key, V&& v) {
        auto r = Map::insert_or_assign(std::forward<K>(key), std::forward<V>(v));
        if (r.second) added(r.first->first);
        return r;
    }
    template <class... A>
    auto emplace(A&&... a) {
        auto r = Map::emplace(std::forward<A>(a)...);
        if (r.second) added(r.first->first);
        return r;
    }
    auto erase(typename Map::const_iterator it) {
        entries_ -= std::min(entries_, entry_bytes(it->first));
        auto next = Map::erase(it);
        sync();
        detail::names_changed();
        return next;
    }
    auto erase(typename Map::iterator it) { return erase(typename Map::const_iterator(it)); }
    // Other ways in would go uncounted.
    template <class... A>
    void insert(A&&...) = delete;
    template <class... A>
    void try_emplace(A&&...) = delete;
    template <class K>
    void operator[](K&&) = delete;
    template <class K>
    std::size_t erase(const K&) = delete;
    void clear() = delete;
    void swap(CountedTable&) = delete;
    template <class... A>
    void extract(A&&...) = delete;
    template <class... A>
    void merge(A&&...) = delete;

private:
    static std::size_t entry_bytes(const std::string& key) noexcept {
        static const std::size_t inline_capacity = std::string().capacity();
        return sizeof(typename Map::value_type) + 2 * sizeof(void*) +
               (key.capacity() > inline_capacity ? key.capacity() + 1 : 0);
    }
    void added(const std::string& key) noexcept {
        entries_ += entry_bytes(key);
        sync();
        detail::names_changed();
    }
    void recount() noexcept {
        detail::names_changed();
        entries_ = 0;
        for (const auto& entry : *this) entries_ += entry_bytes(entry.first);
        sync();
    }
    void sync() noexcept { value::detail::rehold(held_, entries_ + this->bucket_count() * sizeof(void*)); }

    std::size_t entries_ = 0;
    std::size_t held_ = 0;
};

// One function, method or script scope.
struct Scope {
    // Names imported by `global`, in statement order (repeats allowed).
    std::vector<std::string> global_names;
    // Variables, keyed by the name without the dollar sign.
    CountedTable<ValueMap> vars;
    // Stored values of the `static` variables declared in this scope.
    CountedTable<ValueMap> statics;

    bool imports(std::string_view name) const;
};

// How a statement ended.
struct ControlFlow {
    enum class Kind : std::uint8_t { Normal, Break, Continue, Return, Goto };
    Kind kind = Kind::Normal;
    std::int64_t levels = 0;  // Break, Continue: positive
    PhpValue value;           // Return
    std::string label;        // Goto, as written

    static ControlFlow normal() { return {}; }
    static ControlFlow brk(std::int64_t n) { return {Kind::Break, n, {}, {}}; }
    static ControlFlow cont(std::int64_t n) { return {Kind::Continue, n, {}, {}}; }
    static ControlFlow ret(PhpValue v) { return {Kind::Return, 0, std::move(v), {}}; }
    static ControlFlow go(std::string label) { return {Kind::Goto, 0, {}, std::move(label)}; }

    bool is_normal() const { return kind == Kind::Normal; }
};

// A statement's value and flow (the value of the last executed statement for
// a list).
struct StmtOutcome {
    PhpValue value;
    ControlFlow flow;
};

// A declared user function: its parameters and body, shared with the syntax
// tree (never copied per call).
struct UserFunction {
    ast::Shared<ast::ParamList> params;
    ast::Shared<ast::StmtList> body;
};

// A stored class definition, shared with the syntax tree; nothing of it is
// evaluated when it is stored.
struct StoredClass {
    ast::Shared<ast::ClassDef> def;

    const std::string& name() const { return def->name; }
    const std::optional<std::string>& parent() const { return def->parent; }
    const ast::Vec<ast::ClassProperty>& properties() const { return def->properties; }
    const ast::Vec<ast::ClassMethod>& methods() const { return def->methods; }
    const ast::Vec<ast::ClassConstant>& constants() const { return def->constants; }
};

// Limits of the evaluator itself (the run's own limits are in PhpVm).
inline constexpr std::uint32_t MAX_EXPR_DEPTH = 4096;
inline constexpr std::uint32_t MAX_CALL_DEPTH = 256;
inline constexpr std::uint64_t MAX_GOTO_JUMPS = 1'000'000;
inline constexpr std::size_t MAX_PREG_MATCH_ALL = 100'000;
inline constexpr std::size_t PREG_REPLACE_CAP = 10'000;
inline constexpr std::size_t PREG_REPLACE_EVAL_CAP = 1'000;

// The fixed path of the one virtual script the sandbox pretends to run.
inline constexpr std::string_view VIRTUAL_SCRIPT_PATH = "/tmp/file.php";

// Library functions that php compiles to opcodes of their own, answered by
// the evaluator for the argument kinds they are cheap for.
enum class InlineCall : std::uint8_t { None, Strlen, Ord, Chr };

class Evaluator {
public:
    // Binds the evaluator to the run for its whole life and fills the
    // predefined constants and superglobals.
    explicit Evaluator(PhpVm& vm);
    // Empties the objects made in its life, so that those that reach
    // themselves are freed.
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // ---- top-level run and extraction ----

    // Runs a script: its statements, then the destructors of the objects held
    // in variables, then the shutdown functions. The script's value.
    VmResult<PhpValue> execute_statements(const ast::StmtList& stmts);
    // Records the longest global string that looks like hidden PHP as a
    // payload, when the run captured nothing and wrote almost no output.
    void extract_significant_strings();
    // Copies arrays held in global variables named like "_x_" into the run's
    // table map.
    void extract_globals_tables();

    // ---- evaluation core ----

    VmResult<PhpValue> eval_expr(const ast::Expr& e);
    VmResult<StmtOutcome> exec_stmt(const ast::Stmt& s);
    VmResult<StmtOutcome> exec_stmts(const ast::StmtList& stmts);

    // One step of the run: the instruction limit, the memory limit, and the
    // deadline at every 1024th step and at every step once it has passed.
    // Inline, the steps on which nothing is due; the others (every 64th, and
    // any that may fail) take the whole check out of line. The memory limit
    // is asked inline by the mark the whole check left.
    [[gnu::always_inline]] VmResult<void> tick() {
        const std::uint64_t n = ++vm.instruction_count;
        if (!step_is_quiet(n)) [[unlikely]]
            return tick_checks(n);
        return {};
    }
    // Whether nothing is due on step n, which tick then takes inline.
    [[gnu::always_inline]] bool step_is_quiet(std::uint64_t n) const {
        return n <= vm.limits.max_instructions && (n & 63) != 0 && !vm.timed_out && vm.held_within_mark();
    }
    // Where an error is dropped (nested code, a finally list, the script-end
    // passes), a Timeout still ends the run at its next step.
    void note_dropped(const VmError& e) {
        if (e.is(VmError::Kind::Timeout)) vm.timed_out = true;
    }

    // ---- variables ----

    // A copy of the variable's value; Null when unset. Never fails.
    PhpValue get_var(std::string_view name) const;
    void set_var(std::string_view name, PhpValue v);
    // `$name .= v` in place when the variable holds a string and the result
    // fits the string limit: appends in a loop stay linear instead of
    // copying the whole string each time. None leaves it to the general way.
    std::optional<PhpValue> append_in_place(std::string_view name, const PhpValue& v);
    // The global variables as a new array keyed by their names.
    PhpArray globals_array() const;

    // ---- calls ----

    VmResult<PhpValue> eval_function_call(const ast::Expr& callee, const ast::ExprList& args);
    VmResult<PhpValue> call_user_function(const ast::ParamList& params, const ast::StmtList& body,
                                          std::span<const PhpValue> args);
    VmResult<PhpValue> call_closure(const ast::ParamList& params, const ast::StmtList& body, const ValueMap& captured,
                                    std::span<const PhpValue> args);
    VmResult<PhpValue> call_function_by_name(std::string_view name, std::span<const PhpValue> args);
    VmResult<PhpValue> call_array_callback(const PhpValue& target, std::string_view method,
                                           std::span<const PhpValue> args);
    // The value of constant(name): a defined constant, or a class constant
    // written "Class::NAME"; Null when there is none.
    VmResult<PhpValue> constant_named(std::string_view name);
    // Calls a callback value: an array with keys 0 and 1 as an array callable,
    // a closure directly, anything else by its lower-cased name.
    VmResult<PhpValue> call_callback_value(const PhpValue& callback, std::span<const PhpValue> args);

    // ---- eval and create_function ----

    VmResult<PhpValue> eval_eval(const ast::Expr& operand);
    VmResult<PhpValue> eval_create_function(std::span<const PhpValue> args);
    // eval and assert reached by name: recorded, depth-checked, run; every
    // failure inside the code gives Null.
    VmResult<PhpValue> run_code_by_name(const PhpValue& code);

    // ---- classes and objects ----

    StmtOutcome exec_class_def(const ast::Shared<ast::ClassDef>& def);
    std::optional<ast::ClassMethod> find_method_in_chain(const StoredClass& cls, std::string_view name) const;
    VmResult<void> init_class_properties(const StoredClass& cls, ValueMap& props);
    VmResult<PhpValue> call_constructor(PhpValue object, const StoredClass& cls, std::span<const PhpValue> args);
    VmResult<PhpValue> call_method_on_object(const PhpValue& object, const StoredClass& cls,
                                             const ast::ClassMethod& method, std::span<const PhpValue> args);
    // The class stored under the lower-cased name.
    std::optional<StoredClass> find_class(std::string_view name) const;

    // ---- assignment targets ----

    VmResult<void> assign_target(const ast::AssignTarget& t, PhpValue v);
    VmResult<void> assign_array_element(const ast::AssignTarget& base, std::optional<PhpValue> key, PhpValue v);
    VmResult<void> assign_object_property(const ast::AssignTarget& base, std::string_view name, PhpValue v);
    VmResult<PhpValue> read_target(const ast::AssignTarget& t);
    VmResult<std::string> resolve_inc_dec_target(const ast::Expr& operand);

    // ---- builtins the evaluator answers itself ----

    VmResult<PhpValue> eval_str_replace_arrays(std::string_view lname, std::span<const PhpValue> args);
    VmResult<PhpValue> eval_preg_replace(std::span<const PhpValue> args);
    VmResult<PhpValue> eval_preg_replace_callback(std::span<const PhpValue> args);
    VmResult<PhpValue> eval_array_map(std::span<const PhpValue> args);
    VmResult<PhpValue> eval_array_filter(std::span<const PhpValue> args);
    PhpValue eval_extract(std::span<const PhpValue> args);
    VmResult<PhpValue> eval_parse_str_byref(const ast::ExprList& args);
    VmResult<PhpValue> eval_parse_str_vars(const ast::Expr& arg);
    VmResult<PhpValue> eval_array_walk_byref(const ast::ExprList& args);
    VmResult<PhpValue> eval_sort_byref(std::string_view lname, const ast::ExprList& args);
    VmResult<PhpValue> eval_assoc_sort_byref(std::string_view lname, const ast::ExprList& args);
    VmResult<PhpValue> eval_usort(std::span<const PhpValue> args);

    // ---- state ----

    std::vector<Scope> scopes;
    std::vector<PhpValue> this_stack;
    // Registered shutdown callbacks as given (their names are values, counted
    // as such) and their arguments.
    std::vector<std::pair<PhpValue, std::vector<PhpValue>>> shutdown_functions;
    std::vector<std::vector<PhpValue>> call_args;
    std::optional<std::string> current_class;
    std::optional<std::string> error_handler;
    PhpVm& vm;
    CountedTable<NameMap<PhpValue>> constants;
    CountedTable<NameMap<std::shared_ptr<const UserFunction>>> functions;
    CountedTable<NameMap<StoredClass>> classes;
    NameSet globals_aliases;
    std::uint64_t lambda_counter = 0;
    std::uint64_t goto_jumps = 0;
    std::uint32_t call_depth = 0;
    std::uint32_t expr_depth = 0;
    bool halted = false;
    builtins::BuiltinRegistry builtins;

private:
    struct VarRef;
    VmResult<void> deadline_check();
    // The checks of step n, in their order.
    [[gnu::noinline]] VmResult<void> tick_checks(std::uint64_t n);
    // Timeout once the deadline has passed: a call that worked on large
    // values looks at the clock at once instead of at the next 1024th step.
    VmResult<void> deadline_after_large_call() {
        if (vm.deadline) return deadline_check();
        return {};
    }
    VmResult<PhpValue> eval_expr_inner(const ast::Expr& e);
    // eval_expr once step n (already counted) has something due, the depth
    // is at its limit or the stack is short: kept out of the common way.
    [[gnu::noinline]] VmResult<PhpValue> eval_expr_checked(const ast::Expr& e, std::uint64_t n);
    // Literals and variables other than $GLOBALS: nothing runs while one is
    // evaluated.
    static bool is_plain_operand(const ast::Expr& e);
    // Plain operands and operators, element reads, unary operators and calls
    // of library functions by their written names over them (to a few
    // levels): what runs no code and stores into no variable, so a variable
    // read in place before stays where it was. QUIET, or QUIET_UNLESS_SHADOWED
    // when a call in it runs a user function instead once one takes its name.
    static constexpr std::int8_t NOT_QUIET = 0, QUIET = 1, QUIET_UNLESS_SHADOWED = 2;
    static std::int8_t quiet_level(const ast::Expr& e, int depth = 3);
    bool changes_nothing(const ast::QuietHint& h, const ast::Expr& e) const {
        if (h.known < 0) h.known = quiet_level(e);
        return h.known == QUIET || (h.known == QUIET_UNLESS_SHADOWED && functions.empty());
    }
    // A call that eval_function_call hands to call_library_function.
    static bool is_library_call(const ast::expr::FunctionCall& c);
    // eval_expr of a call answered inline whose one argument is a variable,
    // its value made in `hold`: its four steps (the expression's, the
    // call's two, the argument's) taken at once when none has anything due.
    // False, with nothing done, when it is not such a call or a step is due.
    VmResult<bool> inline_call(const ast::expr::FunctionCall& c, PhpValue& hold);
    // A plain operand evaluated without the dispatch (its step and depth as
    // eval_expr takes them): a variable's value where it is stored, valid
    // until code runs again, or the value made in `hold`. Null for any other
    // node.
    [[gnu::always_inline]] VmResult<const PhpValue*> plain_operand(const ast::Expr& e, PhpValue& hold);
    // The rest of plain_operand, its step n already counted.
    [[gnu::noinline]] VmResult<const PhpValue*> plain_operand_checked(const ast::Expr& e, PhpValue& hold,
                                                                      std::uint64_t n);
    // Any operand: read in place when `in_place` and plain, else its value
    // in `hold` (a plain one copied there without the dispatch).
    VmResult<const PhpValue*> operand(const ast::Expr& e, PhpValue& hold, bool in_place);
    // A plain operand's value copied into `hold` now, as eval_expr would make it.
    [[gnu::noinline]] VmResult<const PhpValue*> plain_copy(const ast::Expr& e, PhpValue& hold);
    VmResult<StmtOutcome> exec_stmt_inner(const ast::Stmt& s);
    // Expressions, assignments and compound assignments: their flow is
    // always Normal, and statement_value gives what exec_stmt_inner would
    // give as their value.
    static bool is_value_statement(const ast::Stmt& s) {
        return s.is<ast::stmt::CompoundAssign>() || s.is<ast::stmt::Expression>() || s.is<ast::stmt::Assign>();
    }
    VmResult<PhpValue> statement_value(const ast::Stmt& s);
    VmResult<PhpValue> assign_value(const ast::stmt::Assign& s);
    VmResult<PhpValue> compound_assign_value(const ast::stmt::CompoundAssign& s);
    // exec_stmt for a statement whose value and flow go nowhere but whose
    // errors do (a for loop's init and update parts).
    VmResult<void> exec_stmt_for_effect(const ast::Stmt& s);
    Scope& scope() { return scopes.back(); }
    const Scope& scope() const { return scopes.back(); }

    // Expression kinds.
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::IntLiteral& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::FloatLiteral& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::StringLiteral& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Null& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::True& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::False& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Variable& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::VariableVariable& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Globals& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::ArrayAccess& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::FunctionCall& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Eval& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Assert& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::DefineCall& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::DefinedCall& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Isset& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::EmptyCheck& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Die& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::BinaryOp& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::UnaryOp& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PreIncDec& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PostIncDec& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PreIncDecExpr& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PostIncDecExpr& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Ternary& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::NullCoalesce& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::ArrayLiteral& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Cast& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::ErrorSuppress& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Assign& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::CompoundAssign& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::ListExpr& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Print& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::ConstantRef& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::New& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::MethodCall& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PropertyAccess& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::StaticMethodCall& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::StaticAccess& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Closure& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::This& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::Instanceof& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::PropertyAccessDynamic& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::MethodCallDynamic& n);
    VmResult<PhpValue> eval_node(const ast::Expr& self, const ast::expr::StaticMethodCallDynamic& n);
    VmResult<PhpValue> receiver(const ast::Expr& object);
    VmResult<PhpValue> call_named_method(const PhpValue& recv, std::string_view method, std::span<const PhpValue> args,
                                         bool name_may_be_variable);
    VmResult<PhpValue> call_static_method(std::string class_name, std::string_view method,
                                          std::span<const PhpValue> args);

    // Statement kinds.
    VmResult<StmtOutcome> exec_node(const ast::stmt::Expression& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Echo& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Assign& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::CompoundAssign& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::If& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::While& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::DoWhile& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::For& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::ForEach& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Switch& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Return& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Break& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Continue& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::FunctionDecl& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Global& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::StaticVar& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Unset& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Goto& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Label& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::ClassDef& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::TryCatch& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Throw& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Include& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::Noop& s);
    VmResult<StmtOutcome> exec_node(const ast::stmt::InlineHtml& s);

    VmResult<StmtOutcome> exec_try_catch(const ast::stmt::TryCatch& s);
    VmResult<ControlFlow> exec_switch_from(const ast::Vec<ast::SwitchCase>& cases, std::size_t start);
    std::int64_t level_count(const std::optional<ast::Expr>& level, VmResult<void>& err);

    // Operators.
    VmResult<PhpValue> eval_concat_chain(const ast::Expr& left, const ast::Expr& right);
    PhpValue binary_value(ast::BinOp op, const PhpValue& l, const PhpValue& r) const;
    VmResult<PhpValue> inc_dec_var(const VarRef& r, bool inc, bool post);

    // Calls.
    VmResult<PhpValue> call_sequence(const ast::ParamList& params, const ast::StmtList& body, const ValueMap* captured,
                                     std::span<const PhpValue> args);
    VmResult<Scope> bind_params(const ast::ParamList& params, std::span<const PhpValue> args, Scope s);
    VmResult<PhpValue> run_nested_code(std::string code);
    std::optional<VmResult<PhpValue>> call_handler_before_args(std::string_view lname,
                                                               const ast::ExprList& args);
    std::optional<VmResult<PhpValue>> call_handler_on_values(std::string_view lname, std::span<const PhpValue> args);
    // A call by its name (as written, and lower-cased) once the callee is
    // known: `dispatch` and `direct` as a call site keeps them.
    VmResult<PhpValue> call_by_name(std::string_view call_name, std::string_view lname, bool dispatch,
                                    const builtins::BuiltinCase* direct, const ast::ExprList& arg_exprs);
    // A call by a written name of a library function that the dispatch does
    // not answer, with at most two arguments: they are held in place, and
    // the name's lower-cased form is the library's own.
    VmResult<PhpValue> call_library_function(std::string_view call_name, const builtins::BuiltinCase& direct,
                                             const ast::ExprList& arg_exprs, InlineCall inline_call);
    // The user function a library call by that name runs instead, or null.
    const std::shared_ptr<const UserFunction>* shadowing_function(std::string_view call_name,
                                                                  const builtins::BuiltinCase& direct) const;
    // `direct`: the library's case of lname (direct_case), or null.
    VmResult<PhpValue> builtin_fallbacks(std::string_view call_name, std::string_view lname,
                                         std::span<const PhpValue> args, const builtins::BuiltinCase* direct);
    // What follows a library answer that is large or missing: the clock, the
    // safe twins, the unresolved call's Null.
    VmResult<PhpValue> library_fallbacks(std::string_view call_name, std::string_view lname,
                                         std::span<const PhpValue> args, std::optional<PhpValue> answer);
    // What a function name written in the source means, by call site.
    struct CallSite {
        bool filled = false;
        bool dispatch = false;  // one of the names the call dispatch answers itself
        InlineCall inline_call = InlineCall::None;
        const builtins::BuiltinCase* direct = nullptr;
        std::string name;
        std::string lname;
        void fill(std::string_view written);
    };
    std::array<CallSite, 64> call_sites_{};
    // The argument values of one call; a few need no allocation.
    class CallArgs {
    public:
        CallArgs() = default;
        CallArgs(const CallArgs&) = delete;
        CallArgs& operator=(const CallArgs&) = delete;
        ~CallArgs() {
            for (std::size_t i = 0; i < count_; ++i) small()[i].~PhpValue();
        }
        void reserve(std::size_t n) {
            if (n > SMALL) many_.reserve(n);
        }
        void push(PhpValue v) {
            if (many_.capacity() == 0 && count_ < SMALL) ::new (static_cast<void*>(small() + count_++)) PhpValue(std::move(v));
            else many_.push_back(std::move(v));
        }
        std::span<const PhpValue> values() const {
            return many_.capacity() == 0 ? std::span<const PhpValue>(small(), count_) : std::span<const PhpValue>(many_);
        }

    private:
        static constexpr std::size_t SMALL = 4;
        PhpValue* small() { return std::launder(reinterpret_cast<PhpValue*>(small_)); }
        const PhpValue* small() const { return std::launder(reinterpret_cast<const PhpValue*>(small_)); }
        alignas(PhpValue) unsigned char small_[SMALL * sizeof(PhpValue)];
        std::size_t count_ = 0;
        std::vector<PhpValue> many_;
    };
    VmResult<void> eval_args(const ast::ExprList& exprs, CallArgs& out);
    const CallSite& call_site(const ast::expr::StringLiteral& callee);
    void debug_unresolved(std::string_view call_name, std::span<const PhpValue> args) const;
    bool function_exists(std::string_view lname) const;
    PhpValue compact(std::span<const PhpValue> args) const;
    PhpValue defined_vars() const;
    VmResult<PhpValue> trigger_error(std::span<const PhpValue> args);
    VmResult<PhpValue> call_user_func(std::span<const PhpValue> args, bool array_form);
    std::optional<VmResult<PhpValue>> array_byref(std::string_view lname, const ast::ExprList& args);
    VmResult<PhpValue> preg_match_byref(bool all, const ast::ExprList& args);
    VmResult<PhpValue> method_call_inline(const StoredClass& cls, const ast::ClassMethod& method,
                                          std::span<const PhpValue> args);
    VmResult<PhpValue> preg_replace_loop(std::span<const PhpValue> args, int mode);
    // Sorts `list` by less(x, y, work), Timeout once the deadline has passed.
    template <class T, class Less>
    VmResult<void> sort_until_deadline(std::vector<T>& list, Less less);

    // Elements.
    VmResult<void> assign_globals_element(const ast::Expr& index, PhpValue v);
    VmResult<std::optional<std::string>> globals_base_name(const ast::AssignTarget& base);
    void store_in_place(PhpArray& arr, const std::optional<PhpValue>& key, PhpValue v);
    // The next integer key of an array as of its last store here; it holds
    // while the storage's write mark is the one that store left.
    struct AppendHint {
        std::uint64_t write_mark = 0;
        std::int64_t next = 0;
    };
    std::array<AppendHint, 4> append_hints_;
    std::size_t next_hint_ = 0;
    // Where a variable name was last found, for as long as NAMES_EPOCH keeps
    // the value it had then. A name written in the tree is known by its node
    // (which stays put and keeps its name) and the index its hint holds; any
    // other name by the address of its bytes, through a small table of hints,
    // and is checked against the name found.
    struct VarSlot {
        std::uint64_t epoch = 0;
        const void* key = nullptr;
        const std::string* name = nullptr;
        PhpValue* value = nullptr;
        bool by_node = false;
        bool readable = false;  // what get_var finds: the name stood for no $GLOBALS
        bool writable = false;  // what set_var stores into
    };
    // A name and where its remembered place is looked for.
    struct VarRef {
        std::string_view name;
        const void* key;
        std::uint32_t* hint;
        bool by_node;
    };
    static constexpr std::size_t MAX_VAR_SLOTS = 4096;
    mutable std::vector<VarSlot> var_slots_;
    mutable std::array<std::uint32_t, 256> name_hints_ = [] {
        std::array<std::uint32_t, 256> a;
        a.fill(ast::SlotHint::NONE);
        return a;
    }();
    VarRef var_ref(std::string_view name) const {
        const auto a = reinterpret_cast<std::uintptr_t>(name.data());
        return {name, name.data(), &name_hints_[((a >> 3) ^ (a >> 11)) & (name_hints_.size() - 1)], false};
    }
    static VarRef var_ref(const ast::expr::Variable& v) { return {v.name, &v, &v.slot.index, true}; }
    static VarRef var_ref(const ast::target::Variable& v) { return {v.name, &v, &v.slot.index, true}; }
    template <class IncDec>
    static VarRef inc_dec_ref(const IncDec& n) {
        return {n.var, &n, &n.slot.index, true};
    }
    // The remembered place of the name, or null.
    PhpValue* known_var(const VarRef& r, bool read, bool write) const {
        const std::uint32_t i = *r.hint;
        if (i >= var_slots_.size()) return nullptr;
        const VarSlot& e = var_slots_[i];
        if (e.key != r.key || e.epoch != detail::NAMES_EPOCH || (read && !e.readable) || (write && !e.writable))
            return nullptr;
        if (!r.by_node && (e.by_node || !same_bytes(*e.name, r.name))) return nullptr;
        return e.value;
    }
    // Names are short: compared a word at a time, without a call.
    static bool same_bytes(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        if (n < 8) {
            if (n >= 4) {
                // Two words that overlap where n < 8.
                auto half = [](const char* p) {
                    std::uint32_t w;
                    std::memcpy(&w, p, sizeof w);
                    return w;
                };
                return half(a.data()) == half(b.data()) && half(a.data() + n - 4) == half(b.data() + n - 4);
            }
            for (std::size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word(a.data() + i) != word(b.data() + i)) return false;
        return word(a.data() + n - 8) == word(b.data() + n - 8);
    }
    void remember_var(const VarRef& r, std::pair<const std::string, PhpValue>& entry, bool readable,
                      bool writable) const {
        std::uint32_t i = *r.hint;
        // A node keeps its own entry; a name's entry may be taken over by
        // another name, never a node's.
        const bool reuse = i < var_slots_.size() &&
                           (r.by_node ? var_slots_[i].key == r.key : !var_slots_[i].by_node);
        if (!reuse) {
            if (var_slots_.size() >= MAX_VAR_SLOTS) var_slots_.clear();
            i = static_cast<std::uint32_t>(var_slots_.size());
            var_slots_.emplace_back();
            *r.hint = i;
        }
        var_slots_[i] = VarSlot{detail::NAMES_EPOCH, r.key, &entry.first, &entry.second, r.by_node, readable, writable};
    }
    PhpValue get_var(const VarRef& r) const;
    void set_var(const VarRef& r, PhpValue v);
    std::optional<PhpValue> append_in_place(const VarRef& r, const PhpValue& v);
    // The serial number of the first object made in this evaluator's life.
    std::uint64_t first_object_ = value::PhpObject::next_serial();

    VmResult<PhpValue> array_walk_inline(const ast::ParamList& params, const ast::StmtList& body,
                                         const ValueMap* captured, bool is_closure, std::vector<PhpValue> call,
                                         const PhpValue& old_value);
};

// ---- free functions ----

// One of the ten superglobal names (case-sensitive, without "$").
bool is_superglobal(std::string_view name);
// md5, sha1, hash, crc32, sha256 and hash_hmac (lower-cased names only).
bool is_hash_function(std::string_view lname);
// ASCII A-Z lower-cased, every other byte kept.
std::string ascii_lower(std::string_view s);

// The one rule by which a PHP value becomes an array key.
PhpArrayKey php_value_to_array_key(const PhpValue& v);
// One element of an array or one byte of a string; Null for anything else.
PhpValue array_access(const PhpValue& container, const PhpValue& index);
// Stores through several levels of element access (absent key: append).
void set_nested_array(PhpValue& container, std::span<const std::optional<PhpValue>> keys,
                      const std::optional<PhpValue>& final_key, PhpValue v);

// A PHP string as text: valid UTF-8 kept, invalid sequences replaced by U+FFFD.
std::string php_string_to_string(PhpString s);
// The text of a value: its string form read as text.
std::string value_text(const PhpValue& v);
// A value used as a name (of a variable, function, class, member or
// constant): its string form's bytes unchanged, so that a name computed at
// run time meets the same name written in the source.
std::string name_text(const PhpValue& v);
// Percent-decoding with "+" as a space; the result read as text.
std::string url_decode(std::string_view bytes);

// A PHP pattern's body and modifier text, from its bytes and read as text,
// or none when its delimiters are not recognised.
std::optional<std::pair<std::string, std::string>> strip_php_regex(std::string_view pattern);
// $0-$9 and \0-\9 in a replacement replaced by group texts (none: a group
// that took no part), the text never longer than `cap` bytes.
std::string expand_backreferences(std::string_view replacement, std::span<const std::optional<std::string_view>> groups,
                                  std::size_t cap = SIZE_MAX);

}  // namespace kestrion::php_vm::evaluator
