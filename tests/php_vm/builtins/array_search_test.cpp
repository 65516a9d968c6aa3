// Array lookups, set operations and the internal pointer against PHP where
// the emulation agrees with it (the set operations read two arrays only, and
// numeric string keys are not folded), the pointer table's identities, and
// the library answers of the names the evaluator handles itself.

#include "php_vm/builtins/array_search.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../support/php_arrays.hpp"
#include "../../support/php_calls.hpp"
#include "../../support/sandbox.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpArray;
using kestrion::php_vm::value::PhpMap;
using kestrion::php_vm::value::PhpString;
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
// A default-built value is PHP null; the rows use it both as an argument and as an expected
// answer.
const PhpValue N;

// The answer and the expected value both go through answer_text, so a test compares two strings
// and a mismatch prints readable values. The arguments are copied for each call, but the copies
// share the array's storage, which is how one call sees where the call before it left the pointer.
std::string call(std::string_view name, std::vector<PhpValue> args) {
    return answer_text(builtins::call_direct(name, args));
}

// Each test starts and ends with an empty pointer table.
class Pointers : public ::testing::Test {
protected:
    // Setting the deadline to none also empties ARRAY_PTR_POINTERS, and that effect is what the
    // fixture needs: the table is global, so a row left by one test would upset the sizes the next
    // one expects.
    void SetUp() override { builtins::set_vm_deadline(std::nullopt); }
    void TearDown() override { builtins::set_vm_deadline(std::nullopt); }
};

}  // namespace

// array_key_exists converts its key first: null becomes the empty String, while 1.7 and true
// become Int 1. A String stays as it is, so "1" misses the Int key 1 of a two-entry list. A
// haystack that is not an array gives false, but a missing one leaves the call without an answer.
TEST(ArraySearch, LooseLookups) {
    // A row that ends in true is one whose answer PHP shares; a row without it makes no such
    // claim.
    testsupport::check_builtin_cases({
        // Loose equality compares an Int with a String's leading integer (php 8 does not).
        {"in_array", {I(0), L({S("a")})}, is(B(true))},
        {"in_array", {S("abc"), L({I(0)})}, is(B(true))},
        {"in_array", {S("1e1"), L({S("10")})}, is(B(true)), true},
        {"in_array", {N, L({I(0)})}, is(B(true)), true},
        {"in_array", {I(1), L({S("1")}), B(true)}, is(B(true))},  // the strict flag is not read
        {"in_array", {S("x"), S("xyz")}, is(B(false))},
        {"in_array", {S("x")}, UNHANDLED},
        {"array_search", {S("1"), L({I(0), I(1)})}, is(I(1)), true},
        {"array_search", {S("x"), M({{"k", S("x")}})}, is(S("k")), true},
        {"array_search", {S("y"), M({{"k", S("x")}})}, is(B(false)), true},
        {"array_search", {I(2), A({{K(9), I(2)}, {K("a"), I(2)}})}, is(I(9)), true},
        {"array_search", {S("a"), S("abc")}, is(B(false))},
        {"array_search", {S("a")}, UNHANDLED},
        {"array_key_exists", {N, M({{"", I(1)}})}, is(B(true))},
        {"array_key_exists", {D(1.7), L({S("a"), S("b")})}, is(B(true))},
        {"array_key_exists", {B(true), L({S("a"), S("b")})}, is(B(true))},
        {"array_key_exists", {S("1"), L({S("a"), S("b")})}, is(B(false))},
        {"array_key_exists", {S("x"), M({{"x", N}})}, is(B(true)), true},
        {"array_key_exists", {I(2), L({S("a"), S("b")})}, is(B(false)), true},
        {"array_key_exists", {L({}), L({S("a")})}, is(B(false))},
        {"array_key_exists", {I(0), S("abc")}, is(B(false))},
        {"array_key_exists", {I(0)}, UNHANDLED},
        {"array_key_first", {L({})}, is(N), true},
        {"array_key_first", {M({{"a", I(1)}, {"b", I(2)}})}, is(S("a")), true},
        {"array_key_last", {A({{K("a"), I(1)}, {K(7), I(2)}})}, is(I(7)), true},
        {"array_key_last", {S("x")}, is(N)},
        {"array_key_first", {}, is(N)},
    });
}

