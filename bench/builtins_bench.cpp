// Builtin library: the registry's cost per call, and the string builtins
// that obfuscated scripts run over whole payloads.
//   ./build/builtins_bench

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "php_vm/builtins.hpp"

using namespace kestrion::php_vm;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpValue;

namespace {

// Dispatch alone: a short name, a long one, one in capitals, an unknown one.
void BM_Dispatch(benchmark::State& state, const char* name) {
    // Built once, outside the loop, so filling the registry doesn't count towards the cost of a
    // call.
    builtins::BuiltinRegistry r;
    std::vector<PhpValue> args = {PhpValue(int64_t{65})};
    for (auto _ : state) benchmark::DoNotOptimize(r.call(name, args));
}
BENCHMARK_CAPTURE(BM_Dispatch, chr, "chr");
BENCHMARK_CAPTURE(BM_Dispatch, long_name, "restore_exception_handler");
BENCHMARK_CAPTURE(BM_Dispatch, capitals, "STRTOLOWER");
BENCHMARK_CAPTURE(BM_Dispatch, unknown, "no_such_function_at_all");

// A round is 42 bytes and words are never cut: a request for 1,048,576 gives 24,966 rounds plus
// one more "eval(", 1,048,577 bytes in all.
std::string payload(std::size_t size) {
    std::string s;
    const char* words[] = {"eval(", "base64_decode(", "$O0O0", "'aGVsbG8='", ");", "\n", "__x__"};
    for (std::size_t i = 0; s.size() < size; ++i) s += words[i % 7];
    return s;
}

// Throughput counts only the longest argument, taken as the subject. For str_replace the 5-byte
// needle and 1-byte replacement lose to the 1,048,577-byte payload. The string conversions happen
// before timing starts.
void BM_Call(benchmark::State& state, const char* name, std::vector<PhpValue> args) {
    std::size_t bytes = 0;
    for (const PhpValue& a : args) bytes = std::max(bytes, a.to_php_string().size());
    for (auto _ : state) benchmark::DoNotOptimize(builtins::call_direct(name, args));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// "eval(", "e" and "(" overlap on purpose of the lookup: at an "eval(" both it and "e" fit, and
// PHP's strtr takes the longest key.
PhpValue pairs() {
    value::PhpMap m;
    const char* keys[] = {"$O0O0", "__x__", "eval(", "e", "(", "'"};
    for (const char* k : keys) m.emplace(PhpArrayKey::from_bytes(k), PhpValue::from_bytes("#"));
    return PhpValue(PhpArray(std::move(m)));
}

const PhpValue MIB = PhpValue::from_bytes(payload(1 << 20));

BENCHMARK_CAPTURE(BM_Call, str_replace, "str_replace", {PhpValue::from_bytes("__x__"), PhpValue::from_bytes("Y"), MIB});
// The needle is in capitals and the payload in lower case, so only a case-insensitive search finds
// it.
BENCHMARK_CAPTURE(BM_Call, str_ireplace, "str_ireplace",
                  {PhpValue::from_bytes("EVAL("), PhpValue::from_bytes("Y"), MIB});
BENCHMARK_CAPTURE(BM_Call, strtr_pairs, "strtr", {MIB, pairs()});
// The three-argument form maps single bytes, a to x, b to y and c to z: "base64_decode(" becomes
// "yxse64_dezode(", with the length unchanged.
BENCHMARK_CAPTURE(BM_Call, strtr_bytes, "strtr", {MIB, PhpValue::from_bytes("abc"), PhpValue::from_bytes("xyz")});
BENCHMARK_CAPTURE(BM_Call, explode, "explode", {PhpValue::from_bytes(");"), MIB});
BENCHMARK_CAPTURE(BM_Call, strrev, "strrev", {MIB});

}  // namespace

BENCHMARK_MAIN();
