// Evaluator state, variables, the evaluation core, statements, loops and the
// top-level run.

#include "php_vm/evaluator/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include "php_vm/evaluator/impl.hpp"
#include "utils/log.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::evaluator {

using namespace ast;
using detail::is_catchable;
using detail::is_globals_name;

namespace detail {

// Starts above the zero of an empty remembered place.
thread_local constinit std::uint64_t NAMES_EPOCH = 1;

// Presence decides, not content: a variable set to "0" or to nothing also gives true. A value that
// is not valid UTF-8 counts as not set.
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && utils::utf8::is_valid(v);
}

}  // namespace detail

// ---- free helpers ----

bool is_superglobal(std::string_view name) {
    // Switching on the length first leaves at most three comparisons for a name. The match is
    // case-sensitive, as PHP variable names are.
    switch (name.size()) {
        case 4: return name == "_GET" || name == "_ENV";
        case 5: return name == "_POST";
        case 6: return name == "_FILES";
        case 7: return name == "_COOKIE" || name == "_SERVER" || name == "GLOBALS";
        case 8: return name == "_REQUEST" || name == "_SESSION" || name == "_GLOBALS";
        default: return false;
    }
}

// The name must already be in lower case, for instance from ascii_lower; "MD5" would not match.
bool is_hash_function(std::string_view lname) {
    return lname == "md5" || lname == "sha1" || lname == "hash" || lname == "crc32" || lname == "sha256" ||
           lname == "hash_hmac";
}

// Changes A to Z only and leaves bytes from 0x80 up alone, so the result does not depend on the
// locale and UTF-8 names keep their bytes. The tables of functions and classes and the label table
// are keyed by this form.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// A linear scan over the names taken in by global statements. Callers test global_names for
// emptiness first, so a scope without imports does not pay for the call.
bool Scope::imports(std::string_view name) const {
    for (const std::string& n : global_names)
        if (n == name) return true;
    return false;
}

// ---- set-up ----

namespace {

PhpValue text(std::string_view s) { return PhpValue::from_bytes(s); }

PhpArray server_array() {
    // Fixed values, so a script that inspects its request sees the same surroundings in each run,
    // whatever machine runs it.
    static constexpr std::pair<std::string_view, std::string_view> ENTRIES[] = {
        {"SCRIPT_FILENAME", VIRTUAL_SCRIPT_PATH},
        {"PHP_SELF", "/file.php"},
        {"REQUEST_METHOD", "GET"},
        {"HTTP_HOST", "localhost"},
        {"DOCUMENT_ROOT", "/tmp"},
        {"SERVER_SOFTWARE", "Apache"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"HTTP_USER_AGENT", "Mozilla/5.0 (Windows NT 6.1; rv:11.0) Gecko/20100101 Firefox/11.0"},
    };
    value::PhpMap m;
    for (const auto& [k, v] : ENTRIES) m.insert_or_assign(PhpArrayKey::from_bytes(k), text(v));
    return PhpArray(std::move(m));
}

}  // namespace

Evaluator::~Evaluator() { value::PhpObject::release_since(first_object_); }

Evaluator::Evaluator(PhpVm& run) : vm(run) {
    // The version constants must agree with each other: 7 * 10000 + 4 * 100 gives the 70400 of
    // PHP_VERSION_ID. Change them together.
    const std::pair<std::string_view, PhpValue> predefined[] = {
        {"__FILE__", text(VIRTUAL_SCRIPT_PATH)},
        {"__DIR__", text("/tmp")},
        {"__LINE__", PhpValue(1)},
        {"__FUNCTION__", text("")},
        {"__CLASS__", text("")},
        {"__METHOD__", text("")},
        {"__NAMESPACE__", text("")},
        {"__TRAIT__", text("")},
        {"PHP_EOL", text("\n")},
        {"PHP_INT_MAX", PhpValue(std::numeric_limits<std::int64_t>::max())},
        {"PHP_INT_MIN", PhpValue(std::numeric_limits<std::int64_t>::min())},
        {"PHP_INT_SIZE", PhpValue(8)},
        {"PHP_MAJOR_VERSION", PhpValue(7)},
        {"PHP_MINOR_VERSION", PhpValue(4)},
        {"PHP_VERSION_ID", PhpValue(70400)},
        {"PHP_OS", text("Linux")},
        {"DIRECTORY_SEPARATOR", text("/")},
        {"PATH_SEPARATOR", text(":")},
        {"STDIN", PhpValue()},
        {"STDOUT", PhpValue()},
        {"STDERR", PhpValue()},
        {"PHP_SAPI", text("cli")},
        {"SORT_REGULAR", PhpValue(0)},
        {"SORT_NUMERIC", PhpValue(1)},
        {"SORT_STRING", PhpValue(2)},
        {"SORT_ASC", PhpValue(4)},
        {"SORT_DESC", PhpValue(3)},
        {"ARRAY_FILTER_USE_BOTH", PhpValue(1)},
        {"ARRAY_FILTER_USE_KEY", PhpValue(2)},
        {"STR_PAD_RIGHT", PhpValue(1)},
        {"STR_PAD_LEFT", PhpValue(0)},
        {"STR_PAD_BOTH", PhpValue(2)},
        {"PREG_SPLIT_NO_EMPTY", PhpValue(1)},
        {"PREG_SET_ORDER", PhpValue(2)},
        {"ENT_QUOTES", PhpValue(3)},
        {"ENT_COMPAT", PhpValue(2)},
        {"E_ERROR", PhpValue(1)},
        {"E_WARNING", PhpValue(2)},
        {"E_NOTICE", PhpValue(8)},
        {"E_USER_ERROR", PhpValue(256)},
        {"E_USER_WARNING", PhpValue(512)},
        {"E_USER_NOTICE", PhpValue(1024)},
        {"E_STRICT", PhpValue(2048)},
        {"E_RECOVERABLE_ERROR", PhpValue(4096)},
        {"E_DEPRECATED", PhpValue(8192)},
        {"E_USER_DEPRECATED", PhpValue(16384)},
        {"E_ALL", PhpValue(32767)},
    };
    for (const auto& [name, v] : predefined) constants.insert_or_assign(std::string(name), v);

    // This scope becomes scopes.front(), which the variable methods treat as the global one. It
    // has to be pushed first and must stay at the bottom of the stack.
    Scope global;
    // These exist from the start as empty arrays, so a read such as $_POST inside a function finds
    // an entry through get_var's superglobal fallback instead of giving null.
    for (std::string_view name : {"_POST", "_GET", "_REQUEST", "_COOKIE", "_SESSION", "_FILES", "_ENV"})
        global.vars.insert_or_assign(std::string(name), PhpValue(PhpArray()));
    global.vars.insert_or_assign("_SERVER", PhpValue(server_array()));
    scopes.push_back(std::move(global));
}