// Values are compared by their string form: 1, "1" and 1.0 are all removed by "1", and any nested
// array counts as "Array", so [1] and the String "Array" both go when the second list holds [2].
// Invalid UTF-8 is compared byte by byte. The key forms compare type as well, so the String key
// "5" does not match the Int key 5.
TEST(ArraySets, DiffAndIntersect) {
    // Removing the middle entry leaves keys 0 and 2, a gap that shows the survivors keep their own
    // keys.
    const PhpValue abc = L({S("a"), S("b"), S("c")});
    testsupport::check_builtin_cases({
        {"array_diff", {abc, L({S("b")})}, is(A({{K(0), S("a")}, {K(2), S("c")}})), true},
        {"array_diff", {L({I(1), S("1"), D(1.0)}), L({S("1")})}, is(L({}))},
        {"array_diff", {abc, L({S("b")}), L({S("a")})}, is(A({{K(0), S("a")}, {K(2), S("c")}}))},
        {"array_diff", {L({L({I(1)}), S("Array"), S("x")}), L({L({I(2)})})}, is(A({{K(2), S("x")}}))},
        {"array_diff", {L({S("a\xff"), S("a\xfe")}), L({S("a\xfe")})}, is(A({{K(0), S("a\xff")}})), true},
        {"array_diff", {abc, N}, UNHANDLED},
        {"array_diff", {abc}, UNHANDLED},
        {"array_intersect", {M({{"x", S("a")}, {"y", S("b")}}), L({S("b")})}, is(M({{"y", S("b")}})), true},
        {"array_intersect", {L({I(1), D(2.5), B(true)}), L({S("1"), S("2.5")})},
         is(A({{K(0), I(1)}, {K(1), D(2.5)}, {K(2), B(true)}})), true},
        {"array_intersect", {abc, L({S("a")}), L({S("b")})}, is(L({S("a")}))},
        {"array_intersect", {S("a"), L({S("a")})}, UNHANDLED},
        {"array_diff_key", {abc, A({{K(1), I(0)}})}, is(A({{K(0), S("a")}, {K(2), S("c")}})), true},
        {"array_diff_key", {M({{"5", I(1)}}), A({{K(5), I(0)}})}, is(M({{"5", I(1)}}))},
        {"array_diff_key", {abc, S("x")}, UNHANDLED},
        {"array_intersect_key", {M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(0)}})}, is(M({{"b", I(2)}})), true},
        {"array_intersect_key", {A({{K("5"), I(0)}}), A({{K(5), I(0)}})}, is(L({}))},
        {"array_intersect_key", {abc}, UNHANDLED},
    });
}

