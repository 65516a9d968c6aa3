#pragma once
// Shared by the evaluator's source files only.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "php_vm/evaluator/mod.hpp"

// Unwraps a VmResult or returns its error from the enclosing function.
#define EV_TRY(expr)                                                              \
    ({                                                                            \
        auto&& ev_try_r_ = (expr);                                                \
        if (!ev_try_r_) [[unlikely]]                                              \
            return std::unexpected(std::move(ev_try_r_.error()));                 \
        std::move(*ev_try_r_);                                                    \
    })
#define EV_TRYV(expr)                                                             \
    do {                                                                          \
        auto&& ev_try_r_ = (expr);                                                \
        if (!ev_try_r_) [[unlikely]]                                              \
            return std::unexpected(std::move(ev_try_r_.error()));                 \
    } while (0)

namespace kestrion::php_vm::evaluator::detail {

inline constexpr std::string_view TARGET = "kestrion::php_vm::evaluator";

// Kinds 1 to 8: every error a try, a constructor or a script-end pass may
// drop; the instruction limit and the timeout always travel on.
inline bool is_catchable(const VmError& e) {
    return !e.is(VmError::Kind::InstructionLimit) && !e.is(VmError::Kind::Timeout);
}

// Asked for nearly every variable read: the length first, then one word.
inline bool is_globals_name(std::string_view n) {
    if (n.size() == 7) return std::memcmp(n.data(), "GLOBALS", 7) == 0;
    return n.size() == 8 && std::memcmp(n.data(), "_GLOBALS", 8) == 0;
}

// Set (any value, the empty one included) and valid Unicode.
bool env_flag(const char* name);

inline PhpValue str_value(std::string s) { return PhpValue(PhpString(std::move(s))); }

// MemoryLimit when the run would hold more than it may after making `bytes`
// more: checked before a large result is built, not after.
inline VmResult<void> memory_allows(const PhpVm& vm, std::uint64_t bytes) {
    if (vm.memory_used() + bytes > vm.limits.max_memory)
        return value::vm_fail(VmError::memory_limit(vm.limits.max_memory));
    return {};
}

// A condition's truth: comparisons give booleans, which need no call.
inline bool truth(const PhpValue& v) { return v.is_bool() ? v.bool_value() : v.to_bool(); }

// Whether the string form is exactly "1".
inline bool is_one_string(const PhpValue& v) {
    const PhpString s = v.to_php_string();
    return s.bytes() == "1";
}

// The syntax tree of parsed code, its texts counted while it lives (its
// nodes and lists count themselves).
struct ParsedCode {
    ast::StmtList stmts;
    ast::TreeTexts texts;
    explicit ParsedCode(ast::StmtList s) : stmts(std::move(s)), texts(stmts) {}
};
// Tokenizes and parses nested code under the run's deadline and memory
// limit; none when the deadline passes (the run is then timed out). Code
// whose tokens or tree would take the run past its memory limit: MemoryLimit.
VmResult<std::optional<ParsedCode>> parse_code(std::string_view code, PhpVm& vm);

// The call's value: a Return flow gives its value, every other flow the
// value of the last statement run.
inline PhpValue outcome_value(StmtOutcome o) {
    if (o.flow.kind == ControlFlow::Kind::Return) return std::move(o.flow.value);
    return std::move(o.value);
}

}  // namespace kestrion::php_vm::evaluator::detail

namespace kestrion::php_vm::evaluator {

inline bool Evaluator::is_plain_operand(const ast::Expr& e) {
    switch (e.node.index()) {
        case 0: case 1: case 2: case 3: case 4: case 5: return true;  // literals
        case 6: return !detail::is_globals_name(e.get_if<ast::expr::Variable>()->name);
        default: return false;
    }
}

// The step and depth eval_expr takes for the node; a variable found where it
// was read there without a call.
inline VmResult<const PhpValue*> Evaluator::plain_operand(const ast::Expr& e, PhpValue& hold) {
    if (!is_plain_operand(e)) return nullptr;
    const std::uint64_t n = ++vm.instruction_count;
    if (step_is_quiet(n) && expr_depth < MAX_EXPR_DEPTH) [[likely]]
        if (const auto* v = e.get_if<ast::expr::Variable>())
            if (const PhpValue* known = known_var(var_ref(*v), true, false)) return known;
    return plain_operand_checked(e, hold, n);
}

}  // namespace kestrion::php_vm::evaluator