// ---- variables ----

PhpArray Evaluator::globals_array() const {
    // Builds a new array from the global scope on each call, even when a function scope is
    // current. The cost grows with the number of globals, and adding or replacing entries in the
    // result does not change the variables themselves.
    value::PhpMap m;
    m.reserve(scopes.front().vars.size());
    for (const auto& [name, v] : scopes.front().vars) m.insert_or_assign(PhpArrayKey::from_bytes(name), v);
    return PhpArray(std::move(m));
}

// The overloads by name only wrap the name in a VarRef, so the rules for aliases and imports stand
// in one place.
PhpValue Evaluator::get_var(std::string_view name) const { return get_var(var_ref(name)); }
void Evaluator::set_var(std::string_view name, PhpValue v) { set_var(var_ref(name), std::move(v)); }
std::optional<PhpValue> Evaluator::append_in_place(std::string_view name, const PhpValue& v) {
    return append_in_place(var_ref(name), v);
}

// Looks in a fixed order: the remembered place, an alias of $GLOBALS, an imported global, the
// current scope, then a superglobal. A name found nowhere reads as null without an error.
PhpValue Evaluator::get_var(const VarRef& r) const {
    if (const PhpValue* known = known_var(r, true, false)) return *known;
    const std::string_view name = r.name;
    if (!globals_aliases.empty() && globals_aliases.contains(name)) return PhpValue(globals_array());
    // The place found is remembered for writes too; no evaluator is ever const.
    Scope& s = const_cast<Scope&>(scope());
    auto& global = const_cast<Scope&>(scopes.front()).vars;
    // An imported name is looked up among the globals alone. If the global does not exist the read
    // gives null and does not fall back to a local of the same name.
    if (!s.global_names.empty() && s.imports(name)) {
        auto it = global.find(name);
        if (it == global.end()) return PhpValue();
        remember_var(r, *it, true, true);
        return it->second;
    }
    if (auto it = s.vars.find(name); it != s.vars.end()) {
        remember_var(r, *it, true, true);
        return it->second;
    }
    if (is_superglobal(name)) {
        if (auto it = global.find(name); it != global.end()) {
            // Remembered for reading only. A set_var of this name in a function scope creates a
            // local unless the name is imported, so a write must not reach the global through this
            // place.
            remember_var(r, *it, true, false);
            return it->second;
        }
    }
    return PhpValue();
}

// Writes to the global scope when the current scope imports the name, otherwise to the current
// scope. Superglobals get no special treatment here, unlike in get_var.
void Evaluator::set_var(const VarRef& r, PhpValue v) {
    if (PhpValue* known = known_var(r, false, true)) {
        *known = std::move(v);
        return;
    }
    const std::string_view name = r.name;
    Scope& s = scope();
    auto& target = (!s.global_names.empty() && s.imports(name)) ? scopes.front().vars : s.vars;
    // While the name is an alias of $GLOBALS, reads must go on building the globals array, so the
    // place is then remembered for writing only.
    const bool readable = globals_aliases.empty() || !globals_aliases.contains(name);
    if (auto it = target.find(name); it != target.end()) {
        it->second = std::move(v);
        remember_var(r, *it, readable, true);
    } else {
        remember_var(r, *target.emplace(std::string(name), std::move(v)).first, readable, true);
    }
}

// Lets $s .= "x" grow the stored string instead of building a new one. An empty result means
// nothing was changed, and the caller must take the general way of read, concatenate and assign.
std::optional<PhpValue> Evaluator::append_in_place(const VarRef& r, const PhpValue& v) {
    // Both permissions are asked for, because the value is read and changed in the same place.
    PhpValue* var = known_var(r, true, true);
    if (!var) {
        const std::string_view name = r.name;
        if (!globals_aliases.empty() && globals_aliases.contains(name)) return std::nullopt;
        Scope& s = scope();
        auto& vars = (!s.global_names.empty() && s.imports(name)) ? scopes.front().vars : s.vars;
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        remember_var(r, *it, true, true);
        var = &it->second;
    }
    PhpString* str = var->if_string();
    // Only a stored string can grow here. With $n = 5, the statement $n .= "a" falls back to the
    // general way, which converts the number first.
    if (!str) return std::nullopt;
    // A string is appended as it is; any other value by its string form.
    const PhpString* add = v.if_string();
    PhpString converted;
    if (!add) add = &(converted = v.to_php_string());
    // Tested before the append, so a refused one leaves the string whole. With a limit of 10, a
    // string of 6 bytes takes 4 more but not 5.
    if (str->size() + add->size() > vm.limits.max_string_size) return std::nullopt;
    str->append(add->bytes());
    return *var;
}

// ---- evaluation core ----

