// Placeholder until the sandbox driver (php_vm/mod.cpp) is built: it answers
// every input the way the real one answers input it refuses. Delete this
// file then.

#include "php_vm/mod.hpp"

namespace kestrion::php_vm {

std::optional<std::string> deobfuscate_with_vm_extended(std::string_view, const VmLimits&, uint64_t) {
    return std::nullopt;
}

}  // namespace kestrion::php_vm
