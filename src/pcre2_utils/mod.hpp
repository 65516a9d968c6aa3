#pragma once
// The one place that talks to libpcre2-8. Patterns are compiled in byte mode
// (never UTF), matched with PCRE2_NO_UTF_CHECK, and every matching site keeps
// its own Pcre2MatchContext so that match data and JIT stack are allocated
// once per context, not once per match. A dropped context leaves its handles
// to the next one its thread makes, so a site that makes one per file (or per
// call) allocates them once per thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"

// Opaque PCRE2 handles (8-bit code unit width), so that includers need not
// see pcre2.h.
struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;
struct pcre2_real_match_data_8;

namespace kestrion::pcre2_utils {

// Byte span in the subject, end exclusive.
using Span = std::pair<size_t, size_t>;
// One entry per group up to the highest that took part; entry 0 is the whole
// match. Absent entries are groups that did not take part. Texts are the
// group's bytes with ill-formed UTF-8 replaced by U+FFFD.
using Groups = std::vector<std::optional<std::string>>;
using Spans = std::vector<std::optional<Span>>;

struct Captures {
    Groups groups;
    Spans spans;
};

enum class Pcre2AllocationError : uint8_t { MatchContextAllocationFailed, MatchDataAllocationFailed };
std::string_view to_string(Pcre2AllocationError e);

// A match that ended in an error other than "no match".
struct Pcre2MatchError {
    enum class Kind : uint8_t { MatchLimit, DepthLimit, Other };
    Kind kind;
    int32_t code;  // PCRE2's result code

    static Pcre2MatchError from_code(int32_t code);
    bool operator==(const Pcre2MatchError&) const = default;
};

template <typename T>
using MatchResult = std::expected<T, Pcre2MatchError>;

// What an allocation failure of a match context raises: the worker reports
// it as its panic. Only thrown where limits are fixed and there is no way on.
class AllocationPanic : public std::runtime_error {
public:
    explicit AllocationPanic(Pcre2AllocationError e);
    Pcre2AllocationError error;
};
[[noreturn]] void allocation_panic(Pcre2AllocationError e);

class Pcre2MatchContext {
public:
    static constexpr uint32_t SCAN_MATCH_LIMIT = 1'000'000;
    static constexpr uint32_t SCAN_DEPTH_LIMIT = 200'000;
    static constexpr uint32_t ADHOC_MATCH_LIMIT = 4'000'000;
    static constexpr uint32_t ADHOC_DEPTH_LIMIT = 40'000;
    static constexpr uint32_t OVECTOR_PAIRS = 256;

    // Handles of dropped contexts a thread keeps for its next ones.
    static constexpr size_t MAX_IDLE_PER_THREAD = 8;

    static std::expected<Pcre2MatchContext, Pcre2AllocationError> try_new(uint32_t match_limit,
                                                                          uint32_t depth_limit);
    // 1,000,000 / 200,000; an allocation failure raises AllocationPanic.
    static Pcre2MatchContext for_scanning();
    // Fixed limits; an allocation failure raises AllocationPanic.
    static Pcre2MatchContext with_limits(uint32_t match_limit, uint32_t depth_limit);

    Pcre2MatchContext(Pcre2MatchContext&& other) noexcept;
    Pcre2MatchContext& operator=(Pcre2MatchContext&& other) noexcept;
    Pcre2MatchContext(const Pcre2MatchContext&) = delete;
    Pcre2MatchContext& operator=(const Pcre2MatchContext&) = delete;
    ~Pcre2MatchContext();

    uint32_t match_limit() const { return match_limit_; }
    uint32_t depth_limit() const { return depth_limit_; }
    bool has_jit_stack() const { return jit_stack_ != nullptr; }
    // Handles this thread keeps for its next contexts (for tests).
    static size_t idle_in_thread();

private:
    friend class Pcre2Code;
    Pcre2MatchContext() = default;
    void release() noexcept;

