// Source read the way PHP reads it: each snippet goes through the tokenizer,
// the parser and the evaluator, and must print what Debian's php prints.
// These are the shapes real web shells and modern PHP libraries are written
// in; reading one differently loses the code that follows it.

#include <gtest/gtest.h>

#include <string>

#include "../support/sandbox.hpp"

namespace {

struct Case {
    const char* what;
    std::string script;
};

void expect_same_as_php(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::optional<std::string> want = sandbox::php_oracle(c.script);
        if (!want) GTEST_SKIP() << "php is not installed (./test.sh installs php8.2-cli)";
        auto r = sandbox::run(c.script);
        EXPECT_EQ(r.out(), *want) << c.what << "\n" << c.script;
    }
}

TEST(FrontEndOracle, NonAsciiNamesHaveOneSpelling) {
    // "\xE2\x96\x9C" is one UTF-8 character; "\xE9" and "\xE8" are Latin-1
    // bytes that are no UTF-8 and must not fold into one name.
    expect_same_as_php({
        {"written name called through $GLOBALS",
         "<?php $\xE2\x96\x9C = 'base64_decode'; function d($s) { return $GLOBALS[\"\xE2\x96\x9C\"]($s); }"
         " eval(d('ZWNobyAiUEFZTE9BRCI7'));"},
        {"written name read as ${'...'} and $$n",
         "<?php $\xE2\x96\x9C = 'a'; $n = \"\xE2\x96\x9C\"; echo ${\"\xE2\x96\x9C\"}, $$n, \"${\xE2\x96\x9C}\";"},
        {"computed name read as written",
         "<?php ${\"\xC3\xA9\xC3\xA9\"} = 'b'; $GLOBALS['\xE2\x96\x9C'] = 'c'; echo $\xC3\xA9\xC3\xA9, $\xE2\x96\x9C;"},
        {"function declared with a non-ASCII name, called by a string",
         "<?php function \xC3\xA9\xC3\xA9($x) { return \"F$x\"; } $f = \"\xC3\xA9\xC3\xA9\"; echo $f(1),"
         " call_user_func('\xC3\xA9\xC3\xA9', 2), function_exists(\"\xC3\xA9\xC3\xA9\") ? 'y' : 'n';"},
        {"constant defined by define() and read as written",
         "<?php define(\"\xC3\xA9K\", 'V'); echo \xC3\xA9K, defined('\xC3\xA9K') ? 'y' : 'n';"},
        {"Latin-1 names stay apart",
         "<?php $\xE9 = 1; $\xE8 = 2; echo ${\"\xE9\"}, ${\"\xE8\"}, $GLOBALS[\"\xE9\"];"},
        {"extract and compact with a non-ASCII name",
         "<?php extract(['\xC3\xA9' => 'x']); echo $\xC3\xA9; $\xE2\x96\x9C = 'y'; echo implode(',', compact('\xE2\x96\x9C'));"},
        {"a global array walked by name",
         "<?php $\xE2\x96\x9C = 'z'; foreach ($GLOBALS as $k => $v) if ($k === \"\xE2\x96\x9C\") echo $v;"},
    });
}

TEST(FrontEndOracle, CloseTagsAndHaltEndCode) {
    expect_same_as_php({
        {"?><?php with nothing between ends the statement", "<?php $a = 5 ?><?php -1; echo $a, \"\\n\";"},
        {"?><?= after an expression", "<?php $a = 2 ?><?= $a + 1 ?><?php echo $a;"},
        {"?> as the last statement's end", "<?php $b = 'x' . 'y' ?>"},
        {"__HALT_COMPILER in capitals", "<?php echo 'a'; __HALT_COMPILER(); echo 'b';"},
        {"__halt_compiler in mixed case", "<?php echo 'a'; __Halt_Compiler(); echo 'b';"},
    });
}

}  // namespace
