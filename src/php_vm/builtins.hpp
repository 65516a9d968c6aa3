#pragma once
// Per-thread state of the builtin library that lives for one sandbox run.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/value.hpp"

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

// Starts or ends a run's state: sets the deadline (none clears it) and
// forgets the previous run's script source.
void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// True when a deadline is set and the monotonic clock is past it (equal is
// not past). Reads the clock only when a deadline is set.
bool vm_deadline_passed();

// The door to the emulated PHP function library. The library itself is not
// built yet: until it is, this stands in for it and handles no name, so the
// evaluator's own fallbacks (the safe decoding functions) answer instead.
// The library replaces this class and execute_via_vm.
class BuiltinRegistry {
public:
    // Whether the library emulates the function or has a safe decoding twin of it.
    bool has(std::string_view name) const;
    // The function's result, or none when the library does not handle the call.
    std::optional<value::PhpValue> call(std::string_view name, std::span<const value::PhpValue> args) const;
};

// The library on text arguments: each text as a string of its UTF-8 bytes,
// the answer's string form as lossy text; none when unhandled.
std::optional<std::string> execute_via_vm(std::string_view name, std::span<const std::string> args);

// A PHP pattern without its delimiters, and whether its modifiers hold "i".
// A pattern whose delimiters are not recognised comes back whole, with false.
std::pair<std::string, bool> strip_php_regex_delimiters(std::string_view pattern);

}  // namespace kestrion::php_vm::builtins
