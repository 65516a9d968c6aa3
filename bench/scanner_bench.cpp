// Normalisation runs on every file and on every derived view; these measure
// it on about 1 MiB of plain and of obfuscated PHP, and the base64 expansion.

#include <string>

#include <benchmark/benchmark.h>

#include "remedor/encoding.hpp"
#include "scanner/base64_expand.hpp"
#include "scanner/php_tokenizer.hpp"

namespace {

using kestrion::scanner::php_tokenizer::PhpTokenizer;

// Appends whole units, so the text ends on a complete one and passes 1 MiB by less than one unit.
// The unit must not be empty, or the loop would never end.
std::string repeat_to_mib(const std::string& unit) {
    std::string s = "<?php\n";
    while (s.size() < (1u << 20)) s += unit;
    return s;
}

const std::string& plain_php() {
    static const std::string s = repeat_to_mib(
        "/**\n * Render the widget.\n */\nfunction render_widget( $args, $instance ) {\n"
        "    $title = apply_filters( 'widget_title', $instance['title'] ); // filtered\n"
        "    echo $args['before_widget'] . \"<h2>\" . esc_html( $title ) . \"</h2>\";\n}\n");
    return s;
}

// The first three pieces spell a name in different ways: chr(101).chr(118) is "ev", \x61 is "a"
// and octal \154 is "l", so PHP would join them to "eval". Percent codes, HTML entities, odd
// spacing and both comment styles follow.
const std::string& obfuscated_php() {
    static const std::string s = repeat_to_mib(
        "$x = chr(101).chr(118).\"\\x61\\154\" . '%28' . @$_POST [ 'k' ] . '&#41;&lt;'; /* pad */\n"
        "@eval ( $x ) ; # noise\n");
    return s;
}

void BM_NormalizeForScanningPlain(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PhpTokenizer::normalize_for_scanning(plain_php()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain_php().size()));
}
BENCHMARK(BM_NormalizeForScanningPlain);

void BM_NormalizeForScanningObfuscated(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PhpTokenizer::normalize_for_scanning(obfuscated_php()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * obfuscated_php().size()));
}
BENCHMARK(BM_NormalizeForScanningObfuscated);

void BM_BytePreserving(benchmark::State& state) {
    std::string bytes = plain_php();
    // The text is plain ASCII, so a lone 0xE9 followed by ASCII makes it invalid UTF-8. One such
    // byte per 4096 gives about 256 of them, with long ASCII runs between.
    for (std::size_t i = 100; i < bytes.size(); i += 4096) bytes[i] = '\xE9';
    for (auto _ : state) benchmark::DoNotOptimize(kestrion::remedor::encoding::bytes_to_string_byte_preserving(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BytePreserving);

void BM_Base64ExpandNoLayer(benchmark::State& state) {
    // The appended call has the eval(base64_decode(...)) form but a variable as its argument, so
    // it holds no literal to expand. Normalising happens here, outside the timed loop.
    const std::string text = PhpTokenizer::normalize_for_scanning(plain_php()) + " eval(base64_decode($x));";
    for (auto _ : state) benchmark::DoNotOptimize(kestrion::scanner::base64_expand::expand_inline_base64_evals(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64ExpandNoLayer);

}  // namespace

BENCHMARK_MAIN();
