/*
 * Holds the per-thread state of a run (deadline, source text, file position, array positions) and
 * splits PHP regex literals into body and modifiers. set_vm_deadline starts a run by resetting
 * that state, so it must come before the source is stored. Array positions are keyed by address
 * and dropped through a hook in the value layer, which is installed only once a position is
 * written.
 */
#include "php_vm/builtins.hpp"

#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

thread_local std::optional<value::PhpString> VM_FILE_SOURCE;
thread_local std::optional<std::chrono::steady_clock::time_point> VM_DEADLINE;
thread_local BuiltinLimits VM_BUILTIN_LIMITS;
thread_local uint64_t VM_FILE_POINTER = 0;
thread_local bool VM_FSEEK_CALLED = false;
thread_local bool VM_DEADLINE_PASSED = false;
thread_local ArrayPointers ARRAY_PTR_POINTERS;

// The first source stored wins; later calls return false and change nothing until set_vm_deadline
// empties the slot.
bool store_vm_file_source_if_empty(std::string_view source) {
    if (VM_FILE_SOURCE) return false;
    VM_FILE_SOURCE.emplace(value::PhpString::from_latin1(source));
    return true;
}

bool vm_deadline_passed() {
    // Once passed, the answer stays true without reading the clock again, until a new deadline is
    // set.
    if (VM_DEADLINE_PASSED) return true;
    if (!VM_DEADLINE || std::chrono::steady_clock::now() <= *VM_DEADLINE) return false;
    VM_DEADLINE_PASSED = true;
    return true;
}

value::VmResult<> check_vm_deadline() {
    if (vm_deadline_passed()) return value::vm_fail(value::VmError::timeout());
    return {};
}

// An unknown id reads as 0 and gets no entry, so reading never installs the hook.
uint64_t ArrayPointers::read(const void* id) const {
    auto it = map_.find(id);
    return it == map_.end() ? 0 : it->second;
}

ArrayPointers::~ArrayPointers() { value::detail::ON_ARRAY_FREED = nullptr; }

void ArrayPointers::storage_freed(const void* id) noexcept { ARRAY_PTR_POINTERS.forget(id); }

uint64_t& ArrayPointers::entry(const void* id) {
    // Set on each write because forget and clear remove the hook. Without it, a new array at a
    // reused address would inherit the old position.
    value::detail::ON_ARRAY_FREED = storage_freed;
    return map_[id];
}

void ArrayPointers::set(const void* id, uint64_t pos) { entry(id) = pos; }

void ArrayPointers::advance(const void* id) { ++entry(id); }

void ArrayPointers::step_back(const void* id) {
    uint64_t& pos = entry(id);
    if (pos > 0) --pos;
}

void ArrayPointers::forget(const void* id) {
    if (map_.erase(id) && map_.empty()) value::detail::ON_ARRAY_FREED = nullptr;
}

void ArrayPointers::clear() {
    value::detail::ON_ARRAY_FREED = nullptr;
    // Swapping with an empty map also releases the bucket storage, which clear() may keep.
    std::unordered_map<const void*, uint64_t>().swap(map_);
}

const value::PhpString& key_str() {
    thread_local const value::PhpString KEY_STR = value::PhpString::from_latin1("key");
    return KEY_STR;
}

const value::PhpString& value_str() {
    thread_local const value::PhpString VALUE_STR = value::PhpString::from_latin1("value");
    return VALUE_STR;
}

// Passing nullopt means no time limit. VM_BUILTIN_LIMITS is left untouched.
void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    VM_DEADLINE = deadline;
    VM_DEADLINE_PASSED = false;
    VM_FILE_SOURCE.reset();
    VM_FILE_POINTER = 0;
    ARRAY_PTR_POINTERS.clear();
    VM_FSEEK_CALLED = false;
}

std::optional<std::pair<std::string_view, std::string_view>> split_php_regex(std::string_view pattern) {
    std::size_t start = pattern.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) return std::nullopt;
    const char open = pattern[start];
    const bool alnum = (open >= '0' && open <= '9') || (open >= 'a' && open <= 'z') || (open >= 'A' && open <= 'Z');
    if (alnum || open == '\\' || open == '\0') return std::nullopt;
    char close = open;
    switch (open) {
        case '(': close = ')'; break;
        case '[': close = ']'; break;
        case '{': close = '}'; break;
        case '<': close = '>'; break;
        default: break;
    }
    // Searching from the end lets the delimiter occur in the body: "#a#b#i" gives "a#b" and "i". A
    // lone "/" finds itself, so end equals start and is rejected.
    std::size_t end = pattern.rfind(close);
    if (end == std::string_view::npos || end <= start) return std::nullopt;
    return std::pair{pattern.substr(start + 1, end - start - 1), pattern.substr(end + 1)};
}

std::pair<std::string, bool> strip_php_regex_delimiters(std::string_view pattern) {
    auto parts = split_php_regex(pattern);
    // Without valid delimiters the whole text is the pattern, case-sensitive.
    if (!parts) return {utils::utf8::to_string_lossy(pattern), false};
    return {utils::utf8::to_string_lossy(parts->first), parts->second.find('i') != std::string_view::npos};
}

}  // namespace kestrion::php_vm::builtins
