#pragma once
// Stack growth around deep recursion (parser, evaluator, unserialize, tree
// walks): when too little of the current stack is left, the call continues on
// a fresh heap segment.
//
//   Expr parse_unary() { return stack::maybe_grow([&] { return parse_unary_inner(); }); }
//
// The bounds are per thread (the thread's own stack, then each segment in
// turn). An exception thrown on a segment never unwinds across the switch: it
// is caught there and thrown again on the caller's side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrion::utils::stack {

inline constexpr std::size_t RED_ZONE = 64 * 1024;
inline constexpr std::size_t SEGMENT_SIZE = 2 * 1024 * 1024;

// Bytes left below the caller's frame on the stack it runs on, or none when
// the thread's stack bounds can't be found.
std::optional<std::size_t> remaining();

// Runs fn(arg) on a fresh segment of at least `size` bytes and returns when it
// does; an exception from fn is rethrown here.
void run_on_new_segment(std::size_t size, void (*fn)(void*), void* arg);

// A point on this thread's stack from which its use is measured.
struct Mark {
    std::uintptr_t sp = 0;
    std::size_t depth = 0;      // segments entered when it was taken
    std::uintptr_t stack = 0;   // the thread stack it belongs to; 0: unknown
};
// The caller's position.
Mark mark();
// Bytes of stack in use below the mark: down to the caller's frame, each
// segment entered since counted from its top to where the next one was
// entered. 0 for a mark of another thread, or one taken on a segment that
// has since been left.
std::size_t used_since(const Mark& m);

namespace detail {
// The lowest usable address of the stack the thread runs on (its own or the
// segment it is in); 0 until the bounds are known, which sends every call
// through the out-of-line path.
extern thread_local constinit std::uintptr_t LIMIT;

// maybe_grow's way when the inline comparison could not answer.
template <typename F>
[[gnu::noinline]] decltype(auto) grow_slow(std::size_t red_zone, std::size_t segment_size, F&& f) {
    using R = std::invoke_result_t<F&>;
    if (auto left = remaining(); left && *left >= red_zone) return std::forward<F>(f)();
    if constexpr (std::is_void_v<R>) {
        run_on_new_segment(segment_size, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
    } else if constexpr (std::is_reference_v<R>) {
        struct Call {
            std::remove_reference_t<F>* f;
            std::remove_reference_t<R>* out;
        } call{&f, nullptr};
        run_on_new_segment(segment_size, [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->out = &(*c->f)();
        }, &call);
        return static_cast<R>(*call.out);
    } else {
        struct Call {
            std::remove_reference_t<F>* f;
            std::optional<R> out;
        } call{&f, std::nullopt};
        run_on_new_segment(segment_size, [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->out.emplace((*c->f)());
        }, &call);
        return R(std::move(*call.out));
    }
}
}  // namespace detail

// Calls f() here when at least `red_zone` bytes of stack remain, else on a new
// segment of `segment_size` bytes; returns what f returns. The common case is
// one comparison against the thread's recorded limit.
// Whether at least `red_zone` bytes remain below the caller's frame, by the
// recorded limit alone (false while the bounds are not known).
[[gnu::always_inline]] inline bool room_here(std::size_t red_zone = RED_ZONE) noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t limit = detail::LIMIT;
    return limit != 0 && here > limit && here - limit >= red_zone;
}

template <typename F>
inline decltype(auto) maybe_grow(std::size_t red_zone, std::size_t segment_size, F&& f) {
    if (room_here(red_zone)) [[likely]] return std::forward<F>(f)();
    return detail::grow_slow(red_zone, segment_size, std::forward<F>(f));
}

template <typename F>
decltype(auto) maybe_grow(F&& f) {
    return maybe_grow(RED_ZONE, SEGMENT_SIZE, std::forward<F>(f));
}

}  // namespace kestrion::utils::stack
