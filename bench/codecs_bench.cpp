// Builtin codecs on payload-sized input: AES-CBC decryption, unserialize,
// json_encode, unpack H* and gzcompress.
//   ./build/codecs_bench

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "php_vm/builtins/hashes.hpp"
#include "php_vm/builtins/mod.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;

namespace {

// Each line carries the length so far modulo 1000, so neighbouring lines differ: the first three
// hold p0, p44 and p89.
std::string payload(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "<?php eval(base64_decode($_POST['p" + std::to_string(s.size() % 1000) + "'])); ?>\n";
    // Trims the last line, perhaps in its middle, so that the result is exactly `n` bytes.
    s.resize(n);
    return s;
}

// The caller states `bytes`, the input size behind the throughput figure, because it can't always
// be read off the arguments: json_encode gets an array.
void run(benchmark::State& state, std::string_view name, std::vector<PhpValue> args, std::size_t bytes) {
    for (auto _ : state) benchmark::DoNotOptimize(builtins::call_direct(name, args));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_AesCbcDecrypt(benchmark::State& state) {
    // CBC works on whole 16-byte blocks, so any size given to Arg must be a multiple of 16; 1 <<
    // 20 is 65,536 blocks. The 32-byte key selects AES-256.
    const std::string cipher(static_cast<std::size_t>(state.range(0)), '\x5a');
    const std::string key(32, 'k'), iv(16, 'i');
    for (auto _ : state) benchmark::DoNotOptimize(builtins::aes_cbc_decrypt(key, iv, cipher));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCbcDecrypt)->Arg(1 << 20);

void BM_Unserialize(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    std::string text = "a:" + std::to_string(n) + ":{";
    // The declared length 10 must match the literal, and the count in the header must match the
    // loop. For n = 1 the text is a:1:{i:0;s:10:"abcdefghij";}.
    for (int i = 0; i < n; ++i) text += "i:" + std::to_string(i) + ";s:10:\"abcdefghij\";";
    text += "}";
    run(state, "unserialize", {PhpValue::from_bytes(text)}, text.size());
}
BENCHMARK(BM_Unserialize)->Arg(10000);

void BM_JsonEncode(benchmark::State& state) {
    // Turns each payload byte into an integer, outside the timed loop. PHP numbers these entries
    // from 1, and json_encode writes such an array as an object, not a list.
    builtins::Answer list = builtins::call_direct("unpack", std::vector<PhpValue>{PhpValue::from_bytes("C*"),
                                                                                 PhpValue::from_bytes(payload(50000))});
    run(state, "json_encode", {*list}, 50000);
}
BENCHMARK(BM_JsonEncode);

// H* yields two hex digits per byte, "<" becoming "3c", so 1 MiB of input makes a 2 MiB string;
// throughput counts the input.
void BM_UnpackHex(benchmark::State& state) {
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    run(state, "unpack", {PhpValue::from_bytes("H*"), PhpValue::from_bytes(data)}, data.size());
}
BENCHMARK(BM_UnpackHex)->Arg(1 << 20);

void BM_Gzcompress(benchmark::State& state) {
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    run(state, "gzcompress", {PhpValue::from_bytes(data)}, data.size());
}
BENCHMARK(BM_Gzcompress)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
