// Classes and objects: class definitions, method lookup, property
// initialisation, constructors and methods, and the object, class and
// closure expressions.

#include "php_vm/evaluator/impl.hpp"
#include "php_vm/evaluator/mod.hpp"

namespace kestrion::php_vm::evaluator {

using namespace ast;

namespace {

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- class machinery ----

std::optional<StoredClass> Evaluator::find_class(std::string_view name) const {
    auto it = classes.find(std::string_view(ascii_lower(name)));
    if (it == classes.end()) return std::nullopt;
    return it->second;
}

StmtOutcome Evaluator::exec_class_def(const Shared<ClassDef>& def) {
    classes.insert_or_assign(ascii_lower(def->name), StoredClass{def});
    return StmtOutcome{};
}

std::optional<ClassMethod> Evaluator::find_method_in_chain(const StoredClass& cls, std::string_view name) const {
    // A parent chain that loops back is walked at most once around.
    std::size_t steps = classes.size() + 1;
    const StoredClass* cur = &cls;
    std::optional<StoredClass> next;
    while (steps-- > 0) {
        for (const ClassMethod& m : cur->methods())
            if (equals_ci(m.name, name)) return m;
        if (!cur->parent()) return std::nullopt;
        next = find_class(*cur->parent());
        if (!next) return std::nullopt;
        cur = &*next;
    }
    return std::nullopt;
}

VmResult<void> Evaluator::init_class_properties(const StoredClass& cls, ValueMap& props) {
    // Root ancestor first; a class met again ends the chain.
    std::vector<StoredClass> chain{cls};
    while (chain.size() <= classes.size() && chain.back().parent()) {
        std::optional<StoredClass> p = find_class(*chain.back().parent());
        if (!p) break;
        bool seen = false;
        for (const StoredClass& c : chain) seen = seen || c.def == p->def;
        if (seen) break;
        chain.push_back(std::move(*p));
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const ClassProperty& p : it->properties()) {
            if (p.is_static) continue;
            PhpValue v;
            if (p.default_) v = EV_TRY(eval_expr(*p.default_));
            props.insert_or_assign(p.name, std::move(v));
        }
    return {};
}

VmResult<Scope> Evaluator::bind_params(const ParamList& params, std::span<const PhpValue> args, Scope s) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const FuncParam& p = params[i];
        PhpValue v;
        if (i < args.size()) v = args[i];
        else if (p.default_) v = EV_TRY(eval_expr(*p.default_));
        s.vars.insert_or_assign(p.name, std::move(v));
    }
    return s;
}

VmResult<PhpValue> Evaluator::call_constructor(PhpValue object, const StoredClass& cls, std::span<const PhpValue> args) {
    std::optional<ClassMethod> ctor = find_method_in_chain(cls, "__construct");
    if (!ctor) return object;
    const StoredClass keep = cls;
    std::optional<std::string> saved = std::move(current_class);
    current_class = keep.name();
    this_stack.push_back(object);
    if (++call_depth > MAX_CALL_DEPTH) {
        --call_depth;
        this_stack.pop_back();
        current_class = std::move(saved);
        return object;
    }
    VmResult<Scope> scope_r = bind_params(*ctor->params, args, Scope{});
    if (!scope_r) {
        this_stack.pop_back();
        --call_depth;
        current_class = std::move(saved);
        return std::unexpected(std::move(scope_r.error()));
    }
    scopes.push_back(std::move(*scope_r));
    VmResult<StmtOutcome> r = exec_stmts(*ctor->body);
    scopes.pop_back();
    PhpValue result = std::move(this_stack.back());
    this_stack.pop_back();
    --call_depth;
    current_class = std::move(saved);
    if (!r && !detail::is_catchable(r.error())) return std::unexpected(std::move(r.error()));
    return result;
}

VmResult<PhpValue> Evaluator::call_method_on_object(const PhpValue& object, const StoredClass& cls,
                                                    const ClassMethod& method, std::span<const PhpValue> args) {
    const ClassMethod m = method;
    std::optional<std::string> saved = std::move(current_class);
    current_class = cls.name();
    this_stack.push_back(object);
    if (++call_depth > MAX_CALL_DEPTH) {
        --call_depth;
        this_stack.pop_back();
        current_class = std::move(saved);
        return value::vm_fail(VmError::runtime_error("maximum call depth exceeded"));
    }
    VmResult<Scope> scope_r = bind_params(*m.params, args, Scope{});
    if (!scope_r) {
        --call_depth;
        this_stack.pop_back();
        current_class = std::move(saved);
        return std::unexpected(std::move(scope_r.error()));
    }
    scopes.push_back(std::move(*scope_r));
    VmResult<StmtOutcome> r = exec_stmts(*m.body);
    scopes.pop_back();
    this_stack.pop_back();
    --call_depth;
    current_class = std::move(saved);
    if (!r) return std::unexpected(std::move(r.error()));
    return detail::outcome_value(std::move(*r));
}

