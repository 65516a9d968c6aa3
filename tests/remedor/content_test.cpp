#include "remedor/content.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "../support/log_capture.hpp"
#include "../support/obfuscation.hpp"
#include "remedor/clean.hpp"
#include "remedor/encoding.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/text_file.hpp"

using namespace kestrion::remedor::content;
using kestrion::php_vm::VmLimits;

namespace {

// Fakes for the sandbox and the goto unwrapper that count their calls and
// remember what they were given.
struct Fakes {
    std::optional<std::string> deobfuscated;
    std::function<std::string(std::string_view)> unwrap = [](std::string_view s) { return std::string(s); };
    int deobfuscate_calls = 0;
    int unwrap_calls = 0;
    std::string unwrap_input;
    VmLimits limits{};
    uint64_t budget = 0;

    ViewFunctions functions() {
        return ViewFunctions{
            [this](std::string_view, std::string_view, const VmLimits& l, uint64_t b, std::optional<std::string_view>) {
                ++deobfuscate_calls;
                limits = l;
                budget = b;
                return deobfuscated;
            },
            [this](std::string_view, std::string_view s) {
                ++unwrap_calls;
                unwrap_input = std::string(s);
                return unwrap(s);
            },
        };
    }
};

// n goto statements, each with its label.
std::string gotos(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "goto l" + std::to_string(i) + "; l" + std::to_string(i) + ": echo 1;\n";
    return s;
}

}  // namespace

TEST(ContentViews, WithoutTheFlagOnlyTheCheapViewsExist) {
    Fakes f;
    f.deobfuscated = "<?php echo 'rebuilt';";
    ContentObject c("<?php eval(base64_decode('ZWNobyAxOw==')); " + gotos(5), false, f.functions());
    EXPECT_FALSE(c.decoded());
    EXPECT_FALSE(c.decoded_normalized());
    EXPECT_FALSE(c.goto_unwrapped());
    EXPECT_EQ(f.deobfuscate_calls + f.unwrap_calls, 0);
    EXPECT_TRUE(c.normalized().starts_with("<?php eval(base64_decode('ZWNobyAxOw=='));goto l0;"));
    ASSERT_TRUE(c.base64_expanded());
    EXPECT_TRUE(c.base64_expanded()->starts_with("<?php echo 1;goto l0;"));
}