VmResult<void> Evaluator::tick_checks(std::uint64_t n) {
    // The limit itself is still allowed: with a maximum of 100, step 100 passes this test and step
    // 101 fails.
    if (n > vm.limits.max_instructions) return value::vm_fail(VmError::instruction_limit(vm.limits.max_instructions));
    if (vm.over_memory_at(n)) return value::vm_fail(VmError::memory_limit(vm.limits.max_memory));
    vm.take_held_mark();
    if (vm.timed_out) return value::vm_fail(VmError::timeout());
    // The deadline is tested only on steps that are multiples of 1024, such as 1024 and 2048,
    // which keeps that test out of the other steps. The timed_out flag above is looked at on each
    // call.
    if ((n & 1023) == 0 && vm.deadline) return deadline_check();
    return {};
}

VmResult<void> Evaluator::deadline_check() {
    if (vm.deadline_passed()) return value::vm_fail(VmError::timeout());
    return {};
}

// The quick way for an expression: count the step and evaluate directly when no check is due, the
// depth is below its limit and the stack has room. Anything else goes to eval_expr_checked, which
// does the same work with the checks.
VmResult<PhpValue> Evaluator::eval_expr(const Expr& e) {
    // The step is counted here once and its number handed on. eval_expr_checked must not count it
    // again, or the instruction limit would come early.
    const std::uint64_t n = ++vm.instruction_count;
    if (!step_is_quiet(n) || expr_depth >= MAX_EXPR_DEPTH || !utils::stack::room_here()) [[unlikely]]
        return eval_expr_checked(e, n);
    ++expr_depth;
    // Left on the way out, so that the value is made where it goes.
    struct Leave {
        std::uint32_t& depth;
        ~Leave() { --depth; }
    } leave{expr_depth};
    return eval_expr_inner(e);
}

VmResult<PhpValue> Evaluator::eval_expr_checked(const Expr& e, std::uint64_t n) {
    EV_TRYV(tick_checks(n));
    // Undone by hand on failure, because the guard that lowers the depth is not yet in place. An
    // expression entered at depth MAX_EXPR_DEPTH - 1 still runs; one entered at MAX_EXPR_DEPTH
    // fails.
    if (++expr_depth > MAX_EXPR_DEPTH) [[unlikely]] {
        --expr_depth;
        return value::vm_fail(VmError::parse_error("expression evaluation depth exceeded"));
    }
    struct Leave {
        std::uint32_t& depth;
        ~Leave() { --depth; }
    } leave{expr_depth};
    // Deeply nested scripts recurse through this call, so it passes through maybe_grow to have
    // stack enough for the next level.
    return utils::stack::maybe_grow([&] { return eval_expr_inner(e); });
}

// The node's static type picks the eval_node overload, so a new expression kind does not compile
// until it has one. The whole expression is passed along with the node.
VmResult<PhpValue> Evaluator::eval_expr_inner(const Expr& e) {
    return e.visit([&](const auto& node) { return eval_node(e, node); });
}

// Costs one step for the statement itself; expressions inside it count their own. exec_stmts adds
// a further step for each statement it runs.
VmResult<StmtOutcome> Evaluator::exec_stmt(const Stmt& s) {
    EV_TRYV(tick());
    return utils::stack::maybe_grow([&] { return exec_stmt_inner(s); });
}

// Serves the init and update parts of a for loop, where nobody reads the value. Steps are counted
// just as on the longer way, so the limits strike at the same point whichever way is taken.
VmResult<void> Evaluator::exec_stmt_for_effect(const Stmt& s) {
    const auto* e = s.get_if<stmt::Expression>();
    if (!e) {
        // Errors go up, but the value and the flow of the statement are both dropped.
        EV_TRYV(exec_stmt(s));
        return {};
    }
    // The steps and checks of exec_stmt and of the expression statement, and
    // its value dropped where it is made.
    EV_TRYV(tick());
    const auto* post = e->expr.get_if<expr::PostIncDec>();
    const auto* pre = post ? nullptr : e->expr.get_if<expr::PreIncDec>();
    if (post || pre) {
        // eval_expr of $i++ or ++$i with its step and checks; an integer
        // found where it is stored changes there.
        const std::uint64_t n = ++vm.instruction_count;
        if (!step_is_quiet(n) || expr_depth >= MAX_EXPR_DEPTH || !utils::stack::room_here()) [[unlikely]] {
            EV_TRYV(eval_expr_checked(e->expr, n));
            return {};
        }
        const VarRef r = post ? inc_dec_ref(*post) : inc_dec_ref(*pre);
        const bool inc = post ? post->is_increment : pre->is_increment;
        // The shortcut needs a place good for reading and writing that holds an integer. Other
        // values, and names with no remembered place, go to inc_dec_var below.
        if (PhpValue* p = known_var(r, true, true); p && p->is_int()) [[likely]] {
            // The sum is made in unsigned arithmetic, where overflow is defined: the largest
            // 64-bit integer plus one wraps to the smallest, while a signed sum would be undefined
            // behaviour.
            const auto old = static_cast<std::uint64_t>(p->int_value());
            *p = PhpValue(static_cast<std::int64_t>(inc ? old + 1 : old - 1));
            return {};
        }
        // Holds the depth that eval_expr would have held during the call. It is lowered before the
        // error is looked at, so both ways out leave it balanced.
        ++expr_depth;
        VmResult<PhpValue> v = inc_dec_var(r, inc, post != nullptr);
        --expr_depth;
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
    }
    return utils::stack::maybe_grow([&]() -> VmResult<void> {
        EV_TRYV(eval_expr(e->expr));
        return {};
    });
}

VmResult<StmtOutcome> Evaluator::exec_stmt_inner(const Stmt& s) {
    return std::visit([&](const auto& node) { return exec_node(node); }, s.node);
}