// Large inputs stay fast: a lookup set, not a scan per entry.
TEST(ArraySets, LargeInputsAreLinear) {
    PhpMap a, b;
    for (int64_t i = 0; i < 100'000; ++i) {
        a.emplace(i, PhpValue(PhpString(std::to_string(i))));
        // The values of a are the texts "0" to "99999", those of b the Ints 0, 2, 4 up to 199998.
        // The 50,000 even texts of a are found in b and the 50,000 odd ones are not, so both
        // results have half the entries and both outcomes of the lookup are exercised equally.
        b.emplace(i, PhpValue(i * 2));
    }
    std::vector<PhpValue> args{PhpValue(PhpArray(std::move(a))), PhpValue(PhpArray(std::move(b)))};
    auto diff = builtins::call_direct("array_diff", args);
    auto both = builtins::call_direct("array_intersect", args);
    ASSERT_TRUE(diff && both);
    EXPECT_EQ(diff->array_value().size(), 50'000u);
    EXPECT_EQ(both->array_value().size(), 50'000u);
    // Entry 0 holds "0", which b also has, so the first survivor is entry 1 under its old key.
    EXPECT_EQ(diff->array_value().map().front().first.int_value(), 1);
}

// The steps form one walk, each starting where the last one stopped, so their order matters. Three
// calls of next take the position from 0 to 3, where current gives false and key gives null. After
// reset and end the position is 2, and prev steps back to 1 and 0; one more prev stays at entry 0
// instead of leaving the array.
TEST_F(Pointers, WalkAThreeElementList) {
    const PhpValue list = L({S("a"), S("b"), S("c")});
    const std::vector<std::pair<std::string, PhpValue>> steps = {
        {"current", S("a")}, {"next", S("b")},  {"next", S("c")},  {"next", B(false)}, {"current", B(false)},
        {"key", N},          {"reset", S("a")}, {"end", S("c")},   {"prev", S("b")},   {"key", I(1)},
        {"pos", S("b")},     {"prev", S("a")},  {"prev", S("a")},  {"key", I(0)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(call(steps[i].first, {list}), answer_text(steps[i].second)) << i << ": " << steps[i].first;
}

TEST_F(Pointers, TableOperationsAndOddArguments) {
    const PhpValue list = L({S("x")});
    // prev on a fresh array creates its row at 0; reset of an absent row leaves the table alone.
    EXPECT_EQ(call("prev", {list}), answer_text(S("x")));
    // Size is checked beside each answer because the answer alone would not show whether a row was
    // made or dropped.
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 1u);
    // This list has its own storage and no row, so the one row counted here still belongs to the
    // first list.
    EXPECT_EQ(call("reset", {L({S("y")})}), answer_text(S("y")));
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 1u);
    // Resetting an array that has a row erases the row, since a missing row already means position
    // 0.
    EXPECT_EQ(call("reset", {list}), answer_text(S("x")));
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 0u);
    // Past the end the position keeps counting; only reset or end bring it back.
    for (int i = 0; i < 3; ++i) call("next", {list});
    // The list has one entry, yet three calls of next give 3 and not 1.
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.read(list.array_value().storage()), 3u);
    // One step back from 3 is 2, still past the single entry, hence false.
    EXPECT_EQ(call("prev", {list}), answer_text(B(false)));
    EXPECT_EQ(call("end", {list}), answer_text(S("x")));
    EXPECT_EQ(call("end", {L({})}), answer_text(B(false)));
    EXPECT_EQ(call("reset", {L({})}), answer_text(B(false)));
    // Arguments that are not arrays, or are missing, give false for these names; key is kept apart
    // below because it gives null.
    for (const char* name : {"current", "pos", "next", "prev", "reset", "end", "each"}) {
        EXPECT_EQ(call(name, {S("abc")}), answer_text(B(false))) << name;
        EXPECT_EQ(call(name, {}), answer_text(B(false))) << name;
    }
    EXPECT_EQ(call("key", {S("abc")}), answer_text(N));
    EXPECT_EQ(call("key", {}), answer_text(N));
    // Clearing the deadline empties the table, which the fixture's SetUp and TearDown rely on.
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 0u);
}

// A position belongs to one storage: when that is freed the position goes,
// so an array made later at the same address starts at its first entry.
TEST_F(Pointers, AFreedArrayTakesItsPositionAlong) {
    {
        const PhpValue list = L({S("x"), S("y")});
        // The inner scope holds the only lasting reference to the list, so leaving it frees the
        // storage this row is tied to.
        call("next", {list});
        EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.read(list.array_value().storage()), 1u);
    }
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 0u);
    // A decoder called three times walks a fresh array each time; the later
    // ones are usually made where the first one was.
    std::string out = sandbox::run(
                          "<?php function dec($s) { $parts = explode('|', $s); $out = '';"
                          " while (list(, $p) = each($parts)) { $out .= chr($p); } return $out; }"
                          " echo dec('104|105'), '-', dec('111|107'), '-', dec('120|121');")
                          .out();
    // Each walk ends with its pointer at 2, past both parts. Had that position outlived its array,
    // a later call given the same address would find each false at once and add nothing, giving
    // "hi--" in place of the three decoded pairs.
    EXPECT_EQ(out, "hi-ok-xy");
}

