// Building and reshaping arrays against PHP where the emulation agrees with
// it (PHP folds numeric string keys into Int keys and picks range's direction
// itself; those rows are ours alone), with the run's limits, the deadline of
// range and deep input for array_merge_recursive.

#include "php_vm/builtins/arrays.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../../support/cpu_time.hpp"
#include "../../support/php_arrays.hpp"
#include "../../support/php_calls.hpp"
#include "../../support/small_stack.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpArray;
using kestrion::php_vm::value::PhpMap;
using kestrion::php_vm::value::PhpValue;
using testsupport::A;
using testsupport::answer_text;
using testsupport::I;
using testsupport::is;
using testsupport::K;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;
using namespace std::chrono;

namespace {

PhpValue D(double d) { return PhpValue(d); }
PhpValue B(bool b) { return PhpValue(b); }
// A default-built value, used in the rows as PHP null.
const PhpValue N;
// The two ends of the Int range, for rows where a careless addition or negation would overflow.
constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();

// Sets the deadline for one scope. The destructor clears it even when a failed ASSERT leaves the
// test early, so an expired deadline cannot reach later tests.
struct DeadlineGuard {
    explicit DeadlineGuard(steady_clock::time_point d) { builtins::set_vm_deadline(d); }
    ~DeadlineGuard() { builtins::set_vm_deadline(std::nullopt); }
};

// Lowers the run's array size for one scope. The destructor puts back the default limits, not the
// ones found on entry, so two of these should not be nested.
struct Limits {
    explicit Limits(uint64_t max_array_size) { builtins::VM_BUILTIN_LIMITS.max_array_size = max_array_size; }
    ~Limits() { builtins::VM_BUILTIN_LIMITS = {}; }
};

// A list of the Ints from..to.
PhpValue ints(int64_t from, int64_t to, int64_t step = 1) {
    PhpMap m;
    // The sign of step picks the end test: ints(5, 1, -1) gives 5, 4, 3, 2, 1 under keys 0 to 4. A
    // step of 0 must not be passed, and to must lie at least one step inside the Int range,
    // because v is advanced once more before the loop ends.
    for (int64_t v = from, k = 0; step > 0 ? v <= to : v >= to; v += step) m.emplace(k++, PhpValue(v));
    return PhpValue(PhpArray(std::move(m)));
}

// Keeps the optional as it is, so a test can tell a refused call (std::nullopt) from an empty
// array and can look into the result.
std::optional<PhpValue> call(std::string_view name, std::vector<PhpValue> args) {
    return builtins::call_direct(name, args);
}

}  // namespace

// Bounds and step are cut to Ints: 0.9 and 3.9 give 0 to 3, a step of 1.9 counts as 1, and "1x"
// reads as 1. A zero step, or null read as zero, gets no answer because it would not advance.
TEST(ArrayBuilding, RangeOfIntegers) {
    // The rows near the ends of the Int range check that the loop stops before it overflows: from
    // MAX64 - 5 by 4 the second value is MAX64 - 1, and the next would not fit. A step longer than
    // the span still gives the first value.
    testsupport::check_builtin_cases({
        {"range", {I(1), I(10), I(3)}, is(L({I(1), I(4), I(7), I(10)})), true},
        {"range", {I(10), I(1), I(-3)}, is(L({I(10), I(7), I(4), I(1)})), true},
        {"range", {I(5), I(1), I(-1)}, is(ints(5, 1, -1)), true},
        {"range", {I(-2), I(2)}, is(ints(-2, 2)), true},
        {"range", {I(3), I(3)}, is(L({I(3)})), true},
        {"range", {S("2"), I(5)}, is(ints(2, 5)), true},
        {"range", {I(0), I(10), I(20)}, is(L({I(0)}))},
        // The step's sign alone gives the direction.
        {"range", {I(10), I(1)}, is(L({}))},
        {"range", {I(1), I(5), I(-1)}, is(L({}))},
        {"range", {D(0.9), D(3.9)}, is(ints(0, 3))},
        {"range", {I(1), I(3), D(1.9)}, is(ints(1, 3))},
        {"range", {S("1x"), S("3y")}, is(ints(1, 3))},
        {"range", {I(MAX64 - 1), I(MAX64)}, is(L({I(MAX64 - 1), I(MAX64)}))},
        {"range", {I(MIN64), I(MIN64 + 1)}, is(L({I(MIN64), I(MIN64 + 1)}))},
        {"range", {I(MAX64 - 5), I(MAX64), I(4)}, is(L({I(MAX64 - 5), I(MAX64 - 1)}))},
        {"range", {I(0), I(1), I(0)}, UNHANDLED},
        {"range", {I(0), I(1), N}, UNHANDLED},
        {"range", {I(0)}, UNHANDLED},
    });
}