namespace {

// The labels that stand directly in one run of a statement list.
class LabelTable {
public:
    // Labels are kept in lower case and find lowers its key too, so goto END reaches a label
    // written end.
    void add(std::string_view label, std::size_t index) {
        entries_.emplace_back(ascii_lower(label), index);
    }
    bool empty() const { return entries_.empty(); }
    // A later label of the same text replaces an earlier one.
    std::optional<std::size_t> find(std::string_view label) {
        std::string key = ascii_lower(label);
        // Short lists are scanned from the back, so the latest entry wins without a map being
        // built. With a at 0, b at 3 and a at 5, looking up A gives 5.
        if (entries_.size() <= 16) {
            for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
                if (it->first == key) return it->second;
            return std::nullopt;
        }
        // Built at the first lookup and not updated afterwards, so every add has to come before
        // the first find, as in exec_stmts. Inserting in order lets a later label overwrite an
        // earlier one, the same result as the backward scan.
        if (!index_) {
            index_ = std::make_unique<NameMap<std::size_t>>();
            for (const auto& [l, i] : entries_) index_->insert_or_assign(l, i);
        }
        auto it = index_->find(key);
        if (it == index_->end()) return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::pair<std::string, std::size_t>> entries_;
    // Made for long lists only: every run of a statement list has a table.
    std::unique_ptr<NameMap<std::size_t>> index_;
};

}  // namespace

// Works in two passes: the first declares functions and classes and notes the labels, the second
// runs the statements. Only statements directly in this list are seen by the first pass; nested
// bodies get theirs when they run.
VmResult<StmtOutcome> Evaluator::exec_stmts(const StmtList& stmts) {
    LabelTable labels;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const Stmt& s = stmts[i];
        if (const auto* f = s.get_if<stmt::FunctionDecl>()) {
            std::string lname = ascii_lower(f->name);
            // Declaring ahead lets a call stand above its function. A name already known is left
            // alone here, so of two declarations in one list the first holds until the second is
            // reached and replaces it.
            if (!functions.contains(lname))
                functions.emplace(std::move(lname), std::make_shared<const UserFunction>(UserFunction{f->params, f->body}));
        } else if (const auto* l = s.get_if<stmt::Label>()) {
            labels.add(l->name, i);
        } else if (const auto* c = s.get_if<stmt::ClassDef>()) {
            // Defined ahead for the same reason, so that code above the class can use it. A class
            // already known is not defined again by this pass.
            if (!classes.contains(ascii_lower((*c)->name))) exec_class_def(*c);
        }
    }

    PhpValue last;
    // An index rather than an iterator, because a goto moves it forwards or backwards.
    std::size_t p = 0;
    while (p < stmts.size() && !halted) {
        EV_TRYV(tick());
        // A held value would force the next in-place change to copy.
        last = PhpValue();
        // Statements whose flow is always Normal give their value alone,
        // with exec_stmt's step and stack check.
        if (const Stmt& s = stmts[p]; is_value_statement(s) && utils::stack::room_here()) [[likely]] {
            // The second step for this statement, standing for the one exec_stmt would count.
            // Without it the quick way would be cheaper and the instruction limit would depend on
            // which way was taken.
            EV_TRYV(tick());
            last = EV_TRY(statement_value(s));
            ++p;
            continue;
        }
        VmResult<StmtOutcome> r = exec_stmt(stmts[p]);
        if (!r) [[unlikely]]
            return std::unexpected(std::move(r.error()));
        StmtOutcome& out = *r;
        last = std::move(out.value);
        switch (out.flow.kind) {
            case ControlFlow::Kind::Normal: ++p; break;
            case ControlFlow::Kind::Goto: {
                // A label missing from this list may stand in an enclosing one, so the flow is
                // handed outward. That is how a goto leaves a loop body for a label after the
                // loop.
                std::optional<std::size_t> target = labels.empty() ? std::nullopt : labels.find(out.flow.label);
                if (!target) return StmtOutcome{std::move(last), std::move(out.flow)};
                // The counter belongs to the evaluator and not to this call, so jumps in nested
                // and repeated lists add up to one total.
                if (++goto_jumps > MAX_GOTO_JUMPS)
                    return value::vm_fail(VmError::instruction_limit(MAX_GOTO_JUMPS));
                p = *target;
                break;
            }
            // Break, continue and return end the list at once and are left for the enclosing loop,
            // switch or call to deal with.
            default: return StmtOutcome{std::move(last), std::move(out.flow)};
        }
    }
    return VmResult<StmtOutcome>(std::in_place, std::move(last));
}

// ---- statements ----

namespace {
StmtOutcome normal(PhpValue v = {}) { return StmtOutcome{std::move(v), ControlFlow::normal()}; }
// The same made where the result goes.
VmResult<StmtOutcome> normal_result(PhpValue v) { return VmResult<StmtOutcome>(std::in_place, std::move(v)); }
}  // namespace

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Expression& s) { return normal_result(EV_TRY(eval_expr(s.expr))); }

// Callers must have tested is_value_statement first. The last line dereferences get_if without a
// check, so a further kind of value statement needs its own branch above it.
VmResult<PhpValue> Evaluator::statement_value(const Stmt& s) {
    if (const auto* c = s.get_if<stmt::CompoundAssign>()) return compound_assign_value(*c);
    if (const auto* a = s.get_if<stmt::Assign>()) return assign_value(*a);
    return eval_expr(s.get_if<stmt::Expression>()->expr);
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Echo& s) {
    // Each argument is written before the next is evaluated. If the second of two fails, the text
    // of the first has already gone out.
    for (const Expr& e : s.args) {
        const PhpString s = EV_TRY(eval_expr(e)).to_php_string();
        vm.write_output(s.bytes());
    }
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Assign& s) { return normal_result(EV_TRY(assign_value(s))); }

