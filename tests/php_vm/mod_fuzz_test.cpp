// Bounded random and corpus testing of the sandbox deobfuscation and the goto
// unwrapper on hostile input: Debian's PHP library files, mutants of them,
// our fixtures, and generated obfuscation and limit-testing shapes. Every call
// runs in a child that may not touch the host (tests/support/isolated.hpp)
// and must end within its budget plus a margin, in bounded memory, with no
// crash and no sanitizer report.
//
// A longer run by hand, for example on the sanitizer build:
//   MALVORN_FUZZ_SCALE=50 MALVORN_FUZZ_SEED=3 MALVORN_FUZZ_BUDGET=5 build-asan/php_vm_mod_fuzz_test
// Each failing input is written to MALVORN_BINARY_DIR/fuzz_failures/.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/isolated.hpp"
#include "../support/obfuscation.hpp"
#include "deobfuscator/goto.hpp"
#include "php_vm/mod.hpp"

namespace fs = std::filesystem;
using kestrion::deobfuscator::goto_::unwrap_goto_in_functions;
using kestrion::php_vm::deobfuscate_with_vm_extended;
using kestrion::php_vm::VmLimits;
using obfuscation::pick;
using obfuscation::Rng;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro under -fsanitize=address. The flag widens the time margin and the growth
// bound in limits() and changes nothing about the inputs.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// An unset or empty variable gives the fallback. Text that does not start with a number parses as
// 0, so SCALE and BUDGET are raised to at least 1, while a seed of 0 is accepted.
std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// How many times the random parts run, the seed and each call's budget.
const std::size_t SCALE = std::max<std::size_t>(1, env_number("MALVORN_FUZZ_SCALE", 1));
// The random tests each seed their generator with SEED * 1000 plus a number of their own from 1 to
// 5. Seed 3 gives 3001 to 3005, so neither two tests nor two seeds share a sequence. A new random
// test needs an unused number.
const uint64_t SEED = env_number("MALVORN_FUZZ_SEED", 1);
// Seconds, as limits() multiplies it by 1000 for its millisecond bounds. It is kept above 0
// because with a zero budget the driver stops before any run gets anywhere, and the campaign would
// exercise nothing.
const uint64_t BUDGET = std::max<std::size_t>(1, env_number("MALVORN_FUZZ_BUDGET", 1));

// A file that cannot be opened reads as an empty string, so code that takes sources from here has
// to cope with empty ones.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Input {
    std::string name;
    std::string source;
};

// A root that does not exist gives an empty list, not a failure; callers decide whether that
// matters.
std::vector<Input> php_files(const fs::path& root) {
    std::vector<Input> v;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return v;
    // The error_code overloads keep the walk from throwing: an error ends it with the files found
    // so far. Links to directories are not followed, so a link back to a parent cannot make it
    // endless.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && it->path().extension() == ".php") v.push_back({it->path().string(), read(it->path())});
    }
    // Directory order is unspecified, and the tests choose files by random index. Without the sort
    // the same seed would choose different files on another machine.
    std::sort(v.begin(), v.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
    return v;
}

// Debian's PHP library files (./test.sh installs php-getid3, php-pear and
// php-phpseclib3) and our own fixtures.
const std::vector<Input>& debian_files() {
    // Read once, on first use. Later calls return the same vector, so references into it stay
    // valid until the process ends.
    static const std::vector<Input> v = php_files("/usr/share/php");
    return v;
}
const std::vector<Input>& fixture_files() {
    static const std::vector<Input> v = php_files(MALVORN_SOURCE_DIR "/tests/fixtures");
    return v;
}

