// Expression kinds, operators, the concatenation chain and assignment targets.

#include <cmath>
#include <cstdio>
#include <limits>

#include "php_vm/debug.hpp"
#include "php_vm/evaluator/impl.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::evaluator {

using namespace ast;
using detail::is_globals_name;

// ---- text of values ----

std::string php_string_to_string(PhpString s) {
    if (utils::utf8::is_valid(s.bytes())) return std::move(s).into_bytes();
    return utils::utf8::to_string_lossy(s.bytes());
}

std::string value_text(const PhpValue& v) { return php_string_to_string(v.to_php_string()); }

std::string name_text(const PhpValue& v) {
    if (const PhpString* s = v.if_string()) return std::string(s->bytes());
    return v.to_php_string().into_bytes();
}

std::string url_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return utils::utf8::to_string_lossy(out);
}

// ---- array keys and element reads ----

PhpArrayKey php_value_to_array_key(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return PhpArrayKey(PhpString::empty());
        case PhpValue::Kind::Bool: return PhpArrayKey(v.bool_value() ? 1 : 0);
        case PhpValue::Kind::Int: return PhpArrayKey(v.int_value());
        case PhpValue::Kind::Float: return PhpArrayKey(v.to_int());
        case PhpValue::Kind::Array: return PhpArrayKey(value::interned().ARRAY);
        case PhpValue::Kind::Object:
        case PhpValue::Kind::Closure: return PhpArrayKey::from_bytes("Object");
        case PhpValue::Kind::String: break;
    }
    const PhpString& s = v.string_value();
    std::string_view b = s.bytes();
    std::size_t lo = 0, hi = b.size();
    while (lo < hi && value::is_php_whitespace(b[lo])) ++lo;
    while (hi > lo && value::is_php_whitespace(b[hi - 1])) --hi;
    std::string_view t = b.substr(lo, hi - lo);
    // The canonical decimal form only: no "+", no leading zeros, no "-0".
    bool neg = !t.empty() && t[0] == '-';
    std::string_view digits = neg ? t.substr(1) : t;
    if (digits.empty() || digits.size() > 19 || (digits[0] == '0' && (digits.size() > 1 || neg))) return PhpArrayKey(s);
    std::uint64_t mag = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return PhpArrayKey(s);
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return PhpArrayKey(s);
        mag = mag * 10 + d;
    }
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) {
        if (mag > max_pos) return PhpArrayKey(s);
        return PhpArrayKey(static_cast<std::int64_t>(mag));
    }
    if (mag > max_pos + 1) return PhpArrayKey(s);
    return PhpArrayKey(static_cast<std::int64_t>(0 - mag));
}

namespace {

// The offset an index designates in a string of this length, or none.
std::optional<std::size_t> string_offset(const PhpValue& index, std::size_t len) {
    std::int64_t off = index.is_int() ? index.int_value() : index.to_int();
    if (off < 0) off += static_cast<std::int64_t>(len);
    if (static_cast<std::uint64_t>(off) < len) return static_cast<std::size_t>(off);
    return std::nullopt;
}

// The larger of 0 and one more than the largest integer key.
std::int64_t next_int_key(const value::PhpMap& m) {
    std::int64_t next = 0;
    bool any = false;
    for (const auto& [k, v] : m)
        if (k.is_int()) {
            std::int64_t c = k.int_value() == std::numeric_limits<std::int64_t>::max() ? k.int_value() : k.int_value() + 1;
            if (!any || c > next) next = c;
            any = true;
        }
    return next < 0 ? 0 : next;
}

PhpArrayKey store_key(const value::PhpMap& m, const std::optional<PhpValue>& key) {
    return key ? php_value_to_array_key(*key) : PhpArrayKey(next_int_key(m));
}

// The first byte of the value's string form (a zero byte for an empty one)
// replaces the designated byte; the length never changes.
void byte_store(PhpString& s, const PhpValue& index, const PhpValue& v) {
    std::optional<std::size_t> off = string_offset(index, s.size());
    if (!off) return;
    PhpString src = v.to_php_string();
    char b = src.size() > 0 ? src.bytes()[0] : '\0';
    s.as_mut_vec()[*off] = b;
}

PhpValue one_element_array(PhpArrayKey k, PhpValue v) {
    value::PhpMap m;
    m.insert_or_assign(std::move(k), std::move(v));
    return PhpValue(PhpArray(std::move(m)));
}

}  // namespace

PhpValue array_access(const PhpValue& container, const PhpValue& index) {
    if (const PhpArray* a = container.if_array()) {
        const PhpValue* v = a->get(php_value_to_array_key(index));
        return v ? *v : PhpValue();
    }
    if (const PhpString* s = container.if_string()) {
        std::optional<std::size_t> off = string_offset(index, s->size());
        if (!off) return PhpValue(PhpString::empty());
        return PhpValue::from_bytes(s->bytes().substr(*off, 1));
    }
    return PhpValue();
}

