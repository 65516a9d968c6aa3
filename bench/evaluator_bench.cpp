// PHP evaluator: a counting loop, appends to an array variable, a long
// concatenation chain, user-function calls, nested eval, and XOR decoders
// over a 200 KB payload timed against php8.2 running the same loop in the
// same run (counter "x_php8.2": our time over php's, php's start-up and the
// payload's making left out by timing the loop with hrtime inside the script).
//   ./build/evaluator_bench [--benchmark_filter=Xor]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "php_vm/builtins.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

using namespace kestrion::php_vm;

namespace {

// `src` must be valid PHP, since both results are dereferenced directly. The token result stays in
// a local so that it outlives the parse.
ast::StmtList parse(const std::string& src) {
    auto tokens = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
    return *parser::Parser(tokens->tokens()).parse();
}

// Parses once and executes the same statements in every iteration, so tokenising and parsing
// aren't timed, except for code a script passes to eval. Creating the VM and evaluator is.
void run_script(benchmark::State& state, const std::string& src) {
    builtins::VM_FILE_SOURCE.reset();
    ast::StmtList stmts = parse(src);
    uint64_t steps = 0;
    for (auto _ : state) {
        // A new VM per iteration starts without the previous run's variables and instruction
        // count, so `steps` from the last iteration stands for each of them in the items total.
        PhpVm vm;
        vm.limits.max_instructions = 100'000'000;
        evaluator::Evaluator ev(vm);
        auto r = ev.execute_statements(stmts);
        benchmark::DoNotOptimize(r);
        steps = vm.instruction_count;
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps));
}

void BM_CountingLoop(benchmark::State& state) {
    run_script(state, "<?php $s = 0; for ($i = 0; $i < 100000; $i++) { $s += $i; }");
}
BENCHMARK(BM_CountingLoop);

// Two sizes expose copying: if each append copied the array, going from 1,000 to 90,000 elements
// would cost about 8,100 times as much instead of 90.
void BM_AppendToVariable(benchmark::State& state) {
    run_script(state, "<?php $a = []; for ($i = 0; $i < " + std::to_string(state.range(0)) + "; $i++) { $a[] = $i; }");
}
BENCHMARK(BM_AppendToVariable)->Arg(1000)->Arg(90000);

// Concatenation is left-associative, so this is one expression nested 10,000 deep. The result has
// 20,001 bytes, but copying every partial result would move about 100 MB.
void BM_ConcatChain(benchmark::State& state) {
    std::string src = "<?php $s = 'x'";
    for (int i = 0; i < 10000; ++i) src += " . 'xy'";
    run_script(state, src + ";");
}
BENCHMARK(BM_ConcatChain);

void BM_UserCalls(benchmark::State& state) {
    run_script(state, "<?php function f($a, $b) { return $a + $b; } $s = 0; for ($i = 0; $i < 20000; $i++) { $s = f($s, $i); }");
}
BENCHMARK(BM_UserCalls);

// The single quotes keep $x and $i from being interpolated, so eval gets the same text 500 times
// and reads $i from the calling scope.
void BM_NestedEval(benchmark::State& state) {
    run_script(state, "<?php for ($i = 0; $i < 500; $i++) { eval('$x = $i * 2;'); }");
}
BENCHMARK(BM_NestedEval);

// The payload and key of the decoders; the loop reads $p and $k.
const std::string XOR_SETUP =
    "$p = str_repeat('The quick brown fox jumps over the lazy dog. ', 4552);\n"
    "$k = 's3cr3t-k3y';\n";
// Takes both lengths once, then goes through integers for each byte: 'T' (0x54) ^ 's' (0x73) gives
// 0x27, a single quote.
const std::string XOR_CHR_ORD =
    "$o = ''; $n = strlen($p); $kl = strlen($k);\n"
    "for ($i = 0; $i < $n; $i++) { $o .= chr(ord($p[$i]) ^ ord($k[$i % $kl])); }\n";
// Gives the same output as the loop above, but XORs one-byte strings directly and calls strlen for
// both strings in every round.
const std::string XOR_STRINGS =
    "$o = '';\n"
    "for ($i = 0; $i < strlen($p); $i++) { $o .= $p[$i] ^ $k[$i % strlen($k)]; }\n";

// Seconds php8.2 takes for `loop` after `setup`, the median of five runs;
// none when php8.2 can't be run.
std::optional<double> php_loop_seconds(const std::string& setup, const std::string& loop) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char path[] = "/tmp/evaluator_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    // The script reads the clock itself and prints only the difference, in nanoseconds.
    const std::string src = "<?php\n" + setup + "$t0 = hrtime(true);\n" + loop + "echo hrtime(true) - $t0;\n";
    // After a short write the loop below is skipped, but the file is still closed and removed, and
    // the empty `runs` leads to no result.
    bool written = write(fd, src.data(), src.size()) == static_cast<ssize_t>(src.size());
    close(fd);
    std::vector<double> runs;
    for (int i = 0; written && i < 5; ++i) {
        // -n ignores php.ini, so local settings don't sway the timing. popen succeeds even without
        // php8.2, as it starts a shell; the failure shows in pclose's status.
        FILE* f = popen(("php8.2 -n " + std::string(path) + " 2>/dev/null").c_str(), "r");
        if (!f) break;
        char buf[64] = {};
        // Reading one byte less than the zeroed buffer holds keeps a terminator for strtod.
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        if (pclose(f) != 0 || n == 0) break;
        runs.push_back(std::strtod(buf, nullptr) / 1e9);
    }
    unlink(path);
    if (runs.size() < 5) return std::nullopt;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// The library may enter this function several times while it settles on an iteration count, and
// php is timed again at each entry, outside the measured loop.
void run_against_php(benchmark::State& state, const std::string& loop) {
    const std::optional<double> php = php_loop_seconds(XOR_SETUP, loop);
    builtins::VM_FILE_SOURCE.reset();
    ast::StmtList stmts = parse("<?php " + XOR_SETUP + loop);
    std::vector<double> ours;
    uint64_t steps = 0;
    for (auto _ : state) {
        PhpVm vm;
        vm.limits.max_instructions = 100'000'000;
        evaluator::Evaluator ev(vm);
        // The clock starts after the VM and evaluator exist, so the ratio leaves out their
        // construction, which the benchmark's own time includes.
        auto start = std::chrono::steady_clock::now();
        auto r = ev.execute_statements(stmts);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(r);
        // The payload is 45 * 4552 = 204,840 bytes, so a loop that spends even one instruction per
        // byte passes 200,000; fewer means that it stopped early.
        if (!r || vm.instruction_count < 200'000) state.SkipWithError("the decoder did not run");
        steps = vm.instruction_count;
    }
    state.counters["steps"] = static_cast<double>(steps);
    if (!php) {
        state.SetLabel("php8.2 not found: no ratio");
        return;
    }
    std::sort(ours.begin(), ours.end());
    state.counters["php8.2_ms"] = *php * 1e3;
    // Median over median: 40 ms here against 10 ms in php gives 4, so lower is better and 1 is
    // parity.
    state.counters["x_php8.2"] = ours[ours.size() / 2] / *php;
}

void BM_XorDecoderChrOrd(benchmark::State& state) { run_against_php(state, XOR_CHR_ORD); }
BENCHMARK(BM_XorDecoderChrOrd)->Unit(benchmark::kMillisecond);

void BM_XorDecoderStrings(benchmark::State& state) { run_against_php(state, XOR_STRINGS); }
BENCHMARK(BM_XorDecoderStrings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
