// Function calls: the dispatch of call expressions, user functions and
// closures, callbacks by name and array callables, eval, assert and
// create_function, and the language-level functions the evaluator answers
// from its own tables (output buffers, handlers, introspection, the
// by-reference array functions, preg_match).

#include <cstdio>
#include <cstring>

#include <re2/re2.h>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/regex.hpp"
#include "php_vm/debug.hpp"
#include "php_vm/evaluator/impl.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::evaluator {

using namespace ast;
namespace safe_exec = deobfuscator::helpers::safe_exec;

namespace {

// Keys run from 0 to values.size() - 1 in the order of the span. The values are copied, so the
// caller's span stays usable; array_splice relies on this when it builds both the kept and the
// removed list.
PhpValue list_array(std::span<const PhpValue> values) {
    value::PhpMap m;
    m.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) m.insert_or_assign(PhpArrayKey(i), values[i]);
    return PhpValue(PhpArray(std::move(m)));
}

// More nested output buffers than any script needs.
constexpr std::size_t MAX_OB_LEVELS = 64;

// The wrappers and the VM fallback take text only, so the kinds of the arguments are lost from
// here on. Call it only after the routes that work on values have declined.
std::vector<std::string> arg_texts(std::span<const PhpValue> args) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const PhpValue& a : args) texts.push_back(value_text(a));
    return texts;
}

// The names the evaluator answers itself, which therefore exist whatever
// the library says.
constexpr std::string_view OWN_FUNCTIONS[] = {
    "eval", "sort", "usort", "rsort", "asort", "ksort", "assert", "define", "uasort", "uksort", "arsort",
    "krsort", "defined", "extract", "shuffle", "ob_start", "parse_str", "array_map", "array_pop",
    "array_walk", "user_error", "array_push", "is_callable", "array_shift", "array_filter", "array_splice",
    "preg_replace", "ob_get_clean", "ob_end_clean", "ob_end_flush", "class_exists", "func_get_arg",
    "trigger_error", "method_exists", "array_unshift", "func_get_args", "func_num_args", "call_user_func",
    "constant", "create_function", "function_exists", "ob_get_contents", "property_exists", "get_defined_vars",
    "set_error_handler", "call_user_func_array", "preg_replace_callback", "register_shutdown_function",
};

// The comparison is exact, so the name must already be lower-cased by the caller. function_exists
// uses it last, after the user functions and the library.
bool is_own_function(std::string_view lname) {
    for (std::string_view n : OWN_FUNCTIONS)
        if (n == lname) return true;
    return false;
}

// The values of an array in order, keys dropped.
std::vector<PhpValue> array_values(const PhpArray& a) {
    std::vector<PhpValue> out;
    out.reserve(a.size());
    for (const auto& [k, v] : a) out.push_back(v);
    return out;
}

// Integer keys renumbered from `next` in the order met, string keys kept.
void append_renumbered(value::PhpMap& out, const PhpArray& a, std::size_t skip, std::int64_t next) {
    // `skip` counts entries in order, whatever their keys. With skip 1 and next 0, [3 => "a", "k"
    // => "b", 7 => "c"] is appended as ["k" => "b", 0 => "c"]. When `out` already holds integer
    // keys, `next` must lie above them, or the new entries would replace the old ones.
    std::size_t i = 0;
    for (const auto& [k, v] : a) {
        if (i++ < skip) continue;
        if (k.is_int()) out.insert_or_assign(PhpArrayKey(next++), v);
        else out.insert_or_assign(k, v);
    }
}

// A library call on a large value costs far more than one step.
constexpr std::size_t LARGE_STRING = 64 * 1024;
constexpr std::size_t LARGE_ARRAY = 4096;

// An array is judged by its own number of entries alone: a list of ten long strings is not large
// by this test. That keeps the check cheap enough to run on the arguments of each library call.
inline bool is_large(const PhpValue& v) {
    if (const PhpString* s = v.if_string()) return s->size() >= LARGE_STRING;
    if (const value::PhpArray* a = v.if_array()) return a->size() >= LARGE_ARRAY;
    return false;
}

inline bool any_large(std::span<const PhpValue> args) {
    for (const PhpValue& a : args)
        if (is_large(a)) return true;
    return false;
}

// PHP itself starts the names of such functions with a zero byte, which keeps them apart from
// names a script can declare. The byte is built as a string of its own because a literal beginning
// with it would end there. Callers increment the counter first, so the first name ends in
// lambda_1.
std::string fresh_lambda_name(std::uint64_t n) { return std::string(1, '\0') + "lambda_" + std::to_string(n); }

}  // namespace

// ---- the dispatch of call expressions ----

namespace {

// Every name that the call dispatch answers before user functions and the
// library: the two handler lists and the capture of written data. Only
// these names reach them.
bool is_dispatch_name(std::string_view lname) {
    // Being listed does not bind a call to a handler: one that declines, such as str_replace on
    // three plain strings, goes on to user functions and the library. Being listed does keep the
    // name off the short path in eval_function_call and is_library_call. The names are in lower
    // case, so the caller must lower-case first.
    static const NameSet NAMES = {
        // before the arguments are evaluated
        "sort", "rsort", "shuffle", "asort", "arsort", "ksort", "krsort", "parse_str", "array_walk", "array_pop",
        "array_shift", "array_push", "array_unshift", "array_splice", "preg_match", "preg_match_all",
        "function_exists", "is_callable", "class_exists", "method_exists", "property_exists", "func_get_args",
        "func_num_args", "func_get_arg", "get_defined_vars",
        // on the argument values
        "usort", "uasort", "uksort", "define", "defined", "constant", "compact", "array", "extract", "array_map",
        "array_filter", "str_replace", "str_ireplace", "preg_replace", "preg_replace_callback", "create_function",
        "eval", "assert", "ob_start", "ob_get_contents", "ob_get_clean", "ob_end_clean", "ob_end_flush",
        "set_error_handler", "trigger_error", "user_error", "register_shutdown_function", "call_user_func",
        "call_user_func_array",
        // written data taken as a payload
        "fwrite", "fputs", "file_put_contents"};
    return NAMES.contains(lname);
}

// Longer names written as callees are looked up at every call instead of
// being kept by call site (no function has such a name).
constexpr std::size_t CALL_SITE_NAME = 32;

}  // namespace

// `name` keeps the spelling that call_site compares, while `lname` serves the lookups. All the
// other fields follow from the name alone, so a filled site stays right for as long as the name
// matches, whatever functions the script defines later.
void Evaluator::CallSite::fill(std::string_view written) {
    filled = true;
    name = written;
    lname = ascii_lower(written);
    dispatch = is_dispatch_name(lname);
    direct = builtins::direct_case(lname);
    // Only a name that has a direct case and no handler can be answered inline. Any other name
    // gets None and takes the ordinary route.
    inline_call = !direct || dispatch ? InlineCall::None
                  : lname == "strlen" ? InlineCall::Strlen
                  : lname == "ord"    ? InlineCall::Ord
                  : lname == "chr"    ? InlineCall::Chr
                                      : InlineCall::None;
}

// A table with one place per index, taken from the address of the callee's node; masking with
// size() - 1 needs a size that is a power of two. Two callees may land on the same place, and an
// address may be used again by another tree, so the comparison of names is what makes a hit valid.
// The reference holds only until another lookup refills the place: copy what is needed before
// evaluating anything.
[[gnu::always_inline]] inline const Evaluator::CallSite& Evaluator::call_site(const expr::StringLiteral& callee) {
    const auto a = reinterpret_cast<std::uintptr_t>(&callee);
    CallSite& site = call_sites_[((a >> 4) ^ (a >> 12)) & (call_sites_.size() - 1)];
    if (!site.filled || !same_bytes(site.name, callee.bytes)) [[unlikely]]
        site.fill(callee.bytes);
    return site;
}

