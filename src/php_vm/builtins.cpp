#include "php_vm/builtins.hpp"

namespace kestrion::php_vm::builtins {

thread_local std::optional<value::PhpString> VM_FILE_SOURCE;

bool store_vm_file_source_if_empty(std::string_view source) {
    if (VM_FILE_SOURCE) return false;
    VM_FILE_SOURCE.emplace(value::PhpString::from_latin1(source));
    return true;
}

}  // namespace kestrion::php_vm::builtins
