// The builtins' per-run state: what a run start or end resets, what it keeps,
// and the internal array pointers.

#include "php_vm/builtins.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace builtins = kestrion::php_vm::builtins;
using namespace std::chrono;

TEST(RunState, SettingTheDeadlineResetsEverythingButTheLimits) {
    builtins::VM_BUILTIN_LIMITS = {1000, 7};
    builtins::store_vm_file_source_if_empty("<?php echo 1;");
    builtins::VM_FILE_POINTER = 5;
    builtins::VM_FSEEK_CALLED = true;
    int a = 0, b = 0;
    builtins::ARRAY_PTR_POINTERS.set(&a, 3);
    builtins::ARRAY_PTR_POINTERS.advance(&b);

    auto deadline = steady_clock::now() + hours(1);
    builtins::set_vm_deadline(deadline);
    EXPECT_EQ(builtins::VM_DEADLINE, deadline);
    EXPECT_FALSE(builtins::VM_FILE_SOURCE);
    EXPECT_EQ(builtins::VM_FILE_POINTER, 0u);
    EXPECT_FALSE(builtins::VM_FSEEK_CALLED);
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 0u);
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.read(&a), 0u);
    EXPECT_EQ(builtins::VM_BUILTIN_LIMITS.max_string_size, 1000u);
    EXPECT_EQ(builtins::VM_BUILTIN_LIMITS.max_array_size, 7u);

    // The run's first tokenization stores its source; the end of the run
    // forgets it and the deadline, and still keeps the limits.
    EXPECT_TRUE(builtins::store_vm_file_source_if_empty("first"));
    EXPECT_FALSE(builtins::store_vm_file_source_if_empty("nested eval code"));
    EXPECT_EQ(builtins::VM_FILE_SOURCE->bytes(), "first");
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_FALSE(builtins::VM_DEADLINE);
    EXPECT_FALSE(builtins::VM_FILE_SOURCE);
    EXPECT_EQ(builtins::VM_BUILTIN_LIMITS.max_string_size, 1000u);
    builtins::VM_BUILTIN_LIMITS = {};
}

TEST(RunState, DeadlinePassesOnlyWhenSetAndBehindUs) {
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_FALSE(builtins::vm_deadline_passed());
    builtins::set_vm_deadline(steady_clock::now() + hours(1));
    EXPECT_FALSE(builtins::vm_deadline_passed());
    EXPECT_TRUE(builtins::check_vm_deadline());
    builtins::set_vm_deadline(steady_clock::now() - milliseconds(1));
    EXPECT_TRUE(builtins::vm_deadline_passed());
    auto checked = builtins::check_vm_deadline();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "wall-clock timeout exceeded");
    // Once seen passed it stays passed for the run, whatever the clock says;
    // the next run starts afresh.
    builtins::VM_DEADLINE = steady_clock::now() + hours(1);
    EXPECT_TRUE(builtins::vm_deadline_passed());
    builtins::set_vm_deadline(steady_clock::now() + hours(1));
    EXPECT_FALSE(builtins::vm_deadline_passed());
    builtins::set_vm_deadline(std::nullopt);
}

TEST(RunState, ArrayPointers) {
    builtins::ArrayPointers p;
    int x = 0, y = 0;
    const void* a = &x;
    const void* b = &y;
    EXPECT_EQ(p.read(a), 0u);
    EXPECT_EQ(p.size(), 0u) << "reading creates no entry";
    p.step_back(a);  // creates the entry at 0 and stays there
    EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(p.read(a), 0u);
    p.advance(a);
    p.advance(a);
    p.step_back(a);
    EXPECT_EQ(p.read(a), 1u);
    p.advance(b);
    EXPECT_EQ(p.read(b), 1u);
    p.set(b, 9);
    EXPECT_EQ(p.read(b), 9u);
    p.forget(b);
    EXPECT_EQ(p.read(b), 0u);
    p.forget(b);  // forgetting an absent entry changes nothing
    EXPECT_EQ(p.size(), 1u);
    p.clear();
    EXPECT_EQ(p.size(), 0u);
}

TEST(RunState, EachRecordKeysAreSharedStrings) {
    EXPECT_EQ(builtins::key_str().bytes(), "key");
    EXPECT_EQ(builtins::value_str().bytes(), "value");
    EXPECT_EQ(builtins::key_str().storage(), builtins::key_str().storage());
}