void set_nested_array(PhpValue& container, std::span<const std::optional<PhpValue>> keys,
                      const std::optional<PhpValue>& final_key, PhpValue v) {
    PhpValue* c = &container;
    for (const std::optional<PhpValue>& key : keys) {
        if (!c->is_array()) *c = PhpValue(PhpArray());
        PhpArray& level = c->array_value();
        value::PhpMap& m = level.as_mut_map();
        PhpArrayKey k = store_key(m, key);
        auto it = m.find(k);
        if (it == m.end()) {
            it = m.insert({std::move(k), PhpValue(PhpArray())}).first;
            level.count_growth();
        }
        c = &it.value();
    }
    if (PhpString* s = c->if_string(); s && final_key) {
        byte_store(*s, *final_key, v);
        return;
    }
    // Like the outer levels, any other innermost value becomes an array.
    if (!c->is_array()) *c = PhpValue(PhpArray());
    value::PhpMap& m = c->array_value().as_mut_map();
    m.insert_or_assign(store_key(m, final_key), std::move(v));
    c->array_value().count_growth();
}

// ---- literals, variables and element reads ----

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::IntLiteral& n) { return PhpValue(n.value); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::FloatLiteral& n) { return PhpValue(n.value); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::StringLiteral& n) {
    return PhpValue::from_bytes(n.bytes);
}
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Null&) { return PhpValue(); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::True&) { return PhpValue(true); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::False&) { return PhpValue(false); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::ListExpr&) { return PhpValue(); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Globals&) { return PhpValue(globals_array()); }

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Variable& n) {
    if (is_globals_name(n.name)) return PhpValue(globals_array());
    return get_var(var_ref(n));
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::VariableVariable& n) {
    std::string name = name_text(EV_TRY(eval_expr(*n.name)));
    if (is_globals_name(name)) return PhpValue(globals_array());
    return get_var(name);
}