// Tells from the tree alone whether eval_function_call would take its short path: a literal name
// of at most 32 bytes, at most two arguments, a direct case and no handler. The conditions here
// and there have to change together. A user function of the same name is not considered;
// call_library_function looks for that once the arguments are known.
bool Evaluator::is_library_call(const expr::FunctionCall& c) {
    const auto* literal = c.name->get_if<expr::StringLiteral>();
    if (!literal || literal->bytes.size() > CALL_SITE_NAME || c.args.size() > 2) return false;
    const std::string lname = ascii_lower(literal->bytes);
    return builtins::direct_case(lname) && !is_dispatch_name(lname);
}

// A call whose name is written in the source goes through its call site, either to
// call_library_function or to call_by_name. Any other callee is evaluated first, before the
// arguments, and is then either run as a closure or turned into a name. Both ways charge one step
// for the call and another for the callee.
VmResult<PhpValue> Evaluator::eval_function_call(const Expr& callee_expr, const ExprList& arg_exprs) {
    EV_TRYV(tick());
    const auto* literal = callee_expr.get_if<expr::StringLiteral>();
    if (literal && literal->bytes.size() <= CALL_SITE_NAME) {
        // A name written in the source: the step and depth of its evaluation
        // without making its value, and what the name means looked up once.
        EV_TRYV(tick());
        if (expr_depth >= MAX_EXPR_DEPTH) [[unlikely]]
            return value::vm_fail(VmError::parse_error("expression evaluation depth exceeded"));
        const CallSite& site = call_site(*literal);
        // Calls with three or more arguments go the long way round, because call_library_function
        // has room for two values only.
        if (site.direct && !site.dispatch && arg_exprs.size() <= 2)
            return call_library_function(literal->bytes, *site.direct, arg_exprs, site.inline_call);
        // The name is read from the tree, its lower-cased form copied from
        // its call site (code run in between may take the site's place).
        char lname[CALL_SITE_NAME];
        // The buffer cannot overflow: the literal is at most CALL_SITE_NAME bytes long and ASCII
        // lower-casing keeps the length. The copy has no terminating zero, so it is passed on as a
        // view with its size.
        std::memcpy(lname, site.lname.data(), site.lname.size());
        return call_by_name(literal->bytes, std::string_view(lname, site.lname.size()), site.dispatch, site.direct,
                            arg_exprs);
    }
    // `callee` has to stay alive through the whole call, since the closure's parameters, body and
    // captured values are read through a pointer into it.
    PhpValue callee = EV_TRY(eval_expr(callee_expr));
    if (const value::PhpClosure* c = callee.if_closure()) {
        CallArgs args;
        EV_TRYV(eval_args(arg_exprs, args));
        return call_closure(*c->params(), *c->body(), c->captured(), args.values());
    }
    const std::string call_name = name_text(callee), lname = ascii_lower(call_name);
    return call_by_name(call_name, lname, is_dispatch_name(lname), builtins::direct_case(lname), arg_exprs);
}

// The order of the routes decides who answers: handlers that need the argument expressions, then
// handlers on values, then user functions, then the library. Arguments are evaluated here only if
// the first handler list declined the call, so they are evaluated once.
VmResult<PhpValue> Evaluator::call_by_name(std::string_view call_name, std::string_view lname, bool dispatch,
                                           const builtins::BuiltinCase* direct, const ExprList& arg_exprs) {
    if (dispatch)
        if (auto r = call_handler_before_args(lname, arg_exprs)) return std::move(*r);

    CallArgs call_args_values;
    EV_TRYV(eval_args(arg_exprs, call_args_values));
    const std::span<const PhpValue> args = call_args_values.values();

    if (dispatch) {
        if (auto r = call_handler_on_values(lname, args)) {
            // `r` being set means that a handler took the call, and `*r` being true means that it
            // succeeded. An error is returned at once without a look at the clock.
            if (*r && (is_large(**r) || any_large(args))) EV_TRYV(deadline_after_large_call());
            return std::move(*r);
        }
        // This only takes note of the data, in the second argument; the call then goes on to a
        // user function or the library as usual. Data shorter than 20 bytes is not recorded, so a
        // write of 19 bytes leaves no trace here.
        if (args.size() >= 2 && (lname == "fwrite" || lname == "fputs" || lname == "file_put_contents")) {
            PhpString data = args[1].to_php_string();
            if (data.size() >= 20) vm.push_eval_result(std::string(data.bytes()));
        }
    }

    // The table is searched after the arguments were evaluated, since one of them may have defined
    // the function. The lower-cased name is tried first, then the name as written.
    if (!functions.empty()) {
        auto fit = functions.find(lname);
        if (fit == functions.end()) fit = functions.find(call_name);
        if (fit != functions.end()) {
            // A share of the function is held for the length of the call. The body may define a
            // function of the same name and replace the table's entry while its own statements are
            // still running.
            std::shared_ptr<const UserFunction> f = fit->second;
            return call_user_function(*f->params, *f->body, args);
        }
    }
    return builtin_fallbacks(call_name, lname, args, direct);
}

namespace {

// What the library answers for these calls on these kinds, or Null where it
// is asked instead.
inline PhpValue inline_answer(InlineCall c, const PhpValue& v) {
    // Null can stand for "not answered" because none of the three ever answers null. ord of an
    // empty string is 0. chr keeps the low eight bits: 321 & 0xFF is 65, which gives "A", and -1
    // gives byte 255. A value of another kind, such as strlen of an integer, is left to the
    // library and its conversions.
    switch (c) {
        case InlineCall::Strlen:
            if (const PhpString* s = v.if_string()) return PhpValue(static_cast<std::int64_t>(s->size()));
            break;
        case InlineCall::Ord:
            if (const PhpString* s = v.if_string())
                return PhpValue(std::int64_t{s->size() ? static_cast<unsigned char>(s->bytes()[0]) : 0});
            break;
        case InlineCall::Chr:
            if (v.is_int()) return PhpValue(PhpString::byte(static_cast<unsigned char>(v.int_value() & 0xFF)));
            break;
        case InlineCall::None: break;
    }
    return PhpValue();
}

}  // namespace

// Answers a call such as strlen($x) in one go, without the separate steps of evaluation. True
// means that `hold` has the answer and the steps are charged; false means that neither was touched
// and the caller must evaluate the call in the ordinary way. It requires that no user function
// exists at all, so nothing can shadow the name.
VmResult<bool> Evaluator::inline_call(const expr::FunctionCall& c, PhpValue& hold) {
    const auto* literal = c.name->get_if<expr::StringLiteral>();
    if (!literal || literal->bytes.size() > CALL_SITE_NAME || c.args.size() != 1 || !functions.empty()) return false;
    const auto* var = c.args.front().get_if<expr::Variable>();
    if (!var || detail::is_globals_name(var->name)) return false;
    // Steps n + 1 to n + 4 are quiet: none is a 64th, none passes the limit.
    const std::uint64_t n = vm.instruction_count;
    // The four steps may be added in one go only if none of them would have needed a check. With n
    // = 123, n & 63 is 59 and the steps 124 to 127 are quiet. With n = 124 it is 60, and step 128
    // would be a 64th, so the call is left to the ordinary path.
    if ((n & 63) >= 60 || n + 4 > vm.limits.max_instructions || vm.timed_out || !vm.held_within_mark() ||
        expr_depth + 1 >= MAX_EXPR_DEPTH || !utils::stack::room_here())
        return false;
    const CallSite& site = call_site(*literal);
    const InlineCall op = site.inline_call;
    if (op == InlineCall::None) return false;
    const VarRef r = var_ref(*var);
    PhpValue read;
    const PhpValue* v = known_var(r, true, false);
    // `read` is declared outside the condition because `v` may point to it until the end of the
    // function.
    if (!v) v = &(read = get_var(r));
    PhpValue answer = inline_answer(op, *v);
    if (answer.is_null()) return false;
    // The count moves only once the answer is certain. Had it moved earlier, a refused attempt
    // would be charged here and then again by the ordinary evaluation.
    vm.instruction_count = n + 4;
    hold = std::move(answer);
    if (vm.deadline && is_large(*v)) [[unlikely]]
        EV_TRYV(deadline_check());
    return true;
}

