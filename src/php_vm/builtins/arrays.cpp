/*
 * Builds new arrays from old ones: ranges, fills, merges, slices, columns, counts and totals.
 * Handlers check their arguments first and return no value for a call they do not handle, then
 * fill a fresh map, or a private copy of an argument, and wrap it as the result. Most list-like
 * results go through append, which numbers entries from 0. Work on large input is held down in two
 * ways: long strings met again are recognised by their storage, and the merging functions draw on
 * a budget of entry visits. The run's limits in VM_BUILTIN_LIMITS must be in place before a call,
 * as several size checks read them.
 */
#include "php_vm/builtins/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/ordered_set.h>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using value::PhpMap;

constexpr int64_t INT_MAX64 = std::numeric_limits<int64_t>::max();

// The sign of b tells which way an overflow went: adding a positive number can only pass the
// maximum, adding a negative one only the minimum.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT_MAX64 : std::numeric_limits<int64_t>::min();
    return r;
}

// Subtracting from 0 in unsigned arithmetic also works for the smallest int64_t, whose size 2^63
// has no signed form.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// A whole number within the signed 64-bit range.
bool is_int_valued(double x) { return x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == std::trunc(x); }

// A value's string form as lossy text: the string itself when it is valid.
PhpString text_of(const PhpValue& v) {
    PhpString s = v.to_php_string();
    // Only invalid bytes are replaced, so different invalid strings that turn into the same lossy
    // text are treated as one by the callers.
    if (!utils::utf8::is_valid(s.bytes())) s = PhpString(s.to_string_lossy());
    return s;
}

// Uses the map's size as the next key. That is a new key only while the map holds exactly 0 to
// size - 1; with other integer keys in it, insert_or_assign could replace an entry.
void append(PhpMap& map, PhpValue v) { map.insert_or_assign(PhpArrayKey(static_cast<int64_t>(map.size())), std::move(v)); }

PhpValue list_of_values(const PhpArray& arr) {
    PhpMap out;
    out.reserve(arr.size());
    for (const auto& [k, v] : arr) append(out, v);
    return PhpValue(PhpArray(std::move(out)));
}

// Where a long String value's key went in a result built from values, so
// that its copies are not hashed again.
using KeyPositions = PerStorage<std::size_t>;

// An index is remembered rather than an iterator because the map may reallocate as it grows. It
// stays right as long as new entries go to the end and nothing is erased, which holds for the
// functions that use it.
std::size_t position(const PhpMap& map, PhpMap::const_iterator it) { return static_cast<std::size_t>(it - map.begin()); }

