/*
 * Looks values and keys up in arrays, filters one array by another, and moves or reads the array
 * pointer. A handler gets the call's arguments and returns a value, or no value when it does not
 * handle such arguments; CASES ties PHP names to handlers. Value searches share one loose
 * comparison, and the diff and intersect family shares two filters whose template flag picks keep
 * or drop. The pointer functions keep their position in ARRAY_PTR_POINTERS, this thread's table
 * keyed by array storage, so one call's move shows in the next call on the same storage. The
 * argument arrays themselves are not written.
 */
#include "php_vm/builtins/array_search.hpp"

#include <string_view>
#include <vector>

#include <tsl/ordered_set.h>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using value::PhpMap;

// PHP's == with one needle against many values. A String needle's numeric
// readings are taken once (the needle may be 10 MiB long and the values
// many); every other needle compares as PhpValue::eq_loose does.
class LooseNeedle {
public:
    // Keeps a reference to the needle and a view of its bytes, so the needle must outlive this
    // object. For a needle that is not a String the readings keep their zero defaults, and equals
    // never looks at them.
    explicit LooseNeedle(const PhpValue& needle) : needle_(needle) {
        const PhpString* s = needle.if_string();
        if (!s) return;
        text_ = s->bytes();
        leading_int_ = value::parse_leading_int(text_);
        leading_float_ = value::parse_leading_float(text_);
        // Without a numeric reading numeric_ stays false, and String values are then compared by
        // bytes alone.
        if (auto n = value::parse_numeric_string(text_)) {
            numeric_ = true;
            number_ = n->to_float();
        }
    }

    // The kind of the value decides which prepared reading is used. Two strings that both read as
    // numbers compare as numbers: "10" and "1e1" both give 10.0 and are equal, though their bytes
    // differ.
    bool equals(const PhpValue& v) const {
        if (!needle_.is_string()) return PhpValue::eq_loose(needle_, v);
        switch (v.kind()) {
            // Null equals a String needle only when the needle is empty.
            case PhpValue::Kind::Null: return text_.empty();
            case PhpValue::Kind::Bool: return v.bool_value() == needle_.to_bool();
            case PhpValue::Kind::Int: return v.int_value() == leading_int_;
            case PhpValue::Kind::Float: return v.float_value() == leading_float_;
            case PhpValue::Kind::String: {
                const std::string_view y = v.string_value().bytes();
                if (numeric_)
                    if (auto ny = value::parse_numeric_string(y)) return number_ == ny->to_float();
                // Reached when either side has no numeric reading.
                return text_ == y;
            }
            default: return false;
        }
    }

private:
    // Not a copy: it refers to the caller's value.
    const PhpValue& needle_;
    std::string_view text_;
    int64_t leading_int_ = 0;
    double leading_float_ = 0;
    bool numeric_ = false;
    double number_ = 0;  // when numeric_
};

// The first entry whose value is loosely equal to the needle.
const std::pair<PhpArrayKey, PhpValue>* find_loose(const PhpValue& needle, const PhpArray& haystack) {
    LooseNeedle n(needle);
    // A long string held by many entries is compared with the needle once; its copies reuse the
    // answer. The returned pointer leads into the haystack's own map and is good only as long as
    // that array is.
    PerStorage<bool> equal;
    for (const auto& entry : haystack)
        if (equal.get(entry.second, [&] { return n.equals(entry.second); })) return &entry;
    return nullptr;
}

// The string forms of an array's values, for exact byte lookups; a storage
// held many times is hashed once.
class StringForms {
public:
    explicit StringForms(const PhpArray& arr) {
        held_.reserve(arr.size());
        PerStorage<bool> seen;
        // A repeated long string adds nothing to the set, so it is skipped before its string form
        // is taken. Short values may be pushed more than once; the set drops the duplicates.
        for (const auto& [k, v] : arr) {
            if (seen.find(v)) continue;
            seen.remember(v, true);
            held_.push_back(v.to_php_string());
        }
        set_.reserve(held_.size());
        // The set stores views, not bytes. It is filled only after held_ is complete, so no view
        // is taken while strings are still being added.
        for (const PhpString& s : held_) set_.insert(s.bytes());
    }
    bool contains(std::string_view s) const { return set_.count(s) != 0; }

private:
    // Owns the bytes that the views in set_ point to, so the two must live and change together.
    std::vector<PhpString> held_;
    tsl::ordered_set<std::string_view, value::TextHash> set_;
};