// Assigning $GLOBALS to a variable stores no array. The name is recorded as an alias, and get_var
// then builds the array anew at each read, so later changes to globals show through it.
VmResult<PhpValue> Evaluator::assign_value(const stmt::Assign& s) {
    if (const auto* var = s.target.get_if<target::Variable>()) {
        const auto* rv = s.value.get_if<expr::Variable>();
        if (s.value.is<expr::Globals>() || (rv && is_globals_name(rv->name))) {
            globals_aliases.insert(var->name);
            // Places remembered before this moment would let get_var skip its alias test, so they
            // have to lose their validity.
            detail::names_changed();
            return PhpValue(PhpArray());
        }
        if (!globals_aliases.empty()) {
            // Any other assignment ends the alias. If the name stayed in the set, get_var would go
            // on giving the globals array instead of the value assigned.
            if (auto it = globals_aliases.find(std::string_view(var->name)); it != globals_aliases.end()) {
                globals_aliases.erase(it);
                detail::names_changed();
            }
        }
    }
    PhpValue v = EV_TRY(eval_expr(s.value));
    EV_TRYV(assign_target(s.target, v));
    return v;
}

namespace {
BinOp compound_binop(CompoundOp op) {
    // There is no default case, so a compiler can warn when an operator is added but not mapped.
    // The return after the switch only serves values outside the enumeration.
    switch (op) {
        case CompoundOp::Concat: return BinOp::Concat;
        case CompoundOp::Add: return BinOp::Add;
        case CompoundOp::Sub: return BinOp::Sub;
        case CompoundOp::Mul: return BinOp::Mul;
        case CompoundOp::Div: return BinOp::Div;
        case CompoundOp::Mod: return BinOp::Mod;
        case CompoundOp::BitAnd: return BinOp::BitAnd;
        case CompoundOp::BitOr: return BinOp::BitOr;
        case CompoundOp::BitXor: return BinOp::BitXor;
        case CompoundOp::ShiftLeft: return BinOp::ShiftLeft;
        case CompoundOp::ShiftRight: return BinOp::ShiftRight;
        case CompoundOp::Pow: return BinOp::Pow;
    }
    return BinOp::Add;
}
}  // namespace

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::CompoundAssign& s) {
    return normal_result(EV_TRY(compound_assign_value(s)));
}

// The right side is evaluated before the target is read, so its effects on the target count. With
// $a = 1, the statement $a += ($a = 5) reads 5 afterwards and stores 10.
VmResult<PhpValue> Evaluator::compound_assign_value(const stmt::CompoundAssign& s) {
    PhpValue v = EV_TRY(eval_expr(s.value));
    // Only a plain variable can be extended in place. Array elements, properties and refused
    // appends go on to the general way below.
    if (s.op == CompoundOp::Concat)
        if (const auto* var = s.target.get_if<target::Variable>())
            if (std::optional<PhpValue> appended = append_in_place(var_ref(*var), v)) return std::move(*appended);
    PhpValue cur = EV_TRY(read_target(s.target));
    PhpValue result = s.op == CompoundOp::Concat ? PhpValue::concat(cur, v) : binary_value(compound_binop(s.op), cur, v);
    // A joined string above the limit is discarded: the target keeps its old value, which is also
    // the result, and the script goes on. This is also where an append refused for its size ends
    // up.
    if (s.op == CompoundOp::Concat && result.is_string() && result.string_value().size() > vm.limits.max_string_size)
        return cur;
    EV_TRYV(assign_target(s.target, result));
    return result;
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::If& s) {
    // The outcome of the chosen body is passed on unchanged, so a break inside an if reaches the
    // loop around it. Conditions after the first true one are not evaluated.
    if (detail::truth(EV_TRY(eval_expr(s.condition)))) return exec_stmts(s.then_body);
    for (const auto& [cond, body] : s.elseif_clauses)
        if (detail::truth(EV_TRY(eval_expr(cond)))) return exec_stmts(body);
    if (s.else_body) return exec_stmts(*s.else_body);
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Return& s) {
    PhpValue v;
    if (s.value) v = EV_TRY(eval_expr(*s.value));
    // The value travels twice, as the statement's value and inside the flow. execute_statements
    // takes the one in the flow. A bare return carries null in both.
    PhpValue r = v;
    return StmtOutcome{std::move(v), ControlFlow::ret(std::move(r))};
}

