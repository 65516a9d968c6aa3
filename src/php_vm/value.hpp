#pragma once
// The PHP sandbox's value model, its conversions and operators, and its one
// error type.
//
// Values live on the thread of one sandbox run. Strings, arrays and closures
// are shared through plain (non-atomic) reference counts and copied on write,
// so copying a value is O(1) and a change through one holder is never seen
// through another. Objects are handles, as in PHP: every copy is the same
// object. Only an object can come to reach itself; PhpObject::release_since
// breaks such cycles when a run ends. The last release of a nested value frees
// it iteratively.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "php_vm/ast.hpp"

namespace kestrion::php_vm::value {

namespace detail {
// Bytes held by this thread's strings and by the maps of its arrays, objects
// and closures (capacities as of each one's last change), so that a sandbox
// run can be held to its memory limit.
extern thread_local constinit std::uint64_t HELD_BYTES;
// Moves a holder's share of HELD_BYTES from `held` to `now`.
inline void rehold(std::size_t& held, std::size_t now) noexcept {
    HELD_BYTES += now - held;
    held = now;
}
// Marks handed to array storages as they are made and written.
extern thread_local constinit std::uint64_t WRITE_MARKS;
inline std::uint64_t next_write_mark() noexcept { return ++WRITE_MARKS; }
}  // namespace detail

inline std::uint64_t held_bytes() noexcept { return detail::HELD_BYTES; }

// A shared, copy-on-write PHP byte string. The reference count is not atomic:
// a string and its copies stay on the thread that made them.
class PhpString {
public:
    // Another reference to this thread's interned empty string.
    PhpString() : PhpString(empty()) {}
    // Takes over an owned byte buffer without copying it.
    explicit PhpString(std::string bytes) : rep_(new Rep{1, std::move(bytes)}) { rep_->rehold(); }
    static PhpString from_latin1(std::string_view bytes) {
        if (bytes.size() == 1) return byte(static_cast<unsigned char>(bytes[0]));
        return PhpString(std::string(bytes));
    }
    static PhpString empty();
    // The one-byte string of `b`: a reference to this thread's copy, so that
    // string offsets and chr() allocate nothing. Never freed and not counted
    // in the held bytes (a fixed 256 of them); a write copies it first.
    static PhpString byte(unsigned char b) noexcept {
        Rep* table = BYTE_REPS;
        if (!table) [[unlikely]]
            table = make_byte_reps();
        ++table[b].refs;
        return PhpString(&table[b]);
    }
    static PhpString concat(const PhpString& a, const PhpString& b);

    PhpString(const PhpString& o) noexcept : rep_(o.rep_) {
        if (rep_) ++rep_->refs;
    }
    // GCC 12 may follow a value of another kind into this move (see RcHandle).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    PhpString(PhpString&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
#pragma GCC diagnostic pop
    PhpString& operator=(const PhpString& o) noexcept {
        PhpString tmp(o);
        std::swap(rep_, tmp.rep_);
        return *this;
    }
    PhpString& operator=(PhpString&& o) noexcept {
        std::swap(rep_, o.rep_);
        return *this;
    }
    [[gnu::always_inline]] ~PhpString() {
        if (rep_ && --rep_->refs == 0) [[unlikely]]
            release(rep_);
    }

    // A view of the bytes, valid while this handle holds them. A temporary
    // string has no view: one taken from a converted argument would outlive
    // the conversion's storage.
    std::string_view bytes() const& noexcept { return rep_ ? std::string_view(rep_->bytes) : std::string_view(); }
    std::string_view bytes() const&& = delete;
    std::size_t size() const noexcept { return bytes().size(); }
    bool empty_bytes() const noexcept { return size() == 0; }
    // Exclusive access to the bytes; a shared storage is copied first. What
    // the caller grows it by is counted at the next exclusive access.
    std::string& as_mut_vec();
    // Appends in place (a shared storage is copied first) and counts the
    // growth at once.
    void append(std::string_view more);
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
        std::size_t held = 0;
        void rehold() noexcept { detail::rehold(held, sizeof(Rep) + bytes.capacity()); }
    };
    static void release(Rep* r) noexcept;
    // Adopts a reference already counted.
    explicit PhpString(Rep* r) noexcept : rep_(r) {}
    static Rep* make_byte_reps() noexcept;
    static thread_local constinit Rep* BYTE_REPS;
    Rep* rep_;
};