// Entries of the first array kept by their value's string form: in the
// second array's string forms (intersect) or not (diff). A hash set instead
// of a scan per entry keeps large inputs linear; the result is the same.
template <bool Keep>
Answer filter_by_values(Args a) {
    if (!has_arg(a, 1) || !a[0].is_array() || !a[1].is_array()) return std::nullopt;
    const StringForms other(a[1].array_value());
    // Remembers the answer per long string of the first array, so its copies are neither hashed
    // nor looked up again.
    PerStorage<bool> found;
    PhpMap out;
    for (const auto& [k, v] : a[0].array_value()) {
        const bool in_other = found.get(v, [&] {
            const PhpString s = v.to_php_string();
            return other.contains(s.bytes());
        });
        // Entries keep their own keys. With [5 => "a", 7 => "b"] against ["a"], diff gives [7 =>
        // "b"] and intersect gives [5 => "a"]. The Int 1 and the String "1" match, since both have
        // the string form "1".
        if (in_other == Keep) out.emplace(k, v);
    }
    return PhpValue(PhpArray(std::move(out)));
}

// The same filter decided by keys alone: values of the second array are never compared, and kept
// entries carry the first array's values.
template <bool Keep>
Answer filter_by_keys(Args a) {
    if (!has_arg(a, 1) || !a[0].is_array() || !a[1].is_array()) return std::nullopt;
    const PhpArray& other = a[1].array_value();
    PhpMap out;
    for (const auto& [k, v] : a[0].array_value())
        if ((other.get(k) != nullptr) == Keep) out.emplace(k, v);
    return PhpValue(PhpArray(std::move(out)));
}

// Brings the key argument to the form array keys have before looking it up: null becomes the empty
// string, and true, like any number, goes through its integer form, so true finds key 1. Other
// kinds find nothing.
Answer array_key_exists(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpArray* arr = a[1].if_array();
    if (!arr) return PhpValue(false);
    const PhpValue& k = a[0];
    switch (k.kind()) {
        case PhpValue::Kind::Null: return PhpValue(arr->get(std::string_view()) != nullptr);
        case PhpValue::Kind::Bool:
        case PhpValue::Kind::Int:
        case PhpValue::Kind::Float: return PhpValue(arr->get(k.to_int()) != nullptr);
        case PhpValue::Kind::String: return PhpValue(arr->get(k.string_value().bytes()) != nullptr);
        default: return PhpValue(false);
    }
}

template <bool Last>
Answer array_key_end(Args a) {
    // The emptiness test must come before back() or front(), which need at least one entry.
    if (!has_arg(a, 0) || !a[0].is_array() || a[0].array_value().empty()) return PhpValue();
    const PhpMap& m = a[0].array_value().map();
    return (Last ? m.back() : m.front()).first.to_value();
}

// ---- internal pointers ----

const PhpArray* pointer_target(Args a) { return has_arg(a, 0) ? a[0].if_array() : nullptr; }

// A stored position may lie past the end, so it is tested before it is used as an offset from
// begin().
Answer value_at(const PhpArray& arr, uint64_t p) {
    if (p >= arr.size()) return PhpValue(false);
    return (arr.map().begin() + static_cast<std::ptrdiff_t>(p))->second;
}

Answer current(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    return value_at(*arr, ARRAY_PTR_POINTERS.read(arr->storage()));
}

Answer key(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue();
    uint64_t p = ARRAY_PTR_POINTERS.read(arr->storage());
    // Past the end the answer is null, not the false that current gives.
    if (p >= arr->size()) return PhpValue();
    return (arr->map().begin() + static_cast<std::ptrdiff_t>(p))->first.to_value();
}

Answer next(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    // advance does not know the array's size, so the position may run beyond the last entry;
    // value_at turns that into false.
    ARRAY_PTR_POINTERS.advance(arr->storage());
    return value_at(*arr, ARRAY_PTR_POINTERS.read(arr->storage()));
}

Answer prev(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    ARRAY_PTR_POINTERS.step_back(arr->storage());
    return value_at(*arr, ARRAY_PTR_POINTERS.read(arr->storage()));
}

Answer reset(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    // Dropping the entry equals setting it to 0, because an array without an entry reads as 0, and
    // it keeps the table small.
    ARRAY_PTR_POINTERS.forget(arr->storage());
    return value_at(*arr, 0);
}