// The return type has no room for a failure, so errors come back through err, which callers must
// test before they use the count.
std::int64_t Evaluator::level_count(const std::optional<Expr>& level, VmResult<void>& err) {
    if (!level) return 1;
    VmResult<PhpValue> v = eval_expr(*level);
    if (!v) {
        err = std::unexpected(std::move(v.error()));
        return 1;
    }
    std::int64_t n = v->to_int();
    // Anything below 2 means the innermost loop: a level of 0 or -3 becomes 1, while 2 stays 2.
    return n < 2 ? 1 : n;
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Break& s) {
    VmResult<void> err;
    std::int64_t n = level_count(s.level, err);
    EV_TRYV(err);
    return StmtOutcome{PhpValue(), ControlFlow::brk(n)};
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Continue& s) {
    VmResult<void> err;
    std::int64_t n = level_count(s.level, err);
    EV_TRYV(err);
    return StmtOutcome{PhpValue(), ControlFlow::cont(n)};
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::FunctionDecl& s) {
    // Reaching the declaration replaces a function of that name, unlike the first pass of
    // exec_stmts, which keeps it. A declaration inside an if body therefore takes effect when that
    // body runs.
    functions.insert_or_assign(ascii_lower(s.name), std::make_shared<const UserFunction>(UserFunction{s.params, s.body}));
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Global& s) {
    // Only membership is ever asked, so a name imported again is not stored twice.
    Scope& sc = scope();
    for (const std::string& n : s.names)
        if (!sc.imports(n)) {
            sc.global_names.push_back(n);
            // The name now means the global, so a place remembered for the local of that name must
            // not be used again.
            detail::names_changed();
        }
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::StaticVar& s) {
    {
        Scope& sc = scope();
        if (auto it = sc.statics.find(std::string_view(s.name)); it != sc.statics.end()) {
            // On later passes the stored value is loaded into the variable and the initial
            // expression is not evaluated.
            sc.vars.insert_or_assign(s.name, it->second);
            return normal();
        }
        // The name is entered with null before the initial expression runs. If that expression
        // fails, a later pass over the same scope finds the entry and does not evaluate it again.
        sc.statics.insert_or_assign(s.name, PhpValue());
    }
    PhpValue v;
    if (s.init) v = EV_TRY(eval_expr(*s.init));
    // The initial expression may have pushed and popped scopes: look the scope up again.
    Scope& sc = scope();
    if (s.init) sc.statics.insert_or_assign(s.name, v);
    sc.vars.insert_or_assign(s.name, std::move(v));
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Unset& s) {
    for (const Expr& e : s.args)
        if (const auto* v = e.get_if<expr::Variable>()) {
            // Erases from the current scope only, so unsetting an imported name inside a function
            // leaves the global's value in place.
            auto& vars = scope().vars;
            if (auto it = vars.find(std::string_view(v->name)); it != vars.end()) vars.erase(it);
        }
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Goto& s) {
    return StmtOutcome{PhpValue(), ControlFlow::go(s.label)};
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Label&) { return normal(); }

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::ClassDef& s) { return exec_class_def(s); }

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::TryCatch& s) { return exec_try_catch(s); }

VmResult<StmtOutcome> Evaluator::exec_try_catch(const stmt::TryCatch& s) {
    // Runs the finally body for its effects. Its value and flow are dropped and its error is only
    // noted, so the result of the try or catch body stands.
    auto run_finally = [&] {
        if (!s.finally_body) return;
        if (VmResult<StmtOutcome> f = exec_stmts(*s.finally_body); !f) note_dropped(f.error());
    };
    VmResult<StmtOutcome> r = exec_stmts(s.try_body);
    // A return, break or goto out of the try body is also a success here, so the finally body runs
    // before that flow goes on.
    if (r) {
        run_finally();
        return r;
    }
    // Errors that scripts may not catch pass through even when clauses exist, but the finally body
    // still runs first.
    if (!is_catchable(r.error()) || s.catches.empty()) {
        run_finally();
        return r;
    }
    // The first clause takes any catchable error. With catch (A $e) before catch (B $e), the error
    // lands in the first one as an object of class A.
    const CatchClause& clause = s.catches.front();
    PhpObject caught(clause.type_name ? *clause.type_name : std::string("Exception"));
    ValueMap& props = caught.as_mut_properties();
    props.insert_or_assign("message", detail::str_value(r.error().display()));
    props.insert_or_assign("code", PhpValue(0));
    set_var(clause.var_name, PhpValue(std::move(caught)));
    // Kept as a result and not returned at once, so the finally body also runs when the catch body
    // fails.
    VmResult<StmtOutcome> body = exec_stmts(clause.body);
    run_finally();
    return body;
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Throw& s) {
    PhpValue v = EV_TRY(eval_expr(s.expr));
    std::string message;
    // A thrown object is reduced to text: its message property, or its class name when it has
    // none. exec_try_catch later builds a new object around the error's text, so other properties
    // do not reach the catch clause.
    if (const PhpObject* o = v.if_object()) {
        if (const PhpValue* m = o->property("message")) message = value_text(*m);
        else message = utils::utf8::to_string_lossy(o->class_name());
    } else {
        message = value_text(v);
    }
    return value::vm_fail(VmError::runtime_error(std::move(message)));
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Include& s) {
    // The operand is evaluated for its effects, such as calls inside it, and its value is dropped.
    // No file is read or run.
    EV_TRYV(eval_expr(s.expr));
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Noop&) { return normal(); }

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::InlineHtml& s) {
    if (!vm.ob_stack.empty()) {
        std::string& buf = vm.ob_stack.back();
        std::uint64_t limit = vm.limits.max_string_size;
        // Fills the innermost output buffer up to the limit and cuts off the rest: with 8 bytes
        // held and a limit of 10, a text of 5 adds 2. The size test also keeps the unsigned
        // subtraction from wrapping.
        if (buf.size() < limit) buf.append(s.bytes, 0, static_cast<std::size_t>(std::min<std::uint64_t>(limit - buf.size(), s.bytes.size())));
    }
    return normal();
}

// ---- loops and switch ----