namespace {

void trace_global_read(std::string_view base, std::string_view key, const PhpValue& v) {
    if (!detail::env_flag("VM_TRACE_GLOBALS")) return;
    std::string shown;
    if (const PhpString* s = v.if_string()) {
        std::string t = s->to_string_lossy();
        shown = t.size() <= 40 ? debug::quoted(t) : fmt::format("str({}b)", t.size());
    } else {
        shown = v.debug();
    }
    std::string line = fmt::format("TRACE: ${}['{}'] => {}\n", base, key, shown);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

VmResult<const PhpValue*> Evaluator::plain_operand_checked(const Expr& e, PhpValue& hold, std::uint64_t n) {
    if (!step_is_quiet(n)) EV_TRYV(tick_checks(n));
    if (expr_depth >= MAX_EXPR_DEPTH) [[unlikely]]
        return value::vm_fail(VmError::parse_error("expression evaluation depth exceeded"));
    switch (e.node.index()) {
        case 0: hold = PhpValue(e.get_if<expr::IntLiteral>()->value); break;
        case 1: hold = PhpValue(e.get_if<expr::FloatLiteral>()->value); break;
        case 2: hold = PhpValue::from_bytes(e.get_if<expr::StringLiteral>()->bytes); break;
        case 3: hold = PhpValue(); break;
        case 4: hold = PhpValue(true); break;
        case 5: hold = PhpValue(false); break;
        default: {
            const VarRef r = var_ref(*e.get_if<expr::Variable>());
            if (const PhpValue* known = known_var(r, true, false)) return known;
            hold = get_var(r);
        }
    }
    return &hold;
}

std::int8_t Evaluator::quiet_level(const Expr& e, int depth) {
    if (is_plain_operand(e)) return QUIET;
    if (depth == 0) return NOT_QUIET;
    auto both = [](std::int8_t a, std::int8_t b) { return a == NOT_QUIET || b == NOT_QUIET ? NOT_QUIET : std::max(a, b); };
    if (const auto* b = e.get_if<expr::BinaryOp>())
        return both(quiet_level(*b->left, depth - 1), quiet_level(*b->right, depth - 1));
    if (const auto* u = e.get_if<expr::UnaryOp>()) return quiet_level(*u->operand, depth - 1);
    if (const auto* a = e.get_if<expr::ArrayAccess>())
        return both(quiet_level(*a->base, depth - 1), quiet_level(*a->index, depth - 1));
    // The library sees argument values only and runs no script code.
    if (const auto* c = e.get_if<expr::FunctionCall>(); c && is_library_call(*c)) {
        std::int8_t level = QUIET_UNLESS_SHADOWED;
        for (const Expr& a : c->args) level = both(level, quiet_level(a, depth - 1));
        return level;
    }
    return NOT_QUIET;
}

VmResult<const PhpValue*> Evaluator::operand(const Expr& e, PhpValue& hold, bool in_place) {
    if (in_place) {
        if (const PhpValue* v = EV_TRY(plain_operand(e, hold))) return v;
    } else if (is_plain_operand(e)) {
        return plain_copy(e, hold);
    }
    if (const auto* c = e.get_if<expr::FunctionCall>(); c && c->args.size() == 1 && c->args.front().is<expr::Variable>())
        if (EV_TRY(inline_call(*c, hold))) return &hold;
    hold = EV_TRY(eval_expr(e));
    return &hold;
}

VmResult<const PhpValue*> Evaluator::plain_copy(const Expr& e, PhpValue& hold) {
    const PhpValue* v = EV_TRY(plain_operand(e, hold));
    if (v != &hold) hold = *v;
    return &hold;
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::ArrayAccess& n) {
    const auto* var = n.base->get_if<expr::Variable>();
    if (var && (is_globals_name(var->name) ||
                (!globals_aliases.empty() && globals_aliases.contains(std::string_view(var->name))))) {
        std::string key = name_text(EV_TRY(eval_expr(*n.index)));
        const ValueMap& g = scopes.front().vars;
        auto it = g.find(std::string_view(key));
        PhpValue v = it == g.end() ? PhpValue() : it->second;
        trace_global_read(var->name, key, v);
        return v;
    }
    // A variable read in place stays valid only while no code runs: the base
    // so when the index changes no variable.
    PhpValue base_hold, index_hold;
    const PhpValue* base = EV_TRY(operand(*n.base, base_hold, changes_nothing(n.quiet_index, *n.index)));
    const PhpValue* index = EV_TRY(operand(*n.index, index_hold, true));
    // A byte of a string, as array_access finds it.
    if (const PhpString* s = base->if_string(); s && index->is_int())
        if (std::optional<std::size_t> off = string_offset(*index, s->size()))
            return PhpValue(PhpString::byte(static_cast<unsigned char>(s->bytes()[*off])));
    PhpValue v = array_access(*base, *index);
    if (v.is_null() && vm.simulate_input && var && is_superglobal(var->name)) return PhpValue::from_bytes("1");
    return v;
}

// ---- constants, isset, empty, print, die ----

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::DefineCall& n) {
    std::string name = name_text(EV_TRY(eval_expr(*n.name)));
    PhpValue v = EV_TRY(eval_expr(*n.value));
    constants.insert_or_assign(std::move(name), std::move(v));
    return PhpValue(true);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::DefinedCall& n) {
    std::string name = name_text(EV_TRY(eval_expr(*n.name)));
    return PhpValue(constants.contains(std::string_view(name)));
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::ConstantRef& n) {
    if (auto it = constants.find(std::string_view(n.name)); it != constants.end()) return it->second;
    return PhpValue::from_bytes(n.name);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Isset& n) {
    for (const Expr& arg : n.args) {
        if (const auto* var = arg.get_if<expr::Variable>()) {
            const Scope& s = scope();
            auto it = s.vars.find(std::string_view(var->name));
            bool set = it != s.vars.end() && !it->second.is_null();
            // A local Null does not hide an imported or superglobal variable.
            if (!set && (s.imports(var->name) || is_superglobal(var->name))) {
                const ValueMap& g = scopes.front().vars;
                auto git = g.find(std::string_view(var->name));
                set = git != g.end() && !git->second.is_null();
            }
            if (!set) return PhpValue(false);
            continue;
        }
        if (EV_TRY(eval_expr(arg)).is_null()) return PhpValue(false);
    }
    return PhpValue(true);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::EmptyCheck& n) {
    PhpValue v;
    if (const auto* var = n.arg->get_if<expr::Variable>()) v = get_var(var_ref(*var));
    else v = EV_TRY(eval_expr(*n.arg));
    return PhpValue(!v.to_bool());
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Print& n) {
    const PhpString s = EV_TRY(eval_expr(*n.expr)).to_php_string();
    vm.write_output(s.bytes());
    return PhpValue(1);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Die& n) {
    if (n.arg) {
        const PhpString s = EV_TRY(eval_expr(*n.arg)).to_php_string();
        vm.write_output(s.bytes());
    }
    if (!vm.eval_results.empty() || !vm.create_function_bodies.empty()) halted = true;
    return PhpValue();
}

// ---- array literals, casts, error suppression, hand-offs ----

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::ArrayLiteral& n) {
    PhpArray arr;
    std::int64_t next = 0;
    for (const ArrayElement& el : n.elements) {
        PhpArrayKey key(0);
        if (el.key) {
            key = php_value_to_array_key(EV_TRY(eval_expr(*el.key)));
            if (key.is_int() && key.int_value() >= next)
                next = static_cast<std::int64_t>(static_cast<std::uint64_t>(key.int_value()) + 1);
        } else {
            key = PhpArrayKey(next);
            next = static_cast<std::int64_t>(static_cast<std::uint64_t>(next) + 1);
        }
        PhpValue v = EV_TRY(eval_expr(el.value));
        std::uint64_t count = arr.size() + 1;
        if (count > vm.limits.max_array_size) return value::vm_fail(VmError::array_size_limit(count));
        arr.as_mut_map().insert_or_assign(std::move(key), std::move(v));
    }
    arr.count_growth();
    return PhpValue(std::move(arr));
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Cast& n) {
    PhpValue v = EV_TRY(eval_expr(*n.expr));
    switch (n.type) {
        case CastType::Int: return PhpValue(v.to_int());
        case CastType::Float: return PhpValue(v.to_float());
        case CastType::String: return PhpValue(v.to_php_string());
        case CastType::Bool: return PhpValue(v.to_bool());
        case CastType::Array:
            if (v.is_array()) return v;
            return one_element_array(PhpArrayKey(0), std::move(v));
        case CastType::Object: {
            if (v.is_object() || v.is_closure()) return v;
            // An array's entries become properties, any other value but null
            // the property "scalar".
            ValueMap props;
            if (const PhpArray* a = v.if_array()) {
                for (const auto& [k, item] : *a)
                    props.insert_or_assign(k.is_int() ? std::to_string(k.int_value()) : std::string(k.string_value().bytes()),
                                           item);
            } else if (!v.is_null()) {
                props.insert_or_assign("scalar", std::move(v));
            }
            return PhpValue(PhpObject("stdClass", std::move(props)));
        }
    }
    return PhpValue();
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::ErrorSuppress& n) {
    VmResult<PhpValue> r = eval_expr(*n.expr);
    if (r) return r;
    switch (r.error().kind()) {
        case VmError::Kind::StringSizeLimit:
        case VmError::Kind::ParseError:
        case VmError::Kind::RuntimeError:
        case VmError::Kind::TypeError:
        case VmError::Kind::DivisionByZero: ++vm.swallowed_errors; return PhpValue();
        default: return r;
    }
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::FunctionCall& n) {
    return eval_function_call(*n.name, n.args);
}
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Eval& n) { return eval_eval(*n.code); }
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Assert& n) { return eval_eval(*n.arg); }