VmResult<PhpValue> Evaluator::method_call_inline(const StoredClass& cls, const ClassMethod& method,
                                                 std::span<const PhpValue> args) {
    const ClassMethod m = method;
    std::optional<std::string> saved = std::move(current_class);
    current_class = cls.name();
    if (++call_depth > MAX_CALL_DEPTH) {
        --call_depth;
        current_class = std::move(saved);
        return value::vm_fail(VmError::runtime_error("maximum call depth exceeded"));
    }
    VmResult<Scope> scope_r = bind_params(*m.params, args, Scope{});
    if (!scope_r) {
        --call_depth;
        current_class = std::move(saved);
        return std::unexpected(std::move(scope_r.error()));
    }
    scopes.push_back(std::move(*scope_r));
    VmResult<StmtOutcome> r = exec_stmts(*m.body);
    scopes.pop_back();
    --call_depth;
    current_class = std::move(saved);
    if (!r) return std::unexpected(std::move(r.error()));
    return detail::outcome_value(std::move(*r));
}

// ---- expressions ----

namespace {

std::vector<PhpValue> reserve_args(std::size_t n) {
    std::vector<PhpValue> v;
    v.reserve(n);
    return v;
}

PhpValue list_array(std::span<const PhpValue> values) {
    value::PhpMap m;
    m.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) m.insert_or_assign(PhpArrayKey(i), values[i]);
    return PhpValue(PhpArray(std::move(m)));
}

}  // namespace

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::New& n) {
    EV_TRYV(tick());
    std::string_view name = n.class_name;
    if ((equals_ci(name, "static") || equals_ci(name, "self")) && current_class) name = *current_class;
    std::optional<StoredClass> cls = find_class(name);
    std::vector<PhpValue> args = reserve_args(n.args.size());
    for (const Expr& a : n.args) args.push_back(EV_TRY(eval_expr(a)));
    // PHP's own empty class, which takes any property.
    if (!cls && equals_ci(name, "stdclass")) return PhpValue(PhpObject("stdClass"));
    if (!cls) return PhpValue();
    PhpObject obj(cls->name());
    EV_TRYV(init_class_properties(*cls, obj.as_mut_properties()));
    return call_constructor(PhpValue(std::move(obj)), *cls, args);
}

// The object a member is taken from; $this is the running method's object.
VmResult<PhpValue> Evaluator::receiver(const Expr& object) {
    if (object.is<expr::This>()) return this_stack.empty() ? PhpValue() : this_stack.back();
    return eval_expr(object);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::MethodCall& n) {
    EV_TRYV(tick());
    PhpValue recv = EV_TRY(receiver(*n.object));
    std::vector<PhpValue> args = reserve_args(n.args.size());
    for (const Expr& a : n.args) args.push_back(EV_TRY(eval_expr(a)));
    return call_named_method(recv, n.method, args, true);
}