// This thread's interned strings, made on first use and released when the
// thread ends. The string conversions hand out references to them; as the
// slot always holds one reference, a write through as_mut_vec gets a copy.
struct InternedStrings {
    PhpString EMPTY{std::string()};
    PhpString ONE{std::string("1")};
    PhpString ARRAY{std::string("Array")};
    PhpString CLOSURE{std::string("Closure")};
    PhpString DIGITS[10] = {
        PhpString(std::string("0")), PhpString(std::string("1")), PhpString(std::string("2")),
        PhpString(std::string("3")), PhpString(std::string("4")), PhpString(std::string("5")),
        PhpString(std::string("6")), PhpString(std::string("7")), PhpString(std::string("8")),
        PhpString(std::string("9")),
    };
};
const InternedStrings& interned();

inline PhpString PhpString::empty() { return interned().EMPTY; }

class PhpValue;

template <class T>
concept IntegerArg = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// An array key: an integer or a byte string. The integer 1 and the string "1"
// are different keys; folding numeric strings into integers is the
// evaluator's business.
class PhpArrayKey {
public:
    enum class Kind : std::uint8_t { Int, String };

    template <IntegerArg I>
    PhpArrayKey(I i) noexcept : v_(std::in_place_index<0>, static_cast<std::int64_t>(i)) {}
    PhpArrayKey(PhpString s) noexcept : v_(std::in_place_index<1>, std::move(s)) {}
    static PhpArrayKey from_bytes(std::string_view bytes) { return PhpArrayKey(PhpString::from_latin1(bytes)); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_int() const noexcept { return v_.index() == 0; }
    bool is_string() const noexcept { return v_.index() == 1; }
    std::int64_t int_value() const { return std::get<0>(v_); }
    const PhpString& string_value() const { return std::get<1>(v_); }
    // The key as a value: Int or String.
    PhpValue to_value() const;

    // Int(5), String(PhpString("k"))
    std::string debug() const;

    friend bool operator==(const PhpArrayKey&, const PhpArrayKey&) = default;

private:
    std::variant<std::int64_t, PhpString> v_;
};

// The hasher of one array map, seeded afresh for every new map (a copied map
// keeps its seed). Also looks up integers and byte views without a key.
class PhpArrayKeyHash {
public:
    using is_transparent = void;
    PhpArrayKeyHash();
    std::size_t operator()(const PhpArrayKey& k) const noexcept {
        return k.is_int() ? (*this)(k.int_value()) : (*this)(k.string_value().bytes());
    }
    std::size_t operator()(std::int64_t i) const noexcept;
    std::size_t operator()(std::string_view bytes) const noexcept;

private:
    std::uint64_t seed_;
};

struct PhpArrayKeyEq {
    using is_transparent = void;
    bool operator()(const PhpArrayKey& a, const PhpArrayKey& b) const noexcept { return a == b; }
    bool operator()(const PhpArrayKey& a, std::int64_t b) const noexcept { return a.is_int() && a.int_value() == b; }
    bool operator()(std::int64_t a, const PhpArrayKey& b) const noexcept { return (*this)(b, a); }
    bool operator()(const PhpArrayKey& a, std::string_view b) const noexcept {
        return a.is_string() && a.string_value().bytes() == b;
    }
    bool operator()(std::string_view a, const PhpArrayKey& b) const noexcept { return (*this)(b, a); }
};

// The insertion-ordered map of a PHP array. Replacing the value of a present
// key keeps its position; erase keeps the order of the others.
using PhpMap = tsl::ordered_map<PhpArrayKey, PhpValue, PhpArrayKeyHash, PhpArrayKeyEq,
                                std::allocator<std::pair<PhpArrayKey, PhpValue>>,
                                std::vector<std::pair<PhpArrayKey, PhpValue>>>;

// Seeded afresh for every new map, like the array hasher.
class TextHash {
public:
    using is_transparent = void;
    TextHash();
    std::size_t operator()(std::string_view s) const noexcept;

private:
    std::uint64_t seed_;
};
// Properties of an object, captured variables of a closure: no defined order.
using ValueMap = std::unordered_map<std::string, PhpValue, TextHash, std::equal_to<>>;

namespace detail {

// Header of a shared container of values. Once the count reaches zero the
// same word links the node into the thread's list of nodes to free, so that
// freeing a deeply nested value never recurses.
class RcNode {
public:
    RcNode() noexcept : refs_(1) {}
    RcNode(const RcNode&) noexcept : refs_(1) {}
    RcNode& operator=(const RcNode&) = delete;
    virtual ~RcNode() = default;
    virtual RcNode* clone() const = 0;

