// Placeholders until the sandbox driver (php_vm/mod.cpp) and the goto
// unwrapper (deobfuscator/goto.cpp) are built: each answers every input the
// way the real one answers input it refuses. Delete this file then.

#include "deobfuscator/goto.hpp"
#include "php_vm/mod.hpp"

namespace kestrion::php_vm {

std::optional<std::string> deobfuscate_with_vm_extended(std::string_view, const VmLimits&, uint64_t) {
    return std::nullopt;
}

}  // namespace kestrion::php_vm

namespace kestrion::deobfuscator::goto_ {

std::string unwrap_goto_in_functions(std::string_view source) { return std::string(source); }

}  // namespace kestrion::deobfuscator::goto_
