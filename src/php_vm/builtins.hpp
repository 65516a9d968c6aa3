#pragma once
// Per-thread state of the builtin library that lives for one sandbox run.
// The sandbox run sets it at its start (set_vm_deadline, VM_BUILTIN_LIMITS)
// and clears it at its end; builtins read and change it only for the length
// of one call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "php_vm/value.hpp"
// The registry (BuiltinRegistry, execute_via_vm) and the builtins.
#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// The current run's top-level script (the virtual script file), on this
// thread. Empty between runs; the first tokenization of a run fills it.
extern thread_local std::optional<value::PhpString> VM_FILE_SOURCE;

// Stores a copy of `source` when the slot is empty (the tokenizer's store);
// a slot that already holds a source (nested eval code) is left alone.
// Returns whether it stored.
bool store_vm_file_source_if_empty(std::string_view source);

// The current run's deadline on this thread; none means no deadline.
extern thread_local std::optional<std::chrono::steady_clock::time_point> VM_DEADLINE;

// Set once a look at the clock found this run's deadline passed; every
// later look answers at once. Cleared by set_vm_deadline.
extern thread_local bool VM_DEADLINE_PASSED;

// True when a deadline is set and the monotonic clock is past it (equal is
// not past), and ever after in the same run. Reads the clock only when a
// deadline is set and has not been seen passed.
bool vm_deadline_passed();
// The same as the interpreter's answer: Timeout once the deadline has passed.
value::VmResult<> check_vm_deadline();

// Counts the work of one long call (bytes scanned, copied or compared) and
// says when the clock is due: about once a mebibyte, so that the call notices
// a passed deadline in time while a short call never reads the clock.
class WorkMeter {
public:
    static constexpr uint64_t STRIDE = uint64_t{1} << 20;
    bool due(uint64_t units) noexcept {
        if (units < left_) {
            left_ -= units;
            return false;
        }
        left_ = STRIDE;
        return true;
    }
    // True once the work done makes the clock due and the deadline has passed.
    bool deadline_passed(uint64_t units) { return due(units) && vm_deadline_passed(); }

private:
    uint64_t left_ = STRIDE;
};

// Size limits for builtins that build strings or arrays. Written by each run
// at its start and kept after it ends, until the next run sets its own.
struct BuiltinLimits {
    uint64_t max_string_size = 10'485'760;  // bytes
    uint64_t max_array_size = 100'000;      // entries
    // Bytes the run's values may grow by: no one result may hold more.
    uint64_t max_memory = 52'428'800;
};
extern thread_local BuiltinLimits VM_BUILTIN_LIMITS;

// What one array entry holding a new string costs besides the string's own
// bytes: the map's slot and bucket and the string's shared header. Results
// are sized with it before they are built.
inline constexpr uint64_t ENTRY_BYTES = sizeof(value::PhpMap::value_type) + 8 + 64;

// The read position of the one stream on the virtual script file (a byte
// offset, possibly past the end), and whether fseek was called since the run
// began or since the last fopen.
extern thread_local uint64_t VM_FILE_POINTER;
extern thread_local bool VM_FSEEK_CALLED;

// PHP's internal array pointers, keyed by the address of an array's shared
// storage: holders of one storage share one pointer, and a copy made on
// write starts again at 0. An array without an entry is at position 0. A
// storage's entry goes when the storage is freed, so that an array made
// later at the same address starts at 0 too.
class ArrayPointers {
public:
    ArrayPointers() = default;
    ArrayPointers(const ArrayPointers&) = delete;
    ArrayPointers& operator=(const ArrayPointers&) = delete;
    ~ArrayPointers();
    uint64_t read(const void* id) const;
    void set(const void* id, uint64_t pos);
    // No entry: created at 0; then one forward.
    void advance(const void* id);
    // No entry: created at 0; then one back unless at 0.
    void step_back(const void* id);
    void forget(const void* id);
    // Drops every entry and gives the memory back.
    void clear();
    std::size_t size() const { return map_.size(); }

private:
    static void storage_freed(const void* id) noexcept;
    // The entry of `id`, created at 0; the table then follows frees.
    uint64_t& entry(const void* id);

    std::unordered_map<const void*, uint64_t> map_;
};
extern thread_local ArrayPointers ARRAY_PTR_POINTERS;

// The keys "key" and "value" of the records that `each` returns: one string
// each per thread, shared by every record.
const value::PhpString& key_str();
const value::PhpString& value_str();

// Starts or ends a run: sets the deadline (none clears it) and forgets the
// previous run's script source, read position, fseek flag and array
// pointers. VM_BUILTIN_LIMITS is left as it is.
void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// A PHP pattern's body and modifier text, as PHP splits it: white space
// before the delimiter is skipped; any byte but a letter, a digit, a
// backslash or NUL delimits; "(", "[", "{" and "<" close with their partner,
// the others with themselves (the last occurrence closes). None when there is
// no delimiter or no closing one.
std::optional<std::pair<std::string_view, std::string_view>> split_php_regex(std::string_view pattern);

// A PHP pattern's bytes without its delimiters, read as text, and whether its
// modifiers hold "i". A pattern whose delimiters are not recognised comes
// back whole, with false.
std::pair<std::string, bool> strip_php_regex_delimiters(std::string_view pattern);

}  // namespace kestrion::php_vm::builtins