// Applies 1 to 12 random edits to its own copy of the source. They work on bytes, so a token or a
// multi-byte character may be cut in half. The donors must not be empty, since the splice case
// picks one of them.
std::string mutate(Rng& rng, std::string src, const std::vector<Input>& donors) {
    static const char* pieces[] = {
        "(", ")", "[", "]", "{", "}", ";", ",", "$", "$$", "'", "\"", "?>", "<?php ", "<?", "<<<E\n", "\nE;\n",
        "/*", "*/", "//", "#", "\\", "eval(", "base64_decode(", "gzinflate(", "str_rot13(", "strrev(", "create_function(",
        "assert(", "preg_replace('/x/e', ", "goto L1; ", " L1: ", "goto ", "function f() {", "while (1) ", "for (;;) ",
        "f(); ", "$_POST['a']", "${'a'}", "->", "::", "new ", "class C {", "=>", "...", "&$", "@", "`id`"};
    int edits = 1 + static_cast<int>(pick(rng, 12));
    for (int k = 0; k < edits; ++k) {
        // The position may equal the size, which makes an insertion append. The cases that erase
        // or overwrite a byte have to handle that value themselves.
        std::size_t at = src.empty() ? 0 : pick(rng, src.size() + 1);
        switch (pick(rng, 6)) {
            case 0: src.insert(at, pieces[pick(rng, std::size(pieces))]); break;
            case 1:
                // Clamping to the last byte means at least one byte goes. With 10 bytes and
                // position 10 the erase starts at 9 and removes one byte, however long the drawn
                // length is.
                if (!src.empty()) src.erase(std::min(at, src.size() - 1), 1 + pick(rng, 64));
                break;
            case 2:
                // Doubles a stretch of up to 256 bytes elsewhere in the text. substr makes a copy
                // first, so the insertion does not read from the string it is changing.
                if (!src.empty()) src.insert(at, src.substr(pick(rng, src.size()), 1 + pick(rng, 256)));
                break;
            case 3:
                if (at < src.size()) src[at] = static_cast<char>(rng());
                break;
            case 4: {  // splice in a piece of another file
                const std::string& d = donors[pick(rng, donors.size())].source;
                if (!d.empty()) src.insert(at, d.substr(pick(rng, d.size()), 1 + pick(rng, 2048)));
                break;
            }
            default:
                src.insert(at, obfuscation::add_layer(rng, "echo 1;"));
                break;
        }
    }
    return src;
}

// An otherwise benign file with a payload hidden behind `layers` layers,
// injected at its start, its end or in the middle.
std::string infected(Rng& rng, const std::string& payload, std::size_t layers, const std::string& host) {
    std::string code = payload;
    // The size is tested before a layer is added, so the result can pass 2 MiB by one layer's
    // growth, and a payload that swells quickly gets fewer layers than asked for.
    for (std::size_t i = 0; i < layers && code.size() < (2u << 20); ++i) code = obfuscation::add_layer(rng, code);
    if (pick(rng, 4) == 0) code = obfuscation::goto_scrambled(rng, {"$k = 1;", code, "$k = 2;"}, pick(rng, 2) == 0);
    if (host.empty() || pick(rng, 3) == 0) return "<?php " + code + "\n";
    switch (pick(rng, 3)) {
        case 0: return "<?php " + code + " ?>" + host;
        case 1: return host + "\n<?php " + code + "\n";
        default: {
            // Looks for a line end from the middle of the host onwards. The code goes in there
            // without an open tag, so it lands in whatever the host has at that point, be it code,
            // a comment, a string or markup. A host with no such line end gets the code appended
            // with a tag.
            std::size_t nl = host.find('\n', host.size() / 2);
            if (nl == std::string::npos) return host + "<?php " + code;
            return host.substr(0, nl + 1) + code + "\n" + host.substr(nl + 1);
        }
    }
}

// Which of the two functions under test an input is passed to.
enum class Use { Both, Deobfuscate, Goto };

// The two vectors run in parallel: an index names the same input in both, and also the call, its
// timings and its findings in run_campaign. Entries should only be added through add(), which
// keeps the lengths equal.
struct Campaign {
    std::vector<Input> inputs;
    std::vector<bool> goto_only;
    // Use::Both stores two entries and so makes two calls, which lets a finding name the function
    // at fault. The 150 mutants of a default run become 300 calls. The source is copied for the
    // first entry and moved only into the second, so their order matters.
    void add(std::string name, std::string source, Use use = Use::Both) {
        if (use != Use::Goto) inputs.push_back({name, source}), goto_only.push_back(false);
        if (use != Use::Deobfuscate) inputs.push_back({name + " (goto)", std::move(source)}), goto_only.push_back(true);
    }
};