// The short path for a name with a direct case. The caller guarantees at most two arguments and
// that no handler wants the name. direct.name serves as the lower-cased name, so nothing has to be
// lower-cased per call.
VmResult<PhpValue> Evaluator::call_library_function(std::string_view call_name, const builtins::BuiltinCase& direct,
                                                    const ExprList& arg_exprs, InlineCall inline_call) {
    if (arg_exprs.size() == 1) {
        // A lone variable argument is read where it is stored: the library
        // only reads its arguments and runs no code that could move it.
        PhpValue hold;
        const Expr& a = *arg_exprs.begin();
        const PhpValue* v = EV_TRY(plain_operand(a, hold));
        // A null pointer says that the operand is not a plain one, and only then is the whole
        // expression evaluated. Otherwise `v` points to a stored value or to `hold`.
        if (!v) {
            hold = EV_TRY(eval_expr(a));
            v = &hold;
        }
        if (const auto* found = shadowing_function(call_name, direct)) {
            // Unlike the library, a user function runs code that may assign to the very variable
            // `v` points to. The value is therefore moved off the variable into `hold` before the
            // body starts.
            if (v != &hold) hold = *v;
            std::shared_ptr<const UserFunction> f = *found;
            return call_user_function(*f->params, *f->body, std::span<const PhpValue>(&hold, 1));
        }
        if (inline_call != InlineCall::None) {
            // As builtin_fallbacks: a large argument, with a deadline, looks at the clock.
            PhpValue answer = inline_answer(inline_call, *v);
            if (!answer.is_null()) {
                if (vm.deadline && is_large(*v)) [[unlikely]]
                    EV_TRYV(deadline_check());
                return answer;
            }
        }
        return builtin_fallbacks(call_name, direct.name, std::span<const PhpValue>(v, 1), &direct);
    }
    // Two places match the limit of two arguments that the callers check; a third argument would
    // be written past the end. With no arguments, n stays 0 and the span is empty.
    PhpValue values[2];
    std::size_t n = 0;
    for (const Expr& a : arg_exprs) {
        PhpValue& slot = values[n++];
        if (const PhpValue* v = EV_TRY(plain_operand(a, slot))) {
            // With two arguments even a stored variable is copied. In f($x, $x = 5), evaluating
            // the second argument changes the variable the first was read from, and a pointer
            // would then show the new value.
            if (v != &slot) slot = *v;
        } else {
            slot = EV_TRY(eval_expr(a));
        }
    }
    const std::span<const PhpValue> args(values, n);
    if (const auto* found = shadowing_function(call_name, direct)) {
        std::shared_ptr<const UserFunction> f = *found;
        return call_user_function(*f->params, *f->body, args);
    }
    return builtin_fallbacks(call_name, direct.name, args, &direct);
}

// The result points into the function table, so callers copy the shared pointer before they run
// any code that could define a function. Null means that the library may answer.
const std::shared_ptr<const UserFunction>* Evaluator::shadowing_function(std::string_view call_name,
                                                                         const builtins::BuiltinCase& direct) const {
    // As eval_function_call: the arguments may have defined functions.
    if (functions.empty()) [[likely]]
        return nullptr;
    auto fit = functions.find(direct.name);
    if (fit == functions.end()) fit = functions.find(call_name);
    return fit != functions.end() ? &fit->second : nullptr;
}

// Evaluates from left to right and stops at the first error, so later arguments are then not
// evaluated. A value made in `hold` is moved out, while one that lives in a variable is copied, so
// that a later argument assigning to the variable leaves it alone.
VmResult<void> Evaluator::eval_args(const ExprList& exprs, CallArgs& out) {
    out.reserve(exprs.size());
    for (const Expr& a : exprs) {
        PhpValue hold;
        if (const PhpValue* v = EV_TRY(plain_operand(a, hold))) out.push(v == &hold ? std::move(hold) : *v);
        else out.push(EV_TRY(eval_expr(a)));
    }
    return {};
}

// With simulate_input set, a hash function whose first argument passes is_one_string answers "1"
// before the library is asked. Otherwise the direct case is tried, and its answer returns at once
// unless a deadline is set and something large was involved.
inline VmResult<PhpValue> Evaluator::builtin_fallbacks(std::string_view call_name, std::string_view lname,
                                                       std::span<const PhpValue> args,
                                                       const builtins::BuiltinCase* direct) {
    if (vm.simulate_input && is_hash_function(lname) && !args.empty() && detail::is_one_string(args[0]))
        return PhpValue::from_bytes("1");
    // `direct` may be null for a name without a direct case. An empty `v` then sends the call to
    // library_fallbacks, just as a direct case that declines does.
    std::optional<PhpValue> v = direct ? direct->fn(args) : std::nullopt;
    // Without a deadline a large call has no clock to look at.
    if (v && (!vm.deadline || (!is_large(*v) && !any_large(args)))) [[likely]]
        return std::move(*v);
    return library_fallbacks(call_name, lname, args, std::move(v));
}

// `v` may arrive already filled: that is a direct answer which only needs the look at the clock,
// and the library is not asked again. A call that nobody answers gives Null rather than an error,
// so the script carries on.
VmResult<PhpValue> Evaluator::library_fallbacks(std::string_view call_name, std::string_view lname,
                                                std::span<const PhpValue> args, std::optional<PhpValue> v) {
    if (!v) v = builtins::delegate_to_safe_exec(lname, args);
    // Large arguments cost the library far more than a step, whether it
    // answers or refuses them (a refused array_merge of two long lists, in a
    // loop, ran far past the deadline).
    if ((v && is_large(*v)) || any_large(args)) EV_TRYV(deadline_after_large_call());
    if (v) return std::move(*v);
    // The last route works on text. The arguments are converted only after the name has been
    // accepted, since converting large values costs time and memory.
    if (safe_exec::convert_to_safe_func(lname)) {
        std::vector<std::string> texts = arg_texts(args);
        std::optional<std::string> r = safe_exec::execute_wrapper(call_name, texts);
        if ((r && r->size() >= LARGE_STRING) || any_large(args)) EV_TRYV(deadline_after_large_call());
        if (r) return detail::str_value(std::move(*r));
    }
    debug_unresolved(call_name, args);
    return PhpValue();
}

// Writes one line to stderr, and only when VM_DEBUG is set. It gives the full number of arguments
// but previews only the first two. The line is built whole and written with a single call.
void Evaluator::debug_unresolved(std::string_view call_name, std::span<const PhpValue> args) const {
    if (!detail::env_flag("VM_DEBUG")) return;
    std::string previews = "[";
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
        if (i > 0) previews += ", ";
        std::string t = value_text(args[i]);
        // The test counts bytes while the cut below counts characters. Forty characters of two
        // bytes each make 80 bytes, so they take the second way, are shown in full and get
        // "...(80b)" appended.
        if (t.size() <= 60) {
            debug::append_quoted(previews, t);
            continue;
        }
        // The first 60 characters, then the whole length in bytes.
        std::size_t cut = 0;
        for (int n = 0; n < 60 && cut < t.size(); ++n) {
            char32_t cp;
            std::size_t len = utils::utf8::sequence_at(t, cut, cp);
            // A length of 0 marks bytes that do not form a character; stepping over one byte keeps
            // the loop moving and the cut within the text.
            cut += len == 0 ? 1 : len;
        }
        debug::append_quoted(previews, fmt::format("{}...({}b)", std::string_view(t).substr(0, cut), t.size()));
    }
    previews += "]";
    std::string line = fmt::format("DBG unresolved_fn: {} args={} {}\n", debug::quoted(call_name), args.size(), previews);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Handlers that need the expressions themselves, either to write back to a variable or to leave an
