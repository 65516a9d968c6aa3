// What computing a file's views in a confined child costs on top of the
// work itself, in a process that holds the built-in signature set, its
// rescan patterns and URL lists as a run loads them: a child that answers at
// once (fork, confinement, pipe, reap), forked here or by a server started
// while the process was small, and the sandbox's view of a small obfuscated
// file through the server (as a run computes it) and in this process. The
// argument is extra resident memory in MiB, since a fork copies the page
// tables of all of it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remedor/black_urls.hpp"
#include "remedor/content.hpp"
#include "remedor/signatures.hpp"
#include "utils/base64.hpp"
#include "utils/confine.hpp"
#include "utils/log.hpp"

using namespace kestrion;
using remedor::content::ViewFunctions;

namespace {

const std::string DB = std::string(MALVORN_BINARY_DIR) + "/felmark2.db";

struct Loaded {
    remedor::signatures::SignatureSet set;
    std::vector<remedor::signatures::RescanPattern> rescan;
    remedor::black_urls::UrlDbs urls;
};

const Loaded& loaded() {
    static const Loaded l = [] {
        log::set_filter("off");
        auto set = remedor::signatures::load_signatures(DB, false);
        auto rescan = remedor::signatures::load_rescan_patterns(DB);
        if (!set || !rescan) {
            std::fprintf(stderr, "cannot load %s\n", DB.c_str());
            std::abort();
        }
        return Loaded{std::move(*set), std::move(*rescan), remedor::black_urls::load_url_dbs_from_avdb_dir(DB)};
    }();
    return l;
}

// Touched heap memory that the children inherit.
std::vector<char>& ballast(std::size_t mib) {
    static std::vector<char> b;
    if (b.size() != mib << 20) {
        std::vector<char>(mib << 20).swap(b);
        for (std::size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>(i);
    }
    return b;
}

const std::string SMALL_FILE = "<?php /* plugin */ $a = 1;\neval(base64_decode('" +
                               utils::base64::encode("echo 'hello'; if (isset($_POST['c'])) { system($_POST['c']); }") +
                               "'));\necho $a;\n";

void BM_ChildThatAnswersAtOnce(benchmark::State& state) {
    benchmark::DoNotOptimize(&loaded());
    benchmark::DoNotOptimize(ballast(static_cast<std::size_t>(state.range(0))).data());
    for (auto _ : state) {
        auto r = utils::confine::run([] { return std::optional<std::string>("x"); });
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ChildThatAnswersAtOnce)->Arg(0)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

utils::confine::Server* server = nullptr;

void BM_ServedChildThatAnswersAtOnce(benchmark::State& state) {
    benchmark::DoNotOptimize(&loaded());
    benchmark::DoNotOptimize(ballast(static_cast<std::size_t>(state.range(0))).data());
    for (auto _ : state) {
        auto r = server->run(0, "x");
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ServedChildThatAnswersAtOnce)->Arg(0)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void views(benchmark::State& state, const ViewFunctions& f) {
    benchmark::DoNotOptimize(&loaded());
    benchmark::DoNotOptimize(ballast(static_cast<std::size_t>(state.range(0))).data());
    for (auto _ : state) {
        auto r = f.deobfuscate("/x.php", SMALL_FILE, remedor::content::VIEW_VM_LIMITS,
                               remedor::content::VIEW_VM_BUDGET_SECS, std::nullopt);
        benchmark::DoNotOptimize(r);
    }
}

void BM_SmallFileViewServed(benchmark::State& state) { views(state, ViewFunctions::standard()); }
BENCHMARK(BM_SmallFileViewServed)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_SmallFileViewInProcess(benchmark::State& state) { views(state, ViewFunctions::in_process()); }
BENCHMARK(BM_SmallFileViewInProcess)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

// Both servers start before anything large is held, as a run starts its own.
int main(int argc, char** argv) {
    log::set_filter("off");
    remedor::content::start_sandbox_server();
    auto s = utils::confine::Server::start({[](std::string_view in) { return std::optional<std::string>(in); }});
    if (!s) return 1;
    server = s->release();
    (void)loaded();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
