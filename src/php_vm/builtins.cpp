#include "php_vm/builtins.hpp"

#include "deobfuscator/helpers/safe_exec.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

thread_local std::optional<value::PhpString> VM_FILE_SOURCE;
thread_local std::optional<std::chrono::steady_clock::time_point> VM_DEADLINE;

bool store_vm_file_source_if_empty(std::string_view source) {
    if (VM_FILE_SOURCE) return false;
    VM_FILE_SOURCE.emplace(value::PhpString::from_latin1(source));
    return true;
}

void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    VM_DEADLINE = deadline;
    VM_FILE_SOURCE.reset();
}

bool vm_deadline_passed() { return VM_DEADLINE && std::chrono::steady_clock::now() > *VM_DEADLINE; }

// Stand-in until the library lands: no name is emulated, so only the safe
// decoding functions exist.
bool BuiltinRegistry::has(std::string_view name) const {
    return deobfuscator::helpers::safe_exec::convert_to_safe_func(name).has_value();
}

std::optional<value::PhpValue> BuiltinRegistry::call(std::string_view, std::span<const value::PhpValue>) const {
    return std::nullopt;
}

std::optional<std::string> execute_via_vm(std::string_view name, std::span<const std::string> args) {
    std::vector<value::PhpValue> values;
    values.reserve(args.size());
    for (const std::string& a : args) values.push_back(value::PhpValue::from_bytes(a));
    std::optional<value::PhpValue> r = BuiltinRegistry().call(name, values);
    if (!r) return std::nullopt;
    return utils::utf8::to_string_lossy(r->to_php_string().bytes());
}

std::pair<std::string, bool> strip_php_regex_delimiters(std::string_view pattern) {
    if (pattern.empty()) return {std::string(), false};
    char close;
    switch (pattern[0]) {
        case '!': case '#': case '%': case '/': case '@': case '_': case '~': close = pattern[0]; break;
        case '(': close = ')'; break;
        case '[': close = ']'; break;
        case '{': close = '}'; break;
        default: return {std::string(pattern), false};
    }
    std::size_t end = pattern.rfind(close);
    if (end == std::string_view::npos || end == 0) return {std::string(pattern), false};
    return {std::string(pattern.substr(1, end - 1)), pattern.substr(end + 1).find('i') != std::string_view::npos};
}

}  // namespace kestrion::php_vm::builtins