    union {
        std::size_t refs_;
        RcNode* next_dead_;
    };
};

void free_node(RcNode* n) noexcept;

class RcHandle {
public:
    RcHandle() noexcept = default;
    explicit RcHandle(RcNode* n) noexcept : n_(n) {}
    // GCC 12 follows a value's scalar bits into this copy on paths its kind
    // test rules out and takes them for an address.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    RcHandle(const RcHandle& o) noexcept : n_(o.n_) {
        if (n_) ++n_->refs_;
    }
#pragma GCC diagnostic pop
    RcHandle(RcHandle&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    RcHandle& operator=(const RcHandle& o) noexcept {
        RcHandle tmp(o);
        std::swap(n_, tmp.n_);
        return *this;
    }
    RcHandle& operator=(RcHandle&& o) noexcept {
        std::swap(n_, o.n_);
        return *this;
    }
    ~RcHandle() {
        if (n_ && --n_->refs_ == 0) free_node(n_);
    }

    RcNode* get() const noexcept { return n_; }
    std::size_t use_count() const noexcept { return n_ ? n_->refs_ : 0; }
    // This handle's node, copied first when another handle shares it.
    RcNode* unshare() {
        if (n_->refs_ > 1) {
            RcNode* own = n_->clone();
            --n_->refs_;
            n_ = own;
        }
        return n_;
    }

private:
    RcNode* n_ = nullptr;
};

}  // namespace detail

// A shared, copy-on-write, insertion-ordered PHP array. An empty array holds
// no storage until its first write.
class PhpArray {
public:
    PhpArray() noexcept = default;
    // Wraps a built map without copying it.
    PhpArray(PhpMap map);

    const PhpMap& map() const noexcept;
    // Exclusive access to the map; a shared map is copied first (keys and
    // values by their copy rules), which gives this handle a new storage.
    // What the caller grows it by is counted at the next exclusive access or
    // at count_growth.
    PhpMap& as_mut_map();
    // Counts the growth of the map since the last exclusive access.
    void count_growth() noexcept;
    // Changes at every exclusive access and is never the same for two
    // storages of this thread: state kept about a map's contents is current
    // while the mark is unchanged. 0 for an array never written.
    std::uint64_t write_mark() const noexcept;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    const PhpValue* get(const PhpArrayKey& key) const;
    const PhpValue* get(std::int64_t key) const;
    const PhpValue* get(std::string_view key) const;
    auto begin() const noexcept;
    auto end() const noexcept;

    std::size_t use_count() const noexcept { return rep_.use_count(); }
    // The address of the shared storage; null for an array never written.
    const void* storage() const noexcept { return rep_.get(); }

    // PhpArray({Int(0): String(PhpString("a"))})
    std::string debug() const;

private:
    struct Rep;
    detail::RcHandle rep_;
};

// An object: a class name and its properties. Objects are handles, as in
// PHP: every copy (a variable, an argument, an array element, $this) is the
// same object, and a change through one is seen through all.
class PhpObject {
public:
    explicit PhpObject(std::string class_name);
    PhpObject(std::string class_name, ValueMap properties);
    // Moving leaves the source a valid copy, so no object handle is ever empty.
    PhpObject(const PhpObject&) noexcept = default;
    PhpObject(PhpObject&& o) noexcept : rep_(o.rep_) {}
    PhpObject& operator=(const PhpObject&) noexcept = default;
    PhpObject& operator=(PhpObject&& o) noexcept {
        rep_ = o.rep_;
        return *this;
    }

