// Goto unwrapper on large scrambled files.
//   ./build/goto_bench
// Inputs: shuffled labelled pieces chained with gotos, every fifth piece a
// conditional jump, labels ASCII or of non-ASCII letters; "view" is the size
// the content view hands over at most (100 KiB), "max" the unwrapper's own
// limit (2,000,000 bytes, 12,000 gotos).

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deobfuscator/goto.hpp"

using namespace kestrion::deobfuscator::goto_;

namespace {

std::string label(size_t k, bool non_ascii) {
    if (!non_ascii) return fmt::format("lbl{}", k);
    static const char* const LETTERS[] = {"Ā", "ā", "Ł", "ł", "Ń", "ń", "Ź", "ź", "Ő", "ő"};
    std::string s;
    // Of one length, so that no label ends another.
    for (size_t v = k + 100000; v > 0; v /= 10) s += LETTERS[v % 10];
    return s;
}

// About `size` bytes, at most `max_gotos` gotos.
std::string scrambled(size_t size, size_t max_gotos, bool non_ascii, bool in_functions) {
    std::mt19937 rng(42);
    std::vector<std::string> pieces;
    size_t bytes = 0, gotos = 1;
    for (size_t k = 0; bytes < size && gotos + 3 < max_gotos; ++k) {
        std::string next = label(k + 1, non_ascii);
        std::string p = label(k, non_ascii) + ": $v" + std::to_string(k % 7) + " = $v" + std::to_string(rng() % 7) +
                        " * " + std::to_string(rng() % 100) + " + strlen('" + std::string(rng() % 60, 'x') + "');";
        if (k % 5 == 4) {
            p += " if ($v1 > " + std::to_string(rng() % 1000) + ") goto " + next + "; goto " + next + ";\n";
            gotos += 2;
        } else {
            p += " goto " + next + ";\n";
            gotos += 1;
        }
        bytes += p.size();
        pieces.push_back(std::move(p));
    }
    std::string end = label(pieces.size(), non_ascii);
    std::shuffle(pieces.begin(), pieces.end(), rng);
    std::string body = "goto " + label(0, non_ascii) + ";\n";
    for (auto& p : pieces) body += p;
    body += end + ": echo $v1;\n";
    if (!in_functions) return "<?php\n$v0 = $v1 = $v2 = $v3 = $v4 = $v5 = $v6 = 1;\n" + body;
    return "<?php\nfunction f($v0, $v1, $v2, $v3, $v4, $v5, $v6) {\n" + body + "}\necho f(1, 2, 3, 4, 5, 6, 7);\n";
}

// The costliest shape pass: 200 ready conditional shapes (each costs up to
// seven pattern queries over the whole text) spread over 2,000,000 bytes.
std::string many_shapes() {
    std::string s = "<?php\n$v = 1;\ngoto l0;\n";
    const std::string filler = "$w = strlen('" + std::string(9000, 'x') + "');\n";
    for (int k = 0; k < 200; ++k) {
        s += fmt::format("l{}: if ($v > {}) {{ goto a{}; tmp_spec_label{}: }} goto l{};\n", k, k, k, k + 1, k + 1);
        s += fmt::format("a{}: $v++; goto l{};\n", k, k + 1);
        s += filler;
    }
    s += "l200: echo $v;\n";
    return s;
}

void run(benchmark::State& state, const std::string& src) {
    size_t out = 0;
    for (auto _ : state) {
        std::string r = unwrap_goto_in_functions(src);
        out = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["in_bytes"] = static_cast<double>(src.size());
    state.counters["gotos"] = static_cast<double>(count_gotos(src));
    state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_View_Ascii(benchmark::State& s) { run(s, scrambled(100 * 1024, MAX_GOTOS, false, false)); }
void BM_View_NonAscii(benchmark::State& s) { run(s, scrambled(100 * 1024, MAX_GOTOS, true, false)); }
void BM_View_Function(benchmark::State& s) { run(s, scrambled(100 * 1024, MAX_GOTOS, true, true)); }
void BM_Max_Ascii(benchmark::State& s) { run(s, scrambled(MAX_INPUT_BYTES - 1000, MAX_GOTOS, false, false)); }
void BM_Max_NonAscii(benchmark::State& s) { run(s, scrambled(MAX_INPUT_BYTES - 1000, MAX_GOTOS, true, false)); }
void BM_Max_Shapes(benchmark::State& s) { run(s, many_shapes()); }

}  // namespace

BENCHMARK(BM_View_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_View_NonAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_View_Function)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max_NonAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Max_Shapes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