// argument unevaluated. The rule for each branch: decline with nullopt only before evaluating an
// argument, because call_by_name evaluates them all after a refusal and side effects would happen
// twice. A result, an error included, ends the call.
std::optional<VmResult<PhpValue>> Evaluator::call_handler_before_args(std::string_view lname,
                                                                      const ExprList& args) {
    const std::size_t n = args.size();
    if (lname == "sort" || lname == "rsort" || lname == "shuffle") {
        if (n >= 1) return eval_sort_byref(lname, args);
        return std::nullopt;
    }
    if (lname == "asort" || lname == "arsort" || lname == "ksort" || lname == "krsort") {
        if (n >= 1) return eval_assoc_sort_byref(lname, args);
        return std::nullopt;
    }
    if (lname == "parse_str") {
        if (n >= 2) return eval_parse_str_byref(args);
        if (n == 1) return eval_parse_str_vars(args[0]);
        return std::nullopt;
    }
    if (lname == "array_walk") {
        if (n >= 2) return eval_array_walk_byref(args);
        return std::nullopt;
    }
    // This must come after array_walk, which has the same prefix. array_map and array_filter also
    // pass through here; array_byref declines them without evaluating anything, and they are
    // answered later on their values.
    if (lname.starts_with("array_")) return array_byref(lname, args);
    if (lname == "preg_match" || lname == "preg_match_all") {
        // With two arguments there is no variable to fill, so the call is left to the library.
        if (n >= 3) return preg_match_byref(lname == "preg_match_all", args);
        return std::nullopt;
    }
    if (lname == "function_exists" || lname == "is_callable") {
        if (n != 1) return std::nullopt;
        VmResult<PhpValue> v = eval_expr(args[0]);
        if (!v) return v;
        return PhpValue(function_exists(ascii_lower(name_text(*v))));
    }
    if (lname == "class_exists") {
        if (n < 1) return std::nullopt;
        VmResult<PhpValue> v = eval_expr(args[0]);
        if (!v) return v;
        return PhpValue(classes.contains(std::string_view(ascii_lower(name_text(*v)))));
    }
    if (lname == "method_exists" || lname == "property_exists") {
        if (n < 2) return std::nullopt;
        VmResult<PhpValue> a = eval_expr(args[0]);
        if (!a) return a;
        VmResult<PhpValue> b = eval_expr(args[1]);
        if (!b) return b;
        std::string member = name_text(*b);
        if (lname == "method_exists") {
            // The first argument may be an object or the name of a class, and both lead to the
            // same search for the method. An unknown class gives false.
            std::string cname = a->is_object() ? a->object_value().class_name() : name_text(*a);
            std::optional<StoredClass> cls = find_class(cname);
            return PhpValue(cls && find_method_in_chain(*cls, member).has_value());
        }
        // An object is asked for the property it holds at this moment, so one added while the
        // script runs counts too. For a class name, the properties of the stored class are
        // compared, with case respected.
        if (const PhpObject* o = a->if_object()) return PhpValue(o->property(member) != nullptr);
        std::optional<StoredClass> cls = find_class(name_text(*a));
        if (!cls) return PhpValue(false);
        for (const ClassProperty& p : cls->properties())
            if (p.name == member) return PhpValue(true);
        return PhpValue(false);
    }
    if (lname == "func_get_args") {
        // The last entry of call_args belongs to the innermost running call; call_sequence puts it
        // there. It holds the values as passed, including those beyond the declared parameters, so
        // a later assignment to a parameter does not show. Outside a function the list is empty,
        // the count 0 and a single argument false.
        if (call_args.empty()) return PhpValue(PhpArray());
        return list_array(call_args.back());
    }
    if (lname == "func_num_args") return PhpValue(call_args.empty() ? 0 : static_cast<std::int64_t>(call_args.back().size()));
    if (lname == "func_get_arg") {
        std::int64_t index = 0;
        if (n >= 1) {
            VmResult<PhpValue> v = eval_expr(args[0]);
            if (!v) return v;
            index = v->to_int();
        }
        // The test for a negative index comes before the conversion to unsigned, which would turn
        // -1 into a huge number. Without an argument the index is 0.
        if (call_args.empty() || index < 0 || static_cast<std::uint64_t>(index) >= call_args.back().size())
            return PhpValue(false);
        return call_args.back()[static_cast<std::size_t>(index)];
    }
    if (lname == "get_defined_vars") return defined_vars();
    return std::nullopt;
}

// Handlers that work on evaluated arguments. A branch with too few of them does not fail: it falls
// through to the nullopt at the end, and the call goes on to user functions and the library.
// Returning a value therefore means that nobody else is asked.
std::optional<VmResult<PhpValue>> Evaluator::call_handler_on_values(std::string_view lname,
                                                                    std::span<const PhpValue> args) {
    const std::size_t n = args.size();
    auto need = [&](std::size_t k) { return n >= k; };
    if (lname == "usort" || lname == "uasort" || lname == "uksort") {
        if (need(2)) return eval_usort(args);
    } else if (lname == "define") {
        if (need(2)) {
            constants.insert_or_assign(name_text(args[0]), args[1]);
            return PhpValue(true);
        }
    } else if (lname == "defined") {
        if (need(1)) return PhpValue(constants.contains(std::string_view(name_text(args[0]))));
    } else if (lname == "constant") {
        if (need(1)) return constant_named(name_text(args[0]));
    } else if (lname == "compact") {
        if (need(1)) return compact(args);
    } else if (lname == "array") {
        return list_array(args);
    } else if (lname == "extract") {
        if (need(1)) return eval_extract(args);
    } else if (lname == "array_map") {
        if (need(2)) return eval_array_map(args);
    } else if (lname == "array_filter") {
        return eval_array_filter(args);
    } else if (lname == "str_replace" || lname == "str_ireplace") {
        // Only the forms with an array of searches or replacements are handled here. With plain
        // strings in both places the library does the work, even if the subject is an array.
        if (need(3) && (args[0].is_array() || args[1].is_array())) return eval_str_replace_arrays(lname, args);
    } else if (lname == "preg_replace") {
        if (need(3)) return eval_preg_replace(args);
    } else if (lname == "preg_replace_callback") {
        if (need(3)) return eval_preg_replace_callback(args);
    } else if (lname == "create_function") {
        if (need(2)) return eval_create_function(args);
    } else if (lname == "eval") {
        if (need(1)) return run_code_by_name(args[0]);
    } else if (lname == "assert") {
        if (need(1)) {
            // A string is run as code, the same way as eval. Any other value gives true without
            // being looked at.
            if (args[0].is_string()) return run_code_by_name(args[0]);
            return PhpValue(true);
        }
    } else if (lname == "ob_start") {
        // Each buffer is held to the string limit on its own; so many of
        // them would hold any amount.
        std::uint64_t held = 0;
        for (const std::string& b : vm.ob_stack) held += b.size();
        // Both limits refuse with false and open nothing. With 64 buffers open a 65th is refused,
        // and so is a second one once the first has reached the string limit.
        if (vm.ob_stack.size() >= MAX_OB_LEVELS || held >= vm.limits.max_string_size) return PhpValue(false);
        vm.ob_stack.emplace_back();
        return PhpValue(true);
    } else if (lname == "ob_get_contents") {
        if (vm.ob_stack.empty()) return PhpValue(PhpString::empty());
        return PhpValue::from_bytes(vm.ob_stack.back());
    } else if (lname == "ob_get_clean") {
        if (vm.ob_stack.empty()) return PhpValue(PhpString::empty());
        // The text is moved out before the pop, which destroys the buffer it was held in.
        std::string buf = std::move(vm.ob_stack.back());
        vm.ob_stack.pop_back();
        return detail::str_value(std::move(buf));
    } else if (lname == "ob_end_clean") {
        if (!vm.ob_stack.empty()) vm.ob_stack.pop_back();
        return PhpValue(true);
    } else if (lname == "ob_end_flush") {
        if (!vm.ob_stack.empty()) {
            // The buffer leaves the stack before its text is written. Otherwise the output could
            // go back into the buffer that is just being closed.
            std::string buf = std::move(vm.ob_stack.back());
            vm.ob_stack.pop_back();
            vm.write_output(buf);
        }
        return PhpValue(true);
    } else if (lname == "set_error_handler") {
        if (need(1)) {
            error_handler = name_text(args[0]);
            return PhpValue();
        }
    } else if (lname == "trigger_error" || lname == "user_error") {
        if (need(1)) return trigger_error(args);
    } else if (lname == "register_shutdown_function") {
        if (need(1)) {
            // Nothing is called here. The callback and copies of the remaining arguments are
            // stored, because the span belongs to the current call and is gone by the time they
            // are used.
            shutdown_functions.emplace_back(args[0], std::vector<PhpValue>(args.begin() + 1, args.end()));
            return PhpValue();
        }
    } else if (lname == "call_user_func") {
        if (need(1)) return call_user_func(args, false);
    } else if (lname == "call_user_func_array") {
        if (need(2)) return call_user_func(args, true);
    }
    return std::nullopt;
}

