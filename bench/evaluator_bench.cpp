// PHP evaluator: a counting loop, appends to an array variable, a long
// concatenation chain, user-function calls and nested eval.
//   ./build/evaluator_bench

#include <string>

#include <benchmark/benchmark.h>

#include "php_vm/builtins.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

using namespace kestrion::php_vm;

namespace {

ast::StmtList parse(const std::string& src) {
    auto tokens = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
    return *parser::Parser(tokens->tokens()).parse();
}

void run_script(benchmark::State& state, const std::string& src) {
    builtins::VM_FILE_SOURCE.reset();
    ast::StmtList stmts = parse(src);
    uint64_t steps = 0;
    for (auto _ : state) {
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

void BM_AppendToVariable(benchmark::State& state) {
    run_script(state, "<?php $a = []; for ($i = 0; $i < " + std::to_string(state.range(0)) + "; $i++) { $a[] = $i; }");
}
BENCHMARK(BM_AppendToVariable)->Arg(1000)->Arg(90000);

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

void BM_NestedEval(benchmark::State& state) {
    run_script(state, "<?php for ($i = 0; $i < 500; $i++) { eval('$x = $i * 2;'); }");
}
BENCHMARK(BM_NestedEval);

}  // namespace

BENCHMARK_MAIN();