namespace {

// What a loop does with its body's flow: go on, or end with this outcome.
std::optional<StmtOutcome> loop_exit(ControlFlow& flow) {
    // An empty result tells the loop to go on. Each loop uses up one level: break 3 ends this loop
    // and hands break 2 to the next one out.
    switch (flow.kind) {
        case ControlFlow::Kind::Normal: return std::nullopt;
        case ControlFlow::Kind::Break:
            if (flow.levels <= 1) return normal();
            return StmtOutcome{PhpValue(), ControlFlow::brk(flow.levels - 1)};
        case ControlFlow::Kind::Continue:
            // A continue of one level only ends the current round. With continue 2 this loop ends,
            // and the enclosing loop receives continue 1 and starts its next round.
            if (flow.levels <= 1) return std::nullopt;
            return StmtOutcome{PhpValue(), ControlFlow::cont(flow.levels - 1)};
        // Return and goto are not for the loop to settle and leave it unchanged.
        default: return StmtOutcome{PhpValue(), std::move(flow)};
    }
}

}  // namespace

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::While& s) {
    for (;;) {
        // Each round costs a step of its own, so a loop with an empty body and a constant
        // condition still runs into the limits.
        EV_TRYV(tick());
        if (!detail::truth(EV_TRY(eval_expr(s.condition)))) return normal();
        VmResult<StmtOutcome> out = exec_stmts(s.body);
        if (!out) [[unlikely]]
            return std::unexpected(std::move(out.error()));
        if (auto end = loop_exit(out->flow)) return std::move(*end);
    }
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::DoWhile& s) {
    for (;;) {
        EV_TRYV(tick());
        StmtOutcome out = EV_TRY(exec_stmts(s.body));
        if (auto end = loop_exit(out.flow)) return std::move(*end);
        // A continue in the body arrives here, since loop_exit gives nothing for it, and so the
        // condition is still tested before the next round.
        if (!detail::truth(EV_TRY(eval_expr(s.condition)))) return normal();
    }
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::For& s) {
    for (const Stmt& init : s.init) EV_TRYV(exec_stmt_for_effect(init));
    // A body of statements that always flow on needs no outcome: its run is
    // exec_stmts' (which would declare or label nothing in it), its value
    // held as long as the outcome was, through the update.
    const bool plain_body = std::all_of(s.body.begin(), s.body.end(), is_value_statement);
    for (;;) {
        EV_TRYV(tick());
        if (!s.condition.empty() && !detail::truth(EV_TRY(eval_expr(s.condition.back())))) return normal();
        if (plain_body) [[likely]] {
            PhpValue last;
            for (const Stmt& st : s.body) {
                if (halted) break;
                // This step and the one before statement_value match the two that exec_stmts
                // counts for each statement, so both forms of the loop reach the limits after the
                // same number of rounds.
                EV_TRYV(tick());
                last = PhpValue();
                if (utils::stack::room_here()) [[likely]] {
                    EV_TRYV(tick());
                    last = EV_TRY(statement_value(st));
                } else {
                    // exec_stmt counts the second step itself and can move to more stack. Its flow
                    // can be ignored, because a plain body holds no statement that breaks or
                    // jumps.
                    last = EV_TRY(exec_stmt(st)).value;
                }
            }
            for (const Stmt& update : s.update) EV_TRYV(exec_stmt_for_effect(update));
            continue;
        }
        VmResult<StmtOutcome> out = exec_stmts(s.body);
        if (!out) [[unlikely]]
            return std::unexpected(std::move(out.error()));
        // Stands before the updates: a break skips them, while a continue gives no exit and falls
        // through to them.
        if (auto end = loop_exit(out->flow)) return std::move(*end);
        for (const Stmt& update : s.update) EV_TRYV(exec_stmt_for_effect(update));
    }
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::ForEach& s) {
    PhpValue iterable = EV_TRY(eval_expr(s.iterable));
    // Walking anything but an array does no rounds and raises no error.
    if (!iterable.is_array()) return normal();
    // The held handle is the snapshot: writes to the walked variable copy first.
    const PhpArray snapshot = iterable.array_value();
    for (const auto& [key, v] : snapshot) {
        EV_TRYV(tick());
        // The key is set before the value, so if both name the same variable the value remains.
        // Both variables keep their last contents after the loop.
        if (s.key_var) set_var(*s.key_var, key.to_value());
        set_var(s.value_var, v);
        StmtOutcome out = EV_TRY(exec_stmts(s.body));
        if (auto end = loop_exit(out.flow)) return std::move(*end);
    }
    return normal();
}

VmResult<StmtOutcome> Evaluator::exec_node(const stmt::Switch& s) {
    PhpValue subject = EV_TRY(eval_expr(s.expr));
    std::optional<std::size_t> start, fallback;
    for (std::size_t i = 0; i < s.cases.size(); ++i) {
        const SwitchCase& c = s.cases[i];
        if (!c.value) {
            // The default case is only remembered, wherever it stands, because a case after it may
            // still match. It is used when none does.
            fallback = i;
            continue;
        }
        PhpValue cv = EV_TRY(eval_expr(*c.value));
        // Compared as PHP's == does. The first match wins, and the values of later cases are not
        // evaluated.
        if (PhpValue::eq_loose(subject, cv)) {
            start = i;
            break;
        }
    }
    if (!start) start = fallback;
    if (!start) return normal();
    ControlFlow flow = EV_TRY(exec_switch_from(s.cases, *start));
    if (flow.kind == ControlFlow::Kind::Normal || flow.kind == ControlFlow::Kind::Break) return normal();
    return StmtOutcome{PhpValue(), std::move(flow)};
}

// Runs the bodies from the matching case to the end of the list, which gives PHP's fall-through:
// starting at 1 of 3 cases runs bodies 1 and 2. The first flow other than Normal stops it.
VmResult<ControlFlow> Evaluator::exec_switch_from(const Vec<SwitchCase>& cases, std::size_t start) {
    for (std::size_t i = start; i < cases.size(); ++i)
        for (const Stmt& st : cases[i].body) {
            StmtOutcome out = EV_TRY(exec_stmt(st));
            if (!out.flow.is_normal()) return std::move(out.flow);
        }
    return ControlFlow::normal();
}

// ---- top-level run ----