// ---- language-level functions ----

VmResult<PhpValue> Evaluator::constant_named(std::string_view name) {
    // A name with "::" is looked up as a class constant, with self and static standing for
    // current_class when there is one. The constant is kept as an expression and evaluated at each
    // lookup. If the class or the member is not found, the whole text is tried as an ordinary
    // constant, and an unknown one gives Null.
    if (std::size_t sep = name.find("::"); sep != std::string_view::npos) {
        std::string_view cls = name.substr(0, sep), member = name.substr(sep + 2);
        if ((ascii_lower(cls) == "self" || ascii_lower(cls) == "static") && current_class) cls = *current_class;
        if (std::optional<StoredClass> c = find_class(cls))
            for (const ClassConstant& k : c->constants())
                if (k.name == member) return eval_expr(k.value);
    }
    auto it = constants.find(name);
    return it == constants.end() ? PhpValue() : it->second;
}

bool Evaluator::function_exists(std::string_view lname) const {
    return functions.contains(lname) || builtins.has(lname) || is_own_function(lname);
}

// Arguments are names or arrays of names, read one level deep: an entry of such an array is turned
// to text, whatever its kind. A variable whose value is null gets no entry, and a name given twice
// gets one.
PhpValue Evaluator::compact(std::span<const PhpValue> args) const {
    value::PhpMap m;
    auto add = [&](const PhpValue& name_value) {
        PhpString name = name_value.to_php_string();
        PhpValue v = get_var(name_text(name_value));
        if (!v.is_null()) m.insert_or_assign(PhpArrayKey(std::move(name)), std::move(v));
    };
    for (const PhpValue& a : args) {
        if (a.is_string()) add(a);
        else if (const PhpArray* arr = a.if_array())
            for (const auto& [k, v] : *arr) add(PhpValue(v.to_php_string()));
    }
    return PhpValue(PhpArray(std::move(m)));
}

// Takes only the current scope, so inside a function the caller's variables do not appear. The
// result is an array of its own: changing it does not change the variables.
PhpValue Evaluator::defined_vars() const {
    value::PhpMap m;
    for (const auto& [name, v] : scope().vars) m.insert_or_assign(PhpArrayKey::from_bytes(name), v);
    return PhpValue(PhpArray(std::move(m)));
}

// Without a handler the answer is simply true. Otherwise the handler gets four arguments, level,
// message, script path and line: trigger_error("x") calls it with 256, "x", VIRTUAL_SCRIPT_PATH
// and 0. What the handler returns becomes the value of the call.
VmResult<PhpValue> Evaluator::trigger_error(std::span<const PhpValue> args) {
    if (!error_handler) return PhpValue(true);
    PhpValue call[4] = {args.size() >= 2 ? args[1] : PhpValue(256), args[0], PhpValue::from_bytes(VIRTUAL_SCRIPT_PATH),
                        PhpValue(0)};
    return call_function_by_name(ascii_lower(*error_handler), call);
}

// Serves both callback functions. In the array form the keys are dropped and the values passed by
// position; if the second argument is not an array, the callback runs without arguments.
VmResult<PhpValue> Evaluator::call_user_func(std::span<const PhpValue> args, bool array_form) {
    const PhpValue callback = args[0];
    std::vector<PhpValue> call;
    if (!array_form) call.assign(args.begin() + 1, args.end());
    else if (const PhpArray* a = args[1].if_array()) call = array_values(*a);
    return call_callback_value(callback, call);
}

// The common entry for callbacks: an array with entries 0 and 1 is a target and a method, a
// closure is run directly, and the rest is taken as the name of a function. An array that lacks
// one of the two entries also ends up as a name.
VmResult<PhpValue> Evaluator::call_callback_value(const PhpValue& callback, std::span<const PhpValue> args) {
    if (const PhpArray* a = callback.if_array()) {
        const PhpValue* target = a->get(std::int64_t{0});
        const PhpValue* method = a->get(std::int64_t{1});
        if (target && method) {
            // The target is copied because the pointer leads into the callback's own array, which
            // the called code might change while the target is still needed. The closure below is
            // copied for the same reason.
            const PhpValue t = *target;
            return call_array_callback(t, name_text(*method), args);
        }
    }
    if (const value::PhpClosure* c = callback.if_closure()) {
        const value::PhpClosure keep = *c;
        return call_closure(*keep.params(), *keep.body(), keep.captured(), args);
    }
    return call_function_by_name(ascii_lower(name_text(callback)), args);
}

// ---- user functions and closures ----

VmResult<PhpValue> Evaluator::call_sequence(const ParamList& params, const StmtList& body, const ValueMap* captured,
                                            std::span<const PhpValue> args) {
    // The shared body of all user calls. The arguments go onto call_args before the parameters are
    // bound, and the new scope is pushed only after that, so the caller's scope is still on top
    // during binding. Each exit has to undo exactly what was pushed by then.
    EV_TRYV(tick());
    if (++call_depth > MAX_CALL_DEPTH) {
        // The refused call was already counted, so it is taken off again. Otherwise each refusal
        // would leave the depth one too high for the rest of the run.
        --call_depth;
        return value::vm_fail(VmError::runtime_error("maximum call depth exceeded"));
    }
    call_args.emplace_back(args.begin(), args.end());
    Scope s;
    // The captured variables are copied for each call, so an assignment in the body does not
    // change what the next call of the closure starts with. They are in place before the
    // parameters are bound.
    if (captured) s.vars = *captured;
    VmResult<Scope> bound = bind_params(params, args, std::move(s));
    if (!bound) {
        call_args.pop_back();
        --call_depth;
        return std::unexpected(std::move(bound.error()));
    }
    scopes.push_back(std::move(*bound));
    VmResult<StmtOutcome> r = exec_stmts(body);
    // Everything is taken down before the result is looked at, so an error leaves the stacks and
    // the depth as they were before the call.
    scopes.pop_back();
    call_args.pop_back();
    --call_depth;
    if (!r) return std::unexpected(std::move(r.error()));
    return detail::outcome_value(std::move(*r));
}

// Parameters and body are passed by reference through the whole call. The caller must keep their
// owner alive, which is why callers hold a shared pointer or a copy of the method.
VmResult<PhpValue> Evaluator::call_user_function(const ParamList& params, const StmtList& body,
                                                 std::span<const PhpValue> args) {
    return call_sequence(params, body, nullptr, args);
}

VmResult<PhpValue> Evaluator::call_closure(const ParamList& params, const StmtList& body, const ValueMap& captured,
                                           std::span<const PhpValue> args) {
    return call_sequence(params, body, &captured, args);
}

