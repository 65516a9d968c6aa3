// clean_content with the built-in signatures over clean and infected PHP
// files of 1 KiB to 1 MiB (bytes per second of input), beside the floor it
// should stay close to for a clean file: one match of every signature over
// the raw bytes and over the normalised view.
//
// With MALVORN_BENCH_FILES naming a list of files (one path a line), the two
// floors are also measured over those files: one pass of every signature over
// the raw bytes, and the raw-plus-normalised floor (bench/cleanup_run.py
// compares a whole run with them); and the URL pass over them.

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "remedor/black_urls.hpp"
#include "remedor/clean.hpp"
#include "remedor/encoding.hpp"
#include "remedor/signatures.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/text_file.hpp"

namespace {

using namespace kestrion;
using remedor::signatures::SignatureSet;

const SignatureSet& signatures() {
    static const SignatureSet set = [] {
        auto s = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
        if (!s) {
            std::fprintf(stderr, "cannot load the built-in signatures: %s\n", s.error().chain().c_str());
            std::exit(1);
        }
        return std::move(*s);
    }();
    return set;
}

// The benign plugin fixture, its body repeated up to `size` bytes.
std::string clean_file(size_t size) {
    static const std::string benign = [] {
        auto b = utils::read_file(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/remedor/clean/benign.php");
        if (!b) std::exit(1);
        return *b;
    }();
    const std::string body = benign.substr(benign.find('\n') + 1);
    std::string s = benign;
    while (s.size() < size) s += body;
    s.resize(size);
    s.resize(s.rfind('\n') + 1);
    return s;
}

// The same file with an eval block before it, an include line in the middle
// and a script after it.
std::string infected_file(size_t size) {
    std::string s = clean_file(size);
    size_t mid = s.find('\n', s.size() / 2) + 1;
    s.insert(mid, "@include \"\\057tmp\\057.x\\056ico\";\n");
    std::string codes = "97";
    for (int i = 0; i < 24; ++i) codes += ",97";
    s += "<script>eval(String.fromCharCode(" + codes + "));</script>\n";
    return "<?php eval(base64_decode('" + std::string(160, 'A') + "')); ?>\n" + s;
}

void run_clean(benchmark::State& state, const std::string& file, bool expect_matches) {
    const auto& sigs = signatures().signatures;
    for (auto _ : state) {
        auto out = remedor::clean::clean_content(file, "/var/www/site/p.php", sigs, false, false);
        if (out.matches.empty() == expect_matches) state.SkipWithError("unexpected outcome");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_CleanContentClean(benchmark::State& state) {
    run_clean(state, clean_file(static_cast<size_t>(state.range(0))), false);
}
BENCHMARK(BM_CleanContentClean)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_CleanContentInfected(benchmark::State& state) {
    run_clean(state, infected_file(static_cast<size_t>(state.range(0))), true);
}
BENCHMARK(BM_CleanContentInfected)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

// Every signature once over the raw bytes, and with `normalised` once more
// over the normalised view: the floors of a clean file.
void signature_pass(const std::string& file, bool normalised, pcre2_utils::Pcre2MatchContext& ctx) {
    const auto& sigs = signatures().signatures;
    std::string normalized;
    if (normalised)
        normalized = scanner::php_tokenizer::PhpTokenizer::normalize_for_scanning(
            remedor::encoding::bytes_to_string_byte_preserving(file));
    for (const auto& sig : sigs) {
        benchmark::DoNotOptimize(sig.pattern.find(file, ctx));
        if (normalised) benchmark::DoNotOptimize(sig.pattern.find(normalized, ctx));
    }
}

void BM_SignaturePassFloor(benchmark::State& state) {
    const std::string file = clean_file(static_cast<size_t>(state.range(0)));
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (auto _ : state) signature_pass(file, true, ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_SignaturePassFloor)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

// The floors over the listed files, read once before timing.
void list_floor(benchmark::State& state, const std::vector<std::string>& files, bool normalised) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    size_t bytes = 0;
    for (const auto& f : files) bytes += f.size();
    for (auto _ : state) {
        for (const auto& f : files) signature_pass(f, normalised, ctx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["files"] = static_cast<double>(files.size());
}

const bool list_floors = [] {
    const char* list = std::getenv("MALVORN_BENCH_FILES");
    if (!list || !*list) return false;
    static std::vector<std::string> files;
    std::ifstream in(list);
    for (std::string path; std::getline(in, path);) {
        if (path.empty()) continue;
        auto bytes = utils::read_file(path);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        files.push_back(std::move(*bytes));
    }
    benchmark::RegisterBenchmark("BM_ListRawJitFloor", [](benchmark::State& s) { list_floor(s, files, false); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ListRawNormalisedFloor", [](benchmark::State& s) { list_floor(s, files, true); })
        ->Unit(benchmark::kMillisecond);
    // The URL pass of a run over the same files, with the repository's lists.
    benchmark::RegisterBenchmark("BM_ListUrlPass", [](benchmark::State& state) {
        static const auto dbs =
            remedor::black_urls::load_url_dbs_from_avdb_dir(std::string(MALVORN_BINARY_DIR) + "/felmark2.db");
        if (!dbs.blacklist) return state.SkipWithError("no URL blacklist beside the built-in signatures");
        size_t bytes = 0;
        for (auto _ : state) {
            for (const auto& f : files) {
                std::string copy = f;
                bytes += copy.size();
                benchmark::DoNotOptimize(remedor::black_urls::remove_black_urls(
                    copy, *dbs.blacklist, dbs.whitelist ? &*dbs.whitelist : nullptr));
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
    })->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
