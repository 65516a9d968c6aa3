#pragma once
// Running a test body on a thread with a small stack, so that code recursing
// once per nesting level fails long before deep inputs end.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace testsupport {

inline void on_small_stack(std::function<void()> f, std::size_t stack_size = 512 * 1024) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    }, &f), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace testsupport
