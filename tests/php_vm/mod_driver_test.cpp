// The sandbox from end to end: one run of a script, the per-run state of the
// builtins around it, and the driver that peels eval layers within one
// budget.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "php_vm/builtins.hpp"
#include "php_vm/mod.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"

using namespace kestrion::php_vm;
using kestrion::php_vm::value::VmError;
namespace base64 = kestrion::utils::base64;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MALVORN_SOURCE_DIR) + "/tests/fixtures/php_vm/sandbox/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string b64_layer(std::string_view code) { return "eval(base64_decode('" + base64::encode(code) + "'));"; }

// A layer that the post-processing cannot decode, of about the size of its code.
std::string strrev_layer(std::string_view code) {
    std::string b = base64::encode(kestrion::utils::deflate::deflate_raw(code));
    std::reverse(b.begin(), b.end());
    return "eval(gzinflate(base64_decode(strrev('" + b + "'))));";
}

void expect_run_state_cleared() {
    EXPECT_FALSE(builtins::VM_FILE_SOURCE.has_value());
    EXPECT_FALSE(builtins::VM_DEADLINE.has_value());
}

const std::string PAYLOAD =
    "$greeting = 'hello from the payload';\n"
    "if (isset($_GET['cmd'])) { system($_GET['cmd']); }\n"
    "echo $greeting;\n";

}  // namespace

TEST(PhpVmExecute, CapturesEvalPayloadsAndOutput) {
    PhpVm vm;
    ASSERT_TRUE(vm.execute("<?php echo 'a'; ob_start(); eval('echo \"b\";'); $x = 1;").has_value());
    EXPECT_EQ(vm.eval_results, std::vector<std::string>{"echo \"b\";"});
    EXPECT_EQ(vm.output, "a");
    expect_run_state_cleared();
}

TEST(PhpVmExecute, RunsFromTheFirstOpenTag) {
    struct Case {
        std::string source, output;
    } cases[] = {
        {"junk <? echo 'short'; ?> <?php echo 'long';", "long"},
        {"junk <? echo 'short';", "short"},
        {"junk <?\necho 'lf';", "lf"},
        {"<?= 'whole' ?>", "whole"},
        {"no tag at all", ""},
        {"x", ""},
    };
    for (const auto& c : cases) {
        PhpVm vm;
        (void)vm.execute(c.source);
        EXPECT_EQ(vm.output, c.output) << c.source;
    }
}