// The margin (of CPU time) covers the post-processing after the deadline
// (up to twice the view's bound of captured text, about half a second for
// a run that captured tens of megabytes); the sanitizer build runs several
// times slower.
isolated::Limits limits() {
    isolated::Limits l;
    // With a budget of 1 this is 2500 ms, or 9000 ms on the sanitizer build.
    l.per_call = std::chrono::milliseconds(BUDGET * 1000 + (SANITIZED ? 8000 : 1500));
    // The values a run makes are held to 50 MiB; the rest is the parse of
    // the input (up to 1 MiB here) and the driver's texts.
    l.max_growth = SANITIZED ? (640ull << 20) : (160ull << 20);
    // The two bounds below are for calls that do not come back: one whose memory keeps growing and
    // one that spins. They lie far above the per-call bounds, so a call that is merely slow or
    // large can still finish and be reported with its figures.
    l.rss_cap = 4ull << 30;
    l.hang = std::chrono::milliseconds(BUDGET * 1000 + 60000);
    return l;
}

// What a process does once, before the filter: OpenSSL reads its
// configuration file on first use, the stack bounds come from /proc.
void warm_up() {
    deobfuscate_with_vm_extended("<?php eval(base64_decode('ZWNobyAxOw==')); preg_match('/a/', 'a');"
                                 " echo md5('a'), sha1('a'), hash('sha256', 'a'), crc32('a');",
                                 VmLimits{}, 1);
    // The jumps run a, b, c, so the code prints 1, 2, 3 although its text has 2 first. The
    // unwrapper therefore has real reordering to do here, and whatever it sets up on first use is
    // ready before the filter.
    unwrap_goto_in_functions("<?php goto a; b: echo 2; goto c; a: echo 1; goto b; c: echo 3;");
}

// Runs the inputs of a campaign and turns each finding into a test failure. The text a call
// returns is not compared with anything; only faults, time and memory count.
void run_campaign(const Campaign& c) {
    std::vector<std::function<std::string()>> calls;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        // The closures hold a pointer, not a copy of the source. That is valid because the
        // campaign is const here and outlives run_all; adding inputs meanwhile could move them.
        const std::string* src = &c.inputs[i].source;
        if (c.goto_only[i]) {
            calls.push_back([src] { return unwrap_goto_in_functions(*src); });
        } else {
            // No result is a normal answer for input that cannot be improved, so it becomes an
            // empty string and not a failure.
            calls.push_back([src] { return deobfuscate_with_vm_extended(*src, VmLimits{}, BUDGET).value_or(""); });
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    isolated::Outcome o = isolated::run_all(calls, limits(), warm_up);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!o.seccomp) std::printf("note: the system-call filter is not in force; only the environment is checked\n");
    std::printf("%zu calls in %.1f s; slowest %.0f ms (%s); largest peak growth %llu MiB (%s)\n", o.finished, secs,
                o.slowest_ms, c.inputs.empty() ? "" : c.inputs[o.slowest_task].name.c_str(),
                static_cast<unsigned long long>(o.largest_growth >> 20),
                c.inputs.empty() ? "" : c.inputs[o.largest_task].name.c_str());
    if (std::getenv("MALVORN_FUZZ_VERBOSE")) {
        // Sorts indices and not the results themselves, so that timings, growth and names still
        // match. The first list has the eight largest growths, the second the eight slowest calls.
        std::vector<std::size_t> order(c.inputs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return o.growth[a] > o.growth[b]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(8, order.size()); ++i)
            std::printf("  %6.0f ms %5llu MiB  %s\n", o.ms[order[i]],
                        static_cast<unsigned long long>(o.growth[order[i]] >> 20), c.inputs[order[i]].name.c_str());
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return o.ms[a] > o.ms[b]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(8, order.size()); ++i)
            std::printf("  %6.0f ms %5llu MiB  %s\n", o.ms[order[i]],
                        static_cast<unsigned long long>(o.growth[order[i]] >> 20), c.inputs[order[i]].name.c_str());
    }
    fs::path dir = fs::path(MALVORN_BINARY_DIR) / "fuzz_failures";
    for (const isolated::Finding& f : o.findings) {
        const Input& in = c.inputs[f.task];
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The number is the call's index in the campaign, and the suffix tells which function to
        // replay the file through.
        fs::path saved = dir / ("case" + std::to_string(f.task) + (c.goto_only[f.task] ? ".goto.php" : ".php"));
        std::ofstream(saved, std::ios::binary) << in.source;
        ADD_FAILURE() << in.name << ": " << f.what << " (input saved as " << saved.string() << ")";
    }
    // Every call must be accounted for, as finished or by a finding. The sum may exceed the number
    // of inputs, because one call can have several findings.
    EXPECT_EQ(o.finished + o.findings.size() >= c.inputs.size(), true);
}

}  // namespace

