// Parser throughput and the syntax tree's memory per source byte.
//   ./build/parser_bench
// Throughput counts source bytes; the tokens are made once, outside the
// timing. tree_bytes_per_source_byte is the heap the tree holds (what the
// allocator hands out, its own bookkeeping included) over the source size.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "php_vm/builtins.hpp"
#include "php_vm/parser.hpp"

using namespace kestrion::php_vm;

namespace {

// Constant-initialised, so it is ready for allocations made by static constructors that run before
// main. Atomic because the operators below can be called from more than one thread.
std::atomic<long long> live_bytes{0};

}  // namespace

// Replaces the global allocation function, so memory taken by the standard containers and by
// make_unique is counted too. A zero size becomes 1 because malloc(0) may return null, which would
// be taken for exhaustion.
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Counts what malloc handed out, not what was asked for, plus one word for its header: on
    // 64-bit glibc a 20-byte request has 24 usable bytes and counts as 32.
    live_bytes += static_cast<long long>(malloc_usable_size(p) + sizeof(void*));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // Must come before the free, since the usable size can't be asked of a freed block. The sum
    // mirrors the one in operator new, so a block's two entries cancel.
    live_bytes -= static_cast<long long>(malloc_usable_size(p) + sizeof(void*));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Large real files: getid3's biggest modules when installed (./test.sh
// installs php-getid3), else the repository's PHP fixtures.
std::string real_code() {
    std::string all;
    for (const char* name : {"module.audio-video.quicktime.php", "module.tag.id3v2.php",
                             "module.audio-video.riff.php", "module.audio-video.matroska.php"}) {
        std::string path = std::string("/usr/share/php/getid3/") + name;
        if (std::filesystem::exists(path)) all += read_file(path) + "\n";
    }
    // Runs only when none of the modules gave any text; one installed module is enough to keep the
    // fixtures out.
    if (all.empty()) {
        for (auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures"))
            if (e.is_regular_file() && e.path().extension() == ".php") all += read_file(e.path()) + "\n";
    }
    return all;
}

// What obfuscators emit: character-picking concatenations, encoded payloads
// fed to eval, variable variables and goto spaghetti.
std::string obfuscated_code(std::size_t size) {
    std::string s = "<?php $O0O = urldecode('%6E1%7A%62%2F%6D%615%5C%76%740%6928%2D%70%78%75%71%79');\n";
    // The size is tested before a round, so the text may pass it by part of one round. The moduli
    // keep the variable names to a small repeating set, while the labels use the plain index and
    // so stay unique, as PHP requires.
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += "$O" + std::to_string(i % 97) + "=$O0O{" + std::to_string(i % 23) + "}.$O0O{" +
             std::to_string(i % 7) + "}.$O0O[" + std::to_string(i % 11) + "].$O0O{3};";
        s += "$$O" + std::to_string(i % 13) + "=base64_decode('ZXZhbCgkX1BPU1RbJ3gnXSk7');";
        s += "goto L" + std::to_string(i) + "; L" + std::to_string(i) + ": ";
        s += "if(!isset($GLOBALS['x" + std::to_string(i % 5) + "'])){@eval(gzinflate(str_rot13($O" +
             std::to_string(i % 97) + ")));}\n";
    }
    return s;
}

tokenizer::TokenList lex(const std::string& src) {
    builtins::VM_FILE_SOURCE.reset();
    auto t = tokenizer::Tokenizer(src).tokenize_with_deadline(std::nullopt);
    builtins::VM_FILE_SOURCE.reset();
    return std::move(*t);
}

void run(benchmark::State& state, const std::string& src) {
    tokenizer::TokenList tokens = lex(src);
    long long tree_bytes = 0;
    std::size_t statements = 0;
    for (auto _ : state) {
        // Taken with the tokens already on the heap, so they are in both readings and drop out of
        // the difference.
        long long before = live_bytes.load();
        auto r = parser::parse(tokens);
        // Must be read while r is alive: parse's temporaries are freed by now and cancel out,
        // leaving what the result holds. After r's destruction the difference would lose the tree.
        tree_bytes = live_bytes.load() - before;
        statements = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["source_bytes"] = static_cast<double>(src.size());
    state.counters["tokens"] = static_cast<double>(tokens.size());
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["tree_bytes_per_source_byte"] =
        static_cast<double>(tree_bytes) / static_cast<double>(src.size());
}

void BM_ParseRealCode(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the text is built on the first call only.
    static const std::string src = real_code();
    run(state, src);
}
BENCHMARK(BM_ParseRealCode)->Unit(benchmark::kMillisecond);

void BM_ParseObfuscatedCode(benchmark::State& state) {
    static const std::string src = obfuscated_code(4u << 20);
    run(state, src);
}
BENCHMARK(BM_ParseObfuscatedCode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