// The expected order, 1, "value", 0, "key", is part of the check, since the storage comparisons
// further down pick entries by place.
TEST_F(Pointers, EachGivesFourEntriesAndSharesItsKeys) {
    const PhpValue list = M({{"k", S("x")}});
    auto first = builtins::call_direct("each", std::vector<PhpValue>{list});
    ASSERT_TRUE(first && first->is_array());
    EXPECT_EQ(answer_text(first), answer_text(A({{K(1), S("x")}, {K("value"), S("x")}, {K(0), S("k")}, {K("key"), S("k")}})));
    // A different array is used so that equal key storage cannot come from the same result being
    // handed out twice.
    auto again = builtins::call_direct("each", std::vector<PhpValue>{L({S("y")})});
    ASSERT_TRUE(again && again->is_array());
    // Places 1 and 3 hold the String keys "value" and "key"; the other two keys are Ints and have
    // no string storage to compare.
    auto key_of = [](const PhpValue& v, std::size_t i) { return (v.array_value().map().begin() + i)->first.string_value().storage(); };
    EXPECT_EQ(key_of(*first, 1), key_of(*again, 1));
    EXPECT_EQ(key_of(*first, 3), key_of(*again, 3));
    // The first call already moved the pointer of this one-entry array to 1, so there is nothing
    // left to give.
    EXPECT_EQ(call("each", {list}), answer_text(B(false)));
    EXPECT_EQ(call("each", {L({})}), answer_text(B(false)));
}

// Values that share storage share a pointer; a write gives the writer a new
// storage, whose pointer starts again at 0.
TEST_F(Pointers, IdentityFollowsSharedStorageThroughTheInterpreter) {
    std::string out = sandbox::run(
                          "<?php $a = ['p', 'q', 'r']; $b = $a; next($a); echo current($b), key($a);"
                          " $a[] = 's'; echo current($a), current($b);"
                          " end($b); echo current($b), '|';"
                          " $e = ['k' => 'v']; $r = each($e); echo $r['key'], $r[1], each($e) === false ? 'F' : 'T';")
                          .out();
    // next on $a moves $b too, giving "q1". The append gives $a a new storage that starts at "p",
    // while $b stays on "q" until end takes it to "r". The one-entry array then yields its key and
    // value once, and the second each is false.
    EXPECT_EQ(out, "q1pqr|kvF");
}

// These forms only work out the return value: pushing two values onto two entries gives the count
// 4, and pop and shift read the last and first entry.
TEST(ArrayStackForms, AnswerWithoutChangingTheArray) {
    const PhpValue ab = L({S("a"), S("b")});
    testsupport::check_builtin_cases({
        {"array_push", {ab, S("c"), S("d")}, is(I(4))},
        {"array_push", {ab}, is(I(2))},
        {"array_unshift", {ab, S("z")}, is(I(3))},
        {"array_push", {S("abc"), S("d")}, is(N)},
        {"array_push", {}, is(N)},
        {"array_pop", {ab}, is(S("b"))},
        {"array_pop", {L({})}, is(N)},
        {"array_pop", {N}, is(N)},
        {"array_shift", {ab}, is(S("a"))},
        {"array_shift", {M({{"k", I(5)}})}, is(I(5))},
        {"array_shift", {}, is(N)},
    });
    // The rows share the storage of ab, so a builtin that wrote in place would show up here.
    EXPECT_EQ(answer_text(ab), answer_text(L({S("a"), S("b")})));
}

// With a null callback array_map hands back its second argument, whatever its type, and does not
// read a third; with a named callback it gives no answer. The sort functions answer true even for
// null or for no argument, so true here says nothing about any sorting.
TEST(ArrayEvaluatorNames, LibraryAnswers) {
    testsupport::check_builtin_cases({
        {"array_map", {N, S("s")}, is(S("s"))},
        {"array_map", {N, L({I(1)}), L({I(2)})}, is(L({I(1)}))},
        {"array_map", {S("strtoupper"), L({S("a")})}, UNHANDLED},
        {"array_map", {N}, UNHANDLED},
        {"array_filter", {L({I(0), I(1)})}, UNHANDLED},
        {"array_walk", {L({I(1)}), S("f")}, is(B(true))},
        {"array_walk_recursive", {L({I(1)}), S("f")}, UNHANDLED},
        {"array_multisort", {L({I(2), I(1)})}, is(B(true))},
        {"sort", {L({I(2), I(1)})}, is(B(true))},
        {"rsort", {}, is(B(true))},
        {"usort", {S("x"), S("f")}, is(B(true))},
        {"asort", {N}, is(B(true))},
        {"arsort", {N}, is(B(true))},
        {"uasort", {N}, is(B(true))},
        {"ksort", {N}, is(B(true))},
        {"krsort", {N}, is(B(true))},
        {"uksort", {N}, is(B(true))},
    });
}