VmResult<PhpValue> Evaluator::call_function_by_name(std::string_view name, std::span<const PhpValue> args) {
    // The route for callbacks, where arguments are values without a variable behind them. It does
    // not go through the two handler lists: only the names tested here get special treatment, and
    // the rest go to user functions and the library.
    const std::string lname = ascii_lower(name);
    const std::size_t n = args.size();
    // "Class::method" names a static method.
    if (std::size_t sep = name.find("::"); sep != std::string_view::npos)
        if (std::optional<StoredClass> cls = find_class(name.substr(0, sep)))
            if (find_method_in_chain(*cls, name.substr(sep + 2)))
                return call_array_callback(PhpValue::from_bytes(name.substr(0, sep)), name.substr(sep + 2), args);
    // These names are answered before user functions are searched, so a script's function of the
    // same name does not replace them here. The names tested after the search can be replaced.
    if (lname == "eval" && n >= 1) return run_code_by_name(args[0]);
    if (lname == "assert" && n >= 1) {
        if (args[0].is_string()) return run_code_by_name(args[0]);
        return PhpValue(true);
    }
    if (lname == "preg_replace" && n >= 3) return eval_preg_replace(args);
    if (lname == "create_function" && n >= 2) return eval_create_function(args);

    auto fit = functions.find(std::string_view(lname));
    if (fit == functions.end()) fit = functions.find(name);
    if (fit != functions.end()) {
        std::shared_ptr<const UserFunction> f = fit->second;
        return call_user_function(*f->params, *f->body, args);
    }

    if (lname == "array") return list_array(args);
    if (lname == "register_shutdown_function" && n >= 1) {
        shutdown_functions.emplace_back(args[0], std::vector<PhpValue>(args.begin() + 1, args.end()));
        return PhpValue();
    }
    if (lname == "compact" && n >= 1) return compact(args);
    if (lname == "extract" && n >= 1) return eval_extract(args);

    if (vm.simulate_input && is_hash_function(lname) && n >= 1 && detail::is_one_string(args[0]))
        return PhpValue::from_bytes("1");
    // The library gets the values first. Only if it has no answer are the arguments turned to text
    // for the last routes.
    if (std::optional<PhpValue> v = builtins.call(lname, args)) {
        if (is_large(*v) || any_large(args)) EV_TRYV(deadline_after_large_call());
        return std::move(*v);
    }
    // convert_to_safe_func decides which of the two text routes is asked; they are alternatives,
    // not tried in turn. No answer from the chosen one gives Null.
    std::vector<std::string> texts = arg_texts(args);
    std::optional<std::string> r = safe_exec::convert_to_safe_func(name) ? safe_exec::execute_wrapper_core(name, texts)
                                                                         : builtins::execute_via_vm(name, texts);
    if ((r && r->size() >= LARGE_STRING) || any_large(args)) EV_TRYV(deadline_after_large_call());
    if (!r) return PhpValue();
    return detail::str_value(std::move(*r));
}

VmResult<PhpValue> Evaluator::call_array_callback(const PhpValue& target, std::string_view method,
                                                  std::span<const PhpValue> args) {
    // Runs a target and method pair. A string target is a class and the call is static, an object
    // also becomes the current $this, and for any other kind of target the method is called as a
    // plain function. The pair itself costs one step, on top of the step that call_sequence
    // charges.
    EV_TRYV(tick());
    const std::string lmethod = ascii_lower(method);
    if (target.is_string()) {
        const std::string key = ascii_lower(name_text(target));
        if (std::optional<StoredClass> cls = find_class(key))
            if (std::optional<ClassMethod> m = find_method_in_chain(*cls, lmethod)) {
                std::optional<std::string> saved = std::move(current_class);
                // This is the class the target named, wherever in its chain the method was found.
                // Constants written with self:: or static:: are resolved through it by
                // constant_named. The old value is put back whether the call succeeds or fails.
                current_class = cls->name();
                VmResult<PhpValue> r = call_user_function(*m->params, *m->body, args);
                current_class = std::move(saved);
                return r;
            }
        // The class or the method is unknown, so the pair is joined into a single name and tried
        // like any other function name.
        return call_function_by_name(fmt::format("{}::{}", key, method), args);
    }
    // With an object, a class or method that cannot be found gives Null and the script goes on;
    // there is no second attempt by name as for a string target.
    if (const PhpObject* o = target.if_object()) {
        std::optional<StoredClass> cls = find_class(o->class_name());
        if (!cls) return PhpValue();
        std::optional<ClassMethod> m = find_method_in_chain(*cls, lmethod);
        if (!m) return PhpValue();
        std::optional<std::string> saved = std::move(current_class);
        current_class = cls->name();
        // this_stack and current_class are set together and restored in reverse order. The result
        // is held in between, so an error passes through the same clean-up.
        this_stack.push_back(target);
        VmResult<PhpValue> r = call_user_function(*m->params, *m->body, args);
        this_stack.pop_back();
        current_class = std::move(saved);
        return r;
    }
    return call_function_by_name(lmethod, args);
}

// ---- eval, assert and create_function ----

VmResult<std::optional<detail::ParsedCode>> detail::parse_code(std::string_view code, PhpVm& vm) {
    // Separates two kinds of failure. Code that does not parse gives an empty optional, which
    // callers treat as code that does nothing. Hitting the memory limit stays an error and ends
    // the run.
    VmResult<StmtList> stmts = vm.parse_code(code);
    if (!stmts) {
        if (stmts.error().is(VmError::Kind::MemoryLimit)) return std::unexpected(std::move(stmts.error()));
        return std::nullopt;
    }
    return std::optional<ParsedCode>(std::in_place, std::move(*stmts));
}

VmResult<PhpValue> Evaluator::run_nested_code(std::string code) {
    // Runs code given as text and keeps eval_depth balanced on each way out. Code nested deeper
    // than the limit is an error: with a limit of 10 the eleventh level fails. An error while the
    // statements run is only noted, and the value is then Null, so the surrounding script
    // continues.
    const std::uint32_t max_depth = static_cast<std::uint32_t>(vm.limits.max_eval_depth);
    if (++vm.eval_depth > max_depth) {
        --vm.eval_depth;
        return value::vm_fail(VmError::eval_depth_limit(max_depth));
    }
    // eval takes code without an opening tag, while the parser reads a file and would take bare
    // code as plain text. Code that already begins with "<?" is left as it is.
    if (!code.starts_with("<?")) code.insert(0, "<?php ");
    PhpValue result;
    VmResult<std::optional<detail::ParsedCode>> parsed = detail::parse_code(code, vm);
    if (!parsed) {
        --vm.eval_depth;
        return std::unexpected(std::move(parsed.error()));
    }
    if (*parsed) {
        VmResult<PhpValue> r = execute_statements((*parsed)->stmts);
        if (r) result = std::move(*r);
        else note_dropped(r.error());
    }
    --vm.eval_depth;
    return result;
}

// The code is recorded before it is run, so it is kept even if it does not parse or fails halfway.
VmResult<PhpValue> Evaluator::run_code_by_name(const PhpValue& code) {
    PhpString bytes = code.to_php_string();
    vm.push_eval_result(std::string(bytes.bytes()));
    return run_nested_code(std::string(bytes.bytes()));
}

// The eval construct as written in the source; it records and runs the code as run_code_by_name
// does. The debug line shows at most 200 characters of a lossy copy, while the raw bytes are what
// gets recorded and run.
VmResult<PhpValue> Evaluator::eval_eval(const Expr& operand) {
    PhpValue v = EV_TRY(eval_expr(operand));
    PhpString code = v.to_php_string();
    if (detail::env_flag("VM_DEBUG")) {
        std::string t = code.to_string_lossy();
        std::size_t cut = 0;
        for (int i = 0; i < 200 && cut < t.size(); ++i) {
            char32_t cp;
            std::size_t len = utils::utf8::sequence_at(t, cut, cp);
            cut += len == 0 ? 1 : len;
        }
        std::string line = fmt::format("DBG eval_capture: {} bytes: {}\n", code.size(),
                                       debug::quoted(std::string_view(t).substr(0, cut)));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    vm.push_eval_result(std::string(code.bytes()));
    return run_nested_code(std::string(code.bytes()));
}

namespace {

// Text without the Unicode white space at its start.
std::string_view trim_start(std::string_view t) {
    // The distance between the two data pointers is the length of the white space, which works
    // because trim returns a view into the same text. If nothing is left, the pointer is not
    // relied upon and the empty end of `t` is returned.
    std::string_view trimmed = utils::utf8::trim(t);
    if (trimmed.empty()) return t.substr(t.size());
    return t.substr(static_cast<std::size_t>(trimmed.data() - t.data()));
}

std::string_view trim_end(std::string_view t) {
    std::string_view trimmed = utils::utf8::trim(t);
    if (trimmed.empty()) return t.substr(0, 0);
    return t.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - t.data()));
}