    const std::string& class_name() const noexcept;
    const ValueMap& properties() const noexcept;
    const PhpValue* property(std::string_view name) const;
    // The object's own members, shared by every copy.
    std::string& as_mut_class_name();
    ValueMap& as_mut_properties();

    std::size_t use_count() const noexcept { return rep_.use_count(); }
    // The same for every copy of one object.
    const void* identity() const noexcept { return rep_.get(); }

    // The serial number the next object made on this thread gets.
    static std::uint64_t next_serial() noexcept;
    // Empties the properties of every live object made on this thread with
    // a serial number from `serial` on, so that objects that reach
    // themselves are freed once their holders let go.
    static void release_since(std::uint64_t serial);

private:
    struct Rep;
    explicit PhpObject(Rep* adopted) noexcept;
    // This thread's live objects, in the order they were made.
    static void link(Rep* r) noexcept;
    static void unlink(Rep* r) noexcept;
    detail::RcHandle rep_;
};

// A closure: the parameter list and body shared with the syntax tree and
// every copy, and its own map of captured variables.
class PhpClosure {
public:
    PhpClosure(ast::Shared<ast::ParamList> params, ast::Shared<ast::StmtList> body);
    PhpClosure(ast::Shared<ast::ParamList> params, ast::Shared<ast::StmtList> body, ValueMap captured);
    PhpClosure(const PhpClosure&) noexcept = default;
    PhpClosure(PhpClosure&& o) noexcept : rep_(o.rep_) {}
    PhpClosure& operator=(const PhpClosure&) noexcept = default;
    PhpClosure& operator=(PhpClosure&& o) noexcept {
        rep_ = o.rep_;
        return *this;
    }

    const ast::Shared<ast::ParamList>& params() const noexcept;
    const ast::Shared<ast::StmtList>& body() const noexcept;
    const ValueMap& captured() const noexcept;
    ValueMap& as_mut_captured();

    std::size_t use_count() const noexcept { return rep_.use_count(); }

private:
    struct Rep;
    detail::RcHandle rep_;
};

// The numeric view of a value: a signed 64-bit integer or a 64-bit float.
class PhpNumber {
public:
    enum class Kind : std::uint8_t { Int, Float };

    template <IntegerArg I>
    constexpr PhpNumber(I i) noexcept : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {}
    template <std::floating_point F>
    constexpr PhpNumber(F f) noexcept : kind_(Kind::Float), f_(static_cast<double>(f)) {}

    Kind kind() const noexcept { return kind_; }
    bool is_int() const noexcept { return kind_ == Kind::Int; }
    bool is_float() const noexcept { return kind_ == Kind::Float; }
    std::int64_t int_value() const noexcept { return i_; }
    double float_value() const noexcept { return f_; }
    // The number as a float (an integer to the nearest float).
    double to_float() const noexcept { return is_int() ? static_cast<double>(i_) : f_; }

    // Int(5), Float(1.5)
    std::string debug() const;