TEST(ContentViews, EachViewIsComputedOnceAndNoneIsFinal) {
    // A sandbox that gives nothing (a timeout, say) is not asked again.
    Fakes none;
    ContentObject a("<?php $x = 1;", true, none.functions());
    EXPECT_FALSE(a.decoded());
    EXPECT_FALSE(a.decoded_normalized());
    EXPECT_FALSE(a.decoded());
    EXPECT_EQ(none.deobfuscate_calls, 1);

    Fakes some;
    some.deobfuscated = "<?php  echo  'a' . 'b';";
    some.unwrap = [](std::string_view) { return std::string("<?php echo 'structured code';"); };
    ContentObject b("<?php\n" + gotos(3), true, some.functions());
    const std::string* first = &b.decoded()->text;
    EXPECT_EQ(b.decoded_normalized(), "<?php echo 'ab';");
    EXPECT_EQ(&b.decoded()->text, first);  // the kept value, by reference
    EXPECT_EQ(b.goto_unwrapped(), "<?php echo 'structured code';");
    EXPECT_EQ(b.goto_unwrapped(), "<?php echo 'structured code';");
    EXPECT_EQ(&b.normalized(), &b.normalized());
    EXPECT_EQ(some.deobfuscate_calls, 1);
    EXPECT_EQ(some.unwrap_calls, 1);

    // The limits and the budget every view run gets.
    EXPECT_EQ(some.limits.max_instructions, 5'000'000u);
    EXPECT_EQ(some.limits.max_string_size, 10'485'760u);
    EXPECT_EQ(some.limits.max_array_size, 100'000u);
    EXPECT_EQ(some.limits.max_memory, 52'428'800u);
    EXPECT_EQ(some.limits.max_eval_depth, 10);
    EXPECT_EQ(some.budget, 5u);

    // Filled views travel with the object.
    ContentObject moved = std::move(b);
    EXPECT_EQ(moved.decoded_normalized(), "<?php echo 'ab';");
    EXPECT_EQ(some.deobfuscate_calls, 1);
}

TEST(ContentViews, DecodedViewIsDroppedWhenItTellsNothing) {
    const std::string text = "<?php eval($x);";
    struct {
        std::optional<std::string> result;
        std::optional<std::string> decoded;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {text, std::nullopt},
        {"<?php echo 2;", "<?php echo 2;"},
        {"echo '\xFF';", "echo '\xEF\xBF\xBD';"},  // read as text
    };
    for (auto& c : cases) {
        Fakes f;
        f.deobfuscated = c.result;
        ContentObject o(text, true, f.functions());
        EXPECT_EQ(o.decoded() ? std::optional(o.decoded()->text) : std::nullopt, c.decoded);
        EXPECT_EQ(o.decoded_normalized().has_value(), c.decoded.has_value());
    }
    // Present even when its normalised text is empty.
    Fakes f;
    f.deobfuscated = "@@";
    ContentObject o("<?php /* x */", true, f.functions());
    EXPECT_EQ(o.decoded_normalized(), "");
}

// The sandbox runs the text and reads the file's bytes as the script's own
// file: content that is not UTF-8 reaches it both ways, else only as text.
TEST(ContentViews, TheSandboxReadsTheFileItsTextCameFrom) {
    std::optional<std::string_view> seen;
    std::string seen_bytes;
    ViewFunctions spy{
        [&](std::string_view, std::string_view, const VmLimits&, uint64_t, std::optional<std::string_view> bytes) {
            seen = bytes;
            if (bytes) seen_bytes = std::string(*bytes);
            return std::optional<std::string>();
        },
        [](std::string_view, std::string_view s) { return std::string(s); },
    };
    const std::string utf8 = "<?php eval($x); // caf\xC3\xA9";
    (void)ContentObject(utf8, true, spy, utf8).decoded();
    EXPECT_FALSE(seen);
    const std::string latin1 = "<?php eval($x); // caf\xE9";
    (void)ContentObject(kestrion::remedor::encoding::bytes_to_string_byte_preserving(latin1), true, spy, latin1)
        .decoded();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_bytes, latin1);
    // The same through views over the bytes: valid UTF-8 is its own text,
    // other bytes are converted and also handed over as they are.
    seen.reset();
    ContentObject over_utf8 = ContentObject::over(utf8, true, spy, "/x.php");
    EXPECT_EQ(over_utf8.text().data(), utf8.data());
    (void)over_utf8.decoded();
    EXPECT_FALSE(seen);
    ContentObject over_latin1 = ContentObject::over(latin1, true, spy, "/x.php");
    EXPECT_EQ(over_latin1.text(), kestrion::remedor::encoding::bytes_to_string_byte_preserving(latin1));
    (void)over_latin1.decoded();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_bytes, latin1);

    // Deflated bytes after __halt_compiler(), read back through the offset.
    const std::string payload = "echo 'MARK_BINARY_TAIL'; @system($_GET['c']);";
    const std::string bytes = "<?php eval(gzinflate(substr(file_get_contents(__FILE__), __COMPILER_HALT_OFFSET__))); "
                              "__halt_compiler();" + kestrion::utils::deflate::deflate_raw(payload);
    ContentObject real(kestrion::remedor::encoding::bytes_to_string_byte_preserving(bytes), true,
                       ViewFunctions::standard(), bytes);
    ASSERT_TRUE(real.decoded());
    EXPECT_NE(real.decoded()->text.find("MARK_BINARY_TAIL"), std::string::npos) << real.decoded()->text;
}

TEST(ContentViews, GotoViewGates) {
    // Size gate: 102,400 bytes may have a view, one byte more may not.
    std::string body = "<?php\n// c\n" + gotos(50);
    std::string exact = body + std::string(GOTO_VIEW_MAX_TEXT - body.size(), ' ');
    {
        Fakes f;
        ContentObject at_limit(exact, true, f.functions());
        EXPECT_TRUE(at_limit.goto_unwrapped());  // comments are stripped, so it differs
        ContentObject over(exact + " ", true, f.functions());
        EXPECT_FALSE(over.goto_unwrapped());
        EXPECT_EQ(f.unwrap_calls, 1);
    }
    struct {
        std::string text;
        bool asked;
    } counts[] = {
        {"<?php\n" + gotos(2) + "// c\n", false},
        {"<?php\n" + gotos(3) + "// c\n", true},
        {"<?php GOTO a; GOTO b; GOTO c; goto d; // c\n", false},  // upper case does not count
        {"<?php goto goto goto // c\n", true},
        {"<?php goto\ta; goto\tb; goto\tc; // c\n", false},        // "goto" and a space exactly
    };
    for (auto& c : counts) {
        Fakes f;
        ContentObject o(c.text, true, f.functions());
        EXPECT_EQ(o.goto_unwrapped().has_value(), c.asked) << c.text;
        EXPECT_EQ(f.unwrap_calls, c.asked ? 1 : 0) << c.text;
    }
    // The unwrapper gets the text without comments, line ends kept.
    Fakes f;
    ContentObject o("<?php goto a; /* x */ goto b; // y\ngoto c;", true, f.functions());
    EXPECT_EQ(o.goto_unwrapped(), "<?php goto a;  goto b; \ngoto c;");
    EXPECT_EQ(f.unwrap_input, "<?php goto a;  goto b; \ngoto c;");
}

