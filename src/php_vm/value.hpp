#pragma once
// The PHP sandbox's value model and its one error type.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrion::php_vm::value {

// The closed set of sandbox errors. Each kind has a fixed message; the
// position of a kind in `Kind` is its tag.
class VmError {
public:
    enum class Kind : uint32_t {
        InstructionLimit,  // count: the instruction limit reached
        EvalDepthLimit,    // count (32-bit): the eval nesting limit reached
        StringSizeLimit,   // count: bytes
        ArraySizeLimit,    // count: entries
        MemoryLimit,       // count: bytes
        ParseError,        // message
        RuntimeError,      // message
        TypeError,         // message
        DivisionByZero,
        Timeout,           // the run's wall-clock deadline has passed
    };

    static VmError instruction_limit(uint64_t n) { return VmError(Kind::InstructionLimit, n); }
    static VmError eval_depth_limit(uint32_t n) { return VmError(Kind::EvalDepthLimit, n); }
    static VmError string_size_limit(uint64_t n) { return VmError(Kind::StringSizeLimit, n); }
    static VmError array_size_limit(uint64_t n) { return VmError(Kind::ArraySizeLimit, n); }
    static VmError memory_limit(uint64_t n) { return VmError(Kind::MemoryLimit, n); }
    static VmError parse_error(std::string m) { return VmError(Kind::ParseError, std::move(m)); }
    static VmError runtime_error(std::string m) { return VmError(Kind::RuntimeError, std::move(m)); }
    static VmError type_error(std::string m) { return VmError(Kind::TypeError, std::move(m)); }
    static VmError division_by_zero() { return VmError(Kind::DivisionByZero, 0); }
    static VmError timeout() { return VmError(Kind::Timeout, 0); }

    VmError(const VmError& o)
        : kind_(o.kind_), count_(o.count_),
          message_(o.message_ ? std::make_unique<std::string>(*o.message_) : nullptr) {}
    VmError(VmError&&) noexcept = default;
    VmError& operator=(const VmError& o) {
        if (this != &o) *this = VmError(o);
        return *this;
    }
    VmError& operator=(VmError&&) noexcept = default;

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Payload of the five counting kinds (0 for the others).
    uint64_t count() const { return count_; }
    // Payload of the three message kinds (empty for the others).
    std::string_view message() const { return message_ ? std::string_view(*message_) : std::string_view(); }

    // "parse error: unexpected end of input", "wall-clock timeout exceeded", ...
    std::string display() const;
    // ParseError("unexpected end of input"), InstructionLimit(5000000), Timeout, ...
    std::string debug() const;

    friend bool operator==(const VmError& a, const VmError& b) {
        return a.kind_ == b.kind_ && a.count_ == b.count_ && a.message() == b.message();
    }

private:
    VmError(Kind k, uint64_t n) : kind_(k), count_(n) {}
    VmError(Kind k, std::string m) : kind_(k), count_(0), message_(std::make_unique<std::string>(std::move(m))) {}

    Kind kind_;
    uint64_t count_;
    // Boxed so that results carrying a VmError stay small.
    std::unique_ptr<std::string> message_;
};

std::string_view kind_name(VmError::Kind kind);

template <typename T = void>
using VmResult = std::expected<T, VmError>;

inline std::unexpected<VmError> vm_fail(VmError e) { return std::unexpected(std::move(e)); }

}  // namespace kestrion::php_vm::value

// "{}" gives the display message, "{:?}" the debug rendering.
template <>
struct fmt::formatter<kestrion::php_vm::value::VmError> {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const kestrion::php_vm::value::VmError& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", debug ? e.debug() : e.display());
    }
};
