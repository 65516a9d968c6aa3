#pragma once
// Per-thread state of the builtin library that lives for one sandbox run.

#include <chrono>
#include <optional>
#include <string_view>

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

}  // namespace kestrion::php_vm::builtins