// With one byte on each side the bounds give the direction and the sign of the step is dropped, so
// "a" to "e" by -2 is a, c, e. Only the step modulo 256 counts: 257 acts as 1, while 256 and MIN64
// act as 0 and give an empty list.
TEST(ArrayBuilding, RangeOfSingleBytes) {
    // No value wraps round: from byte 1 down by 2 only the first byte comes out, and from byte fd
    // up by 2 the walk ends at ff. "A" by 20 gives codes 65, 85 and 105; 125 is past "z" at 122.
    // The zero byte is built with a length because a plain literal would end at it.
    testsupport::check_builtin_cases({
        {"range", {S("a"), S("e")}, is(L({S("a"), S("b"), S("c"), S("d"), S("e")})), true},
        {"range", {S("e"), S("a")}, is(L({S("e"), S("d"), S("c"), S("b"), S("a")})), true},
        {"range", {S("z"), S("a"), I(5)}, is(L({S("z"), S("u"), S("p"), S("k"), S("f"), S("a")})), true},
        {"range", {S("a"), S("e"), I(-2)}, is(L({S("a"), S("c"), S("e")})), true},
        {"range", {S("A"), S("z"), I(20)}, is(L({S("A"), S("U"), S("i")})), true},
        {"range", {S("0"), S("3")}, is(L({S("0"), S("1"), S("2"), S("3")}))},  // php gives Ints
        {"range", {S("a"), S("e"), I(256)}, is(L({}))},
        {"range", {S("a"), S("e"), I(MIN64)}, is(L({}))},
        {"range", {S("a"), S("e"), I(257)}, is(L({S("a"), S("b"), S("c"), S("d"), S("e")}))},
        {"range", {S("\xfd"), S("\xff"), I(2)}, is(L({S("\xfd"), S("\xff")}))},
        {"range", {S("\x02"), S(std::string(1, '\0')), I(2)}, is(L({S("\x02"), S(std::string(1, '\0'))}))},
        {"range", {S("\x01"), S(std::string(1, '\0')), I(2)}, is(L({S("\x01")}))},
        {"range", {S("ab"), S("e")}, is(L({I(0)}))},  // not one byte each: integer forms 0 and 0
    });
}