    // Same kind and value; floats compare as IEEE floats.
    friend bool operator==(const PhpNumber& a, const PhpNumber& b) noexcept {
        return a.kind_ == b.kind_ && (a.is_int() ? a.i_ == b.i_ : a.f_ == b.f_);
    }

private:
    Kind kind_;
    union {
        std::int64_t i_;
        double f_;
    };
};

// Whitespace of PHP values: tab, line feed, form feed, carriage return and
// space; the vertical tab is not whitespace.
constexpr bool is_php_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The integer value of a numeric prefix: whitespace skipped, optional sign,
// "0x" hexadecimal (wrapping) or decimal digits; 0 without a digit, and 0 for a
// decimal prefix outside the 64-bit range (only -9223372036854775808 reads).
std::int64_t parse_leading_int(std::string_view bytes);
// The float value of a numeric prefix (sign, digits, one point, one exponent).
// The scanned prefix must parse as a whole or the result is 0.0 ("1e" is 0.0);
// no words, no hexadecimal.
double parse_leading_float(std::string_view bytes);
// Whether the whole string, whitespace trimmed, is a number: a 64-bit decimal
// integer, a float with a point or an exponent, or "0x" and a 64-bit
// hexadecimal integer.
std::optional<PhpNumber> parse_numeric_string(std::string_view bytes);

// A PHP value. 16 bytes: a kind tag and an 8-byte payload. Scalars are
// copied as their bits and strings as one handle; only arrays, objects and
// closures go through a dispatch on the kind.
class PhpValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Array, Object, Closure };

    PhpValue() noexcept : kind_(tag(Kind::Null)), bits_(0) {}
    template <std::same_as<bool> B>
    PhpValue(B b) noexcept : kind_(tag(Kind::Bool)), bits_(b ? 1 : 0) {}
    template <IntegerArg I>
    PhpValue(I i) noexcept : kind_(tag(Kind::Int)), bits_(static_cast<std::uint64_t>(static_cast<std::int64_t>(i))) {}
    template <std::floating_point F>
    PhpValue(F f) noexcept : kind_(tag(Kind::Float)), bits_(std::bit_cast<std::uint64_t>(static_cast<double>(f))) {}
    PhpValue(PhpString s) noexcept : kind_(tag(Kind::String)) { new (&s_) PhpString(std::move(s)); }
    PhpValue(PhpArray a) noexcept : kind_(tag(Kind::Array)) { new (&a_) PhpArray(std::move(a)); }
    PhpValue(PhpObject o) noexcept : kind_(tag(Kind::Object)) { new (&o_) PhpObject(std::move(o)); }
    PhpValue(PhpClosure c) noexcept : kind_(tag(Kind::Closure)) { new (&c_) PhpClosure(std::move(c)); }
    PhpValue(PhpNumber n) noexcept
        : kind_(tag(n.is_int() ? Kind::Int : Kind::Float)),
          bits_(n.is_int() ? static_cast<std::uint64_t>(n.int_value()) : std::bit_cast<std::uint64_t>(n.float_value())) {}
    // A String holding a copy of the bytes.
    static PhpValue from_bytes(std::string_view bytes) { return PhpValue(PhpString::from_latin1(bytes)); }

    [[gnu::always_inline]] PhpValue(const PhpValue& o) noexcept : kind_(o.kind_) {
        if (kind_ <= tag(Kind::Float)) bits_ = o.bits_;
        else if (kind_ == tag(Kind::String)) new (&s_) PhpString(o.s_);
        else copy_container(o);
    }
    // A moved-from value keeps its kind: an empty string or array, the same
    // object or closure.
    [[gnu::always_inline]] PhpValue(PhpValue&& o) noexcept : kind_(o.kind_) {
        if (kind_ <= tag(Kind::Float)) bits_ = o.bits_;
        else if (kind_ == tag(Kind::String)) new (&s_) PhpString(std::move(o.s_));
        else move_container(o);
    }
    // A scalar has nothing to release: it takes the source as a new value.
    [[gnu::always_inline]] PhpValue& operator=(const PhpValue& o) noexcept {
        if (kind_ <= tag(Kind::Float)) {
            kind_ = o.kind_;
            if (kind_ <= tag(Kind::Float)) bits_ = o.bits_;
            else if (kind_ == tag(Kind::String)) new (&s_) PhpString(o.s_);
            else copy_container(o);
        } else {
            copy_assign_slow(o);
        }
        return *this;
    }
    [[gnu::always_inline]] PhpValue& operator=(PhpValue&& o) noexcept {
        if (kind_ <= tag(Kind::Float)) {
            kind_ = o.kind_;
            if (kind_ <= tag(Kind::Float)) bits_ = o.bits_;
            else if (kind_ == tag(Kind::String)) new (&s_) PhpString(std::move(o.s_));
            else move_container(o);
        } else if (kind_ == tag(Kind::String) && o.kind_ == tag(Kind::String)) {
            s_ = std::move(o.s_);
        } else {
            move_assign_slow(std::move(o));
        }
        return *this;
    }
    [[gnu::always_inline]] ~PhpValue() {
        if (kind_ == tag(Kind::String)) s_.~PhpString();
        else if (kind_ > tag(Kind::Float)) destroy_container();
    }

    Kind kind() const noexcept { return static_cast<Kind>(kind_); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_closure() const noexcept { return kind() == Kind::Closure; }

    // The payload of a value of that kind (std::bad_variant_access otherwise).
    bool bool_value() const {
        expect(Kind::Bool);
        return bits_ != 0;
    }
    std::int64_t int_value() const {
        expect(Kind::Int);
        return static_cast<std::int64_t>(bits_);
    }
    double float_value() const {
        expect(Kind::Float);
        return std::bit_cast<double>(bits_);
    }
    const PhpString& string_value() const {
        expect(Kind::String);
        return s_;
    }
    PhpString& string_value() {
        expect(Kind::String);
        return s_;
    }
    const PhpArray& array_value() const {
        expect(Kind::Array);
        return a_;
    }
    PhpArray& array_value() {
        expect(Kind::Array);
        return a_;
    }
    const PhpObject& object_value() const {
        expect(Kind::Object);
        return o_;
    }
    PhpObject& object_value() {
        expect(Kind::Object);
        return o_;
    }
    const PhpClosure& closure_value() const {
        expect(Kind::Closure);
        return c_;
    }
    PhpClosure& closure_value() {
        expect(Kind::Closure);
        return c_;
    }

    // The payload when the value is of that kind, else null.
    const PhpString* if_string() const noexcept { return kind_ == tag(Kind::String) ? &s_ : nullptr; }
    PhpString* if_string() noexcept { return kind_ == tag(Kind::String) ? &s_ : nullptr; }
    const PhpArray* if_array() const noexcept { return kind_ == tag(Kind::Array) ? &a_ : nullptr; }
    PhpArray* if_array() noexcept { return kind_ == tag(Kind::Array) ? &a_ : nullptr; }
    const PhpObject* if_object() const noexcept { return kind_ == tag(Kind::Object) ? &o_ : nullptr; }
    PhpObject* if_object() noexcept { return kind_ == tag(Kind::Object) ? &o_ : nullptr; }
    const PhpClosure* if_closure() const noexcept { return kind_ == tag(Kind::Closure) ? &c_ : nullptr; }
    PhpClosure* if_closure() noexcept { return kind_ == tag(Kind::Closure) ? &c_ : nullptr; }

    // Conversions. None fails; the string forms of null, booleans, digits 0-9,
    // strings, arrays and closures share existing storage.
    std::optional<PhpNumber> as_numeric() const;
    PhpString to_php_string() const {
        if (kind_ == tag(Kind::String)) return s_;
        return converted_string();
    }
    std::int64_t to_int() const {
        if (kind_ == tag(Kind::Int)) return static_cast<std::int64_t>(bits_);
        return converted_int();
    }
    double to_float() const;
    bool to_bool() const;

    // The numeric operand of + - * / (strings by their leading number).
    PhpNumber arithmetic_numeric() const;

    // Operators: the operands are left unchanged; none fails. Integer
    // arithmetic wraps; division and remainder by zero give Bool(false).
    static PhpValue add(const PhpValue& l, const PhpValue& r);
    static PhpValue sub(const PhpValue& l, const PhpValue& r);
    static PhpValue mul(const PhpValue& l, const PhpValue& r);
    static PhpValue div(const PhpValue& l, const PhpValue& r);
    static PhpValue modulo(const PhpValue& l, const PhpValue& r);
    static PhpValue bitwise_xor(const PhpValue& l, const PhpValue& r);
    // No size limit here: the evaluator's concatenation enforces it.
    static PhpValue concat(const PhpValue& l, const PhpValue& r);
    // PHP ==.
    static bool eq_loose(const PhpValue& l, const PhpValue& r);
    // PHP <: numbers (numeric strings included) as floats, else string forms
    // byte by byte.
    static bool less_than(const PhpValue& l, const PhpValue& r);

    // Null, Bool(true), Int(-3), Float(1.5), String(PhpString("abc")),
    // Array(PhpArray({...})), Object { class_name: "Foo", properties: {...} },
    // Closure { params: [...], body: [...], captured: {...} }
    std::string debug() const;

private:
    PhpString converted_string() const;
    std::int64_t converted_int() const;
    static constexpr std::uint32_t tag(Kind k) noexcept { return static_cast<std::uint32_t>(k); }
    void expect(Kind k) const {
        if (kind_ != tag(k)) [[unlikely]]
            throw std::bad_variant_access();
    }
    // Arrays, objects and closures, by their handles' own rules.
    void copy_container(const PhpValue& o) noexcept {
        switch (kind()) {
            case Kind::Array: new (&a_) PhpArray(o.a_); break;
            case Kind::Object: new (&o_) PhpObject(o.o_); break;
            case Kind::Closure: new (&c_) PhpClosure(o.c_); break;
            default: __builtin_unreachable();
        }
    }
    void move_container(PhpValue& o) noexcept {
        switch (kind()) {
            case Kind::Array: new (&a_) PhpArray(std::move(o.a_)); break;
            case Kind::Object: new (&o_) PhpObject(std::move(o.o_)); break;
            case Kind::Closure: new (&c_) PhpClosure(std::move(o.c_)); break;
            default: __builtin_unreachable();
        }
    }
    void destroy_container() noexcept {
        switch (kind()) {
            case Kind::Array: a_.~PhpArray(); break;
            case Kind::Object: o_.~PhpObject(); break;
            case Kind::Closure: c_.~PhpClosure(); break;
            default: __builtin_unreachable();
        }
    }
    // A copy first: `o` may live inside this value.
    void copy_assign_slow(const PhpValue& o) noexcept {
        PhpValue tmp(o);
        *this = std::move(tmp);
    }
    // Same kinds assign as their payloads do; others destroy and take over.
    void move_assign_slow(PhpValue&& o) noexcept {
        if (kind_ == o.kind_) {
            switch (kind()) {
                case Kind::Array: a_ = std::move(o.a_); break;
                case Kind::Object: o_ = std::move(o.o_); break;
                case Kind::Closure: c_ = std::move(o.c_); break;
                default: __builtin_unreachable();
            }
            return;
        }
        PhpValue tmp(std::move(o));
        this->~PhpValue();
        new (this) PhpValue(std::move(tmp));
    }

    // Wider than Kind: a byte-sized member may alias any store, which keeps
    // the compiler from knowing a value's kind across one.
    std::uint32_t kind_;
    union {
        // Bool (0 or 1), Int (two's complement) and Float (IEEE bits); Null 0.
        std::uint64_t bits_;
        PhpString s_;
        PhpArray a_;
        PhpObject o_;
        PhpClosure c_;
    };
};

