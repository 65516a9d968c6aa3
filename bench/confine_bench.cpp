// What computing a file's views in a confined child costs on top of the
// work itself, in a process that holds the built-in signature set, its
// rescan patterns and URL lists as a run loads them: a child that answers at
// once (fork, confinement, pipe, reap), forked here or by a server started
// while the process was small, and the sandbox's view of a small obfuscated
// file through the server (as a run computes it) and in this process. The
// argument is extra resident memory in MiB, since a fork copies the page
// tables of all of it; a second argument is a pause in microseconds
// between calls, where a run scans the file with its signatures. Each
// benchmark reports the median and 90th percentile of one call's wall time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// CPU time of this process's children and of the processes they reaped,
// in microseconds: the servers and the sandbox children they fork.
double helpers_cpu_us() {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/children");
    double ticks = 0;
    for (pid_t pid; in >> pid;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // utime, stime, cutime and cstime are the 14th to 17th fields.
        for (int i = 3; i <= 17 && fields >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
    }
    return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times each call of `f` on its own, pausing `state.range(1)` microseconds
// (when given) between calls, and reports the median and 90th percentile,
// and the CPU time per call that the helper processes used.
template <class F>
void timed(benchmark::State& state, F f) {
    benchmark::DoNotOptimize(&loaded());
    benchmark::DoNotOptimize(ballast(static_cast<std::size_t>(state.range(0))).data());
    const auto pause = std::chrono::microseconds(state.range(1));
    std::vector<double> us;
    const double helpers_before = helpers_cpu_us();
    for (auto _ : state) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        const auto t0 = std::chrono::steady_clock::now();
        f(state);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(took.count());
        us.push_back(took.count() * 1e6);
    }
    const double helpers = helpers_cpu_us() - helpers_before;
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["helpers_cpu_us"] = helpers / static_cast<double>(us.size());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
}

void BM_ChildThatAnswersAtOnce(benchmark::State& state) {
    timed(state, [](benchmark::State& st) {
        auto r = utils::confine::run([] { return std::optional<std::string>("x"); });
        if (!r) st.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_ChildThatAnswersAtOnce)->Args({0, 0})->Args({256, 0})->UseManualTime()->Unit(benchmark::kMicrosecond);

utils::confine::Server* server = nullptr;

void BM_ServedChildThatAnswersAtOnce(benchmark::State& state) {
    timed(state, [](benchmark::State& st) {
        auto r = server->run(0, "x");
        if (!r) st.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_ServedChildThatAnswersAtOnce)
    ->Args({0, 0})
    ->Args({256, 0})
    ->Args({256, 1000})
    ->Args({256, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void views(benchmark::State& state, const ViewFunctions& f) {
    timed(state, [&](benchmark::State&) {
        auto r = f.deobfuscate("/x.php", SMALL_FILE, remedor::content::VIEW_VM_LIMITS,
                               remedor::content::VIEW_VM_BUDGET_SECS, std::nullopt);
        benchmark::DoNotOptimize(r);
    });
}

void BM_SmallFileViewServed(benchmark::State& state) { views(state, ViewFunctions::standard()); }
BENCHMARK(BM_SmallFileViewServed)
    ->Args({256, 0})
    ->Args({256, 1000})
    ->Args({256, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SmallFileViewInProcess(benchmark::State& state) { views(state, ViewFunctions::in_process()); }
BENCHMARK(BM_SmallFileViewInProcess)->Args({0, 0})->UseManualTime()->Unit(benchmark::kMicrosecond);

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