// ---- operators ----

namespace {

// PHP's **: integers stay integers while the result fits, else floats.
PhpValue power(const PhpValue& l, const PhpValue& r) {
    value::PhpNumber b = l.arithmetic_numeric();
    value::PhpNumber e = r.arithmetic_numeric();
    if (b.is_int() && e.is_int() && e.int_value() >= 0) {
        std::int64_t base = b.int_value(), exp = e.int_value(), result = 1;
        bool overflow = false;
        while (exp > 0 && !overflow) {
            if (exp & 1) overflow = __builtin_mul_overflow(result, base, &result);
            exp >>= 1;
            if (exp > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
        }
        if (!overflow) return PhpValue(result);
    }
    return PhpValue(std::pow(b.to_float(), e.to_float()));
}

PhpValue shift(const PhpValue& l, const PhpValue& r, bool left) {
    std::uint64_t n = static_cast<std::uint64_t>(r.to_int()) & 63;
    std::int64_t v = l.to_int();
    if (left) return PhpValue(static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << n));
    return PhpValue(v >> n);
}

// What binary_value gives for two integers, for the operators that need no
// conversion: wrapping arithmetic, and comparisons as less_than and
// eq_loose make them (order through floats).
std::optional<PhpValue> int_binary(BinOp op, std::int64_t x, std::int64_t y) {
    const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    switch (op) {
        case BinOp::Add: return PhpValue(static_cast<std::int64_t>(ux + uy));
        case BinOp::Sub: return PhpValue(static_cast<std::int64_t>(ux - uy));
        case BinOp::Mul: return PhpValue(static_cast<std::int64_t>(ux * uy));
        case BinOp::Mod:
            if (y == 0) return PhpValue(false);
            return PhpValue(y == -1 ? std::int64_t{0} : x % y);
        case BinOp::BitAnd: return PhpValue(x & y);
        case BinOp::BitOr: return PhpValue(x | y);
        case BinOp::BitXor: return PhpValue(x ^ y);
        case BinOp::Equal:
        case BinOp::Identical: return PhpValue(x == y);
        case BinOp::NotEqual:
        case BinOp::NotIdentical: return PhpValue(x != y);
        case BinOp::Less: return PhpValue(fx < fy);
        case BinOp::Greater: return PhpValue(fy < fx);
        case BinOp::LessEq: return PhpValue(!(fy < fx));
        case BinOp::GreaterEq: return PhpValue(!(fx < fy));
        default: return std::nullopt;
    }
}

}  // namespace