// The first "}" of a function body that closes more braces than the body
// opened, outside strings and comments: the body then closes its function
// early and what follows runs at once. npos when it has none.
std::size_t early_close(std::string_view body) {
    // Scans once with a count of open braces. In "return 1;} echo 2; //" the brace at index 9
    // meets a depth of 0 and is returned; in "if ($a) { f(); }" each closing brace has a partner
    // and the result is npos.
    std::size_t depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // A backslash skips the character after it, so an escaped quote does not end the string. A
        // string that is never closed runs to the end of the body, and no brace after its start
        // counts.
        if (c == '\'' || c == '"' || c == '`') {
            for (++i; i < body.size() && body[i] != c; ++i)
                if (body[i] == '\\') ++i;
        } else if (c == '#' || (c == '/' && i + 1 < body.size() && body[i + 1] == '/')) {
            while (i + 1 < body.size() && body[i + 1] != '\n' && body.compare(i + 1, 2, "?>") != 0) ++i;
        } else if (c == '/' && i + 1 < body.size() && body[i + 1] == '*') {
            const std::size_t end = body.find("*/", i + 2);
            if (end == std::string_view::npos) return std::string_view::npos;
            i = end + 1;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // The test comes before the decrement, as the depth is unsigned and would wrap around.
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

ParamList create_function_params(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "/*") == 0) {
            std::size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
            continue;
        }
        plain.push_back(text[i++]);
    }
    ParamList params;
    std::string_view rest = plain;
    for (;;) {
        std::size_t comma = rest.find(',');
        // Without another comma, substr up to npos takes all that is left, and the loop ends after
        // this piece. Empty pieces, as from an empty parameter text or a trailing comma, add no
        // parameter.
        std::string_view piece = utils::utf8::trim(rest.substr(0, comma));
        if (!piece.empty()) {
            FuncParam p;
            p.by_reference = piece.front() == '&';
            while (!piece.empty() && piece.front() == '&') piece.remove_prefix(1);
            while (!piece.empty() && piece.front() == '$') piece.remove_prefix(1);
            p.name = std::string(piece);
            params.push_back(std::move(p));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return params;
}

}  // namespace

// Registers a function under a fresh name and returns that name, which callers then use like any
// other. A body that closes its own function early takes a separate way: the code behind the brace
// runs now, during the call, as it does in PHP.
VmResult<PhpValue> Evaluator::eval_create_function(std::span<const PhpValue> args) {
    const std::string param_text = value_text(args[0]);
    const std::string body_text = value_text(args[1]);
    std::string_view t = trim_start(body_text);

    std::optional<std::string_view> injected;
    if (std::size_t close = early_close(t); close != std::string_view::npos) injected = t.substr(close + 1);

    if (injected) {
        // Tidies only the recorded text. "return 1;} echo 'hello'; //" leaves " echo 'hello'; //"
        // after the brace, recorded as "echo 'hello';" with 13 characters. The trailing "//" is
        // dropped because it serves only to comment out the brace PHP puts after the body.
        // Anything of nine characters or fewer is not recorded.
        std::string_view cleaned = *injected;
        while (!cleaned.empty() && cleaned.front() == ';') cleaned.remove_prefix(1);
        cleaned = utils::utf8::trim(cleaned);
        if (cleaned.size() >= 2 && cleaned.ends_with("//")) cleaned = trim_end(cleaned.substr(0, cleaned.rfind("//")));
        if (cleaned.size() > 9) vm.push_create_function_body(std::string(cleaned));
        // The text is run as it stood, not in its tidied form. Code that does not parse is skipped
        // and a failure while running is only noted, so a name is still returned; the memory limit
        // alone ends the call with an error.
        if (std::optional<detail::ParsedCode> parsed = EV_TRY(detail::parse_code("<?php " + std::string(*injected), vm)))
            if (VmResult<PhpValue> r = execute_statements(parsed->stmts); !r) note_dropped(r.error());
        std::string name = fresh_lambda_name(++lambda_counter);
        // The name is registered with no parameters and no statements, so a later call finds a
        // function instead of going on to the library.
        functions.insert_or_assign(name, std::make_shared<const UserFunction>(
                                             UserFunction{share(ParamList{}), share(StmtList{})}));
        return detail::str_value(std::move(name));
    }

    ParamList params = create_function_params(param_text);
    // The body is parsed once, here, and its statements are shared by all later calls. If it does
    // not parse, Null is returned before anything is recorded or registered, and the counter does
    // not move.
    std::optional<detail::ParsedCode> parsed = EV_TRY(detail::parse_code("<?php " + body_text, vm));
    if (!parsed) return PhpValue();
    if (body_text.size() >= 20) vm.push_create_function_body(args[1].to_php_string().into_bytes());
    std::string name = fresh_lambda_name(++lambda_counter);
    functions.insert_or_assign(name, std::make_shared<const UserFunction>(
                                         UserFunction{share(std::move(params)), share(std::move(parsed->stmts))}));
    return detail::str_value(std::move(name));
}

// ---- by-reference array functions ----

std::optional<VmResult<PhpValue>> Evaluator::array_byref(std::string_view lname, const ExprList& args) {
    // These functions change the variable named by their first argument, so they need the
    // expression and not its value. They work on a local array and write it back with set_var at
    // the end. Each nullopt here is returned before an argument is evaluated, as
    // call_handler_before_args requires.
    const std::size_t n = args.size();
    const auto* var = n >= 1 ? args[0].get_if<expr::Variable>() : nullptr;
    const bool pop = lname == "array_pop", shift = lname == "array_shift";
    const bool push = lname == "array_push", unshift = lname == "array_unshift";

    if (pop || shift || push || unshift) {
        // Pop and shift need one argument, push and unshift two. If the first argument is anything
        // but a plain variable, such as an element of an array, the call is left to the later
        // routes.
        if (n < ((pop || shift) ? 1u : 2u) || !var) return std::nullopt;
        PhpValue cur = get_var(var->name);
        if (!cur.is_array()) return std::nullopt;
        if (pop) {
            PhpArray& a = cur.array_value();
            // An empty array gives Null, and the variable is not written.
            if (a.empty()) return PhpValue();
            value::PhpMap& m = a.as_mut_map();
            // The value is copied first, because pop_back destroys the entry it lives in.
            PhpValue last = m.back().second;
            m.pop_back();
            set_var(var->name, std::move(cur));
            return last;
        }
        if (shift) {
            const PhpArray& a = cur.array_value();
            if (a.empty()) return PhpValue();
            PhpValue first = a.begin()->second;
            // The map is built anew because all integer keys after the first entry change, while
            // string keys stay as they are.
            value::PhpMap m;
            append_renumbered(m, a, 1, 0);
            set_var(var->name, PhpValue(PhpArray(std::move(m))));
            return first;
        }
        // All values are evaluated before the variable is written, so an error in one of them
        // leaves the array as it was.
        std::vector<PhpValue> values;
        for (std::size_t i = 1; i < n; ++i) {
            VmResult<PhpValue> v = eval_expr(args[i]);
            if (!v) return v;
            values.push_back(std::move(*v));
        }
        if (push) {
            value::PhpMap& m = cur.array_value().as_mut_map();
            for (PhpValue& v : values) m.insert_or_assign(PhpArrayKey(m.size()), std::move(v));
            std::int64_t count = static_cast<std::int64_t>(m.size());
            set_var(var->name, std::move(cur));
            return PhpValue(count);
        }
        // The new values take the keys from 0 and the old integer keys follow. Putting "p" and "q"
        // in front of [5 => "x", "n" => "y"] gives [0 => "p", 1 => "q", 2 => "x", "n" => "y"] and
        // returns 4.
        value::PhpMap m;
        for (std::size_t i = 0; i < values.size(); ++i) m.insert_or_assign(PhpArrayKey(i), std::move(values[i]));
        append_renumbered(m, cur.array_value(), 0, static_cast<std::int64_t>(values.size()));
        std::int64_t count = static_cast<std::int64_t>(m.size());
        set_var(var->name, PhpValue(PhpArray(std::move(m))));
        return PhpValue(count);
    }

    if (lname != "array_splice" || n < 2) return std::nullopt;
    // Without a variable there is nothing to write back, so all arguments are evaluated and the
    // library's answer is returned, or Null if it has none.
    if (!var) {
        std::vector<PhpValue> values;
        for (const Expr& a : args) {
            VmResult<PhpValue> v = eval_expr(a);
            if (!v) return v;
            values.push_back(std::move(*v));
        }
        std::optional<PhpValue> r = builtins.call("array_splice", values);
        return r ? std::move(*r) : PhpValue();
    }
    VmResult<PhpValue> offset_v = eval_expr(args[1]);
    if (!offset_v) return offset_v;
    const std::int64_t offset = offset_v->to_int();
    std::optional<std::int64_t> length;
    if (n >= 3) {
        VmResult<PhpValue> l = eval_expr(args[2]);
        if (!l) return l;
        length = l->to_int();
    }
    // An array is spliced in value by value, and anything else counts as a list of one. Without a
    // fourth argument the list stays empty and entries are only removed.
    std::vector<PhpValue> replacement;
    if (n >= 4) {
        VmResult<PhpValue> r = eval_expr(args[3]);
        if (!r) return r;
        if (const PhpArray* ra = r->if_array()) replacement = array_values(*ra);
        else replacement.push_back(std::move(*r));
    }
    PhpValue cur = get_var(var->name);
    if (!cur.is_array()) return PhpValue(PhpArray());
    std::vector<PhpValue> values = array_values(cur.array_value());
    const std::int64_t count_all = static_cast<std::int64_t>(values.size());
    // A negative offset counts from the end and stops at 0; a positive one stops at the end. With
    // five values, offset -2 starts at 3 and offset 9 at 5. `start` thus lies between 0 and
    // count_all, which the iterators below depend on.
    std::int64_t start = offset < 0 ? std::max<std::int64_t>(0, offset + count_all) : std::min(offset, count_all);
    std::int64_t count;
    if (!length) count = count_all - start;
    else if (*length < 0) count = std::max<std::int64_t>(0, *length + count_all - start);
    else count = *length;
    // The count is compared with what remains before it is added to `start`, so a huge length
    // cannot overflow the sum. With five values, start 1 and length 10, the end is 5.
    std::int64_t end = count > count_all - start ? count_all : start + count;
    std::vector<PhpValue> removed(values.begin() + start, values.begin() + end);
    std::vector<PhpValue> kept(values.begin(), values.begin() + start);
    kept.insert(kept.end(), replacement.begin(), replacement.end());
    kept.insert(kept.end(), values.begin() + end, values.end());
    set_var(var->name, list_array(kept));
    return list_array(removed);
}

