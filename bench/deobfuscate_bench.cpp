// The sandbox's text passes over rebuilt code of 16 KiB to 1 MiB (bytes per
// second of input): post-processing of code dense with the shapes its phases
// rewrite, remaining-eval decoding over many candidates that fail, and source
// reconstruction; beside one whole deobfuscation of a two-layer script.

#include <string>

#include <benchmark/benchmark.h>

#include "php_vm/mod.hpp"
#include "utils/base64.hpp"

namespace {

using namespace kestrion;

std::string repeated(std::string_view unit, std::size_t size) {
    std::string s = "<?php ";
    while (s.size() < size) s += unit;
    return s;
}

void BM_Postprocess(benchmark::State& state) {
    const std::string code = repeated(
        "$a = \"\\x41\\101\" . chr(66) . hex2bin('4142') . '/tmp/file.php'; $f = create_function('', 'x();'); $f();\n",
        static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(php_vm::postprocess_deob_result(code));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_Postprocess)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

void BM_InlineDecodeFailing(benchmark::State& state) {
    // Every candidate fails: nothing is replaced, each pass is one scan.
    const std::string code = repeated("eval(base64_decode('!!!!')); echo 'x';\n", static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(php_vm::inline_decode_remaining_evals(code));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_InlineDecodeFailing)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

void BM_ReplaceEvalIn(benchmark::State& state) {
    const std::string clean = repeated("$x = array('a' => 1); // plain code\n", static_cast<std::size_t>(state.range(0)));
    const std::string source = clean + "eval(base64_decode($p));\n" + clean.substr(6);
    for (auto _ : state) benchmark::DoNotOptimize(php_vm::replace_eval_in(source, "echo 'payload';"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_ReplaceEvalIn)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

void BM_DeobfuscateTwoLayers(benchmark::State& state) {
    const std::string inner = "eval(base64_decode('" + utils::base64::encode("echo 'hello'; $x = 1;") + "'));";
    const std::string source = "<?php eval(base64_decode('" + utils::base64::encode(inner) + "'));";
    for (auto _ : state) benchmark::DoNotOptimize(php_vm::deobfuscate_with_vm_extended(source, {}, 5));
}
BENCHMARK(BM_DeobfuscateTwoLayers);

}  // namespace

BENCHMARK_MAIN();