// The checks themselves: each kind of fault is seen and named with its call.
TEST(SandboxFuzz, TheChildReportsEachKindOfFault) {
    // Times are CPU times, so that a loaded machine neither makes the quick
    // calls look slow or hung nor the slow one quick.
    isolated::Limits l;
    l.per_call = std::chrono::milliseconds(500);
    l.max_growth = 64ull << 20;
    l.rss_cap = 512ull << 20;
    l.hang = std::chrono::milliseconds(4000);
    // The position of a call is its task number in the checks below. Calls 0 and 10 are harmless;
    // the last one shows that work goes on after the calls before it have aborted, hung or
    // exhausted their memory.
    std::vector<std::function<std::string()>> calls = {
        [] { return std::string("fine"); },
        [] {
            int fd = open("/etc/hostname", O_RDONLY);
            if (fd >= 0) close(fd);
            return std::string();
        },
        [] { return std::to_string(fork()); },
        [] { setenv("MALVORN_FUZZ_OTHER", "1", 1); return std::string(); },
        [] { return std::string(std::getenv(isolated::CANARY_NAME)); },
        [] { std::string s(128u << 20, 'x'); return s.substr(0, 1); },
        [] {
            // Burns 1500 ms of CPU time: three times the per-call limit, yet well under the 4000
            // ms that count as hung, so it must be reported as slow and not as hung.
            const double until = isolated::detail::cpu_ms() + 1500;
            while (isolated::detail::cpu_ms() < until) {
            }
            return std::string();
        },
        [] { std::abort(); return std::string(); },
        [] {
            // The empty volatile asm counts as a side effect. Without it the compiler may assume
            // that the loop ends and remove it.
            for (;;) asm volatile("");
            return std::string();
        },
        [] { std::string s; for (;;) s.append(1 << 20, 'y'); return s; },
        [] { return std::string("fine after restarts"); },
    };
    isolated::Outcome o = isolated::run_all(calls, l);
    std::map<std::size_t, std::string> seen;
    // One call can have several findings; they are joined into one text, and each check looks for
    // its phrase anywhere in it.
    for (auto& f : o.findings) seen[f.task] += f.what + "; ";
    // Whether the filter is in force is known only from the outcome, so the skip comes after the
    // run. Without the filter the checks on calls 1 and 2 could not hold.
    if (!o.seccomp) GTEST_SKIP() << "seccomp filters are not available here";
    // Uses count() because the index operator would insert an entry for call 0 and upset the size
    // check at the end.
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_NE(seen[1].find("system call"), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find("system call"), std::string::npos) << seen[2];
    EXPECT_NE(seen[3].find("environment changed"), std::string::npos) << seen[3];
    EXPECT_NE(seen[4].find("canary"), std::string::npos) << seen[4];
    // The string takes 128 MiB, so the reported number begins with 1 even if the allocator adds a
    // little.
    EXPECT_NE(seen[5].find("peak memory grew by 1"), std::string::npos) << seen[5];
    EXPECT_NE(seen[6].find("took"), std::string::npos) << seen[6];
    EXPECT_NE(seen[7].find("crashed (killed by signal 6)"), std::string::npos) << seen[7];
    EXPECT_NE(seen[8].find("hung"), std::string::npos) << seen[8];
    EXPECT_NE(seen[9].find("memory ran away"), std::string::npos) << seen[9];
    EXPECT_EQ(seen.count(10), 0u);
    EXPECT_EQ(seen.size(), 9u);
}