// ---- preg_match and preg_match_all ----

VmResult<PhpValue> Evaluator::preg_match_byref(bool all, const ExprList& args) {
    // The pattern and the subject are evaluated in that order, while the third argument is used
    // only as a place to store. If it is not a plain variable, the matching still runs and the
    // groups are dropped.
    const PhpString pattern = EV_TRY(eval_expr(args[0])).to_php_string();
    const std::string subject = value_text(EV_TRY(eval_expr(args[1])));
    const auto* var = args[2].get_if<expr::Variable>();
    auto store = [&](PhpValue v) {
        if (var) set_var(var->name, std::move(v));
    };
    auto [body, caseless] = builtins::strip_php_regex_delimiters(pattern.bytes());
    auto re = vm.get_regex(body, caseless, true, !utils::utf8::is_ascii(subject));
    // A pattern that does not compile counts as no match: the variable becomes an empty array and
    // the answer is 0.
    if (!re) {
        store(PhpValue(PhpArray()));
        return PhpValue(0);
    }
    EV_TRYV(tick());
    // RE2 counts only the groups written in the pattern; the extra one is group 0, the whole
    // match.
    const int groups = re->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
    auto group_text = [&](int g) {
        // The pieces are views into `subject`, which must stay unchanged until they are copied
        // here. A null pointer marks a group that took no part in the match, and it is stored as
        // an empty string.
        const re2::StringPiece& s = sub[static_cast<std::size_t>(g)];
        return s.data() == nullptr ? PhpValue(PhpString::empty()) : PhpValue::from_bytes(std::string_view(s.data(), s.size()));
    };
    // What copying this match's groups adds to the run.
    auto group_bytes = [&] {
        // Counts the cost of the entries as well as the text, so many empty groups are not free.
        // Nested groups count their shared text once each, as each gets its own copy: (a(b)) on
        // "ab" has three groups and 2 + 2 + 1 bytes of text.
        std::uint64_t n = static_cast<std::uint64_t>(groups) * builtins::ENTRY_BYTES;
        for (const re2::StringPiece& s : sub) n += s.size();
        return n;
    };
    // Each search may read the subject to its end before it settles ('.*y|x'
    // over a long run of x): the clock is read once a mebibyte of that.
    builtins::WorkMeter meter;
    // Groups too costly to extract: what PHP gives when its own match limit
    // is hit.
    auto refused = [&] {
        store(PhpValue(PhpArray()));
        return PhpValue(false);
    };
    if (!all) {
        // A single match stores a flat list with one entry per group. The clock is read before the
        // outcome is acted upon, because a search that finds nothing may have cost just as much.
        const builtins::GroupMatch found = builtins::match_groups(*re, subject, 0, sub);
        if (meter.due(subject.size())) EV_TRYV(deadline_after_large_call());
        if (found == builtins::GroupMatch::TooCostly) return refused();
        if (found == builtins::GroupMatch::None) {
            store(PhpValue(PhpArray()));
            return PhpValue(0);
        }
        // The limit is checked before the copies are made, not after the memory has been taken.
        EV_TRYV(detail::memory_allows(vm, group_bytes()));
        value::PhpMap m;
        for (int g = 0; g < groups; ++g) m.insert_or_assign(PhpArrayKey(g), group_text(g));
        store(PhpValue(PhpArray(std::move(m))));
        return PhpValue(1);
    }
    // There is one list per group, with the matches in order inside it. For /(a)(\d)/ on "a1 a2"
    // the variable becomes [["a1", "a2"], ["a", "a"], ["1", "2"]] and the answer is 2.
    std::vector<value::PhpMap> columns(static_cast<std::size_t>(groups));
    std::size_t pos = 0, matches = 0;
    std::uint64_t bytes = 0;
    // A position equal to the size is still searched, since a pattern may match the empty text at
    // the end. Reaching MAX_PREG_MATCH_ALL ends the loop without an error, and the matches found
    // so far are returned.
    while (pos <= subject.size() && matches < MAX_PREG_MATCH_ALL) {
        const builtins::GroupMatch found = builtins::match_groups(*re, subject, pos, sub);
        if (meter.due(subject.size() - pos + 1)) EV_TRYV(deadline_after_large_call());
        // Matches already collected are dropped: the variable becomes an empty array and the
        // answer is false, not a partial count.
        if (found == builtins::GroupMatch::TooCostly) return refused();
        if (found == builtins::GroupMatch::None) break;
        // One step is charged for the first match and one for each further 1024, so a long run of
        // matches still counts against the instruction limit.
        if (matches % 1024 == 0) EV_TRYV(tick());
        // Many matches of many groups: each copy of a group is held.
        bytes += group_bytes();
        // `bytes` is the total over all matches so far, because the copies in `columns` are all
        // held until the end.
        EV_TRYV(detail::memory_allows(vm, bytes));
        for (int g = 0; g < groups; ++g) columns[static_cast<std::size_t>(g)].insert_or_assign(PhpArrayKey(matches), group_text(g));
        ++matches;
        // The whole match is a view into the subject, so the distance between the pointers is its
        // offset there.
        std::size_t start = static_cast<std::size_t>(sub[0].data() - subject.data());
        std::size_t end = start + sub[0].size();
        if (end > start) {
            pos = end;
        } else {
            // Past one character after an empty match.
            char32_t cp;
            std::size_t len = end < subject.size() ? utils::utf8::sequence_at(subject, end, cp) : 1;
            pos = end + (len == 0 ? 1 : len);
        }
    }
    // Without a match the variable still gets one empty list per group, and the answer is 0.
    value::PhpMap m;
    for (int g = 0; g < groups; ++g)
        m.insert_or_assign(PhpArrayKey(g), PhpValue(PhpArray(std::move(columns[static_cast<std::size_t>(g)]))));
    store(PhpValue(PhpArray(std::move(m))));
    return PhpValue(static_cast<std::int64_t>(matches));
}

}  // namespace kestrion::php_vm::evaluator
