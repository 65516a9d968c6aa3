// PHP value model: array building and lookup, copy-on-write, conversions and
// loose comparison.
//   ./build/value_bench

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "php_vm/value.hpp"

using namespace kestrion::php_vm::value;

namespace {

void BM_ArrayAppendInts(benchmark::State& state) {
    const auto n = state.range(0);
    for (auto _ : state) {
        PhpArray a;
        // Fetched once per array, so the loop times the inserts and not repeated calls for write
        // access.
        PhpMap& m = a.as_mut_map();
        for (std::int64_t i = 0; i < n; ++i) m.insert({i, PhpValue(i)});
        benchmark::DoNotOptimize(a.size());
    }
    // Counts elements, not arrays, so the rates for 16 and 100000 elements can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayAppendInts)->Arg(16)->Arg(100000);

void BM_ArrayStringKeyLookup(benchmark::State& state) {
    const auto n = state.range(0);
    PhpArray a;
    std::vector<std::string> keys;
    for (std::int64_t i = 0; i < n; ++i) {
        // The prefix keeps the keys from being decimal integers, which PHP would turn into integer
        // keys.
        keys.push_back("key_" + std::to_string(i * 7919));
        a.as_mut_map().insert({PhpArrayKey::from_bytes(keys.back()), PhpValue(i)});
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The keys are those inserted above, so each lookup asks for a present one. They are
        // visited in insertion order, wrapping at the end; the count must be at least 1.
        benchmark::DoNotOptimize(a.get(std::string_view(keys[i])));
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArrayStringKeyLookup)->Arg(100000);

// A copy of a large array, then one write through it: the write pays for one
// shallow copy of the map.
void BM_CopyThenWrite(benchmark::State& state) {
    PhpArray big;
    for (std::int64_t i = 0; i < 10000; ++i) big.as_mut_map().insert({i, PhpValue::from_bytes("some string value")});
    // Stays alive and unwritten through the loop, so each new copy starts out sharing its array
    // and its first write has to separate it.
    PhpValue original(big);
    for (auto _ : state) {
        PhpValue copy = original;
        // Key 0 exists already, so this replaces a value and the copy keeps its 10000 elements.
        copy.array_value().as_mut_map()[0] = PhpValue(1);
        benchmark::DoNotOptimize(copy.array_value().size());
    }
}
BENCHMARK(BM_CopyThenWrite);

void BM_ToPhpString(benchmark::State& state) {
    // The sum 0.1 + 0.2 is not exactly 0.3 as a double and 1e20 is beyond 64-bit integers, so the
    // floats exercise rounding and large magnitudes.
    std::vector<PhpValue> values = {PhpValue(7), PhpValue(123456789), PhpValue(0.1 + 0.2), PhpValue(1e20),
                                    PhpValue(true), PhpValue::from_bytes("abc")};
    for (auto _ : state)
        for (const PhpValue& v : values) benchmark::DoNotOptimize(v.to_php_string());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_ToPhpString);

void BM_LooseEqualityOfStrings(benchmark::State& state) {
    // PHP compares two numeric strings as numbers, so "10" equals "1e1", while "abc" and "0x1A"
    // are not numeric and compare as text. The six values give 36 ordered pairs per pass, each
    // with itself included.
    std::vector<PhpValue> values = {PhpValue::from_bytes("10"), PhpValue::from_bytes("1e1"),
                                    PhpValue::from_bytes(" 42 "), PhpValue::from_bytes("abc"),
                                    PhpValue::from_bytes("0x1A"), PhpValue::from_bytes("3.14159")};
    for (auto _ : state)
        for (const PhpValue& a : values)
            for (const PhpValue& b : values) benchmark::DoNotOptimize(PhpValue::eq_loose(a, b));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * values.size()));
}
BENCHMARK(BM_LooseEqualityOfStrings);

}  // namespace

BENCHMARK_MAIN();