TEST(ArrayBuilding, RangeIsCappedAndWatchesTheDeadline) {
    auto big = call("range", {I(0), I(1'000'000)});
    ASSERT_TRUE(big && big->is_array());
    // The request covers 1,000,001 values; it is cut to the maximum, not refused.
    ASSERT_EQ(big->array_value().size(), builtins::MAX_RANGE_ELEMENTS);
    EXPECT_EQ(big->array_value().map().back().second.int_value(), 99'999);
    // The capped result equals the range that fits exactly, so the cap drops the tail and changes
    // nothing before it.
    EXPECT_EQ(answer_text(call("range", {I(0), I(99'999)})), answer_text(big));

    // The deadline is already over and stays so until the test ends, so the three calls below all
    // run under it.
    DeadlineGuard passed(steady_clock::now() - milliseconds(1));
    EXPECT_EQ(call("range", {I(0), I(10)}), std::nullopt);
    // An empty range is still answered, having no element to produce; the byte range below is
    // answered too, and it can never exceed 256 elements.
    EXPECT_EQ(answer_text(call("range", {I(5), I(1)})), answer_text(L({})));
    EXPECT_EQ(answer_text(call("range", {S("a"), S("b")})), answer_text(L({S("a"), S("b")})));
}

// count does not descend into nested arrays and gives 0 for null and 1 for another scalar.
// array_fill stops at the largest key: three entries from MAX64 - 1 give only two. array_fill_keys
// turns each value into a String key, so Int 1 becomes "1" and null becomes the empty String, and
// a missing fill value is null.
TEST(ArrayBuilding, CountFillAndPad) {
    // array_pad takes the size from the absolute value and the side from the sign. Padding on the
    // right keeps the old keys and writes from the key equal to the old count: keys 1 and 2 padded
    // to 4 get "x" at 2 and 3, which replaces the entry at 2. Padding on the left renumbers
    // everything. MIN64 has no positive counterpart and gets no answer.
    testsupport::check_builtin_cases({
        {"count", {N}, is(I(0))},
        {"count", {S("abc")}, is(I(1))},
        {"count", {L({L({I(1), I(2)}), L({})})}, is(I(2))},
        {"sizeof", {M({{"a", I(1)}})}, is(I(1)), true},
        {"count", {L({I(1)}), I(1)}, is(I(1))},  // the mode is not read
        {"count", {}, UNHANDLED},
        {"array_fill", {I(5), I(3), S("x")}, is(A({{K(5), S("x")}, {K(6), S("x")}, {K(7), S("x")}})), true},
        {"array_fill", {I(-3), I(2), I(0)}, is(A({{K(-3), I(0)}, {K(-2), I(0)}})), true},
        {"array_fill", {I(0), I(0), S("x")}, is(L({})), true},
        {"array_fill", {I(MAX64 - 1), I(3), S("x")}, is(A({{K(MAX64 - 1), S("x")}, {K(MAX64), S("x")}}))},
        {"array_fill", {I(0), I(-1), S("x")}, UNHANDLED},
        {"array_fill", {I(0), I(100'001), S("x")}, UNHANDLED},
        {"array_fill", {I(0), I(2)}, UNHANDLED},
        {"array_fill_keys", {L({I(1), I(2)}), S("x")}, is(A({{K("1"), S("x")}, {K("2"), S("x")}}))},
        {"array_fill_keys", {L({S("a"), S("b"), S("a")}), I(0)}, is(M({{"a", I(0)}, {"b", I(0)}})), true},
        {"array_fill_keys", {L({S("a"), D(1.5), B(true), N})}, is(A({{K("a"), N}, {K("1.5"), N}, {K("1"), N}, {K(""), N}}))},
        {"array_fill_keys", {S("a"), S("x")}, is(L({}))},
        {"array_fill_keys", {}, is(L({}))},
        {"array_pad", {L({S("a"), S("b")}), I(4), S("x")}, is(L({S("a"), S("b"), S("x"), S("x")})), true},
        {"array_pad", {L({S("a"), S("b")}), I(-4), S("x")}, is(L({S("x"), S("x"), S("a"), S("b")})), true},
        {"array_pad", {L({S("a"), S("b")}), I(1), S("x")}, is(L({S("a"), S("b")})), true},
        {"array_pad", {L({S("a")}), I(3)}, is(L({S("a"), N, N}))},
        {"array_pad", {M({{"k", I(1)}}), I(-3), I(0)}, is(L({I(0), I(0), I(1)}))},  // keys dropped
        {"array_pad", {A({{K(1), S("a")}, {K(2), S("b")}}), I(4), S("x")},
         is(A({{K(1), S("a")}, {K(2), S("x")}, {K(3), S("x")}}))},
        {"array_pad", {L({}), I(100'001)}, UNHANDLED},
        {"array_pad", {L({S("a")}), I(MIN64)}, UNHANDLED},
        {"array_pad", {L({S("a")})}, UNHANDLED},
        {"array_pad", {S("a"), I(3)}, is(L({}))},
        {"array_pad", {}, is(L({}))},
    });
}

// array_pad gives back the argument itself when nothing is added, and the
// fill limits follow the run's maximum array size.
TEST(ArrayBuilding, PadAndFillFollowTheRunLimit) {
    PhpValue input = L({S("a"), S("b")});
    auto same = call("array_pad", {input, I(2)});
    ASSERT_TRUE(same && same->is_array());
    // Storage is compared, not content, because an equal copy would hide that the array was
    // rebuilt.
    EXPECT_EQ(same->array_value().storage(), input.array_value().storage());

    // Stays in force to the end of the test, so the four calls below see a maximum of 10.
    Limits limits(10);
    EXPECT_TRUE(call("array_fill", {I(0), I(10), I(1)}));
    EXPECT_FALSE(call("array_fill", {I(0), I(11), I(1)}));
    // The limit applies to the entries added, not to the final size: 12 less the 2 present adds 10
    // and passes, while 13 on the left adds 11 and is refused.
    EXPECT_TRUE(call("array_pad", {input, I(12)}));
    EXPECT_FALSE(call("array_pad", {input, I(-13)}));
}

// A chunk size below 1 acts as 1, and chunks are renumbered whatever the third argument says.
// array_combine stops at the shorter list; a key that comes again keeps its first place and takes
// the later value, so a, b, a with 1, 2, 3 gives a = 3, b = 2.
TEST(ArrayReshaping, ChunkCombineFlipColumn) {
    const PhpValue five = L({I(1), I(2), I(3), I(4), I(5)});
    // The second row is not an array and the third has no "id"; array_column skips such rows and
    // numbers what it finds from 0, so "id" gives two values from four rows.
    const PhpValue rows = L({M({{"id", I(3)}, {"n", S("a")}}), S("row"), M({{"n", S("b")}}), M({{"id", S("x")}})});
    // array_flip uses only Ints and Strings as keys and passes over null, Floats and arrays.
    // array_combine keeps an Int key as an Int but turns other scalars into text, so 1.5 becomes
    // "1.5" and null the empty String.
    testsupport::check_builtin_cases({
        {"array_chunk", {five, I(2)}, is(L({L({I(1), I(2)}), L({I(3), I(4)}), L({I(5)})})), true},
        {"array_chunk", {five, I(0)}, is(L({L({I(1)}), L({I(2)}), L({I(3)}), L({I(4)}), L({I(5)})}))},
        {"array_chunk", {five, I(-3)}, is(L({L({I(1)}), L({I(2)}), L({I(3)}), L({I(4)}), L({I(5)})}))},
        {"array_chunk", {M({{"a", I(1)}, {"b", I(2)}}), I(5), B(true)}, is(L({L({I(1), I(2)})}))},
        {"array_chunk", {L({}), I(2)}, is(L({})), true},
        {"array_chunk", {five}, UNHANDLED},
        {"array_chunk", {S("x"), I(2)}, UNHANDLED},
        {"array_combine", {L({S("a"), S("b")}), L({I(1), I(2)})}, is(M({{"a", I(1)}, {"b", I(2)}})), true},
        {"array_combine", {L({D(1.5), B(true)}), L({S("a"), S("b")})}, is(A({{K("1.5"), S("a")}, {K("1"), S("b")}}))},
        {"array_combine", {L({I(7), N}), L({S("a"), S("b")})}, is(A({{K(7), S("a")}, {K(""), S("b")}}))},
        {"array_combine", {L({S("a"), S("b"), S("c")}), L({I(1), I(2)})}, is(M({{"a", I(1)}, {"b", I(2)}}))},
        {"array_combine", {L({S("a"), S("b"), S("a")}), L({I(1), I(2), I(3)})}, is(M({{"a", I(3)}, {"b", I(2)}})), true},
        {"array_combine", {L({}), L({})}, is(L({})), true},
        {"array_combine", {L({S("a")}), S("x")}, UNHANDLED},
        {"array_combine", {L({S("a")})}, UNHANDLED},
        {"array_flip", {L({S("a"), I(3), N, S("a")})}, is(A({{K("a"), I(3)}, {K(3), I(1)}}))},
        {"array_flip", {L({S("5")})}, is(A({{K("5"), I(0)}}))},
        {"array_flip", {M({{"x", S("a")}, {"y", I(-1)}})}, is(A({{K("a"), S("x")}, {K(-1), S("y")}})), true},
        {"array_flip", {L({D(1.5), L({})})}, is(L({}))},
        {"array_flip", {N}, UNHANDLED},
        {"array_column", {rows, S("id")}, is(L({I(3), S("x")})), true},
        {"array_column", {rows, S("n")}, is(L({S("a"), S("b")})), true},
        {"array_column", {L({L({S("p"), S("q")}), L({S("r")})}), I(1)}, is(L({S("q")})), true},
        {"array_column", {rows, D(0.0)}, is(L({}))},
        {"array_column", {rows, S("id"), S("n")}, is(L({I(3), S("x")}))},  // the index key is not read
        {"array_column", {rows}, UNHANDLED},
        {"array_column", {S("x"), S("id")}, is(L({}))},
        {"array_column", {}, is(L({}))},
    });
}

TEST(ArrayReshaping, KeysValuesMergeReplaceReverse) {
    // A String key, a positive and a negative Int key and a null value, to show that none of them
    // is lost or changed.
    const PhpValue mixed = A({{K("x"), I(1)}, {K(5), S("a")}, {K(-2), N}});
    // array_merge overwrites String keys in place and renumbers Int keys with one counter over all
    // arguments, so 5 and 7 become 0 and 1. array_replace keeps Int keys. Both pass over a later
    // argument that is not an array, but array_replace gives an empty array when the first one is
    // not.
    testsupport::check_builtin_cases({
        {"array_keys", {mixed}, is(L({S("x"), I(5), I(-2)})), true},
        {"array_keys", {mixed, I(1)}, is(L({S("x"), I(5), I(-2)}))},  // the search value is not read
        {"array_values", {mixed}, is(L({I(1), S("a"), N})), true},
        {"array_keys", {S("x")}, UNHANDLED},
        {"array_values", {}, UNHANDLED},
        {"array_merge", {A({{K("x"), I(1)}, {K(5), S("a")}}), A({{K("x"), I(2)}, {K(7), S("b")}})},
         is(A({{K("x"), I(2)}, {K(0), S("a")}, {K(1), S("b")}})), true},
        {"array_merge", {L({S("a")}), N, L({S("b")})}, is(L({S("a"), S("b")}))},
        {"array_merge", {L({S("a")}), S("x")}, is(L({S("a")}))},
        {"array_merge", {}, is(L({})), true},
        {"array_replace", {L({S("a"), S("b"), S("c")}), A({{K(1), S("B")}, {K(5), S("F")}})},
         is(A({{K(0), S("a")}, {K(1), S("B")}, {K(2), S("c")}, {K(5), S("F")}})), true},
        {"array_replace", {M({{"k", I(1)}}), I(3), M({{"k", I(2)}, {"j", I(3)}})}, is(M({{"k", I(2)}, {"j", I(3)}}))},
        {"array_replace", {S("a"), L({I(1)})}, is(L({}))},
        {"array_replace", {}, is(L({}))},
        {"array_reverse", {M({{"x", I(1)}, {"y", I(2)}})}, is(L({I(2), I(1)}))},  // keys dropped
        {"array_reverse", {L({I(1), I(2), I(3)})}, is(L({I(3), I(2), I(1)})), true},
        {"array_reverse", {L({I(1), I(2)}), B(true)}, is(L({I(2), I(1)}))},
        {"array_reverse", {S("ab")}, UNHANDLED},
    });
}

// Scalars that meet under one String key gather in a list. Two arrays are merged in turn, their
// Int keys renumbered: keys 3 and 9 become 0 and 1, and the values of "s" form a list of their
// own. When an array meets an earlier scalar its values are appended without their keys, so 1 and
// {k: 2} give [1, 2].
TEST(ArrayReshaping, MergeRecursive) {
    testsupport::check_builtin_cases({
        {"array_merge_recursive", {M({{"a", I(1)}}), M({{"a", I(2)}})}, is(M({{"a", L({I(1), I(2)})}})), true},
        {"array_merge_recursive", {M({{"a", L({I(1)})}}), M({{"a", I(2)}})}, is(M({{"a", L({I(1), I(2)})}})), true},
        {"array_merge_recursive", {M({{"a", I(1)}}), M({{"a", M({{"k", I(2)}})}})}, is(M({{"a", L({I(1), I(2)})}}))},
        {"array_merge_recursive", {M({{"a", A({{K(3), S("x")}, {K("s"), S("y")}})}}), M({{"a", A({{K(9), S("z")}, {K("s"), S("w")}})}})},
         is(M({{"a", A({{K(0), S("x")}, {K("s"), L({S("y"), S("w")})}, {K(1), S("z")}})}}))},  // php keeps 3 and 9
        {"array_merge_recursive", {M({{"a", A({{K(0), S("x")}, {K(1), S("y")}})}}), M({{"a", I(5)}})},
         is(M({{"a", L({S("x"), S("y"), I(5)})}})), true},
        {"array_merge_recursive", {A({{K(7), S("p")}, {K("k"), I(1)}}), A({{K(7), S("q")}})},
         is(A({{K(0), S("p")}, {K("k"), I(1)}, {K(1), S("q")}})), true},
        {"array_merge_recursive", {M({{"a", I(1)}}), M({{"a", I(2)}}), M({{"a", I(3)}})},
         is(M({{"a", L({I(1), I(2), I(3)})}})), true},
        {"array_merge_recursive", {I(5), L({})}, is(L({I(5)}))},
        {"array_merge_recursive", {}, is(L({})), true},
    });
}

// Input that nests along one key path: merged level by level on fresh stack
// segments up to the depth bound, refused beyond it.
TEST(ArrayReshaping, MergeRecursiveOnDeepInput) {
    // Wraps the leaf in depth arrays, each with the single key "k", so two such values collide at
    // every level down to the leaves.
    auto nested = [](std::size_t depth, PhpValue leaf) {
        PhpValue v = std::move(leaf);
        for (std::size_t i = 0; i < depth; ++i) v = M({{"k", v}});
        return v;
    };
    // The small stack makes recursion that stays on the caller's stack fail here, where an
    // ordinary test stack might hide it.
    testsupport::on_small_stack([&] {
        const std::size_t ok_depth = builtins::MAX_MERGE_DEPTH - 1;
        auto merged = call("array_merge_recursive", {nested(ok_depth, I(1)), nested(ok_depth, I(2))});
        ASSERT_TRUE(merged && merged->is_array());
        // The descent follows pointers into merged in a loop, so the check adds no recursion of
        // its own; merged must outlive v.
        const PhpValue* v = &*merged;
        for (std::size_t i = 0; i < ok_depth; ++i) {
            ASSERT_TRUE(v->is_array()) << i;
            v = v->array_value().get(std::string_view("k"));
            ASSERT_NE(v, nullptr) << i;
        }
        // Only the innermost values are scalars, so the list forms there and nowhere above.
        EXPECT_EQ(answer_text(*v), answer_text(L({I(1), I(2)})));

        const std::size_t deep = builtins::MAX_MERGE_DEPTH + 500;
        // Too deep a merge refuses the whole call; no partly merged array comes back.
        EXPECT_EQ(call("array_merge_recursive", {nested(deep, I(1)), nested(deep, I(2))}), std::nullopt);
        // Deep input that never collides is copied, not merged level by level.
        auto apart = call("array_merge_recursive", {nested(deep, I(1)), M({{"j", I(2)}})});
        ASSERT_TRUE(apart && apart->is_array());
        // The keys "k" and "j" stand side by side, which shows the deep branch was accepted
        // although it is nested past the bound.
        EXPECT_EQ(apart->array_value().size(), 2u);
    });
}

// Many arguments under one key: scalars gather in place, while arrays make
// every merge rebuild the earlier ones, which the call's budget of entry
// visits (a multiple of the run's maximum array size) cuts short.
TEST(ArrayReshaping, MergeRecursiveWorkIsBounded) {
    Limits limits(100);
    // Builds n arguments that all use the key "k", each holding either the Int i or the one-entry
    // list [i]; the flag alone decides which cost the merge has.
    auto many = [](int n, bool arrays) {
        std::vector<PhpValue> args;
        for (int i = 0; i < n; ++i) args.push_back(M({{"k", arrays ? L({I(i)}) : I(i)}}));
        return args;
    };
    auto scalars = builtins::call_direct("array_merge_recursive", many(1000, false));
    ASSERT_TRUE(scalars && scalars->is_array());
    // The gathered list has 1,000 entries under a maximum of 100, so the budget bounds the work
    // and not the size of this nested list.
    EXPECT_EQ(scalars->array_value().get(std::string_view("k"))->array_value().size(), 1000u);
    // Before argument i there are i entries to go over again, so 30 arrays cost about 0 + 1 + ...
    // + 29 = 435 such visits.
    auto few = builtins::call_direct("array_merge_recursive", many(30, true));
    ASSERT_TRUE(few && few->is_array());
    EXPECT_EQ(answer_text(*few->array_value().get(std::string_view("k"))), answer_text(ints(0, 29)));
    // For 100 arrays the same sum is 4,950, which is over the budget although the result would
    // have only 100 entries.
    EXPECT_EQ(builtins::call_direct("array_merge_recursive", many(100, true)), std::nullopt);
}

// In array_slice a negative offset or length counts from the end, and an offset before the start
// is moved to 0: 1 and -1 give b, c, d. A null length counts as 0. The rows with MAX64 and MIN64
// make sure that offset plus length does not overflow.
TEST(ArrayCutting, SliceAndSplice) {
    const PhpValue ae = L({S("a"), S("b"), S("c"), S("d"), S("e")});
    // array_splice answers with the removed entries only, so a replacement does not change the
    // result. Unlike in array_slice, a negative offset selects nothing and a negative length
    // reaches to the end.
    testsupport::check_builtin_cases({
        {"array_slice", {ae, I(1), I(2)}, is(L({S("b"), S("c")})), true},
        {"array_slice", {ae, I(-2)}, is(L({S("d"), S("e")})), true},
        {"array_slice", {ae, I(1), I(-1)}, is(L({S("b"), S("c"), S("d")})), true},
        {"array_slice", {ae, I(1), N}, is(L({}))},
        {"array_slice", {ae, I(10)}, is(L({})), true},
        {"array_slice", {ae, I(-10), I(2)}, is(L({S("a"), S("b")})), true},
        {"array_slice", {ae, I(2), I(MAX64)}, is(L({S("c"), S("d"), S("e")})), true},
        {"array_slice", {ae, I(MIN64), I(MIN64)}, is(L({}))},
        {"array_slice", {ae, I(3), I(-4)}, is(L({})), true},
        {"array_slice", {M({{"x", I(1)}, {"y", I(2)}}), I(1)}, is(L({I(2)}))},  // keys dropped
        {"array_slice", {ae}, UNHANDLED},
        {"array_slice", {S("abc"), I(1)}, UNHANDLED},
        {"array_splice", {ae, I(1), I(2)}, is(L({S("b"), S("c")})), true},
        {"array_splice", {ae, I(-1), I(1)}, is(L({}))},
        {"array_splice", {ae, I(1), I(-1)}, is(L({S("b"), S("c"), S("d"), S("e")}))},
        {"array_splice", {ae, I(4), I(MAX64)}, is(L({S("e")}))},
        {"array_splice", {ae, I(5), I(1)}, is(L({})), true},
        {"array_splice", {ae, I(0), I(0)}, is(L({})), true},
        {"array_splice", {ae, I(1), I(1), L({S("x")})}, is(L({S("b")})), true},
        {"array_splice", {ae, I(1)}, UNHANDLED},
        {"array_splice", {N, I(1), I(1)}, UNHANDLED},
    });
}

// array_unique compares string forms and keeps the first entry with its key: null, "" and false
// are one value, and 0 is another. Invalid bytes are compared after replacement, so ff and fe
// count as equal. array_count_values turns values into String keys in the same way, putting Int 1
// and "1" together with the count 2.
TEST(ArraySummaries, UniqueCountValuesProductSum) {
    // A whole product that fits becomes an Int, so 2.5 times 2 is Int 5, while 1e19 is too large
    // and stays a Float. array_sum turns to Float only when an element is one; otherwise Strings
    // add their integer part ("1.5" and "2.5" give 3), a nested array adds 1, and MAX64 + 1 wraps
    // to MIN64.
    testsupport::check_builtin_cases({
        {"array_unique", {L({I(1), S("1"), I(2), D(1.0)})}, is(A({{K(0), I(1)}, {K(2), I(2)}})), true},
        {"array_unique", {M({{"a", S("x")}, {"b", S("y")}, {"c", S("x")}})}, is(M({{"a", S("x")}, {"b", S("y")}})), true},
        {"array_unique", {L({S("\xff"), S("\xfe"), S("a")})}, is(A({{K(0), S("\xff")}, {K(2), S("a")}}))},
        {"array_unique", {L({N, S(""), B(false), I(0)})}, is(A({{K(0), N}, {K(3), I(0)}})), true},
        {"array_unique", {S("x")}, UNHANDLED},
        {"array_count_values", {L({S("a"), S("b"), S("a"), I(1), S("1")})},
         is(A({{K("a"), I(2)}, {K("b"), I(1)}, {K("1"), I(2)}}))},
        {"array_count_values", {L({S("\xff"), S("\xfe")})}, is(A({{K("\xef\xbf\xbd"), I(2)}}))},
        {"array_count_values", {L({})}, is(L({})), true},
        {"array_count_values", {S("x")}, UNHANDLED},
        {"array_product", {L({})}, is(I(1)), true},
        {"array_product", {L({I(2), S("3")})}, is(I(6)), true},
        {"array_product", {L({D(2.5), I(2)})}, is(I(5))},
        {"array_product", {L({D(1.5), I(3)})}, is(D(4.5)), true},
        {"array_product", {L({I(1) , D(1e19)})}, is(D(1e19))},
        {"array_product", {L({I(-3), S("x")})}, is(I(0))},
        {"array_product", {S("abc")}, is(I(0))},
        {"array_product", {}, is(I(0))},
        {"array_sum", {L({I(1), D(2.5), S("3")})}, is(D(6.5)), true},
        {"array_sum", {L({S("1.5"), S("2.5")})}, is(I(3))},
        {"array_sum", {L({I(MAX64), I(1)})}, is(I(MIN64))},
        {"array_sum", {L({B(true), N, L({I(5)})})}, is(I(2))},
        {"array_sum", {L({})}, is(I(0)), true},
        {"array_sum", {S("5")}, is(I(0))},
        {"array_sum", {}, UNHANDLED},
        {"compact", {S("a"), S("b")}, is(L({}))},
        {"compact", {}, is(L({}))},
    });
}

// Many copies of one long string: each storage is read once, whatever the
// number of copies (with 100,000 copies of a mebibyte every copy read again
// took minutes to hours).
TEST(SharedLongStrings, EachStorageIsReadOnce) {
    const std::size_t copies = 100'000;
    const std::string mib(1 << 20, 'a');
    // Same length as s and different only in the last byte, so neither the size nor an early
    // mismatch can settle a comparison: the whole mebibyte has to be read.
    const PhpValue s = S(mib), other = S(std::string(mib.size() - 1, 'a').append("b"));
    const PhpValue digits = S(std::string(1 << 20, '1'));
    // Every entry holds the same value and so the same storage, which keeps 100,000 copies of a
    // mebibyte small enough to build.
    auto filled = [&](const PhpValue& v) {
        PhpMap m;
        m.reserve(copies);
        for (std::size_t i = 0; i < copies; ++i) m.emplace(kestrion::php_vm::value::PhpArrayKey(i), v);
        return PhpValue(PhpArray(std::move(m)));
    };
    const PhpValue many = filled(s), many_digits = filled(digits), rows = filled(A({{K(mib), I(1)}}));
    // Distinct values under equal keys show which one wins in array_combine: the last, copies - 1.
    const PhpValue numbers = [&] {
        PhpMap m;
        for (std::size_t i = 0; i < copies; ++i) m.emplace(kestrion::php_vm::value::PhpArrayKey(i), I(static_cast<int64_t>(i)));
        return PhpValue(PhpArray(std::move(m)));
    }();
    auto single = [](const kestrion::php_vm::value::PhpArrayKey& key, const PhpValue& value) { return answer_text(A({{key, value}})); };
    // Checks the size only, since writing out 100,000 mebibyte strings as text would take about
    // 100 GB.
    auto count_is = [](std::size_t n) {
        return [n](const PhpValue& v) { return v.is_array() && v.array_value().size() == n; };
    };
    // Each row carries its own check, because the answers range from a Bool to a huge array. The
    // second in_array row passes a separate string with equal bytes, so a match cannot rest on
    // shared storage alone.
    struct Row {
        std::string_view name;
        std::vector<PhpValue> args;
        std::function<bool(const PhpValue&)> holds;
    } rows_table[] = {
        {"in_array", {other, many}, [](const PhpValue& v) { return v.is_bool() && !v.bool_value(); }},
        {"in_array", {S(mib), many}, [](const PhpValue& v) { return v.is_bool() && v.bool_value(); }},
        {"array_search", {other, many}, [](const PhpValue& v) { return v.is_bool() && !v.bool_value(); }},
        {"array_diff", {many, L({other})}, count_is(copies)},
        {"array_intersect", {many, L({other})}, count_is(0)},
        {"array_unique", {many}, [&](const PhpValue& v) { return answer_text(v) == answer_text(L({s})); }},
        {"array_count_values", {many}, [&](const PhpValue& v) { return answer_text(v) == single(K(mib), I(copies)); }},
        {"array_flip", {many}, [&](const PhpValue& v) { return answer_text(v) == single(K(mib), I(copies - 1)); }},
        {"array_fill_keys", {many, I(1)}, [&](const PhpValue& v) { return answer_text(v) == single(K(mib), I(1)); }},
        {"array_combine", {many, numbers}, [&](const PhpValue& v) { return answer_text(v) == single(K(mib), I(copies - 1)); }},
        {"array_column", {rows, S(mib)}, count_is(copies)},
        {"array_sum", {many_digits}, [](const PhpValue& v) { return answer_text(v) == answer_text(I(0)); }},
        {"array_product", {many_digits}, [](const PhpValue& v) { return v.is_float() && std::isinf(v.float_value()); }},
        {"max", {many_digits}, [&](const PhpValue& v) { return v.is_string() && v.string_value().storage() == digits.string_value().storage(); }},
    };
    for (const Row& row : rows_table) {
        // Started right before the call, so the time spent building the inputs does not count.
        const testsupport::CpuTimer cpu;
        const std::optional<PhpValue> got = builtins::call_direct(row.name, row.args);
        EXPECT_LT(cpu.elapsed(), seconds(5)) << row.name;
        // Must stop the test on a missing answer, since the next line dereferences it.
        ASSERT_TRUE(got) << row.name;
        EXPECT_TRUE(row.holds(*got)) << row.name;
    }
}

// A thousand arguments that are all one 100,000-entry array: the result
// and the work are held to the run's array size, not reserved for a hundred
// million entries.
TEST(ArrayReshaping, MergeAndReplaceAreBoundedByTheRunLimits) {
    PhpMap big;
    // String keys, so that repeated arguments meet on the same keys instead of being renumbered.
    for (int64_t i = 0; i < 100'000; ++i) big.emplace(K(fmt::format("k{}", i)), I(i));
    const PhpValue keyed(PhpArray(std::move(big)));
    PhpMap list;
    for (int64_t i = 0; i < 60'000; ++i) list.emplace(kestrion::php_vm::value::PhpArrayKey(i), I(i));
    const PhpValue sixty(PhpArray(std::move(list)));
    // The thousand values share one storage; only a builtin that visits them all would face 100
    // million entries.
    const std::vector<PhpValue> thousand(1000, keyed);
    for (std::string_view name : {"array_merge", "array_replace"}) {
        const testsupport::CpuTimer cpu;
        // The merged array would have just 100,000 distinct keys, so it is the number of entries
        // gone through that leads to the refusal.
        EXPECT_EQ(builtins::call_direct(name, thousand), std::nullopt) << name;
        EXPECT_LT(cpu.elapsed(), seconds(5)) << name;
    }
    // Int keys are renumbered and never meet, so the result would need 120,000 entries, more than
    // the default maximum of 100,000.
    EXPECT_EQ(builtins::call_direct("array_merge", std::vector<PhpValue>{sixty, sixty}), std::nullopt);
    // Within the limits: 60,000 renumbered entries and 40,000 keys, however
    // often the keys come again.
    PhpMap some;
    for (int64_t i = 0; i < 40'000; ++i) some.emplace(K(fmt::format("k{}", i)), I(i));
    const PhpValue forty(PhpArray(std::move(some)));
    // The arguments hold 180,000 entries together, but the 40,000 String keys come three times and
    // are stored once.
    auto merged = builtins::call_direct("array_merge", std::vector<PhpValue>{sixty, forty, forty, forty});
    ASSERT_TRUE(merged && merged->is_array());
    // 60,000 renumbered entries and 40,000 keys fill the maximum exactly, so the limit itself is
    // still allowed.
    EXPECT_EQ(merged->array_value().size(), 100'000u);
}
