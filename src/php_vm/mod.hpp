#pragma once
// The sandbox deobfuscation entry and the limits of one sandbox run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrion::php_vm {

// Copied into each sandbox run.
struct VmLimits {
    uint64_t max_instructions = 5'000'000;
    uint64_t max_string_size = 10'485'760;  // bytes
    uint64_t max_array_size = 100'000;      // entries
    uint64_t max_memory = 52'428'800;       // bytes
    int32_t max_eval_depth = 10;
};

// Runs the source in a fresh sandbox, re-running it on its own payloads while
// an eval layer remains, all within one budget of whole seconds. None when
// nothing better than the input was found. Never fails.
std::optional<std::string> deobfuscate_with_vm_extended(std::string_view source, const VmLimits& limits,
                                                        uint64_t time_budget_secs);

}  // namespace kestrion::php_vm