PhpValue Evaluator::binary_value(BinOp op, const PhpValue& l, const PhpValue& r) const {
    switch (op) {
        case BinOp::Add: return PhpValue::add(l, r);
        case BinOp::Sub: return PhpValue::sub(l, r);
        case BinOp::Mul: return PhpValue::mul(l, r);
        case BinOp::Div: return PhpValue::div(l, r);
        case BinOp::Mod: return PhpValue::modulo(l, r);
        case BinOp::Pow: return power(l, r);
        case BinOp::Concat: return PhpValue::concat(l, r);
        case BinOp::BitAnd: return PhpValue(l.to_int() & r.to_int());
        case BinOp::BitOr: return PhpValue(l.to_int() | r.to_int());
        case BinOp::BitXor: return PhpValue::bitwise_xor(l, r);
        case BinOp::ShiftLeft: return shift(l, r, true);
        case BinOp::ShiftRight: return shift(l, r, false);
        case BinOp::Equal: return PhpValue(PhpValue::eq_loose(l, r));
        case BinOp::NotEqual: return PhpValue(!PhpValue::eq_loose(l, r));
        case BinOp::Identical: return PhpValue(value::identical(l, r));
        case BinOp::NotIdentical: return PhpValue(!value::identical(l, r));
        case BinOp::Less: return PhpValue(PhpValue::less_than(l, r));
        case BinOp::Greater: return PhpValue(PhpValue::less_than(r, l));
        case BinOp::LessEq: return PhpValue(!PhpValue::less_than(r, l));
        case BinOp::GreaterEq: return PhpValue(!PhpValue::less_than(l, r));
        case BinOp::LogicalAnd:
        case BinOp::KeywordAnd: return PhpValue(l.to_bool() && r.to_bool());
        case BinOp::LogicalOr:
        case BinOp::KeywordOr: return PhpValue(l.to_bool() || r.to_bool());
        case BinOp::LogicalXor: return PhpValue(l.to_bool() != r.to_bool());
    }
    return PhpValue();
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::BinaryOp& n) {
    switch (n.op) {
        case BinOp::Concat: return eval_concat_chain(*n.left, *n.right);
        case BinOp::LogicalAnd:
        case BinOp::KeywordAnd: {
            PhpValue l = EV_TRY(eval_expr(*n.left));
            if (!l.to_bool()) return l;
            return eval_expr(*n.right);
        }
        case BinOp::LogicalOr:
        case BinOp::KeywordOr: {
            PhpValue l = EV_TRY(eval_expr(*n.left));
            if (l.to_bool()) return l;
            return eval_expr(*n.right);
        }
        default: break;
    }
    PhpValue l_hold, r_hold;
    const PhpValue& l = *EV_TRY(operand(*n.left, l_hold, changes_nothing(n.quiet_right, *n.right)));
    const PhpValue& r = *EV_TRY(operand(*n.right, r_hold, true));
    if (vm.simulate_input) {
        bool eq = n.op == BinOp::Equal || n.op == BinOp::Identical;
        bool ne = n.op == BinOp::NotEqual || n.op == BinOp::NotIdentical;
        if ((eq || ne) && (detail::is_one_string(l) || detail::is_one_string(r))) return PhpValue(eq);
    }
    if (l.is_int() && r.is_int())
        if (std::optional<PhpValue> v = int_binary(n.op, l.int_value(), r.int_value())) return std::move(*v);
    return binary_value(n.op, l, r);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::UnaryOp& n) {
    PhpValue v = EV_TRY(eval_expr(*n.operand));
    switch (n.op) {
        case ast::UnaryOp::Negate:
            if (v.is_int()) return PhpValue(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v.int_value())));
            if (v.is_float()) return PhpValue(-v.float_value());
            return PhpValue(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v.to_int())));
        case ast::UnaryOp::Not: return PhpValue(!v.to_bool());
        case ast::UnaryOp::BitwiseNot:
            if (const PhpString* s = v.if_string()) {
                std::string out(s->bytes());
                for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
                return PhpValue(PhpString(std::move(out)));
            }
            return PhpValue(~v.to_int());
        case ast::UnaryOp::Plus:
            if (v.is_int() || v.is_float()) return v;
            return PhpValue(v.to_int());
    }
    return PhpValue();
}