Answer array_fill_keys(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue(PhpArray());
    const PhpValue fill = has_arg(a, 1) ? a[1] : PhpValue();
    PhpMap out;
    KeyPositions placed;
    for (const auto& [k, v] : a[0].array_value()) {
        // A long string seen before already has its key, and every key gets the same fill, so
        // nothing is left to do.
        if (placed.find(v)) continue;
        auto it = out.emplace(PhpArrayKey(v.to_php_string()), fill).first;
        placed.remember(v, position(out, it));
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer array_count_values(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    PhpMap out;
    KeyPositions counted;
    for (const auto& [k, v] : a[0].array_value()) {
        // A copy of a long string goes straight to its counter by index, without taking its text
        // or hashing it again.
        if (const std::size_t* at = counted.find(v)) {
            auto it = out.begin() + static_cast<std::ptrdiff_t>(*at);
            it.value() = PhpValue(it->second.int_value() + 1);
            continue;
        }
        // A first meeting starts the count at 1, and a known key is raised below. ["a", "b", "a"]
        // gives a => 2, b => 1, in order of first appearance.
        auto [it, fresh] = out.try_emplace(PhpArrayKey(text_of(v)), PhpValue(int64_t{1}));
        if (!fresh) it.value() = PhpValue(it->second.int_value() + 1);
        counted.remember(v, position(out, it));
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer array_product(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue(int64_t{0});
    // Starting at 1 makes the product of an empty array 1.
    double product = 1.0;
    PerStorage<double> numbers;
    for (const auto& [k, v] : a[0].array_value()) product *= numbers.get(v, [&] { return v.to_float(); });
    // The range test must come before the cast, since converting a double outside the int64_t
    // range is undefined. [2, 3] gives 6.0 and so the Int 6, while [2.5] stays a Float.
    if (is_int_valued(product)) return PhpValue(static_cast<int64_t>(product));
    return PhpValue(product);
}

// The evaluator answers compact itself; a call by name sees no variables.
Answer compact(Args) { return PhpValue(PhpArray()); }

// The state of one array_merge_recursive call: the entries it may still
// visit. Each merge of two arrays under one key rebuilds the earlier one, so
// many arguments sharing a key would cost the square of their number.
struct MergeBudget {
    // Entry visits still allowed; it only goes down.
    uint64_t left;
    // Compares before subtracting so the unsigned count cannot wrap. A refused request takes
    // nothing: with 10 left, spending 4 leaves 6, and then asking for 7 fails and still leaves 6.
    bool spend(uint64_t n) {
        if (n > left) return false;
        left -= n;
        return true;
    }
};

// One level of array_merge_recursive over a sequence of values.
std::optional<PhpArray> merge_recursive(std::span<const PhpValue> values, std::size_t depth, MergeBudget& budget);

std::optional<PhpArray> merge_recursive_guarded(std::span<const PhpValue> values, std::size_t depth,
                                                MergeBudget& budget) {
    // A depth equal to the limit is still merged. The refusal passes up through all levels, so the
    // whole call gives up rather than returning a partly merged array.
    if (depth > MAX_MERGE_DEPTH) return std::nullopt;
    // Each level of nesting is a level of C++ recursion, so the stack is given room before going
    // deeper.
    return utils::stack::maybe_grow([&] { return merge_recursive(values, depth, budget); });
}

// Merges from left to right into one new map. Integer keys are renumbered across all inputs by
// counter, while values under the same String key are gathered into an array.
std::optional<PhpArray> merge_recursive(std::span<const PhpValue> values, std::size_t depth, MergeBudget& budget) {
    PhpMap out;
    int64_t counter = 0;
    for (const PhpValue& value : values) {
        const PhpArray* arr = value.if_array();
        // Charged before the entries are visited, so an input that costs too much is refused
        // before any of it is copied.
        if (!budget.spend(arr ? arr->size() : 1)) return std::nullopt;
        if (!arr) {
            // Only the outermost call can meet this, because inner calls pass two arrays. The
            // plain value takes the next integer key.
            out.insert_or_assign(PhpArrayKey(counter++), value);
            continue;
        }
        for (const auto& [k, v] : *arr) {
            if (k.is_int()) {
                out.insert_or_assign(PhpArrayKey(counter++), v);
                continue;
            }
            auto it = out.find(k);
            if (it == out.end()) {
                out.emplace(k, v);
                continue;
            }
            PhpValue& e = it.value();
            if (e.is_array() && v.is_array()) {
                // The pair keeps both arrays alive while the inner merge reads them; e is replaced
                // only once that merge has succeeded. For "a" => [1] and "a" => [2], the inner
                // call renumbers the values and "a" becomes [1, 2].
                const PhpValue pair[] = {e, v};
                std::optional<PhpArray> inner = merge_recursive_guarded(pair, depth + 1, budget);
                if (!inner) return std::nullopt;
                e = PhpValue(std::move(*inner));
            } else if (e.is_array()) {
                // Written in place; a storage shared with an argument is copied first.
                if (e.array_value().use_count() > 1 && !budget.spend(e.array_value().size())) return std::nullopt;
                PhpMap& m = e.array_value().as_mut_map();
                m.insert_or_assign(PhpArrayKey(static_cast<int64_t>(m.size())), v);
            } else {
                // The earlier value is not an array yet, so a list is started with it and the new
                // value, or the new array's values, follow. "a" => 1 and then "a" => 2 gives [1,
                // 2]; a third "a" => 3 finds an array there and takes the branch above.
                PhpMap list;
                append(list, e);
                if (const PhpArray* va = v.if_array()) {
                    for (const auto& [vk, vv] : *va) append(list, vv);
                } else {
                    append(list, v);
                }
                e = PhpValue(PhpArray(std::move(list)));
            }
        }
    }
    return PhpArray(std::move(out));
}

constexpr BuiltinCase CASES[] = {
    {"range", builtin_range},
    {"count", builtin_count},
    {"sizeof", builtin_count},
    {"array_fill", builtin_array_fill},
    {"array_fill_keys", array_fill_keys},
    {"array_pad", builtin_array_pad},
    {"array_chunk", builtin_array_chunk},
    {"array_combine", builtin_array_combine},
    {"array_flip", builtin_array_flip},
    {"array_column", builtin_array_column},
    {"array_keys", builtin_array_keys},
    {"array_values", builtin_array_values},
    {"array_merge", builtin_array_merge},
    {"array_merge_recursive", builtin_array_merge_recursive},
    {"array_replace", builtin_array_replace},
    {"array_reverse", builtin_array_reverse},
    {"array_slice", builtin_array_slice},
    {"array_splice", builtin_array_splice},
    {"array_unique", builtin_array_unique},
    {"array_count_values", array_count_values},
    {"array_product", array_product},
    {"array_sum", builtin_array_sum},
    {"compact", compact},
};

}  // namespace

// Direction comes from the two characters, not from the sign of the step. Only the low eight bits
// of the step's size count; 256 leaves a stride of 0, which would never reach the end, so it gives
// an empty array.
Answer char_range(unsigned char a, unsigned char b, int64_t step) {
    const unsigned stride = static_cast<unsigned>(magnitude(step) & 0xFF);
    PhpMap out;
    if (stride == 0) return PhpValue(PhpArray());
    auto add = [&](unsigned c) { append(out, PhpValue(PhpString(std::string(1, static_cast<char>(c))))); };
    if (a > b) {
        // A signed counter can drop below 0 and end the loop even when b is 0; an unsigned char
        // would wrap round.
        for (int c = a; c >= b; c -= static_cast<int>(stride)) add(static_cast<unsigned>(c));
    } else {
        // The counter is wider than a char, so it can pass 255 and stop. From "a" to "e" with
        // stride 2 this gives a, c, e.
        for (unsigned c = a; c <= b; c += stride) add(c);
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_range(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const int64_t step = has_arg(a, 2) ? int_arg(a, 2) : 1;
    // A step of 0 would never advance, and the size estimate below divides by the step.
    if (step == 0) return std::nullopt;
    const PhpString* s0 = a[0].if_string();
    const PhpString* s1 = a[1].if_string();
    if (s0 && s1 && s0->size() == 1 && s1->size() == 1)
        return char_range(static_cast<unsigned char>(s0->bytes()[0]), static_cast<unsigned char>(s1->bytes()[0]), step);
    const int64_t start = int_arg(a, 0), end = int_arg(a, 1);
    // With the start already beyond the end in the step's direction there is nothing to list.
    // Returning here also keeps the unsigned distance below from wrapping.
    if (step > 0 ? start > end : start < end) return PhpValue(PhpArray());
    PhpMap out;
    // The distance between two int64_t values may not fit in one, so it is taken in unsigned
    // arithmetic.
    const uint64_t span = step > 0 ? static_cast<uint64_t>(end) - static_cast<uint64_t>(start)
                                   : static_cast<uint64_t>(start) - static_cast<uint64_t>(end);
    // The number of steps plus the start itself: 0 to 10 by 3 is 10 / 3 + 1 = 4 entries, 0, 3, 6
    // and 9. The cap keeps a huge range from reserving memory for entries the loop will not make.
    out.reserve(static_cast<std::size_t>(std::min<uint64_t>(span / magnitude(step) + 1, MAX_RANGE_ELEMENTS)));
    int64_t v = start;
    for (std::size_t i = 0; i < MAX_RANGE_ELEMENTS; ++i) {
        // The clock is looked at on every 1024th entry, the first included. A passed deadline
        // drops what was built.
        if (i % 1024 == 0 && vm_deadline_passed()) return std::nullopt;
        append(out, PhpValue(v));
        int64_t next;
        // Overflow is tested first, so a range that ends near the int64_t limit stops there
        // instead of continuing from a wrapped value.
        if (__builtin_add_overflow(v, step, &next) || (step > 0 ? next > end : next < end)) break;
        v = next;
    }
    return PhpValue(PhpArray(std::move(out)));
}

// Null counts as 0 and any other value that is not an array as 1.
Answer builtin_count(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    if (a[0].is_null()) return PhpValue(int64_t{0});
    if (const PhpArray* arr = a[0].if_array()) return PhpValue(static_cast<int64_t>(arr->size()));
    return PhpValue(int64_t{1});
}

Answer builtin_array_fill(Args a) {
    if (!has_arg(a, 2)) return std::nullopt;
    const int64_t start = int_arg(a, 0), count = int_arg(a, 1);
    // The sign is tested before the cast, which would turn a negative count into a huge one. A
    // count equal to the limit is still allowed.
    if (count < 0 || static_cast<uint64_t>(count) > VM_BUILTIN_LIMITS.max_array_size) return std::nullopt;
    PhpMap out;
    out.reserve(static_cast<std::size_t>(count));
    // Near the top of the key range the sum sticks at the maximum, and later entries then
    // overwrite the same key: starting at the maximum with a count of 3 leaves one entry.
    for (int64_t i = 0; i < count; ++i) out.insert_or_assign(PhpArrayKey(saturating_add(start, i)), a[2]);
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_pad(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue(PhpArray());
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpArray& input = a[0].array_value();
    const int64_t size = int_arg(a, 1);
    const PhpValue fill = has_arg(a, 2) ? a[2] : PhpValue();
    // Clamped so that each key up to the target fits in int64_t; the smallest int64_t has the size
    // 2^63, one too many.
    const uint64_t target = std::min<uint64_t>(magnitude(size), INT_MAX64);
    const uint64_t n = input.size();
    // Already long enough: the argument comes back as it is, keys included. The subtraction below
    // relies on this test.
    if (target <= n) return a[0];
    const uint64_t amount = target - n;
    if (amount > VM_BUILTIN_LIMITS.max_array_size) return std::nullopt;
    if (size > 0) {
        PhpArray out = input;
        // Gives out a map of its own, so that writing the padding does not reach the caller's
        // array.
        PhpMap& m = out.as_mut_map();
        // Padding on the right uses the keys from n upwards: [x, y] padded to 4 gets keys 2 and 3.
        for (uint64_t k = n; k < target; ++k) m.insert_or_assign(PhpArrayKey(static_cast<int64_t>(k)), fill);
        return PhpValue(std::move(out));
    }
    PhpMap out;
    out.reserve(static_cast<std::size_t>(target));
    // Padding on the left puts the fills first and renumbers the input after them: [x, y] padded
    // to -4 has amount 2, so the fills take keys 0 and 1 and x and y take 2 and 3.
    for (uint64_t k = 0; k < amount; ++k) append(out, fill);
    for (const auto& [k, v] : input) append(out, v);
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_chunk(Args a) {
    if (!has_arg(a, 1) || !a[0].is_array()) return std::nullopt;
    // At least 1, because a chunk is closed when its size equals this number right after an
    // append, which 0 would never match.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(int_arg(a, 1), 1));
    PhpMap out, chunk;
    for (const auto& [k, v] : a[0].array_value()) {
        append(chunk, v);
        // The exchange leaves a new empty map in chunk, so the next chunk is numbered from 0
        // again.
        if (chunk.size() == size) append(out, PhpValue(PhpArray(std::exchange(chunk, PhpMap()))));
    }
    // What is left over forms a shorter last chunk: 5 values in chunks of 2 give sizes 2, 2 and 1.
    if (!chunk.empty()) append(out, PhpValue(PhpArray(std::move(chunk))));
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_combine(Args a) {
    if (!has_arg(a, 1) || !a[0].is_array() || !a[1].is_array()) return std::nullopt;
    PhpMap out;
    KeyPositions placed;
    auto vi = a[1].array_value().begin();
    const auto ve = a[1].array_value().end();
    // Both arrays are walked together, and the shorter one ends the result; extra keys or values
    // are ignored.
    for (auto ki = a[0].array_value().begin(); ki != a[0].array_value().end() && vi != ve; ++ki, ++vi) {
        const PhpValue& kv = ki->second;
        // The key string is one already placed, so only its value is replaced: the last value wins
        // and the entry keeps its first place.
        if (const std::size_t* at = placed.find(kv)) {
            (out.begin() + static_cast<std::ptrdiff_t>(*at)).value() = vi->second;
            continue;
        }
        PhpArrayKey key = kv.is_int() ? PhpArrayKey(kv.int_value()) : PhpArrayKey(kv.to_php_string());
        // insert_or_assign returns the entry's place whether the key was new or already there, so
        // the remembered index is right in both cases.
        placed.remember(kv, position(out, out.insert_or_assign(std::move(key), vi->second).first));
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_flip(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    PhpMap out;
    out.reserve(a[0].array_value().size());
    KeyPositions placed;
    // Only Int and String values can become keys, and entries with other values are left out. When
    // a value repeats, the later key wins: ["a" => 1, "b" => 1] gives [1 => "b"].
    for (const auto& [k, v] : a[0].array_value()) {
        if (v.is_int()) {
            out.insert_or_assign(PhpArrayKey(v.int_value()), k.to_value());
        } else if (v.is_string()) {
            if (const std::size_t* at = placed.find(v)) {
                (out.begin() + static_cast<std::ptrdiff_t>(*at)).value() = k.to_value();
                continue;
            }
            placed.remember(v, position(out, out.insert_or_assign(PhpArrayKey(v.string_value()), k.to_value()).first));
        }
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_column(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue(PhpArray());
    if (!has_arg(a, 1)) return std::nullopt;
    std::optional<PhpArrayKey> column;
    if (a[1].is_int()) column.emplace(a[1].int_value());
    else if (a[1].is_string()) column.emplace(a[1].string_value());
    else return PhpValue(PhpArray());
    // A long column key is not hashed again for every row: it is compared
    // with the row's string keys of its length (at once when they share its
    // storage), and rows that share a storage are looked at once.
    const bool long_key = column->is_string() && column->string_value().size() >= PerStorage<bool>::LONG;
    // Returns a pointer into the row's own map, or null when the row lacks the column. The
    // argument holds the rows for the whole call, so the pointer stays good.
    auto lookup = [&](const PhpArray& r) -> const PhpValue* {
        if (!long_key) return r.get(*column);
        const PhpString& c = column->string_value();
        for (const auto& [k, v] : r)
            if (k.is_string() && k.string_value().size() == c.size() &&
                (k.string_value().storage() == c.storage() || k.string_value().bytes() == c.bytes()))
                return &v;
        return nullptr;
    };
    // Keyed by row storage. A null pointer here is a remembered answer too: this row was searched
    // and has no such column.
    std::unordered_map<const void*, const PhpValue*> rows;
    PhpMap out;
    for (const auto& [k, row] : a[0].array_value()) {
        const PhpArray* r = row.if_array();
        if (!r) continue;
        auto [it, fresh] = rows.try_emplace(r->storage(), nullptr);
        if (fresh) it->second = lookup(*r);
        // Rows without the column leave no gap, as append numbers only what is found.
        if (it->second) append(out, *it->second);
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_keys(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    PhpMap out;
    out.reserve(a[0].array_value().size());
    for (const auto& [k, v] : a[0].array_value()) append(out, k.to_value());
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_values(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    return list_of_values(a[0].array_value());
}

// Many arguments may all be one large array: a result past the run's array
// size, or more entry visits than MERGE_BUDGET_FACTOR times that size, is not
// handled (a thousand copies of a 100,000-entry array reserved billions of
// entries).
Answer builtin_array_merge(Args a) {
    const uint64_t max_entries = VM_BUILTIN_LIMITS.max_array_size;
    MergeBudget budget{MERGE_BUDGET_FACTOR * max_entries};
    uint64_t total = 0;
    for (const PhpValue& arg : a)
        if (const PhpArray* arr = arg.if_array()) total += arr->size();
    PhpMap out;
    // The sum of the sizes is the most the result can hold, since equal String keys fall together.
    out.reserve(static_cast<std::size_t>(std::min(total, max_entries)));
    int64_t counter = 0;
    for (const PhpValue& arg : a) {
        const PhpArray* arr = arg.if_array();
        if (!arr) continue;
        if (!budget.spend(arr->size())) return std::nullopt;
        for (const auto& [k, v] : *arr) {
            // String keys are overwritten in place by later arrays, while integer keys are
            // renumbered over all arguments. [5 => "a", "x" => 1] and [5 => "b", "x" => 2] give [0
            // => "a", "x" => 2, 1 => "b"].
            if (k.is_string()) out.insert_or_assign(k, v);
            else out.insert_or_assign(PhpArrayKey(counter++), v);
        }
        // Checked after each argument, so the map may pass the limit by at most one argument's
        // entries before the call gives up.
        if (out.size() > max_entries) return std::nullopt;
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_merge_recursive(Args a) {
    MergeBudget budget{MERGE_BUDGET_FACTOR * VM_BUILTIN_LIMITS.max_array_size};
    // The arguments form the outermost level, at depth 0, and one budget serves all levels. No
    // result means that the depth or the budget ran out.
    std::optional<PhpArray> merged = merge_recursive_guarded(a, 0, budget);
    if (!merged) return std::nullopt;
    return PhpValue(std::move(*merged));
}

Answer builtin_array_replace(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return PhpValue(PhpArray());
    // Starts out sharing the first argument's storage, so with nothing to replace no entry is
    // copied.
    PhpArray out = a[0].array_value();
    // Bounded as array_merge is.
    MergeBudget budget{MERGE_BUDGET_FACTOR * VM_BUILTIN_LIMITS.max_array_size};
    for (const PhpValue& arg : a.subspan(1)) {
        const PhpArray* arr = arg.if_array();
        if (!arr) continue;
        if (!budget.spend(arr->size())) return std::nullopt;
        // A copy of the storage only once something is written.
        if (arr->empty()) continue;
        // From here out has its own storage. The loop below therefore does not write to the map it
        // is reading, even when the same array is passed twice.
        PhpMap& m = out.as_mut_map();
        // Integer keys are kept and overwritten like String keys, where array_merge would renumber
        // them.
        for (const auto& [k, v] : *arr) m.insert_or_assign(k, v);
    }
    return PhpValue(std::move(out));
}

Answer builtin_array_reverse(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    const PhpMap& m = a[0].array_value().map();
    PhpMap out;
    out.reserve(m.size());
    // Only the order of the values is turned round; they get new keys from 0.
    for (auto it = m.rbegin(); it != m.rend(); ++it) append(out, it->second);
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_slice(Args a) {
    if (!has_arg(a, 1) || !a[0].is_array()) return std::nullopt;
    const PhpMap& m = a[0].array_value().map();
    const auto n = static_cast<int64_t>(m.size());
    const int64_t offset = int_arg(a, 1);
    // A negative offset counts from the end, and both directions are clamped to 0 to n: with 5
    // entries, -2 starts at 3 and -9 at 0.
    const int64_t start = offset >= 0 ? std::min(offset, n) : std::max<int64_t>(n + offset, 0);
    int64_t end = n;
    if (has_arg(a, 2)) {
        const int64_t length = int_arg(a, 2);
        // The length is compared with what remains instead of being added first, so a huge length
        // cannot overflow. A negative length stops that many entries before the end: 5 entries
        // from offset 1 with length -1 end at 4, giving positions 1 to 3.
        end = length >= 0 ? (length >= n - start ? n : start + length) : std::max<int64_t>(n + length, 0);
    }
    PhpMap out;
    // end may lie before start when a negative length reaches back far enough; the loop then adds
    // nothing.
    for (int64_t p = start; p < end; ++p) append(out, (m.begin() + p)->second);
    return PhpValue(PhpArray(std::move(out)));
}

// Answers the entries cut out, renumbered from 0, and leaves the argument unchanged.
Answer builtin_array_splice(Args a) {
    if (!has_arg(a, 2) || !a[0].is_array()) return std::nullopt;
    const PhpMap& m = a[0].array_value().map();
    const uint64_t n = m.size();
    const auto offset = static_cast<uint64_t>(int_arg(a, 1));
    const int64_t length = int_arg(a, 2);
    PhpMap out;
    if (offset >= n || length == 0) return PhpValue(PhpArray());
    // n - offset cannot wrap, because offsets at or past n have returned above. With 5 entries,
    // offset 3 and length 10, the end is 3 + min(10, 2) = 5.
    const uint64_t end = length < 0 ? n : offset + std::min<uint64_t>(static_cast<uint64_t>(length), n - offset);
    for (uint64_t p = offset; p < end; ++p) append(out, (m.begin() + static_cast<std::ptrdiff_t>(p))->second);
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_unique(Args a) {
    if (!has_arg(a, 0) || !a[0].is_array()) return std::nullopt;
    const PhpArray& arr = a[0].array_value();
    // The texts seen, held as strings: a valid one shares the value's own
    // bytes, an invalid one is its lossy copy.
    std::vector<PhpString> held;
    held.reserve(arr.size());
    tsl::ordered_set<std::string_view, value::TextHash> seen;
    seen.reserve(arr.size());
    PhpMap out;
    out.reserve(arr.size());
    // A long string's storage met again holds a text already seen.
    PerStorage<bool> met;
    for (const auto& [k, v] : arr) {
        if (met.find(v)) continue;
        met.remember(v, true);
        PhpString s = text_of(v);
        // A repeated text leaves no view in the set, so its string may go at once.
        if (!seen.insert(s.bytes()).second) continue;
        // The set's view points at these bytes, so the string is handed to held instead of being
        // dropped at the end of the turn.
        held.push_back(std::move(s));
        // The first entry with a text stays, under its own key: ["a" => "1", "b" => 1, "c" => 2]
        // keeps "a" and "c".
        out.emplace(k, v);
    }
    return PhpValue(PhpArray(std::move(out)));
}

Answer builtin_array_sum(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpArray* arr = a[0].if_array();
    if (!arr) return PhpValue(int64_t{0});
    // Unsigned, so that a sum past the int64_t range wraps in a defined way; signed overflow would
    // be undefined.
    uint64_t int_sum = 0;
    double float_sum = 0;
    // A flag rather than a test of float_sum, so that [1, 0.0] still answers a Float.
    bool any_float = false;
    PerStorage<int64_t> numbers;
    for (const auto& [k, v] : *arr) {
        if (v.is_float()) {
            float_sum += v.float_value();
            any_float = true;
        } else {
            int_sum += static_cast<uint64_t>(numbers.get(v, [&] { return v.to_int(); }));
        }
    }
    // The integer part is turned back to signed before it becomes a double, or a negative sum
    // would read as a huge number. [1, -4, 0.5] gives -3 + 0.5 = -2.5.
    if (any_float) return PhpValue(static_cast<double>(static_cast<int64_t>(int_sum)) + float_sum);
    return PhpValue(static_cast<int64_t>(int_sum));
}

BuiltinTable array_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
