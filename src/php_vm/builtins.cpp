#include "php_vm/builtins.hpp"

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

}  // namespace kestrion::php_vm::builtins
