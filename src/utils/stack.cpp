#include "utils/stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KESTRION_ASAN_FIBERS 1
#endif

namespace kestrion::utils::stack {

thread_local constinit std::uintptr_t detail::LIMIT = 0;

namespace {

struct Segment {
    char* base = nullptr;  // mapping start (the guard page)
    std::size_t size = 0;  // whole mapping
};

std::size_t page_size() {
    static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// What this thread knows of the stack it is running on.
struct ThreadStack {
    bool probed = false;
    uintptr_t limit = 0;  // lowest usable address; 0 when unknown
    uintptr_t own_limit = 0;  // the thread stack's, wherever the thread runs
    // Segments entered and not yet left, outermost first: where the caller
    // was, the segment's top, and the bytes used in the segments before it.
    struct Entered {
        uintptr_t caller_sp;
        uintptr_t top;
        std::size_t before;
    };
    std::vector<Entered> entered;
    // Spare segments kept so that recursion bobbing around a boundary does
    // not map and unmap a segment at every call.
    std::vector<Segment> spare;

    ~ThreadStack() {
        for (Segment& s : spare) munmap(s.base, s.size);
    }
};

thread_local ThreadStack tls;
constexpr std::size_t MAX_SPARE = 2;

void probe() {
    tls.probed = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        pthread_attr_getguardsize(&attr, &guard);
        tls.limit = reinterpret_cast<uintptr_t>(addr) + guard;
        tls.own_limit = tls.limit;
        detail::LIMIT = tls.limit;
    }
    pthread_attr_destroy(&attr);
}

Segment take_segment(std::size_t size) {
    std::size_t page = page_size();
    std::size_t want = (size + page - 1) / page * page + page;  // plus a guard page
    for (std::size_t i = 0; i < tls.spare.size(); ++i) {
        if (tls.spare[i].size >= want) {
            Segment s = tls.spare[i];
            tls.spare.erase(tls.spare.begin() + static_cast<std::ptrdiff_t>(i));
            return s;
        }
    }
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) std::abort();  // no memory for a stack: nothing sane is left to do
    // Overflowing a segment faults on the guard page instead of corrupting memory.
    mprotect(p, page, PROT_NONE);
    return Segment{static_cast<char*>(p), want};
}

void give_back(Segment s) {
    if (tls.spare.size() < MAX_SPARE) tls.spare.push_back(s);
    else munmap(s.base, s.size);
}

struct Call {
    void (*fn)(void*);
    void* arg;
    std::exception_ptr error;
    ucontext_t caller;
#ifdef KESTRION_ASAN_FIBERS
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

thread_local Call* entering = nullptr;

void trampoline() {
    Call* call = entering;
#ifdef KESTRION_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
    try {
        call->fn(call->arg);
    } catch (...) {
        call->error = std::current_exception();
    }
#ifdef KESTRION_ASAN_FIBERS
    __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
    // Returning resumes call->caller through uc_link.
}

}  // namespace

std::optional<std::size_t> remaining() {
    if (!tls.probed) probe();
    if (tls.limit == 0) return std::nullopt;
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > tls.limit ? here - tls.limit : 0;
}

namespace {

// Kept out of line: getcontext returns twice as far as the compiler knows.
[[gnu::noinline]] void prepare(ucontext_t& ctx, const Segment& seg, Call& call) {
    if (getcontext(&ctx) != 0) std::abort();
    std::size_t page = page_size();
    ctx.uc_stack.ss_sp = seg.base + page;
    ctx.uc_stack.ss_size = seg.size - page;
    ctx.uc_link = &call.caller;
    makecontext(&ctx, trampoline, 0);
}

[[gnu::noinline]] void enter(ucontext_t& ctx, Call& call) {
#ifdef KESTRION_ASAN_FIBERS
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, ctx.uc_stack.ss_sp, ctx.uc_stack.ss_size);
#endif
    entering = &call;
    if (swapcontext(&call.caller, &ctx) != 0) std::abort();
#ifdef KESTRION_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

}  // namespace

void run_on_new_segment(std::size_t size, void (*fn)(void*), void* arg) {
    if (!tls.probed) probe();
    Segment seg = take_segment(size);
    Call call{fn, arg, nullptr, {}};
    ucontext_t ctx;
    prepare(ctx, seg, call);
    uintptr_t outer_limit = tls.limit;
    tls.limit = reinterpret_cast<uintptr_t>(seg.base) + page_size();
    detail::LIMIT = tls.limit;
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    std::size_t before = 0;
    if (!tls.entered.empty()) {
        const ThreadStack::Entered& last = tls.entered.back();
        before = last.before + (last.top > caller ? last.top - caller : 0);
    }
    tls.entered.push_back({caller, reinterpret_cast<uintptr_t>(seg.base) + seg.size, before});
    enter(ctx, call);
    tls.entered.pop_back();
    tls.limit = outer_limit;
    detail::LIMIT = outer_limit;
    give_back(seg);
    if (call.error) std::rethrow_exception(call.error);
}

Mark mark() {
    if (!tls.probed) probe();
    return Mark{reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), tls.entered.size(), tls.own_limit};
}

std::size_t used_since(const Mark& m) {
    if (!tls.probed) probe();
    if (m.stack == 0 || m.stack != tls.own_limit || tls.entered.size() < m.depth) return 0;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (tls.entered.size() == m.depth) return m.sp > here ? m.sp - here : 0;
    const ThreadStack::Entered& first = tls.entered[m.depth];
    const ThreadStack::Entered& last = tls.entered.back();
    std::size_t used = m.sp > first.caller_sp ? m.sp - first.caller_sp : 0;
    used += last.before - first.before;
    used += last.top > here ? last.top - here : 0;
    return used;
}

}  // namespace kestrion::utils::stack
