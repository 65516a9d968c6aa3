// Loading the built-in database, and matching all of its signatures over
// PHP content: one 4 MiB file, and a thousand 4 KiB files with the set and
// the match contexts built once. With $MALVORN_CORPUS naming a directory
// (an unpacked WordPress, say), each signature also runs alone over its PHP
// and JavaScript files.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "remedor/encoding.hpp"
#include "remedor/signatures.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/log.hpp"
#include "utils/text_file.hpp"

using namespace kestrion;
using namespace kestrion::remedor::signatures;

namespace {

const std::string DB = std::string(MALVORN_BINARY_DIR) + "/felmark2.db";

// Ordinary PHP with templates, scripts, base64 literals and request handling:
// near-misses for most signatures, no injection.
std::string php_content(size_t size, unsigned seed) {
    // These are printf formats: a literal percent sign would have to be written %%, and a line may
    // use at most the three numbers passed below.
    static const char* LINES[] = {
        "<?php\n",
        "function render_item_%u($item, array $opts = []) {\n",
        "    $title = htmlspecialchars($item['title'] ?? '', ENT_QUOTES, 'UTF-8');\n",
        "    if (isset($_POST['action_%u']) && $_POST['action_%u'] === 'save') { save_item($item); }\n",
        "    $payload = base64_decode($opts['payload'] ?? 'SGVsbG8gd29ybGQ=');\n",
        "    echo '<div class=\"item item-%u\"><a href=\"/items/' . (int) $item['id'] . '\">' . $title . '</a></div>';\n",
        "    return preg_replace('/\\s+/', ' ', $title);\n",
        "}\n",
        "?>\n<script type=\"text/javascript\">var items = [%u, 2, 3]; if (typeof jQuery === 'undefined') { load(); }</script>\n",
        "<iframe src=\"https://www.youtube.com/embed/%u\" width=\"560\" height=\"315\"></iframe>\n",
        "<?php $config = ['key_%u' => 'dmFsdWU=', 'include' => __DIR__ . '/inc/part.php'];\n",
        "include_once __DIR__ . '/templates/footer.php'; // %u\n",
        "$result = eval('return ' . var_export($defaults, true) . ';');\n",
    };
    std::string out;
    // A line is added only while the text is shorter than size and adds at most 255 bytes, so this
    // reserve is enough for the whole loop.
    out.reserve(size + 256);
    // Unsigned arithmetic wraps, which is well defined. The multiplier spreads neighbouring seeds
    // apart, and the 1 gives seed 0 a non-zero start.
    unsigned x = seed * 2654435761u + 1;
    char buf[256];
    while (out.size() < size) {
        // A linear congruential step: the same seed gives the same text on each run. Its low bits
        // repeat after short periods, so the line is chosen from bit 16 up. With seed 0, x goes
        // from 1 to 1103527590; shifted by 16 that is 16838, and modulo the 13 lines it is 3, the
        // isset line, with 4310654 as its number.
        x = x * 1103515245u + 12345u;
        const char* line = LINES[(x >> 16) % (sizeof LINES / sizeof *LINES)];
        unsigned v = x >> 8;
        std::snprintf(buf, sizeof buf, line, v, v, v);
        out += buf;
    }
    return out;
}

// Callers get a loaded set or the process ends, so they need no check of their own. The failure
// goes straight to standard error because the log has just been turned off.
SignatureSet load_quietly() {
    log::set_filter("off");
    auto set = load_signatures(DB, false);
    if (!set) {
        std::fprintf(stderr, "cannot load %s: %s\n", DB.c_str(), set.error().chain().c_str());
        std::abort();
    }
    return std::move(*set);
}

size_t match_all(const SignatureSet& set, const std::string& path, const std::string& content,
                 pcre2_utils::Pcre2MatchContext& mask_ctx, pcre2_utils::Pcre2MatchContext& ctx) {
    size_t hits = 0;
    for (const auto& s : set.signatures) {
        // The mask is tried first, so a signature that isn't meant for this path costs no search
        // of the content. Its context is separate from the one used for the content.
        if (!s.file_mask.matches(path, mask_ctx)) continue;
        // The result has two layers, and a hit needs both: the outer one set, and a true value
        // inside it. Anything else adds nothing to the count.
        auto m = s.pattern.find(content, ctx);
        if (m && *m) ++hits;
    }
    return hits;
}

void BM_LoadDatabase(benchmark::State& state) {
    // Set here as well because this benchmark calls load_signatures directly, without
    // load_quietly.
    log::set_filter("off");
    for (auto _ : state) {
        auto set = load_signatures(DB, false);
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(BM_LoadDatabase)->Unit(benchmark::kMillisecond);

void BM_MatchAllSignaturesOneLargeFile(benchmark::State& state) {
    SignatureSet set = load_quietly();
    std::string content = php_content(static_cast<size_t>(state.range(0)), 7);
    // Both contexts are made once and reused by each search, so creating them is not part of the
    // timing.
    auto mask_ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // The path is made up; it decides, through the masks, which signatures search the content.
    for (auto _ : state) benchmark::DoNotOptimize(match_all(set, "/site/index.php", content, mask_ctx, ctx));
    // The content counts once per pass however many signatures search it, so the rate is that of
    // the whole set together.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
    state.counters["signatures"] = static_cast<double>(set.signatures.size());
}
BENCHMARK(BM_MatchAllSignaturesOneLargeFile)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_MatchAllSignaturesManySmallFiles(benchmark::State& state) {
    SignatureSet set = load_quietly();
    std::vector<std::string> files;
    // The index is the seed, so the files differ from each other. A thousand of at least 4096
    // bytes make some 4.1 million bytes, close to the single 4 MiB file, so a slower rate here
    // points to the cost of starting a search.
    for (unsigned i = 0; i < 1000; ++i) files.push_back(php_content(4096, i));
    size_t bytes = 0;
    for (const auto& f : files) bytes += f.size();
    auto mask_ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (auto _ : state)
        for (const auto& f : files) benchmark::DoNotOptimize(match_all(set, "/site/page.php", f, mask_ctx, ctx));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MatchAllSignaturesManySmallFiles)->Unit(benchmark::kMillisecond);

// Each signature alone over the 4 MiB file: the counters give its seconds,
// so that the slowest rows of the table stand out.
void BM_EachSignatureOneLargeFile(benchmark::State& state) {
    SignatureSet set = load_quietly();
    std::string content = php_content(4 << 20, 7);
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (auto _ : state) {
        // The masks are not consulted here: each pattern searches the content, even one meant for
        // another kind of file.
        for (const auto& s : set.signatures) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(s.pattern.find(content, ctx));
            // Assigned, not added, so a further iteration would replace the times; the
            // registration below therefore asks for exactly one.
            state.counters[s.name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
}
BENCHMARK(BM_EachSignatureOneLargeFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each signature alone over the corpus's .php and .js files that its mask
// accepts, as a run matches the raw bytes: its seconds per counter.
void BM_EachSignatureCorpus(benchmark::State& state) {
    const char* dir = std::getenv("MALVORN_CORPUS");
    // The null test must stay first, because a path can't be built from a null pointer.
    if (!dir || !std::filesystem::is_directory(dir)) {
        // The library wants the function to leave without running its timed loop after this call,
        // hence the return.
        state.SkipWithError("set MALVORN_CORPUS to a directory of PHP and JavaScript files");
        return;
    }
    std::vector<std::pair<std::string, std::string>> files;
    size_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = e.path().string();
        // The endings are compared with case, so a file named .PHP is left out.
        if (!e.is_regular_file() || !(path.ends_with(".php") || path.ends_with(".js"))) continue;
        auto content = utils::read_file(path);
        if (!content) continue;
        bytes += content->size();
        // The contents stay in memory for the whole benchmark, so disk reads are not in the
        // signatures' times.
        files.emplace_back(path, std::move(*content));
    }
    SignatureSet set = load_quietly();
    auto mask_ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (auto _ : state) {
        for (const auto& s : set.signatures) {
            // One clock spans all files, so a signature's seconds include its mask tests, also for
            // files the mask turns down.
            const auto start = std::chrono::steady_clock::now();
            for (const auto& [path, content] : files)
                if (s.file_mask.matches(path, mask_ctx)) benchmark::DoNotOptimize(s.pattern.find(content, ctx));
            state.counters[s.name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
    // Sums the files that were read, whether or not a mask accepts them, so it is not the amount a
    // given signature searched.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EachSignatureCorpus)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same over the normalised views of those files, built once before
// timing (their building is the "normalise" counter).
void BM_EachSignatureCorpusNormalised(benchmark::State& state) {
    const char* dir = std::getenv("MALVORN_CORPUS");
    if (!dir || !std::filesystem::is_directory(dir)) {
        state.SkipWithError("set MALVORN_CORPUS to a directory of PHP and JavaScript files");
        return;
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = e.path().string();
        if (!e.is_regular_file() || !(path.ends_with(".php") || path.ends_with(".js"))) continue;
        auto content = utils::read_file(path);
        if (!content) continue;
        // The normaliser takes text, so the raw bytes pass through the byte-preserving conversion
        // first.
        files.emplace_back(path, remedor::encoding::bytes_to_string_byte_preserving(*content));
    }
    SignatureSet set = load_quietly();
    auto mask_ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> views;
        views.reserve(files.size());
        // Adds one view per file in the same order; the loop below relies on views[i] belonging to
        // files[i].
        for (const auto& f : files) views.push_back(scanner::php_tokenizer::PhpTokenizer::normalize_for_scanning(f.second));
        state.counters["normalise"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& s : set.signatures) {
            // Started after the views are complete, so a signature's time holds mask tests and
            // searches but no normalising.
            const auto t = std::chrono::steady_clock::now();
            for (size_t i = 0; i < files.size(); ++i)
                if (s.file_mask.matches(files[i].first, mask_ctx)) benchmark::DoNotOptimize(s.pattern.find(views[i], ctx));
            state.counters[s.name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        }
    }
}
BENCHMARK(BM_EachSignatureCorpusNormalised)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
