#pragma once
// Setting the builtins' run size limits for the length of one test.

#include <cstdint>

#include "php_vm/builtins.hpp"

namespace testsupport {

struct BuiltinLimitsScope {
    kestrion::php_vm::builtins::BuiltinLimits saved = kestrion::php_vm::builtins::VM_BUILTIN_LIMITS;
    BuiltinLimitsScope(uint64_t max_string, uint64_t max_array) {
        kestrion::php_vm::builtins::VM_BUILTIN_LIMITS = {max_string, max_array};
    }
    ~BuiltinLimitsScope() { kestrion::php_vm::builtins::VM_BUILTIN_LIMITS = saved; }
};

}  // namespace testsupport