// PHP ===: same kind and equal scalar or bytes (floats as IEEE floats).
// Arrays and closures are never identical, not even to themselves; an object
// is identical to itself (any copy of it) only.
bool identical(const PhpValue& l, const PhpValue& r);

// ---- container storage ----

namespace detail {
// When set, told the address of each array storage of this thread as it is
// freed: state kept by storage address (the builtins' internal array
// pointers) must not pass to a later storage made at the same address.
extern thread_local void (*ON_ARRAY_FREED)(const void* storage) noexcept;

// The storage of a map as held bytes: its entries and its bucket array.
inline std::size_t map_bytes(const PhpMap& m) noexcept {
    return m.values_container().capacity() * sizeof(PhpMap::value_type) + m.bucket_count() * 8;
}
inline std::size_t map_bytes(const ValueMap& m) noexcept {
    return m.size() * (sizeof(ValueMap::value_type) + 2 * sizeof(void*)) + m.bucket_count() * sizeof(void*);
}
}  // namespace detail

// Each container storage holds its share of HELD_BYTES from its making (and
// from its last exclusive access, which may change it) to its end.
struct PhpArray::Rep final : detail::RcNode {
    PhpMap map;
    std::size_t held = 0;
    std::uint64_t write_mark = detail::next_write_mark();
    Rep() = default;
    explicit Rep(PhpMap m) : map(std::move(m)) { rehold(); }
    Rep(const Rep& o) : RcNode(o), map(o.map) { rehold(); }
    ~Rep() override {
        detail::HELD_BYTES -= held;
        if (detail::ON_ARRAY_FREED) detail::ON_ARRAY_FREED(this);
    }
    RcNode* clone() const override { return new Rep(*this); }
    void rehold() noexcept { detail::rehold(held, detail::map_bytes(map)); }
};

