#include "utils/stack.hpp"

#include <pthread.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace stack = kestrion::utils::stack;

namespace {

// Not a tail call: the addition happens after the nested call returns.
__attribute__((noinline)) uint64_t depth(uint64_t n) {
    if (n == 0) return 0;
    return stack::maybe_grow([&] { return depth(n - 1) + 1; });
}

// The stack in use below `m` at the bottom of n levels.
__attribute__((noinline)) std::size_t used_at_depth(uint64_t n, const stack::Mark& m) {
    if (n == 0) return stack::used_since(m);
    return stack::maybe_grow([&] { return used_at_depth(n - 1, m) + 0; });
}

__attribute__((noinline)) void throw_at(int n) {
    if (n == 0) throw std::runtime_error("deep");
    stack::maybe_grow([&] { throw_at(n - 1); });
}

struct ThreadRun {
    std::size_t stack_size;
    void (*body)(ThreadRun*);
    std::string failure;
};

// Runs body on a fresh thread with exactly the given stack size.
void on_thread(std::size_t stack_size, void (*body)(ThreadRun*), std::string& failure) {
    ThreadRun run{stack_size, body, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
        auto* r = static_cast<ThreadRun*>(p);
        r->body(r);
        return nullptr;
    }, &run), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    failure = run.failure;
}

}  // namespace

TEST(Stack, MillionLevelsOnAnOrdinaryThread) {
    std::string failure;
    on_thread(8 << 20, [](ThreadRun* r) {
        uint64_t d = depth(1'000'000);
        if (d != 1'000'000) r->failure = "depth " + std::to_string(d);
        // The thread is back on its own stack with its own bounds.
        auto left = stack::remaining();
        if (!left || *left < (7u << 20)) r->failure += " remaining after return";
    }, failure);
    EXPECT_EQ(failure, "");
}

TEST(Stack, SmallThreadStacksAreBoundedToo) {
    std::string failure;
    on_thread(256 << 10, [](ThreadRun* r) {
        if (depth(50'000) != 50'000) r->failure = "wrong depth";
    }, failure);
    EXPECT_EQ(failure, "");
}

TEST(Stack, ExceptionsArriveOnTheCallersSide) {
    std::string failure;
    on_thread(8 << 20, [](ThreadRun* r) {
        try {
            throw_at(300'000);
            r->failure = "no exception";
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "deep") r->failure = e.what();
        }
        // Still usable afterwards.
        if (depth(100'000) != 100'000) r->failure += " unusable after throw";
    }, failure);
    EXPECT_EQ(failure, "");
}

TEST(Stack, RemainingShrinksWithDepthAndResetsOnASegment) {
    auto outer = stack::remaining();
    ASSERT_TRUE(outer);
    std::size_t on_segment = 0;
    stack::run_on_new_segment(stack::SEGMENT_SIZE, [](void* p) {
        *static_cast<std::size_t*>(p) = stack::remaining().value_or(0);
    }, &on_segment);
    EXPECT_GT(on_segment, stack::SEGMENT_SIZE - 64 * 1024);
    EXPECT_LE(on_segment, stack::SEGMENT_SIZE);
    // A result that is not default-constructible comes back, and so does a reference.
    struct NoDefault {
        explicit NoDefault(int v) : v(v) {}
        int v;
    };
    auto nd = stack::maybe_grow(SIZE_MAX, stack::SEGMENT_SIZE, [] { return NoDefault(7); });
    EXPECT_EQ(nd.v, 7);
    int x = 1;
    int& ref = stack::maybe_grow(SIZE_MAX, stack::SEGMENT_SIZE, [&]() -> int& { return x; });
    EXPECT_EQ(&ref, &x);
}

TEST(Stack, UseIsMeasuredAcrossSegmentsFromAMark) {
    // 200,000 levels leave the 8 MiB thread stack for many segments; what is
    // in use grows with the depth wherever the frames are, and is given
    // back on return.
    std::string failure;
    on_thread(8 << 20, [](ThreadRun* r) {
        const stack::Mark m = stack::mark();
        const std::size_t shallow = used_at_depth(1'000, m);
        const std::size_t half = used_at_depth(100'000, m);
        const std::size_t full = used_at_depth(200'000, m);
        if (shallow == 0 || shallow > (1u << 20)) r->failure += " shallow " + std::to_string(shallow);
        if (full < (8u << 20)) r->failure += " not past the thread stack: " + std::to_string(full);
        if (full < half + half / 2 || full > 3 * half) r->failure += " not proportional";
        if (stack::used_since(m) > 4096) r->failure += " not given back";
    }, failure);
    EXPECT_EQ(failure, "");

    // A mark of another thread measures nothing here.
    static stack::Mark other;
    on_thread(1 << 20, [](ThreadRun*) { other = stack::mark(); }, failure);
    EXPECT_NE(other.stack, 0u);
    EXPECT_EQ(stack::used_since(other), 0u);
}
