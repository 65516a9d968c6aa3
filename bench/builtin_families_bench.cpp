// Builtin families that obfuscated scripts run over whole tables and
// payloads: sprintf assembling code, decoding tables built and combined with
// the array functions, and the pattern functions over a 1 MiB subject.
//   ./build/builtin_families_bench

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "php_vm/builtins/mod.hpp"

using namespace kestrion::php_vm;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpValue;

namespace {

// The capture macro puts its arguments inside the registered lambda, so `args` is built afresh at
// each entry, but before the timed loop.
void BM_Call(benchmark::State& state, const char* name, std::vector<PhpValue> args) {
    for (auto _ : state) benchmark::DoNotOptimize(builtins::call_direct(name, args));
}

PhpValue S(std::string s) { return PhpValue::from_bytes(s); }
PhpValue I(int64_t i) { return PhpValue(i); }

// Values are decimal strings, not integers. With n = 100,000, stride 1 gives "0" to "99999" and
// stride 2 gives "0" to "199998", so the 50,000 even values of the first table also occur in the
// second.
PhpValue strings(std::size_t n, std::size_t stride) {
    value::PhpMap m;
    for (std::size_t i = 0; i < n; ++i) m.emplace(static_cast<int64_t>(i), S(std::to_string(i * stride)));
    return PhpValue(PhpArray(std::move(m)));
}

// Whole words are appended, so the result can overshoot: a round is 45 bytes, and a request for
// 1,048,576 ends at 1,048,579 after 23,301 full rounds.
std::string payload(std::size_t size) {
    std::string s;
    const char* words[] = {"eval(", "base64_decode(", "$O0O0", "'aGVsbG8='", ");", "\n", "chr(101)"};
    for (std::size_t i = 0; s.size() < size; ++i) s += words[i % 7];
    return s;
}

const PhpValue TABLE = strings(100'000, 1);
const PhpValue EVENS = strings(100'000, 2);
const PhpValue MIB = S(payload(1 << 20));

// Slot 0 is held for the format, which is complete only after the loop. The values cycle through
// 65 to 90, the codes of A to Z.
std::vector<PhpValue> sprintf_args() {
    std::string format;
    std::vector<PhpValue> args{PhpValue()};
    for (int i = 0; i < 1000; ++i) {
        format += "%c%2$s%'*8x|%.3f";
        args.push_back(I(65 + i % 26));
    }
    args[0] = S(format);
    return args;
}

BENCHMARK_CAPTURE(BM_Call, sprintf_4000_conversions, "sprintf", sprintf_args());
BENCHMARK_CAPTURE(BM_Call, range_100k, "range", {I(0), I(99'999)});
BENCHMARK_CAPTURE(BM_Call, array_flip_100k, "array_flip", {TABLE});
BENCHMARK_CAPTURE(BM_Call, array_merge_100k, "array_merge", {TABLE, EVENS});
BENCHMARK_CAPTURE(BM_Call, array_diff_100k, "array_diff", {TABLE, EVENS});
BENCHMARK_CAPTURE(BM_Call, array_unique_100k, "array_unique", {TABLE});
// No entry equals "x", so the search can't stop early.
BENCHMARK_CAPTURE(BM_Call, in_array_miss_100k, "in_array", {S("x"), TABLE});
BENCHMARK_CAPTURE(BM_Call, preg_match_all_1mib, "preg_match_all", {S("/chr\\((\\d+)\\)/"), MIB});
BENCHMARK_CAPTURE(BM_Call, preg_split_1mib, "preg_split", {S("/\\);/"), MIB});
BENCHMARK_CAPTURE(BM_Call, ereg_replace_1mib, "ereg_replace", {S("chr\\((\\d+)\\)"), S("[$1]"), MIB});

}  // namespace
BENCHMARK_MAIN();