    pcre2_real_match_context_8* context_ = nullptr;
    pcre2_real_jit_stack_8* jit_stack_ = nullptr;
    pcre2_real_match_data_8* match_data_ = nullptr;
    uint32_t match_limit_ = 0;
    uint32_t depth_limit_ = 0;
};

struct CompileFlags {
    bool caseless = false;
    bool multiline = false;
    bool dotall = false;
    bool jit = false;
    // Matches only at the start offset (with JIT, the same counts towards
    // the match limit there as the unanchored pattern's attempt at that place).
    bool anchored = false;
};
// Caseless, multiline, dotall and JIT: the flags of signatures and ad-hoc patterns.
inline constexpr CompileFlags ALL_FLAGS{true, true, true, true};

// Receives one match's group list, returns the text that replaces the match.
using Replacer = std::function<std::string(const Groups&)>;

// How a single match step runs. `anchored` tries the start offset only;
// `interpreted` matches with the interpreter although the pattern has JIT
// code, so that the match and depth limits count as they do for a pattern
// compiled without JIT (the JIT counts differently and has no depth limit).
struct MatchMode {
    bool anchored = false;
    bool interpreted = false;
};

// A compiled pattern. Immutable after construction; may be shared read-only
// between threads.
class Pcre2Code {
public:
    // Error text: "PCRE2 compile error at offset {}: {}".
    static Result<Pcre2Code> create(std::string_view pattern, CompileFlags flags);

    Pcre2Code(Pcre2Code&& other) noexcept : code_(std::exchange(other.code_, nullptr)), jit_(other.jit_) {}
    Pcre2Code& operator=(Pcre2Code&& other) noexcept;
    Pcre2Code(const Pcre2Code&) = delete;
    Pcre2Code& operator=(const Pcre2Code&) = delete;
    ~Pcre2Code();

    bool is_jit() const { return jit_; }
    // Compiled size in bytes (with JIT code), for cache accounting.
    size_t memory_size() const;

    // Span of the first match from offset 0, exactly as PCRE2 reports pair 0.
    MatchResult<std::optional<Span>> find(std::string_view subject, Pcre2MatchContext& ctx) const;
    MatchResult<std::optional<Groups>> captures(std::string_view subject, Pcre2MatchContext& ctx) const;
    MatchResult<std::optional<Captures>> captures_with_offsets_at(std::string_view subject, size_t start,
                                                                  Pcre2MatchContext& ctx, MatchMode mode = {}) const;
    MatchResult<std::optional<Spans>> captures_offsets_at(std::string_view subject, size_t start,
                                                          Pcre2MatchContext& ctx, MatchMode mode = {}) const;

    // The walking operations never fail: a match error ends the walk and what
    // was produced so far stands.
    std::vector<Groups> captures_iter(std::string_view subject, Pcre2MatchContext& ctx) const;
    std::string replace_all_str_fast(std::string_view subject, Pcre2MatchContext& ctx,
                                     std::string_view replacement) const;
    std::string replace_all(std::string_view subject, Pcre2MatchContext& ctx, const Replacer& replacer) const;

private:
    Pcre2Code(pcre2_real_code_8* code, bool jit) : code_(code), jit_(jit) {}
    // One match step: the PCRE2 result (>= 0 match, -1 no match, else error).
    int match_at(std::string_view subject, size_t start, Pcre2MatchContext& ctx, MatchMode mode = {}) const;

    pcre2_real_code_8* code_;
    bool jit_;
};

}  // namespace kestrion::pcre2_utils

template <>
struct fmt::formatter<kestrion::pcre2_utils::Pcre2AllocationError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(kestrion::pcre2_utils::Pcre2AllocationError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrion::pcre2_utils::to_string(e), ctx);
    }
};

// Debug rendering: "MatchLimit", "DepthLimit", "Other(-2)".
template <>
struct fmt::formatter<kestrion::pcre2_utils::Pcre2MatchError> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const kestrion::pcre2_utils::Pcre2MatchError& e, Ctx& ctx) const {
        using K = kestrion::pcre2_utils::Pcre2MatchError::Kind;
        switch (e.kind) {
            case K::MatchLimit: return fmt::format_to(ctx.out(), "MatchLimit");
            case K::DepthLimit: return fmt::format_to(ctx.out(), "DepthLimit");
            default: return fmt::format_to(ctx.out(), "Other({})", e.code);
        }
    }
};