VmResult<PhpValue> Evaluator::inc_dec_var(const VarRef& r, bool inc, bool post) {
    // An integer where both the read and the store find it changes in place,
    // wrapping as add and sub do.
    if (PhpValue* p = known_var(r, true, true); p && p->is_int()) {
        const auto old = static_cast<std::uint64_t>(p->int_value());
        const auto now = static_cast<std::int64_t>(inc ? old + 1 : old - 1);
        *p = PhpValue(now);
        return PhpValue(post ? static_cast<std::int64_t>(old) : now);
    }
    PhpValue old = get_var(r);
    PhpValue nv = inc ? PhpValue::add(old, PhpValue(1)) : PhpValue::sub(old, PhpValue(1));
    set_var(r, nv);
    return post ? old : nv;
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PreIncDec& n) {
    return inc_dec_var(inc_dec_ref(n), n.is_increment, false);
}
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PostIncDec& n) {
    return inc_dec_var(inc_dec_ref(n), n.is_increment, true);
}
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PreIncDecExpr& n) {
    std::string name = EV_TRY(resolve_inc_dec_target(*n.expr));
    return inc_dec_var(var_ref(name), n.is_increment, false);
}
VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PostIncDecExpr& n) {
    std::string name = EV_TRY(resolve_inc_dec_target(*n.expr));
    return inc_dec_var(var_ref(name), n.is_increment, true);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Ternary& n) {
    PhpValue c = EV_TRY(eval_expr(*n.condition));
    if (c.to_bool()) {
        if (n.then_expr) return eval_expr(*n.then_expr);
        return c;
    }
    return eval_expr(*n.else_expr);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::NullCoalesce& n) {
    PhpValue l = EV_TRY(eval_expr(*n.left));
    if (l.is_null()) return eval_expr(*n.right);
    return l;
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Assign& n) {
    PhpValue v = EV_TRY(eval_expr(*n.value));
    EV_TRYV(assign_target(*n.target, v));
    return v;
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::CompoundAssign& n) {
    PhpValue v = EV_TRY(eval_expr(*n.value));
    if (n.op == CompoundOp::Concat)
        if (const auto* var = n.target->get_if<target::Variable>())
            if (std::optional<PhpValue> appended = append_in_place(var_ref(*var), v)) return std::move(*appended);
    PhpValue cur = EV_TRY(read_target(*n.target));
    PhpValue result;
    switch (n.op) {
        case CompoundOp::Concat: result = PhpValue::concat(cur, v); break;
        case CompoundOp::Add: result = binary_value(BinOp::Add, cur, v); break;
        case CompoundOp::Sub: result = binary_value(BinOp::Sub, cur, v); break;
        case CompoundOp::Mul: result = binary_value(BinOp::Mul, cur, v); break;
        case CompoundOp::Div: result = binary_value(BinOp::Div, cur, v); break;
        case CompoundOp::Mod: result = binary_value(BinOp::Mod, cur, v); break;
        case CompoundOp::BitAnd: result = binary_value(BinOp::BitAnd, cur, v); break;
        case CompoundOp::BitOr: result = binary_value(BinOp::BitOr, cur, v); break;
        case CompoundOp::BitXor: result = binary_value(BinOp::BitXor, cur, v); break;
        case CompoundOp::ShiftLeft: result = binary_value(BinOp::ShiftLeft, cur, v); break;
        case CompoundOp::ShiftRight: result = binary_value(BinOp::ShiftRight, cur, v); break;
        case CompoundOp::Pow: result = binary_value(BinOp::Pow, cur, v); break;
    }
    EV_TRYV(assign_target(*n.target, result));
    return result;
}

VmResult<PhpValue> Evaluator::eval_concat_chain(const Expr& left, const Expr& right) {
    std::vector<const Expr*> entries;
    const Expr* cur = &left;
    while (const auto* b = cur->get_if<expr::BinaryOp>()) {
        if (b->op != BinOp::Concat) break;
        entries.push_back(b->right.get());
        cur = b->left.get();
    }
    entries.push_back(cur);
    std::reverse(entries.begin(), entries.end());
    entries.push_back(&right);

    const std::uint64_t limit = vm.limits.max_string_size;
    std::string buf;
    for (const Expr* e : entries) {
        EV_TRYV(tick());
        PhpValue v = EV_TRY(eval_expr(*e));
        PhpString s = v.to_php_string();
        if (buf.empty() && s.use_count() == 1 && s.size() <= limit) buf = std::move(s).into_bytes();
        else buf.append(s.bytes());
        if (buf.size() > limit) {
            buf.resize(static_cast<std::size_t>(limit));
            break;
        }
    }
    return PhpValue(PhpString(std::move(buf)));
}

// ---- assignment targets ----

namespace {

// The variable an element store changes.
std::string root_name(const AssignTarget& t) {
    const AssignTarget* cur = &t;
    for (;;) {
        if (const auto* v = cur->get_if<target::Variable>()) return v->name;
        if (cur->is<target::VariableVariable>()) return "__varvar__";
        if (cur->is<target::List>()) return "__list__";
        if (const auto* s = cur->get_if<target::StaticProperty>()) return fmt::format("{}::${}", s->class_name, s->property);
        if (const auto* a = cur->get_if<target::ArrayAccess>()) cur = a->base.get();
        else if (const auto* p = cur->get_if<target::ArrayPush>()) cur = p->base.get();
        else if (const auto* o = cur->get_if<target::ObjectProperty>()) cur = o->object.get();
        else if (const auto* d = cur->get_if<target::ObjectPropertyDynamic>()) cur = d->object.get();
        else return "__list__";
    }
}

}  // namespace

VmResult<std::optional<std::string>> Evaluator::globals_base_name(const AssignTarget& base) {
    if (const auto* v = base.get_if<target::Variable>()) {
        if (is_globals_name(v->name) || globals_aliases.contains(std::string_view(v->name)))
            return std::optional<std::string>(v->name);
        return std::optional<std::string>();
    }
    if (const auto* vv = base.get_if<target::VariableVariable>()) {
        std::string name = name_text(EV_TRY(eval_expr(vv->name)));
        if (is_globals_name(name)) return std::optional<std::string>(std::move(name));
    }
    return std::optional<std::string>();
}