Answer end(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    const uint64_t n = arr->size();
    // The test for 0 keeps n - 1 from wrapping to a huge unsigned position when the array is
    // empty.
    ARRAY_PTR_POINTERS.set(arr->storage(), n == 0 ? 0 : n - 1);
    if (n == 0) return PhpValue(false);
    return value_at(*arr, n - 1);
}

Answer each(Args a) {
    const PhpArray* arr = pointer_target(a);
    if (!arr) return PhpValue(false);
    const uint64_t p = ARRAY_PTR_POINTERS.read(arr->storage());
    if (p >= arr->size()) return PhpValue(false);
    // p was read before this step, so the record describes the entry the pointer is leaving, and
    // the next call sees the one after it.
    ARRAY_PTR_POINTERS.advance(arr->storage());
    const auto& [k, v] = *(arr->map().begin() + static_cast<std::ptrdiff_t>(p));
    PhpMap out;
    // Room for the four keys, added in the order 1, "value", 0, "key".
    out.reserve(4);
    out.emplace(PhpArrayKey(int64_t{1}), v);
    out.emplace(PhpArrayKey(value_str()), v);
    out.emplace(PhpArrayKey(int64_t{0}), k.to_value());
    out.emplace(PhpArrayKey(key_str()), k.to_value());
    return PhpValue(PhpArray(std::move(out)));
}

// ---- library forms of what the evaluator does itself ----

Answer push_count(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue();
    // a.size() counts the array itself, hence the minus one: an array of 3 with two values to push
    // has a.size() 3 and gives 3 + 3 - 1 = 5.
    return PhpValue(static_cast<int64_t>(a[0].array_value().size() + a.size() - 1));
}

Answer array_map(Args a) {
    if (a.size() >= 2 && a[0].is_null()) return a[1];
    return std::nullopt;
}

// Names that share a handler differ only in name here: pos is current, and array_push and
// array_unshift both answer just the new count.
constexpr BuiltinCase CASES[] = {
    {"in_array", builtin_in_array},
    {"array_search", builtin_array_search},
    {"array_key_exists", array_key_exists},
    {"array_key_first", array_key_end<false>},
    {"array_key_last", array_key_end<true>},
    {"array_diff", builtin_array_diff},
    {"array_diff_key", builtin_array_diff_key},
    {"array_intersect", builtin_array_intersect},
    {"array_intersect_key", filter_by_keys<true>},
    {"current", current},
    {"pos", current},
    {"key", key},
    {"next", next},
    {"prev", prev},
    {"reset", reset},
    {"end", end},
    {"each", each},
    {"array_pop", builtin_array_pop},
    {"array_shift", builtin_array_shift},
    {"array_push", push_count},
    {"array_unshift", push_count},
    {"array_map", array_map},
    {"array_walk", answer_bool<true>},
    {"array_multisort", answer_bool<true>},
    {"sort", answer_bool<true>},
    {"rsort", answer_bool<true>},
    {"usort", answer_bool<true>},
    {"asort", answer_bool<true>},
    {"arsort", answer_bool<true>},
    {"uasort", answer_bool<true>},
    {"ksort", answer_bool<true>},
    {"krsort", answer_bool<true>},
    {"uksort", answer_bool<true>},
};

}  // namespace

Answer builtin_in_array(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpArray* haystack = a[1].if_array();
    return PhpValue(haystack && find_loose(a[0], *haystack));
}

Answer builtin_array_search(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpArray* haystack = a[1].if_array();
    const auto* entry = haystack ? find_loose(a[0], *haystack) : nullptr;
    // No match must answer false, since a match may well sit at key 0; the two differ only by
    // type.
    if (!entry) return PhpValue(false);
    return entry->first.to_value();
}

Answer builtin_array_diff(Args a) { return filter_by_values<false>(a); }
Answer builtin_array_intersect(Args a) { return filter_by_values<true>(a); }
Answer builtin_array_diff_key(Args a) { return filter_by_keys<false>(a); }

// Answers the last value and leaves the array as it is; no entry is removed here.
Answer builtin_array_pop(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array() || a[0].array_value().empty()) return PhpValue();
    return a[0].array_value().map().back().second;
}

// The counterpart of builtin_array_pop for the first value, also without removing it.
Answer builtin_array_shift(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array() || a[0].array_value().empty()) return PhpValue();
    return a[0].array_value().map().front().second;
}

BuiltinTable array_search_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