// Unchanged files, each passed to both functions. A missing library directory only prints a note,
// and the test goes on with the fixtures.
TEST(SandboxFuzz, LibraryFilesAndFixtures) {
    Campaign c;
    for (const Input& in : debian_files()) c.add("debian " + in.name, in.source);
    for (const Input& in : fixture_files()) c.add("fixture " + in.name, in.source);
    if (debian_files().empty()) std::printf("note: /usr/share/php is missing; ./test.sh installs it\n");
    run_campaign(c);
}

TEST(SandboxFuzz, MutatedFiles) {
    // A copy, since the fixtures are appended to it. The combined list serves both as seeds and as
    // donors for splicing, so it must not be empty.
    std::vector<Input> seeds = debian_files();
    seeds.insert(seeds.end(), fixture_files().begin(), fixture_files().end());
    ASSERT_FALSE(seeds.empty());
    Rng rng(SEED * 1000 + 1);
    Campaign c;
    for (std::size_t i = 0; i < 150 * SCALE; ++i) {
        const Input& seed = seeds[pick(rng, seeds.size())];
        // Large seeds cost time without finding more; take a window of them.
        std::string src = seed.source;
        // The comparison is strict so that the range of offsets is at least 1. A file of 100000
        // bytes gives a start from 0 to 59999, often in the middle of a token and after the open
        // tag.
        if (src.size() > 40000) src = src.substr(pick(rng, src.size() - 40000), 40000);
        c.add("mutant " + std::to_string(i) + " of " + seed.name, mutate(rng, std::move(src), seeds));
    }
    run_campaign(c);
}

TEST(SandboxFuzz, ObfuscationLayers) {
    Rng rng(SEED * 1000 + 2);
    const auto& hosts = debian_files();
    Campaign c;
    for (std::size_t i = 0; i < 120 * SCALE; ++i) {
        const auto& list = pick(rng, 5) == 0 ? obfuscation::hostile_payloads() : obfuscation::payloads();
        std::string host;
        // About half of the inputs get a host file. It is cut at 30000 bytes wherever that falls,
        // so its end may be incomplete code.
        if (!hosts.empty() && pick(rng, 2) == 0) {
            host = hosts[pick(rng, hosts.size())].source;
            if (host.size() > 30000) host.resize(30000);
        }
        std::size_t layers = 1 + pick(rng, 16);
        c.add("layers " + std::to_string(i), infected(rng, list[pick(rng, list.size())], layers, host),
              pick(rng, 4) == 0 ? Use::Both : Use::Deobfuscate);
    }
    run_campaign(c);
}

TEST(SandboxFuzz, HostilePayloads) {
    Rng rng(SEED * 1000 + 3);
    Campaign c;
    const auto& list = obfuscation::hostile_payloads();
    for (std::size_t i = 0; i < list.size(); ++i) {
        c.add("hostile " + std::to_string(i), "<?php " + list[i], Use::Deobfuscate);
        // Starts at 1 because the plain form above is the first variant. At scale 1 there are no
        // layered ones; at scale 50 each payload gets 49.
        for (std::size_t k = 1; k < SCALE; ++k)
            c.add("hostile " + std::to_string(i) + " layered", infected(rng, list[i], 1 + pick(rng, 4), ""),
                  Use::Deobfuscate);
    }
    run_campaign(c);
}