VmResult<void> Evaluator::assign_target(const AssignTarget& t, PhpValue v) {
    switch (t.node.index()) {
        case 0: set_var(var_ref(*t.get_if<target::Variable>()), std::move(v)); return {};
        case 1: {
            std::string name = name_text(EV_TRY(eval_expr(t.get_if<target::VariableVariable>()->name)));
            set_var(name, std::move(v));
            return {};
        }
        case 2: {
            const auto& a = *t.get_if<target::ArrayAccess>();
            bool globals = false;
            if (const auto* bv = a.base->get_if<target::Variable>())
                globals = is_globals_name(bv->name) || globals_aliases.contains(std::string_view(bv->name));
            else if (a.base->is<target::VariableVariable>())
                globals = EV_TRY(globals_base_name(*a.base)).has_value();
            if (globals) {
                std::string name = name_text(EV_TRY(eval_expr(a.index)));
                scopes.front().vars.insert_or_assign(std::move(name), std::move(v));
                return {};
            }
            PhpValue key = EV_TRY(eval_expr(a.index));
            return assign_array_element(*a.base, std::move(key), std::move(v));
        }
        case 3: return assign_array_element(*t.get_if<target::ArrayPush>()->base, std::nullopt, std::move(v));
        case 4: {
            const auto& items = t.get_if<target::List>()->items;
            const PhpArray* arr = v.if_array();
            if (!arr) return {};
            const PhpArray keep = *arr;
            // By integer key, as PHP takes them: each()'s record holds its key
            // under 0 and its value under 1, after "value".
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!items[i]) continue;
                const PhpValue* found = keep.get(static_cast<std::int64_t>(i));
                EV_TRYV(assign_target(*items[i], found ? *found : PhpValue()));
            }
            return {};
        }
        case 5: {
            const auto& p = *t.get_if<target::ObjectProperty>();
            return assign_object_property(*p.object, p.property, std::move(v));
        }
        case 6: {
            const auto& p = *t.get_if<target::ObjectPropertyDynamic>();
            std::string name = name_text(EV_TRY(eval_expr(p.property)));
            return assign_object_property(*p.object, name, std::move(v));
        }
        case 7: set_var(root_name(t), std::move(v)); return {};
    }
    return {};
}

// Appending to a variable's array in a loop stays linear: the next integer
// key of the last arrays stored into is remembered. A hint holds no reference
// (a dropped array must go); any other write to the storage, and a new
// storage at the same address, change the write mark and end its match.
void Evaluator::store_in_place(PhpArray& arr, const std::optional<PhpValue>& key, PhpValue v) {
    AppendHint* hint = nullptr;
    if (const std::uint64_t mark = arr.write_mark(); mark != 0)
        for (AppendHint& h : append_hints_)
            if (h.write_mark == mark) hint = &h;
    std::optional<std::int64_t> next;
    if (hint) next = hint->next;
    value::PhpMap& m = arr.as_mut_map();
    if (!next && !key) next = next_int_key(m);
    PhpArrayKey k = key ? php_value_to_array_key(*key) : PhpArrayKey(*next);
    if (next && k.is_int()) {
        std::int64_t i = k.int_value();
        std::int64_t after = i == std::numeric_limits<std::int64_t>::max() ? i : i + 1;
        if (after > *next) next = after;
    }
    m.insert_or_assign(std::move(k), std::move(v));
    arr.count_growth();
    if (!next) return;
    if (!hint) {
        hint = &append_hints_[next_hint_];
        next_hint_ = (next_hint_ + 1) % append_hints_.size();
    }
    hint->write_mark = arr.write_mark();
    hint->next = *next;
}

VmResult<void> Evaluator::assign_array_element(const AssignTarget& base, std::optional<PhpValue> key, PhpValue v) {
    const auto* var = base.get_if<target::Variable>();
    if (var || base.is<target::VariableVariable>()) {
        std::string_view name = var ? std::string_view(var->name) : std::string_view("__varvar__");
        Scope& s = scope();
        auto& vars = s.imports(name) ? scopes.front().vars : s.vars;
        auto it = vars.find(name);
        if (it != vars.end()) {
            if (PhpArray* arr = it->second.if_array()) {
                std::uint64_t count = arr->size() + 1;
                if (count > vm.limits.max_array_size) return value::vm_fail(VmError::array_size_limit(count));
                store_in_place(*arr, key, std::move(v));
                return {};
            }
            if (PhpString* str = it->second.if_string(); str && key) {
                byte_store(*str, *key, v);
                return {};
            }
        }
        if (vm.limits.max_array_size == 0) return value::vm_fail(VmError::array_size_limit(1));
        PhpArrayKey k = key ? php_value_to_array_key(*key) : PhpArrayKey(0);
        set_var(name, one_element_array(std::move(k), std::move(v)));
        return {};
    }

    // Elements of an object's property are stored into the property itself.
    const AssignTarget* holder = &base;
    while (const AssignTarget* next = holder->is<target::ArrayAccess>() ? holder->get_if<target::ArrayAccess>()->base.get()
                                      : holder->is<target::ArrayPush>() ? holder->get_if<target::ArrayPush>()->base.get()
                                                                          : nullptr)
        holder = next;
    const auto* property = holder->get_if<target::ObjectProperty>();

    std::string root = root_name(base);
    PhpValue rv = property ? EV_TRY(read_target(*holder)) : get_var(root);
    if (!rv.is_array()) {
        if (PhpString* str = rv.if_string(); str && key) {
            byte_store(*str, *key, v);
            if (property) return assign_object_property(*property->object, property->property, std::move(rv));
            set_var(root, std::move(rv));
            return {};
        }
        rv = PhpValue(PhpArray());
    }
    std::vector<std::optional<PhpValue>> keys;
    for (const AssignTarget* cur = &base;;) {
        if (const auto* a = cur->get_if<target::ArrayAccess>()) {
            keys.emplace_back(EV_TRY(eval_expr(a->index)));
            cur = a->base.get();
        } else if (const auto* p = cur->get_if<target::ArrayPush>()) {
            keys.emplace_back(std::nullopt);
            cur = p->base.get();
        } else {
            break;
        }
    }
    std::reverse(keys.begin(), keys.end());
    set_nested_array(rv, keys, key, std::move(v));
    if (property) return assign_object_property(*property->object, property->property, std::move(rv));
    set_var(root, std::move(rv));
    return {};
}

