// Tokenizer throughput and memory per token.
//   ./build/tokenizer_bench
// Counters: bytes_per_token = the list's held bytes (token vector capacity
// plus payload arena) divided by the token count.

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "php_vm/builtins.hpp"
#include "php_vm/tokenizer.hpp"

using namespace kestrion::php_vm;

namespace {

// About 15 MB of short tokens: variables, numbers, operators, names, strings.
std::string short_tokens(std::size_t size) {
    std::string s = "<?php\n";
    const char* lines[] = {"$a=1;", "$bb+=$c*2;", "f($x,$y);", "$s='ab';", "if($i<3){$i++;}", "$t=\"x$y\";"};
    // The six snippets rotate while a line break follows each eighth, so the breaks fall after
    // different snippets and the pattern repeats only after 24.
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += lines[i % 6];
        if (i % 8 == 7) s += '\n';
    }
    return s;
}

std::string fixtures() {
    std::string all;
    for (const char* name : {"basic.php", "strings.php", "html.php"}) {
        std::ifstream f(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/php_vm/tokenizer/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        all += ss.str();
        // Added even when a fixture could not be opened, so the joined text is never empty and the
        // loop that repeats it up to 4 MiB ends.
        all += "\n<?php\n";
    }
    std::string big;
    while (big.size() < (4u << 20)) big += all;
    return big;
}

void run(benchmark::State& state, const std::string& src) {
    std::size_t tokens = 0, bytes = 0;
    for (auto _ : state) {
        // Clears this shared state before each pass, so that passes start alike; the reset after
        // the loop leaves nothing behind for the next benchmark.
        builtins::VM_FILE_SOURCE.reset();
        auto r = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
        // Both figures are read while the list is alive. The source is the same in each pass, so
        // keeping the last pass's values is enough.
        tokens = r->size();
        bytes = r->memory_bytes();
        benchmark::DoNotOptimize(r);
    }
    builtins::VM_FILE_SOURCE.reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["bytes_per_token"] = static_cast<double>(bytes) / static_cast<double>(tokens);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives this in KiB, hence the division. It is the peak of the whole process, so it
    // includes the source text and whatever earlier benchmarks needed, and it never falls from one
    // benchmark to the next.
    state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_ShortTokens15MB(benchmark::State& state) {
    static const std::string src = short_tokens(15u << 20);
    run(state, src);
}
BENCHMARK(BM_ShortTokens15MB)->Unit(benchmark::kMillisecond);

void BM_OrdinaryCode(benchmark::State& state) {
    static const std::string src = fixtures();
    run(state, src);
}
BENCHMARK(BM_OrdinaryCode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
