// How cleaning time grows with the file: infected files of 240 KB to 15 MB
// (the default size limit) with the built-in signatures and URL lists. Each
// case should grow linearly with its size:
// - many eval(base64_decode( markers that are no statements, one real
//   gzinflate block at the end that only the base64 view sees;
// - one backdoor block per 1,900 bytes, matched on the raw bytes;
// - the same blocks disguised with comments, matched on the normalised view;
// - one blacklisted link per 38 bytes for the URL pass.
// Run with --benchmark_filter to pick cases; every case runs once per size.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "remedor/black_urls.hpp"
#include "remedor/clean.hpp"
#include "remedor/signatures.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/log.hpp"

namespace {

using namespace kestrion;

const remedor::signatures::SignatureSet& signatures() {
    static const remedor::signatures::SignatureSet set = [] {
        log::set_filter("off");
        auto s = remedor::signatures::load_signatures(std::string(MALVORN_BINARY_DIR) + "/felmark2.db", false);
        if (!s) {
            std::fprintf(stderr, "cannot load the built-in signatures: %s\n", s.error().chain().c_str());
            std::exit(1);
        }
        return std::move(*s);
    }();
    return set;
}

const std::string FILLER = "$data = array('k' => 'value', 'n' => 42); // an ordinary comment line of text\n";

// Ordinary lines with `every`-th line replaced by `line`, up to `size` bytes.
std::string lines_with(size_t size, const std::string& line, size_t every) {
    std::string s = "<?php\n";
    for (size_t i = 1; s.size() < size; ++i) s += i % every == 0 ? line : FILLER;
    return s;
}

std::string markers_file(size_t size) {
    std::string inner = "eval(base64_decode('";
    for (int i = 0; i < 8; ++i) inner += "aGVsbG8gd29ybGQg ";
    inner += "'));";
    std::string block = "?>\n<?php eval(gzinflate(base64_decode('" + utils::base64::encode(utils::deflate::deflate_raw(inner)) +
                        "'))); ?>\n";
    return lines_with(size - block.size(), "if ($ok) eval(base64_decode($row['code']));\n", 4) + block;
}

std::string raw_hits_file(size_t size) { return lines_with(size, "?>\n<?php @eval($_POST['x']); ?>\n<?php\n", 24); }

std::string view_hits_file(size_t size) {
    return lines_with(size, "?>\n<?php @ev/**/al($_POST['x']); ?>\n<?php\n", 24);
}

std::string links_file(size_t size) {
    std::string s = "<html><body>\n";
    while (s.size() < size) s += "<a href=\"https://coinhive.com/x\">m</a>\n";
    return s + "</body></html>\n";
}

void run_clean(benchmark::State& state, std::string (*make)(size_t)) {
    const std::string file = make(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = remedor::clean::clean_content(file, "/var/www/site/p.php", signatures().signatures, false, false);
        if (out.matches.empty()) state.SkipWithError("nothing matched");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_Base64Markers(benchmark::State& state) { run_clean(state, markers_file); }
void BM_RawHits(benchmark::State& state) { run_clean(state, raw_hits_file); }
void BM_ViewOnlyHits(benchmark::State& state) { run_clean(state, view_hits_file); }

void BM_UrlPass(benchmark::State& state) {
    log::set_filter("off");
    auto black = remedor::black_urls::BlackUrlDb::load(std::string(MALVORN_BINARY_DIR) + "/blacklistedUrls.db");
    if (!black) {
        state.SkipWithError("no blacklist");
        return;
    }
    const std::string file = links_file(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string content = file;
        auto found = remedor::black_urls::remove_black_urls(content, *black, nullptr);
        if (found.empty()) state.SkipWithError("nothing removed");
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t kb : {240, 480, 960, 3800, 15000}) b->Arg(kb * 1000);
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Base64Markers)->Apply(sizes);
BENCHMARK(BM_RawHits)->Apply(sizes);
BENCHMARK(BM_ViewOnlyHits)->Apply(sizes);
BENCHMARK(BM_UrlPass)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