VmResult<void> Evaluator::assign_object_property(const AssignTarget& base, std::string_view name, PhpValue v) {
    if (const auto* op = base.get_if<target::ObjectProperty>()) {
        PhpValue obj = EV_TRY(read_target(base));
        if (PhpObject* o = obj.if_object()) {
            o->as_mut_properties().insert_or_assign(std::string(name), std::move(v));
            return assign_object_property(*op->object, op->property, std::move(obj));
        }
        return {};
    }
    if (const auto* var = base.get_if<target::Variable>()) {
        if (var->name == "this") {
            if (!this_stack.empty())
                if (PhpObject* o = this_stack.back().if_object())
                    o->as_mut_properties().insert_or_assign(std::string(name), std::move(v));
            return {};
        }
        PhpValue obj = get_var(var->name);
        if (PhpObject* o = obj.if_object()) {
            o->as_mut_properties().insert_or_assign(std::string(name), std::move(v));
            set_var(var->name, std::move(obj));
        }
        return {};
    }
    // Any other holder ($list[1]->p): the object is shared, so storing into
    // it is enough.
    PhpValue obj = EV_TRY(read_target(base));
    if (PhpObject* o = obj.if_object()) o->as_mut_properties().insert_or_assign(std::string(name), std::move(v));
    return {};
}

VmResult<PhpValue> Evaluator::read_target(const AssignTarget& t) {
    switch (t.node.index()) {
        case 0: return get_var(var_ref(*t.get_if<target::Variable>()));
        case 1: {
            std::string name = name_text(EV_TRY(eval_expr(t.get_if<target::VariableVariable>()->name)));
            if (is_globals_name(name)) return PhpValue(globals_array());
            return get_var(name);
        }
        case 2: {
            const auto& a = *t.get_if<target::ArrayAccess>();
            bool globals = false;
            if (const auto* bv = a.base->get_if<target::Variable>())
                globals = is_globals_name(bv->name) || globals_aliases.contains(std::string_view(bv->name));
            else if (a.base->is<target::VariableVariable>())
                globals = EV_TRY(globals_base_name(*a.base)).has_value();
            if (globals) {
                std::string name = name_text(EV_TRY(eval_expr(a.index)));
                const ValueMap& g = scopes.front().vars;
                auto it = g.find(std::string_view(name));
                return it == g.end() ? PhpValue() : it->second;
            }
            PhpValue b = EV_TRY(read_target(*a.base));
            PhpValue index = EV_TRY(eval_expr(a.index));
            return array_access(b, index);
        }
        case 3:
        case 4: return PhpValue();
        case 5: {
            const auto& p = *t.get_if<target::ObjectProperty>();
            PhpValue b = EV_TRY(read_target(*p.object));
            if (const PhpObject* o = b.if_object())
                if (const PhpValue* pv = o->property(p.property)) return *pv;
            return PhpValue();
        }
        case 6: {
            const auto& p = *t.get_if<target::ObjectPropertyDynamic>();
            PhpValue b = EV_TRY(read_target(*p.object));
            std::string name = name_text(EV_TRY(eval_expr(p.property)));
            if (const PhpObject* o = b.if_object())
                if (const PhpValue* pv = o->property(name)) return *pv;
            return PhpValue();
        }
        case 7: return get_var(root_name(t));
    }
    return PhpValue();
}

VmResult<std::string> Evaluator::resolve_inc_dec_target(const Expr& operand) {
    if (const auto* v = operand.get_if<expr::Variable>()) return v->name;
    if (const auto* vv = operand.get_if<expr::VariableVariable>()) return name_text(EV_TRY(eval_expr(*vv->name)));
    return name_text(EV_TRY(eval_expr(operand)));
}

}  // namespace kestrion::php_vm::evaluator