struct PhpObject::Rep final : detail::RcNode {
    std::string class_name;
    ValueMap properties;
    std::size_t held = 0;
    std::uint64_t serial = 0;
    Rep* live_prev = nullptr;
    Rep* live_next = nullptr;
    Rep(std::string c, ValueMap p) : class_name(std::move(c)), properties(std::move(p)) {
        rehold();
        link(this);
    }
    Rep(const Rep& o) : RcNode(o), class_name(o.class_name), properties(o.properties) {
        rehold();
        link(this);
    }
    ~Rep() override {
        unlink(this);
        detail::HELD_BYTES -= held;
    }
    RcNode* clone() const override { return new Rep(*this); }
    void rehold() noexcept { detail::rehold(held, detail::map_bytes(properties)); }
};

struct PhpClosure::Rep final : detail::RcNode {
    ast::Shared<ast::ParamList> params;
    ast::Shared<ast::StmtList> body;
    ValueMap captured;
    std::size_t held = 0;
    Rep(ast::Shared<ast::ParamList> p, ast::Shared<ast::StmtList> b, ValueMap c)
        : params(std::move(p)), body(std::move(b)), captured(std::move(c)) {
        rehold();
    }
    Rep(const Rep& o) : RcNode(o), params(o.params), body(o.body), captured(o.captured) { rehold(); }
    ~Rep() override { detail::HELD_BYTES -= held; }
    RcNode* clone() const override { return new Rep(*this); }
    void rehold() noexcept { detail::rehold(held, detail::map_bytes(captured)); }
};