TEST(ContentViews, GotoViewIsDroppedWhenTooShortOrUnchanged) {
    const std::string text = "<?php goto a; a: goto b; b: goto c; c: echo 1; // note\n";
    struct {
        std::string result;
        bool present;
    } cases[] = {
        {std::string(GOTO_VIEW_MIN_RESULT - 1, 'x'), false},
        {std::string(GOTO_VIEW_MIN_RESULT, 'x'), true},
        {text, false},  // compared with the text, not with the stripped text
    };
    for (auto& c : cases) {
        Fakes f;
        f.unwrap = [&](std::string_view) { return c.result; };
        ContentObject o(text, true, f.functions());
        EXPECT_EQ(o.goto_unwrapped().has_value(), c.present) << c.result;
    }
    // With the real unwrapper, this text unwraps to fewer than 21 bytes: no view.
    ContentObject plain("<?php goto a; a: goto b; b: goto c; c: echo 1;", true);
    EXPECT_FALSE(plain.goto_unwrapped());
    EXPECT_FALSE(plain.decoded());
}

TEST(ContentViews, Base64ViewGates) {
    EXPECT_FALSE(ContentObject("<?php eval($code);", false).base64_expanded());
    EXPECT_FALSE(ContentObject("<?php base64_decode('ZWNobyAxOw==');", false).base64_expanded());
    // Comments and blanks are folded before the expansion.
    ContentObject c("<?php eval(base64_decode( /* x */ 'ZWNobyAxOw==' ));", false);
    EXPECT_EQ(c.normalized(), "<?php eval(base64_decode('ZWNobyAxOw=='));");
    EXPECT_EQ(c.base64_expanded(), "<?php echo 1;");

    // An expansion that keeps the length gives no view: find a payload whose
    // gzinflate statement is exactly as long as the payload itself.
    const std::string open = "eval(gzinflate(base64_decode('", close = "')));";
    std::string same_length;
    for (std::size_t d = 1; d < 400 && same_length.empty(); ++d) {
        std::string stmt = open + kestrion::utils::base64::encode(kestrion::utils::deflate::deflate_raw(std::string(d, 'a'))) + close;
        if (stmt.size() == d) same_length = stmt;
    }
    ASSERT_FALSE(same_length.empty());
    ContentObject same(same_length, false);
    EXPECT_EQ(same.normalized(), same_length);
    EXPECT_FALSE(same.base64_expanded());
}

// ---------------------------------------------------------------------------
// The views computed in confined children

namespace {

struct Sample {
    std::string name;
    std::string text;
};

// Our PHP fixtures, and generated files whose payload hides behind layers
// of obfuscation or goto scrambling. The files written to attack the sandbox
// are left out: they run into their deadline, so what they give depends on
// how far the machine got, and a loaded machine may take past the child's
// margin (the end-to-end run covers them).
std::vector<Sample> deobfuscation_samples() {
    std::vector<Sample> v;
    const std::filesystem::path hostile = MALVORN_SOURCE_DIR "/tests/fixtures/php_vm/hostile";
    for (const auto& e : std::filesystem::recursive_directory_iterator(MALVORN_SOURCE_DIR "/tests/fixtures")) {
        if (!e.is_regular_file() || e.path().extension() != ".php") continue;
        if (e.path().parent_path() == hostile) continue;
        auto bytes = kestrion::utils::read_file(e.path().string());
        if (bytes) v.push_back({e.path().string(), std::move(*bytes)});
    }
    obfuscation::Rng rng(7);
    const auto& payloads = obfuscation::payloads();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::string code = payloads[i];
        for (std::size_t k = 0; k <= i % 4; ++k) code = obfuscation::add_layer(rng, code);
        v.push_back({"layers " + std::to_string(i), "<?php " + code + "\n"});
        v.push_back({"goto " + std::to_string(i),
                     "<?php " + obfuscation::goto_scrambled(rng, {"$k = 1;", payloads[i], "$k = 2;", "echo $k;"}, i % 2)});
    }
    return v;
}

// Every child was waited for; the sandbox server may still be running.
bool no_child_left() {
    if (waitpid(-1, nullptr, WNOHANG) > 0) return false;  // one had ended unreaped
    std::string ids = kestrion::utils::read_file("/proc/self/task/" + std::to_string(gettid()) + "/children")
                          .value_or("");
    return std::count(ids.begin(), ids.end(), ' ') <= 1;
}

}  // namespace

