#pragma once
// What every builtin family uses to read its arguments and build its answer:
// argument forms through the value model's conversions (never rejected), and
// handlers for fixed answers that read no argument at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "php_vm/builtins/mod.hpp"
#include "php_vm/value.hpp"

namespace kestrion::php_vm::builtins {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

// Argument i exists only when the call has more than i arguments.
inline bool has_arg(Args a, std::size_t i) { return a.size() > i; }
// The string form (a String argument's own shared bytes).
inline PhpString str_arg(Args a, std::size_t i) { return a[i].to_php_string(); }
inline int64_t int_arg(Args a, std::size_t i) { return a[i].to_int(); }
inline bool bool_arg(Args a, std::size_t i) { return a[i].to_bool(); }
// The integer form of argument i, or `dflt` when it is absent.
inline int64_t int_arg_or(Args a, std::size_t i, int64_t dflt) { return has_arg(a, i) ? int_arg(a, i) : dflt; }

// A String answer taking over the bytes (the shared empty string when empty).
inline Answer string_answer(std::string bytes) {
    if (bytes.empty()) return PhpValue(PhpString::empty());
    if (bytes.size() == 1) return PhpValue(PhpString::byte(static_cast<unsigned char>(bytes[0])));
    return PhpValue(PhpString(std::move(bytes)));
}
inline Answer bytes_answer(std::string_view bytes) { return string_answer(std::string(bytes)); }

// An Array with the keys 0, 1, 2, ... in order.
inline PhpValue list_value(std::vector<PhpValue> items) {
    value::PhpMap map;
    map.reserve(items.size());
    int64_t k = 0;
    for (PhpValue& v : items) map.emplace(PhpArrayKey(k++), std::move(v));
    return PhpValue(PhpArray(std::move(map)));
}

// An Array with String keys, in the order given.
inline PhpValue record_value(std::initializer_list<std::pair<std::string_view, PhpValue>> fields) {
    value::PhpMap map;
    map.reserve(fields.size());
    for (const auto& [k, v] : fields) map.emplace(PhpArrayKey::from_bytes(k), v);
    return PhpValue(PhpArray(std::move(map)));
}

// Answers about the values of one call's arrays, computed once per string
// storage: an array may hold a hundred thousand copies of one 10 MiB string,
// and reading every copy again costs that many times its length. Only long
// String values are remembered (their storage is held by the argument for
// the whole call, so its address names it); anything else is computed
// afresh, which is cheaper than a lookup.
template <class T>
class PerStorage {
public:
    static constexpr std::size_t LONG = 256;
    // The storage of a long String value, else none.
    static const void* key(const PhpValue& v) {
        const PhpString* s = v.if_string();
        return s && s->size() >= LONG ? s->storage() : nullptr;
    }
    template <class F>
    T get(const PhpValue& v, F compute) {
        const void* k = key(v);
        if (!k) return compute();
        if (auto it = memo_.find(k); it != memo_.end()) return it->second;
        T answer = compute();
        memo_.emplace(k, answer);
        return answer;
    }
    // The remembered answer for a long String value, if any.
    const T* find(const PhpValue& v) const {
        const void* k = key(v);
        if (!k) return nullptr;
        auto it = memo_.find(k);
        return it == memo_.end() ? nullptr : &it->second;
    }
    void remember(const PhpValue& v, T answer) {
        if (const void* k = key(v)) memo_.emplace(k, std::move(answer));
    }

private:
    std::unordered_map<const void*, T> memo_;
};

// ASCII case mapping only; bytes of 0x80 and above are never letters.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }
inline std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Fixed answers: handlers that look at no argument.
inline Answer answer_null(Args) { return PhpValue(); }
template <bool B>
Answer answer_bool(Args) {
    return PhpValue(B);
}
template <int64_t I>
Answer answer_int(Args) {
    return PhpValue(I);
}
template <double D>
Answer answer_float(Args) {
    return PhpValue(D);
}
template <Literal L>
Answer answer_string(Args) {
    return bytes_answer(L.view());
}
inline Answer answer_empty_array(Args) { return PhpValue(PhpArray()); }

}  // namespace kestrion::php_vm::builtins