TEST(SandboxFuzz, LongLiteralsAndDeepNesting) {
    Rng rng(SEED * 1000 + 4);
    Campaign c;
    const std::size_t sizes[] = {4096, 65536, 300000, 1 << 20};
    // Every shape is tried at every size, 48 literals in all, and each goes through both
    // functions.
    for (std::size_t shape = 0; shape < 12; ++shape)
        for (std::size_t size : sizes)
            c.add("literal " + std::to_string(shape) + "/" + std::to_string(size),
                  "<?php " + obfuscation::long_literal(rng, shape, size) + " echo 1;");
    const std::size_t depths[] = {500, 5000, 50000};
    for (std::size_t shape = 0; shape < 16; ++shape)
        for (std::size_t depth : depths)
            c.add("nesting " + std::to_string(shape) + "/" + std::to_string(depth),
                  "<?php " + obfuscation::nested(shape, depth) + " echo 1;");
    for (std::size_t k = 0; k < 20 * SCALE; ++k) {
        // Depths up to 200000 go well past the fixed ones above, to reach recursion in the parser
        // or the unwrapper that those would not exhaust.
        std::size_t shape = pick(rng, 16), depth = 1 + pick(rng, 200000);
        std::string code = obfuscation::nested(shape, depth);
        // Only code below 400000 bytes is wrapped in a layer, which bounds the size of the encoded
        // input. Wrapped nesting is met when the payload is evaluated, not when the file itself is
        // parsed.
        if (code.size() < 400'000) code = obfuscation::add_layer(rng, code);
        c.add("nesting random " + std::to_string(k), "<?php " + code, Use::Deobfuscate);
    }
    run_campaign(c);
}

TEST(SandboxFuzz, GotoScrambles) {
    Rng rng(SEED * 1000 + 5);
    Campaign c;
    const std::size_t counts[] = {3, 40, 400, 4000, 13000};
    for (std::size_t n : counts) {
        std::vector<std::string> st;
        // The names repeat after 50, so even 13000 statements use only 50 variables and the input
        // grows in statements and jumps alone.
        for (std::size_t i = 0; i < n; ++i) st.push_back("$v" + std::to_string(i % 50) + " = " + std::to_string(i) + ";");
        c.add("goto chain " + std::to_string(n), "<?php " + obfuscation::goto_scrambled(rng, st, false));
        c.add("goto function " + std::to_string(n), "<?php " + obfuscation::goto_scrambled(rng, st, true));
    }
    for (std::size_t k = 0; k < 60 * SCALE; ++k) {
        std::vector<std::string> st;
        std::size_t n = 3 + pick(rng, 60);
        for (std::size_t i = 0; i < n; ++i) {
            switch (pick(rng, 6)) {
                // Targets are drawn at random. Nothing here makes sure that a label exists or that
                // the jumps ever end, so the unwrapper has to cope with loops and with jumps to
                // nowhere.
                case 0: st.push_back("if ($a) { goto L" + std::to_string(pick(rng, n)) + "x0; }"); break;
                case 1: st.push_back("if ($b) goto L" + std::to_string(pick(rng, n)) + "x1;"); break;
                case 2: st.push_back(obfuscation::add_layer(rng, "echo 2;")); break;
                case 3: st.push_back("goto L" + std::to_string(pick(rng, n)) + "x" + std::to_string(pick(rng, 13)) + ";"); break;
                case 4: st.push_back("while (1) { goto Lend; }"); break;
                default: st.push_back("$x .= '" + std::to_string(i) + "';"); break;
            }
        }
        std::string code = obfuscation::goto_scrambled(rng, st, pick(rng, 2) == 0);
        // The code is its own only donor, so a splice repeats part of the same program, which can
        // double its labels and jumps.
        if (pick(rng, 3) == 0) code = mutate(rng, code, {{"", code}});
        c.add("goto random " + std::to_string(k), "<?php " + code, pick(rng, 3) == 0 ? Use::Both : Use::Goto);
    }
    run_campaign(c);
}