// What comes back over the pipe is byte for byte what the same call gives
// in this process, and nothing is logged about the children.
TEST(ConfinedViews, GiveWhatAnInProcessCallGives) {
    testsupport::LogCapture log("warn");
    const ViewFunctions here = ViewFunctions::in_process(), confined = ViewFunctions::standard();
    std::size_t deobfuscated = 0, unwrapped = 0;
    for (const Sample& s : deobfuscation_samples()) {
        auto want = here.deobfuscate(s.name, s.text, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, std::nullopt);
        EXPECT_EQ(confined.deobfuscate(s.name, s.text, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, std::nullopt), want)
            << s.name;
        std::string unwrap = here.unwrap_goto(s.name, s.text);
        EXPECT_EQ(confined.unwrap_goto(s.name, s.text), unwrap) << s.name;
        deobfuscated += want && *want != s.text;
        unwrapped += unwrap != s.text;
    }
    // The script reads the file's own bytes (a deflated tail after
    // __halt_compiler()) in the child as in this process.
    const std::string bytes = "<?php eval(gzinflate(substr(file_get_contents(__FILE__), __COMPILER_HALT_OFFSET__))); "
                              "__halt_compiler();" +
                              kestrion::utils::deflate::deflate_raw("echo 'MARK_TAIL'; @system($_GET['c']);");
    const std::string text = kestrion::remedor::encoding::bytes_to_string_byte_preserving(bytes);
    auto want = here.deobfuscate("tail", text, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, bytes);
    ASSERT_TRUE(want && want->find("MARK_TAIL") != std::string::npos);
    EXPECT_EQ(confined.deobfuscate("tail", text, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, bytes), want);
    // The comparison means something only if the views found things.
    EXPECT_GT(deobfuscated, 10u);
    EXPECT_GT(unwrapped, 5u);
    EXPECT_EQ(log.all_text(), "");
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(std::filesystem::exists("/tmp/malvorn_fuzz_made"));

    // The server gone (it ends with the thread that started it): the views
    // go on without a word, forked here and then by a new server.
    std::string ids = *kestrion::utils::read_file("/proc/self/task/" + std::to_string(gettid()) + "/children");
    ASSERT_FALSE(ids.empty());
    kill(static_cast<pid_t>(std::stol(ids)), SIGKILL);
    const std::string layered = "<?php eval(base64_decode('" + kestrion::utils::base64::encode("echo 'again';") + "'));";
    const auto again = here.deobfuscate("again", layered, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, std::nullopt);
    ASSERT_TRUE(again);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(confined.deobfuscate("again", layered, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, std::nullopt), again);
    EXPECT_EQ(log.all_text(), "");
    EXPECT_TRUE(no_child_left());
}

// A sandbox child that dies gives no view and one WARN line naming the file;
// the other views, and the signatures matched on them, carry on.
TEST(ConfinedViews, AChildThatDiesGivesNoViewAndTheFileGoesOn) {
    testsupport::LogCapture log("warn");
    ViewFunctions dying = ViewFunctions::in_process();
    dying.deobfuscate = [](std::string_view, std::string_view, const VmLimits&, uint64_t,
                           std::optional<std::string_view>) -> std::optional<std::string> {
        std::abort();
    };
    const ViewFunctions views = ViewFunctions::confined(dying);
    const std::string text = "<?php goto a; b: evil();\n goto c; a: $x = 1;\n goto b; c: echo 1;\n";
    const std::string path = "/site/a \"b\".php";

    ContentObject c(text, true, views, {}, path);
    EXPECT_FALSE(c.decoded());
    EXPECT_FALSE(c.decoded_normalized());
    EXPECT_FALSE(c.decoded());  // kept: no second child
    EXPECT_EQ(c.goto_unwrapped(), "<?php\n$x = 1; evil(); echo 1; ");
    EXPECT_EQ(log.messages(kestrion::log::Level::Warn, "kestrion::remedor::content"),
              std::vector<std::string>{R"(sandbox for "/site/a \"b\".php" ended: aborted)"});

    log.clear();
    namespace clean = kestrion::remedor::clean;
    std::vector<kestrion::remedor::signatures::CleanSignature> sigs;
    auto code = kestrion::pcre2_utils::Pcre2Code::create(R"(evil\(\);\s*echo 1;)", kestrion::pcre2_utils::ALL_FLAGS);
    ASSERT_TRUE(code);
    sigs.push_back({"S", std::nullopt, std::move(*code), std::move(*kestrion::remedor::signatures::FileMask::parse("")), 0, {}});
    clean::CleanSettings settings;
    settings.view_functions = views;
    auto out = clean::clean_content(text, path, sigs, true, false, settings);
    ASSERT_EQ(out.matches.size(), 1u);
    EXPECT_EQ(out.matches[0].name, "S");
    // At most one line for the file, however many views were asked for.
    EXPECT_LE(log.messages(kestrion::log::Level::Warn, "kestrion::remedor::content").size(), 1u);
    EXPECT_TRUE(no_child_left());
}
