/*
 * Parses PHP's serialized text into values and writes values out as JSON text. Parsing is
 * recursive descent over one shared position: the type letter picks a branch, and arrays and
 * objects read their keys and elements through php_unserialize one level deeper, so a failure in a
 * nested value fails the whole read. Encoding walks the value and appends to one output string,
 * comparing its size with the limit as it goes, so it stops soon after passing it. Both directions
 * recurse through maybe_grow because nesting follows the data. A thread-local set of open objects
 * ends the walk when an object contains itself.
 */
#include "php_vm/builtins/serialize.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "php_vm/builtins/math.hpp"
#include "utils/hex.hpp"
#include "utils/number.hpp"
#include "utils/stack.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using utils::hex::digit_value;
using Value = std::optional<PhpValue>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then decimal digits, within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view f) {
    bool neg = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
        neg = f[0] == '-';
        f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    // The negative range reaches one further, to 2^63, so -9223372036854775808 is accepted while
    // the same digits without the sign are not.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (char c : f) {
        if (!is_digit(c)) return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d can neither pass the limit nor wrap. With the
        // positive limit and d = 8 the bound is 922337203685477579, so v = 922337203685477580 is
        // refused; with d = 7 the bound is one higher and the largest int64 still parses.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negated while still unsigned, because 2^63 has no positive signed form to negate.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Integers and strings become keys directly; a value of another kind read in key position, such as
// a bool or an array, is keyed by its string form.
PhpArrayKey key_of(const PhpValue& v) {
    if (v.is_int()) return PhpArrayKey(v.int_value());
    if (const PhpString* s = v.if_string()) return PhpArrayKey(*s);
    return PhpArrayKey(v.to_php_string());
}

// A cursor over the input that holds the caller's position by reference. Nested php_unserialize
// calls move the same variable, so after one returns, reading goes on right behind the value it
// consumed.
class Reader {
public:
    Reader(std::string_view in, std::size_t& pos) : in_(in), pos_(pos) {}

    bool expect(char c) {
        if (pos_ < in_.size() && in_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // For punctuation that may be absent: text that stops right after a string's bytes, without
    // its closing quote and semicolon, still reads.
    void skip_if(char c) { expect(c); }

    // The bytes up to the next `stop`, which is consumed.
    std::optional<std::string_view> field(char stop) {
        // When the stop byte is not found the position stays where it was.
        std::size_t e = in_.find(stop, pos_);
        if (e == std::string_view::npos) return std::nullopt;
        std::string_view f = in_.substr(pos_, e - pos_);
        pos_ = e + 1;
        return f;
    }
    std::optional<uint64_t> count(char stop) {
        std::optional<std::string_view> f = field(stop);
        return f ? utils::parse_u64(*f) : std::nullopt;
    }

    // Relies on the position not being past the end, since the unsigned subtraction would
    // otherwise wrap to a huge number.
    std::size_t left() const { return in_.size() - pos_; }
    std::string_view take(std::size_t n) {
        std::string_view s = in_.substr(pos_, n);
        // Advances by the full n even though substr shortens its view at the end of the input, so
        // the caller compares n with left() first.
        pos_ += n;
        return s;
    }
    void skip(std::size_t n) { pos_ += n; }
    bool at_end() const { return pos_ >= in_.size(); }

    // `count` key and value pairs up to the end of the input, then "}".
    Value pairs(uint64_t count, uint32_t depth) {
        value::PhpMap map;
        // The end of the input also ends the loop, so a huge count costs no more than the bytes
        // present. "a:2:{i:0;i:7;" gives an array with the one pair 0 => 7, whereas a "}" in place
        // of the second key fails the read, because no value starts with it.
        for (uint64_t k = 0; k < count && !at_end(); ++k) {
            // Goes through php_unserialize and not the inner form, as that is where depth is
            // limited and where a missing value at the end of the input is caught.
            Value key = php_unserialize(in_, pos_, depth + 1);
            if (!key) return std::nullopt;
            Value element = php_unserialize(in_, pos_, depth + 1);
            if (!element) return std::nullopt;
            // A repeated key keeps the value read last.
            map.insert_or_assign(key_of(*key), std::move(*element));
        }
        skip_if('}');
        return PhpValue(PhpArray(std::move(map)));
    }

private:
    std::string_view in_;
    std::size_t& pos_;
};

// Reads one value by its type letter. On failure the position is left wherever reading stopped, so
// it means something only after a success.
Value read_inner(std::string_view in, std::size_t& pos, uint32_t depth) {
    Reader r(in, pos);
    if (r.at_end()) return std::nullopt;
    const char kind = in[pos++];
    switch (kind) {
        case 'N':
            if (!r.expect(';')) return std::nullopt;
            return PhpValue();
        case 'b': {
            // The end check protects the direct read on the next line. A byte other than '1' there
            // gives false.
            if (!r.expect(':') || r.at_end()) return std::nullopt;
            bool b = in[pos++] == '1';
            if (!r.expect(';')) return std::nullopt;
            return PhpValue(b);
        }
        case 'i': {
            if (!r.expect(':')) return std::nullopt;
            std::optional<std::string_view> f = r.field(';');
            std::optional<int64_t> v = f ? parse_i64(*f) : std::nullopt;
            if (!v) return std::nullopt;
            return PhpValue(*v);
        }
        case 'd': {
            if (!r.expect(':')) return std::nullopt;
            std::optional<std::string_view> f = r.field(';');
            std::optional<double> v = f ? whole_decimal_float(*f) : std::nullopt;
            if (!v) return std::nullopt;
            return PhpValue(*v);
        }
        case 's':
        case 'S': {
            if (!r.expect(':')) return std::nullopt;
            std::optional<uint64_t> len = r.count(':');
            // The length counts bytes and is checked before they are taken. The content is not
            // searched for its end, so quotes and semicolons inside it need no escaping:
            // s:3:"a;b"; gives a;b.
            if (!len || !r.expect('"') || *len > r.left()) return std::nullopt;
            std::string_view bytes = r.take(static_cast<std::size_t>(*len));
            r.skip_if('"');
            r.skip_if(';');
            // In the S form the length covers the text before unescaping: the three bytes \41
            // become the single byte A.
            if (kind == 'S') return string_answer(php_unserialize_unescape(bytes)).value();
            return PhpValue::from_bytes(bytes);
        }
        case 'a': {
            if (!r.expect(':')) return std::nullopt;
            std::optional<uint64_t> count = r.count(':');
            if (!count || !r.expect('{')) return std::nullopt;
            return r.pairs(*count, depth);
        }
        case 'O': {
            if (!r.expect(':')) return std::nullopt;
            std::optional<uint64_t> len = r.count(':');
            // The name must end before the input does, so the position never
            // runs past it; its bytes are not looked at.
            if (!len || !r.expect('"') || *len >= r.left()) return std::nullopt;
            r.skip(static_cast<std::size_t>(*len));
            r.skip_if('"');
            r.skip_if(':');
            std::optional<uint64_t> count = r.count(':');
            if (!count || !r.expect('{')) return std::nullopt;
            return r.pairs(*count, depth);
        }
        case 'R':
        case 'r': {
            if (!r.expect(':')) return std::nullopt;
            // References are not resolved and read as null. Without the closing semicolon the rest
            // of the input is used up, which also ends the pair loops around this value.
            if (!r.field(';')) pos = in.size();
            return PhpValue();
        }
        default:
            return std::nullopt;
    }
}

// ---- JSON ----

void append_json_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in plain notation: 1e-7 is 0.0000001.
    char buf[512];
    // Fixed notation needs at most about 330 characters for a double, for the tiniest ones, so the
    // buffer is large enough and the error code is not looked at. A whole number gets no decimal
    // point: 3.0 is written as 3.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    out += '"';
}

// True when the keys are 0, 1, 2 and so on in that order; the same keys in another order make it a
// JSON object. An empty array counts as a list and is written as [].
bool is_list(const PhpArray& a) {
    int64_t expected = 0;
    for (const auto& [key, v] : a)
        if (!key.is_int() || key.int_value() != expected++) return false;
    return true;
}

bool encode(const PhpValue& v, std::string& out, std::size_t limit);

bool encode_array(const PhpArray& a, std::string& out, std::size_t limit) {
    const bool list = is_list(a);
    out += list ? '[' : '{';
    bool first = true;
    for (const auto& [key, element] : a) {
        if (!first) out += ',';
        first = false;
        if (!list) {
            out += '"';
            if (key.is_int()) out += std::to_string(key.int_value());
            else out += key.string_value().bytes();
            out += "\":";
        }
        // Stops at the first failure, leaving a half-written text in `out` that the caller has to
        // discard.
        if (!encode(element, out, limit)) return false;
    }
    out += list ? ']' : '}';
    return out.size() <= limit;
}

// The objects being encoded, outermost first: one met again reaches itself,
// which JSON cannot show (PHP refuses it too).
thread_local std::unordered_set<const void*> OPEN_OBJECTS;

bool encode_object(const value::PhpObject& o, std::string& out, std::size_t limit) {
    // Insertion fails when this object is already open further out. The same object met twice side
    // by side is accepted, since it has been closed in between.
    if (!OPEN_OBJECTS.insert(o.identity()).second) return false;
    // The destructor takes the object out on every way of leaving, the early false included. An
    // identity left behind would make later encodings on this thread refuse that object.
    struct Close {
        const void* id;
        ~Close() { OPEN_OBJECTS.erase(id); }
    } close{o.identity()};
    out += '{';
    bool first = true;
    for (const auto& [name, property] : o.properties()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
        if (!encode(property, out, limit)) return false;
    }
    out += '}';
    return out.size() <= limit;
}

// The limit is compared after appending, so `out` may exceed it by one scalar's text before false
// is returned.
bool encode(const PhpValue& v, std::string& out, std::size_t limit) {
    switch (v.kind()) {
        case PhpValue::Kind::Null:
        case PhpValue::Kind::Closure: out += "null"; break;
        case PhpValue::Kind::Bool: out += v.bool_value() ? "true" : "false"; break;
        case PhpValue::Kind::Int: out += std::to_string(v.int_value()); break;
        case PhpValue::Kind::Float: append_json_float(out, v.float_value()); break;
        case PhpValue::Kind::String: append_json_string(out, v.string_value().bytes()); break;
        case PhpValue::Kind::Array:
            return utils::stack::maybe_grow([&] { return encode_array(v.array_value(), out, limit); });
        case PhpValue::Kind::Object:
            return utils::stack::maybe_grow([&] { return encode_object(v.object_value(), out, limit); });
    }
    return out.size() <= limit;
}

// Answers with the argument itself and not with serialized text.
Answer php_serialize(Args a) {
    if (!has_arg(a, 0)) return PhpValue();
    return a[0];
}

// print_r and var_export print nothing and give the string form, whatever the flag.
Answer php_print_r(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(a[0].to_php_string());
}

constexpr BuiltinCase CASES[] = {
    {"serialize", php_serialize},
    {"unserialize", builtin_unserialize},
    {"json_encode", builtin_json_encode},
    {"json_decode", answer_null},
    {"print_r", php_print_r},
    {"var_export", php_print_r},
    {"var_dump", answer_null},
};

}  // namespace

BuiltinTable serialization_builtins() { return CASES; }

std::string php_unserialize_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text; otherwise the backslash is copied as it is. A
        // decoded byte is not read again, so \5c41 becomes a backslash followed by 41.
        if (s[i] == '\\' && i + 2 < s.size() && digit_value(s[i + 1]) >= 0 && digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>((digit_value(s[i + 1]) << 4) | digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<PhpValue> php_unserialize_inner(std::string_view input, std::size_t& pos, uint32_t depth) {
    return read_inner(input, pos, depth);
}

std::optional<PhpValue> php_unserialize(std::string_view input, std::size_t& pos, uint32_t depth) {
    // Depth is checked before recursing, so nesting is cut off at a fixed level whatever the input
    // holds.
    if (pos >= input.size() || depth >= UNSERIALIZE_MAX_DEPTH) return std::nullopt;
    return utils::stack::maybe_grow([&] { return php_unserialize_inner(input, pos, depth); });
}

Answer builtin_unserialize(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    if (s.empty_bytes()) return PhpValue(false);
    std::size_t pos = 0;
    // Starts with the inner form at depth 0, as the empty input has been answered above. The
    // position is not compared with the end afterwards, so bytes after the first value are
    // ignored: "i:5;xyz" gives 5.
    Value v = utils::stack::maybe_grow([&] { return php_unserialize_inner(s.bytes(), pos, 0); });
    if (!v) return PhpValue(false);
    return std::move(*v);
}

Answer builtin_json_encode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string out;
    // False covers both a text past the run's string limit and an object that contains itself.
    if (!json_encode_value(a[0], out, VM_BUILTIN_LIMITS.max_string_size)) return PhpValue(false);
    return string_answer(std::move(out));
}

bool json_encode_value(const PhpValue& v, std::string& out, std::size_t limit) { return encode(v, out, limit); }

}  // namespace kestrion::php_vm::builtins