namespace detail {
const PhpMap& empty_map() noexcept;
}

inline const PhpMap& PhpArray::map() const noexcept {
    return rep_.get() ? static_cast<const Rep*>(rep_.get())->map : detail::empty_map();
}
inline std::uint64_t PhpArray::write_mark() const noexcept {
    return rep_.get() ? static_cast<const Rep*>(rep_.get())->write_mark : 0;
}
inline std::size_t PhpArray::size() const noexcept {
    return rep_.get() ? static_cast<const Rep*>(rep_.get())->map.size() : 0;
}
inline auto PhpArray::begin() const noexcept { return map().begin(); }
inline auto PhpArray::end() const noexcept { return map().end(); }

inline const std::string& PhpObject::class_name() const noexcept {
    return static_cast<const Rep*>(rep_.get())->class_name;
}
inline const ValueMap& PhpObject::properties() const noexcept {
    return static_cast<const Rep*>(rep_.get())->properties;
}
inline const ast::Shared<ast::ParamList>& PhpClosure::params() const noexcept {
    return static_cast<const Rep*>(rep_.get())->params;
}
inline const ast::Shared<ast::StmtList>& PhpClosure::body() const noexcept {
    return static_cast<const Rep*>(rep_.get())->body;
}
inline const ValueMap& PhpClosure::captured() const noexcept {
    return static_cast<const Rep*>(rep_.get())->captured;
}

inline PhpValue PhpArrayKey::to_value() const {
    if (is_int()) return PhpValue(int_value());
    return PhpValue(string_value());
}

// ---- errors ----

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

namespace detail {
template <class T>
struct DebugFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <class Ctx>
    auto format(const T& v, Ctx& ctx) const {
        std::string s = v.debug();
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
}  // namespace detail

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

// Values have only the debug rendering; "{}" and "{:?}" both give it.
template <>
struct fmt::formatter<kestrion::php_vm::value::PhpValue>
    : kestrion::php_vm::value::detail::DebugFormatter<kestrion::php_vm::value::PhpValue> {};
template <>
struct fmt::formatter<kestrion::php_vm::value::PhpString>
    : kestrion::php_vm::value::detail::DebugFormatter<kestrion::php_vm::value::PhpString> {};
template <>
struct fmt::formatter<kestrion::php_vm::value::PhpArray>
    : kestrion::php_vm::value::detail::DebugFormatter<kestrion::php_vm::value::PhpArray> {};
template <>
struct fmt::formatter<kestrion::php_vm::value::PhpArrayKey>
    : kestrion::php_vm::value::detail::DebugFormatter<kestrion::php_vm::value::PhpArrayKey> {};
template <>
struct fmt::formatter<kestrion::php_vm::value::PhpNumber>
    : kestrion::php_vm::value::detail::DebugFormatter<kestrion::php_vm::value::PhpNumber> {};