VmResult<PhpValue> Evaluator::execute_statements(const StmtList& stmts) {
    // An error is held back until the end, so destructors and shutdown functions run even when the
    // script failed.
    VmResult<StmtOutcome> r = exec_stmts(stmts);

    // Destructors of the objects held directly in variables, global scope
    // first, each object once.
    std::vector<PhpValue> objects;
    // Objects are gathered before any destructor runs, since a destructor may change the variables
    // and pushes a scope, which would upset the walk. Identity keeps an object held by both $a and
    // $b from being destroyed twice.
    std::unordered_set<const void*> seen;
    for (const Scope& s : scopes)
        for (const auto& [name, v] : s.vars)
            if (v.is_object() && seen.insert(v.object_value().identity()).second) objects.push_back(v);
    for (const PhpValue& obj : objects) {
        std::optional<StoredClass> cls = find_class(obj.object_value().class_name());
        if (!cls) continue;
        std::optional<ClassMethod> dtor = find_method_in_chain(*cls, "__destruct");
        if (!dtor) continue;
        // The destructor runs like a method call, with its own class, $this and scope. All three
        // are restored by hand afterwards, so nothing between here and the restoring lines may
        // return early.
        std::optional<std::string> saved = std::move(current_class);
        current_class = cls->name();
        this_stack.push_back(obj);
        VmResult<StmtOutcome> out = StmtOutcome{};
        // The depth is raised even when the body is refused, and lowered below in both cases, so
        // the count stays even.
        if (++call_depth <= MAX_CALL_DEPTH) {
            scopes.emplace_back();
            out = exec_stmts(*dtor->body);
            scopes.pop_back();
        }
        this_stack.pop_back();
        if (call_depth > 0) --call_depth;
        current_class = std::move(saved);
        // A catchable error ends only its own destructor and the next object still gets its turn.
        // Any other error stops the remaining ones.
        if (!out && !is_catchable(out.error())) {
            note_dropped(out.error());
            break;
        }
    }

    // Shutdown functions; those registered meanwhile wait for the next script end.
    auto pending = std::move(shutdown_functions);
    // A moved-from container holds an unspecified state, so it is emptied explicitly before
    // callbacks can register new entries in it.
    shutdown_functions.clear();
    for (const auto& [callback, args] : pending) {
        VmResult<PhpValue> out = call_function_by_name(ascii_lower(name_text(callback)), args);
        if (!out && !is_catchable(out.error())) {
            note_dropped(out.error());
            break;
        }
    }

    // The script's own error comes before any result. Otherwise a top-level return gives its value
    // and a normal end gives the last statement's. Flows left over, such as a break outside a
    // loop, give null.
    if (!r) return std::unexpected(std::move(r.error()));
    switch (r->flow.kind) {
        case ControlFlow::Kind::Normal: return std::move(r->value);
        case ControlFlow::Kind::Return: return std::move(r->flow.value);
        default: return PhpValue();
    }
}

namespace {

// Matched by is_significant as plain, case-sensitive substrings. One of them anywhere in the text
// is enough.
constexpr std::string_view MARKERS[] = {
    "<?php",  "eval(",        "base64_decode", "gzinflate",       "str_rot13",
    "$_POST", "$_GET",        "$_REQUEST",     "$_COOKIE",        "$_SERVER",
    "function ", "preg_replace", "create_function", "assert(",      "file_put_contents",
    "fwrite(", "include",      "require",       "shell_exec",      "system(",
    "passthru", "exec(",       "mail(",         "header(",         "setcookie",
};

// Tab, line feed and carriage return count as text. Bytes from 0x80 up do not, so UTF-8 letters
// outside ASCII add to the non-text share.
bool is_non_text_byte(unsigned char b) {
    if (b >= 0x80) return true;
    if (b == 0x09 || b == 0x0A || b == 0x0D) return false;
    return b < 0x20;
}

bool is_significant(std::string_view s) {
    if (s.size() < 200) return false;
    std::size_t non_text = 0;
    for (char c : s) non_text += is_non_text_byte(static_cast<unsigned char>(c));
    // Rejects strings with more than a quarter of non-text bytes. Of 200 bytes, 50 may be
    // non-text, since 4 * 50 is not above 200; with 51 the product is 204 and the string is
    // refused.
    if (s.size() < 4 * non_text) return false;
    for (std::string_view m : MARKERS)
        if (s.find(m) != std::string_view::npos) return true;
    return false;
}

}  // namespace

void Evaluator::extract_significant_strings() {
    // A fallback for runs that brought out little else: it does nothing once there are eval
    // results, created function bodies or more than 50 bytes of output.
    if (!vm.eval_results.empty() || !vm.create_function_bodies.empty() || vm.output.size() > 50) return;
    const PhpString* best = nullptr;
    for (const auto& [name, v] : scopes.front().vars) {
        const PhpString* s = v.if_string();
        if (!s || !is_significant(s->bytes())) continue;
        // The longest candidate wins, and of equal lengths the first one met. The pointer stays
        // good because the variables are not changed during the walk.
        if (!best || s->size() > best->size()) best = s;
    }
    if (!best) return;
    KLOG_DEBUG(detail::TARGET, "VM extracted significant string variable (no eval/fwrite) payload_len={}", best->size());
    // Stored as an eval result, so the string is delivered the same way as code the script
    // evaluated itself. It also makes a second call return at once.
    vm.push_eval_result(std::string(best->bytes()));
}

void Evaluator::extract_globals_tables() {
    for (const auto& [name, v] : scopes.front().vars) {
        // Accepts global arrays whose name begins and ends with an underscore around at least one
        // character: _x_ passes, while __ is too short and _POST ends in a letter.
        if (name.size() < 3 || name.front() != '_' || name.back() != '_' || !v.is_array()) continue;
        std::vector<std::string> texts;
        for (const auto& [key, item] : v.array_value()) {
            std::string t = value_text(item);
            if (!t.empty()) texts.push_back(std::move(t));
        }
        // An array without any non-empty text is left out, so it does not replace a table already
        // stored under that name.
        if (!texts.empty()) vm.table_map.insert_or_assign(name, std::move(texts));
    }
}

}  // namespace kestrion::php_vm::evaluator
