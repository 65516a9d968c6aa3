#pragma once
// The PHP sandbox's value model and its one error type.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrion::php_vm::value {

// A shared, copy-on-write PHP byte string. The reference count is not atomic:
// a string and its copies stay on the thread that made them.
class PhpString {
public:
    // Another reference to this thread's interned empty string.
    PhpString() : PhpString(empty()) {}
    // Takes over an owned byte buffer without copying it.
    explicit PhpString(std::string bytes) : rep_(new Rep{1, std::move(bytes)}) {}
    static PhpString from_latin1(std::string_view bytes) { return PhpString(std::string(bytes)); }
    static PhpString empty();
    static PhpString concat(const PhpString& a, const PhpString& b);

    PhpString(const PhpString& o) noexcept : rep_(o.rep_) { ++rep_->refs; }
    PhpString(PhpString&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
    PhpString& operator=(const PhpString& o) noexcept {
        PhpString tmp(o);
        std::swap(rep_, tmp.rep_);
        return *this;
    }
    PhpString& operator=(PhpString&& o) noexcept {
        std::swap(rep_, o.rep_);
        return *this;
    }
    ~PhpString() {
        if (rep_ && --rep_->refs == 0) delete rep_;
    }

    std::string_view bytes() const noexcept { return rep_ ? std::string_view(rep_->bytes) : std::string_view(); }
    std::size_t size() const noexcept { return bytes().size(); }
    // Exclusive access to the bytes; a shared storage is copied first.
    std::string& as_mut_vec();
    // The bytes: the storage itself when this was its only holder, else a copy.
    std::string into_bytes() &&;
    // Valid UTF-8 kept, each invalid sequence replaced by U+FFFD.
    std::string to_string_lossy() const;
    // A new string with "A" to "Z" lower-cased and every other byte unchanged.
    PhpString to_ascii_lowercase() const;

    std::size_t use_count() const noexcept { return rep_ ? rep_->refs : 0; }
    // The address of the shared storage (the identity of a value's string).
    const void* storage() const noexcept { return rep_; }

    // PhpString("abc")
    std::string debug() const;

    friend bool operator==(const PhpString& a, const PhpString& b) noexcept { return a.bytes() == b.bytes(); }

private:
    struct Rep {
        std::size_t refs;
        std::string bytes;
    };
    Rep* rep_;
};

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