// A method of the receiver by its name; a name that names no method may be
// that of a variable holding the method's name.
VmResult<PhpValue> Evaluator::call_named_method(const PhpValue& recv, std::string_view method,
                                                std::span<const PhpValue> args, bool name_may_be_variable) {
    const PhpObject* obj = recv.if_object();
    if (!obj) return PhpValue();

    std::string lname = ascii_lower(method);
    if (lname == "getmessage") {
        const PhpValue* m = obj->property("message");
        return m ? *m : PhpValue(PhpString::empty());
    }
    if (lname == "getcode") {
        const PhpValue* c = obj->property("code");
        return c ? *c : PhpValue(0);
    }
    if (lname == "__tostring" || lname == "gettraceasstring" || lname == "gettracestring") {
        const PhpValue* m = obj->property("message");
        return m ? PhpValue(m->to_php_string()) : PhpValue(PhpString::empty());
    }

    std::optional<StoredClass> cls = find_class(obj->class_name());
    if (!cls) return PhpValue();
    if (std::optional<ClassMethod> m = find_method_in_chain(*cls, method))
        return call_method_on_object(recv, *cls, *m, args);

    std::string indirect = name_may_be_variable ? name_text(get_var(method)) : std::string();
    if (!indirect.empty())
        if (std::optional<ClassMethod> m = find_method_in_chain(*cls, indirect))
            return call_method_on_object(recv, *cls, *m, args);
    std::optional<ClassMethod> magic = find_method_in_chain(*cls, "__call");
    if (!magic) return PhpValue();
    PhpValue call_args[2] = {detail::str_value(std::string(indirect.empty() ? method : indirect)), list_array(args)};
    return call_method_on_object(recv, *cls, *magic, call_args);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::MethodCallDynamic& n) {
    EV_TRYV(tick());
    PhpValue recv = EV_TRY(receiver(*n.object));
    std::string method = name_text(EV_TRY(eval_expr(*n.name)));
    std::vector<PhpValue> args = reserve_args(n.args.size());
    for (const Expr& a : n.args) args.push_back(EV_TRY(eval_expr(a)));
    return call_named_method(recv, method, args, false);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PropertyAccessDynamic& n) {
    PhpValue v = EV_TRY(receiver(*n.object));
    std::string name = name_text(EV_TRY(eval_expr(*n.name)));
    if (const PhpObject* o = v.if_object())
        if (const PhpValue* p = o->property(name)) return *p;
    return PhpValue();
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::PropertyAccess& n) {
    if (n.object->is<expr::This>()) {
        if (this_stack.empty()) return PhpValue();
        if (const PhpObject* o = this_stack.back().if_object())
            if (const PhpValue* p = o->property(n.property)) return *p;
        return PhpValue();
    }
    PhpValue v = EV_TRY(eval_expr(*n.object));
    const PhpObject* o = v.if_object();
    if (!o) return PhpValue();
    if (const PhpValue* p = o->property(n.property)) return *p;
    std::string indirect = name_text(get_var(n.property));
    if (!indirect.empty())
        if (const PhpValue* p = o->property(indirect)) return *p;
    return PhpValue();
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::StaticMethodCall& n) {
    EV_TRYV(tick());
    std::vector<PhpValue> args = reserve_args(n.args.size());
    for (const Expr& a : n.args) args.push_back(EV_TRY(eval_expr(a)));
    return call_static_method(n.class_name, n.method, args);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::StaticMethodCallDynamic& n) {
    EV_TRYV(tick());
    PhpValue cls = EV_TRY(eval_expr(*n.class_expr));
    std::string name = cls.is_object() ? cls.object_value().class_name() : name_text(cls);
    std::vector<PhpValue> args = reserve_args(n.args.size());
    for (const Expr& a : n.args) args.push_back(EV_TRY(eval_expr(a)));
    return call_static_method(std::move(name), n.method, args);
}

// A method called through its class; a method written "$m" is named by the
// value of $m.
VmResult<PhpValue> Evaluator::call_static_method(std::string name, std::string_view method,
                                                 std::span<const PhpValue> args) {
    std::string indirect;
    if (method.starts_with('$')) {
        indirect = name_text(get_var(method.substr(1)));
        method = indirect;
    }
    if (equals_ci(name, "parent")) {
        if (current_class)
            if (std::optional<StoredClass> cur = find_class(*current_class); cur && cur->parent()) name = *cur->parent();
    } else if ((equals_ci(name, "self") || equals_ci(name, "static")) && current_class) {
        name = *current_class;
    }
    std::optional<StoredClass> cls = find_class(name);
    if (!cls) return PhpValue();
    std::optional<ClassMethod> m = find_method_in_chain(*cls, method);
    if (!m) return PhpValue();
    return method_call_inline(*cls, *m, args);
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::StaticAccess& n) {
    std::string_view name = n.class_name;
    if ((equals_ci(name, "static") || equals_ci(name, "self")) && current_class) name = *current_class;
    if (std::optional<StoredClass> cls = find_class(name)) {
        if (!n.member.empty() && n.member[0] == '$') {
            std::string_view prop = std::string_view(n.member).substr(1);
            for (const ClassProperty& p : cls->properties())
                if (p.is_static && p.name == prop) {
                    if (!p.default_) return PhpValue();
                    return eval_expr(*p.default_);
                }
        } else {
            for (const ClassConstant& c : cls->constants())
                if (c.name == n.member) return eval_expr(c.value);
        }
    }
    auto it = constants.find(std::string_view(fmt::format("{}::{}", name, n.member)));
    return it == constants.end() ? PhpValue() : it->second;
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Closure& n) {
    ValueMap captured;
    for (const auto& [name, by_ref] : n.use_vars) captured.insert_or_assign(name, get_var(name));
    return PhpValue(value::PhpClosure(n.params, n.body, std::move(captured)));
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::This&) {
    if (this_stack.empty()) return PhpValue();
    return this_stack.back();
}

VmResult<PhpValue> Evaluator::eval_node(const Expr&, const expr::Instanceof& n) {
    PhpValue v = EV_TRY(eval_expr(*n.expr));
    const PhpObject* o = v.if_object();
    return PhpValue(o != nullptr && equals_ci(o->class_name(), n.class_name));
}

}  // namespace kestrion::php_vm::evaluator