TEST(PhpVmExecute, KeepsWhatWasCapturedWhenALimitStopsTheRun) {
    const std::string source = "<?php eval('$a = \"captured before the loop\";'); while (true) { $i++; }";
    PhpVm by_steps;
    by_steps.limits.max_instructions = 100'000;
    auto r = by_steps.execute(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VmError::instruction_limit(100'000));
    EXPECT_EQ(by_steps.eval_results.size(), 1u);
    expect_run_state_cleared();

    PhpVm by_time;
    by_time.limits.max_instructions = UINT64_MAX;
    by_time.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    r = by_time.execute(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VmError::timeout());
    EXPECT_EQ(by_time.eval_results.size(), 1u);
    expect_run_state_cleared();

    PhpVm late;
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    r = late.execute(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VmError::timeout());
    EXPECT_TRUE(late.eval_results.empty());
    expect_run_state_cleared();
}

TEST(PhpVmExecute, SetsTheBuiltinsRunStateAndClearsItAfterwards) {
    // The virtual script file is the whole top-level source, what stands
    // before the open tag included, also when read from eval'd code.
    PhpVm vm;
    vm.limits.max_string_size = 1000;
    vm.limits.max_array_size = 77;
    const std::string script = "<?php eval('echo file_get_contents(\"/tmp/file.php\");'); $a = [1, 2]; next($a);";
    ASSERT_TRUE(vm.execute("leading junk " + script).has_value());
    EXPECT_EQ(vm.output, "leading junk " + script);
    expect_run_state_cleared();
    EXPECT_EQ(builtins::ARRAY_PTR_POINTERS.size(), 0u);
    // The size limits stay until the next run sets its own.
    EXPECT_EQ(builtins::VM_BUILTIN_LIMITS.max_string_size, 1000u);
    EXPECT_EQ(builtins::VM_BUILTIN_LIMITS.max_array_size, 77u);
    PhpVm capped;
    capped.limits.max_string_size = 1000;
    ASSERT_TRUE(capped.execute("<?php echo strlen(str_repeat('x', 5000)), ' ', strlen(str_pad('', 5000));").has_value());
    EXPECT_EQ(capped.output, "0 0");

    // A new run reads its own file from the start.
    PhpVm first, second;
    (void)first.execute("<?php $f = fopen(__FILE__, 'r'); echo fread($f, 10);");
    EXPECT_EQ(first.output, "<?php $f =");
    EXPECT_EQ(builtins::VM_FILE_POINTER, 0u);
    (void)second.execute("<?php $g = fopen(__FILE__, 'r'); echo fread($g, 5);");
    EXPECT_EQ(second.output, "<?php");
    expect_run_state_cleared();
}

TEST(DeobfuscateWithVm, PeelsABase64Layer) {
    auto out = deobfuscate_with_vm_extended(fixture("eval_base64.php"), VmLimits{}, 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<?php " + PAYLOAD + "\n");
    expect_run_state_cleared();
}

TEST(DeobfuscateWithVm, PeelsNestedLayersAndKeepsTheCleanCode) {
    // A short payload: the raw payload with the clean code after it.
    auto out = deobfuscate_with_vm_extended(fixture("nested_gzinflate.php"), VmLimits{}, 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<?php " + PAYLOAD + "\nrequire_once('hello-functions.php');\n");

    // A payload much longer than the clean code: the source rebuilt around it.
    std::string long_payload;
    for (int i = 0; i < 20; ++i) long_payload += "$line" + std::to_string(i) + " = 'some readable code';\n";
    const std::string source = "<?php\ndefine('X', 1);\n" + strrev_layer(strrev_layer(long_payload)) + "\necho X;\n";
    out = deobfuscate_with_vm_extended(source, VmLimits{}, 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<?php\ndefine('X', 1);\n" + long_payload + "\necho X;\n");
}

TEST(DeobfuscateWithVm, NothingBetterThanTheInputIsNone) {
    EXPECT_EQ(deobfuscate_with_vm_extended("<?php echo 'plain';", VmLimits{}, 5), std::nullopt);
    EXPECT_EQ(deobfuscate_with_vm_extended("", VmLimits{}, 5), std::nullopt);
    EXPECT_EQ(deobfuscate_with_vm_extended("<?php eval($_GET['x']);", VmLimits{}, 5), std::nullopt);
}

TEST(DeobfuscateWithVm, ReRunsAtMostFourteenTimes) {
    // With eval depth 1 a run peels two layers, so fifteen runs peel thirty.
    VmLimits limits;
    limits.max_eval_depth = 1;
    for (int layers : {30, 31}) {
        std::string code = "echo 'innermost';";
        for (int i = 0; i < layers; ++i) code = strrev_layer(code);
        auto out = deobfuscate_with_vm_extended("<?php " + code, limits, 60);
        ASSERT_TRUE(out) << layers;
        if (layers == 30) EXPECT_EQ(*out, "<?php echo 'innermost';");
        else EXPECT_TRUE(out->starts_with("<?php eval(gzinflate(base64_decode(strrev('")) << *out;
    }
}

TEST(DeobfuscateWithVm, StopsWhereAReRunGainsNothing) {
    VmLimits limits;
    limits.max_eval_depth = 1;
    const std::string deep = strrev_layer(strrev_layer("echo 'deep';"));

    // The eval argument is request input.
    auto input = deobfuscate_with_vm_extended("<?php " + b64_layer("eval($_POST['c']);"), VmLimits{}, 5);
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, "<?php eval($_POST['c']);");

    // The eval call stands inside a block; a "{" in a string does not count.
    auto inside = deobfuscate_with_vm_extended("<?php " + strrev_layer("if (1) { " + deep + " }"), limits, 5);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->starts_with("<?php if (1) { eval(gzinflate(")) << *inside;
    auto string_brace = deobfuscate_with_vm_extended("<?php " + strrev_layer("$s = '{'; " + deep), limits, 5);
    ASSERT_TRUE(string_brace);
    EXPECT_EQ(*string_brace, "<?php echo 'deep';");

    // A re-run whose code is less than a tenth of the current code.
    for (std::size_t pad : {100u, 2000u}) {
        const std::string big = "$pad = '" + std::string(pad, 'p') + "'; eval('echo \"" + std::string(40, 'e') + "\";');";
        auto out = deobfuscate_with_vm_extended("<?php " + strrev_layer(strrev_layer(big)), limits, 5);
        ASSERT_TRUE(out) << pad;
        EXPECT_EQ(out->find("$pad = ") != std::string::npos, pad == 2000) << *out;
        EXPECT_NE(out->find(std::string(40, 'e')), std::string::npos) << *out;
    }
}

TEST(DeobfuscateWithVm, SimulatesInputInTheFirstRunOnly) {
    // With input simulated a missing request key reads "1", and the script
    // evals its hidden payload.
    const std::string layer = strrev_layer("$hidden = 'behind the input check';");
    const std::string decoder = layer.substr(5, layer.size() - 7);  // without "eval(" and ");"
    const std::string gated = "$go = $_GET['k'] == '1'; eval($go ? " + decoder + " : '$x = 0;');";
    auto direct = deobfuscate_with_vm_extended("<?php " + gated, VmLimits{}, 5);
    ASSERT_TRUE(direct);
    EXPECT_NE(direct->find("behind the input check"), std::string::npos) << *direct;
    // The same code reached only by a re-run, whose input is not simulated.
    VmLimits limits;
    limits.max_eval_depth = 1;
    auto hidden = deobfuscate_with_vm_extended("<?php " + strrev_layer(strrev_layer(gated)), limits, 5);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->starts_with("<?php $go = $_GET['k']")) << *hidden;
    EXPECT_EQ(hidden->find("behind the input check"), std::string::npos) << *hidden;
}

TEST(DeobfuscateWithVm, HonoursTheBudgetAndClearsTheState) {
    VmLimits endless;
    endless.max_instructions = UINT64_MAX;
    const std::string source = "<?php " + b64_layer("$keep = 'payload before the loop';") +
                               " while (true) { $i++; }";
    const auto start = std::chrono::steady_clock::now();
    auto out = deobfuscate_with_vm_extended(source, endless, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("$keep = 'payload before the loop';"), std::string::npos) << *out;
    expect_run_state_cleared();

    // No budget at all: no run gets anywhere.
    EXPECT_EQ(deobfuscate_with_vm_extended(source, endless, 0), std::nullopt);
    expect_run_state_cleared();
}
