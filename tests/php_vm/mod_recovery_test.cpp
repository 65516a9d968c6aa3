// Payloads hidden behind idioms of real malware: a script reads itself as a
// stream or past __halt_compiler(), runs code through the e modifier, keeps it
// in objects, and so on. Each script is also run by php, which shows the
// marker (through small stand-ins for the functions PHP 8 removed) or, for
// the e modifier, accepts the pattern; the deobfuscated view must show it.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/php.hpp"
#include "php_vm/mod.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"

using namespace kestrion::php_vm;
namespace base64 = kestrion::utils::base64;

namespace {

// How php confirms a case.
enum class Oracle {
    // Its output shows the marker.
    Output,
    // Its output shows the marker with each() and create_function() defined
    // as PHP 7 had them.
    Legacy,
    // It refuses the e modifier, which it only looks at after accepting the
    // pattern's delimiters.
    EModifier,
};

struct Case {
    std::string name;
    std::string script;
    std::string marker;
    Oracle oracle = Oracle::Output;
};

const char* const LEGACY_FUNCTIONS = R"(<?php
function each(&$a) {
    $k = key($a);
    if ($k === null) return false;
    $v = current($a);
    next($a);
    return array(1 => $v, 'value' => $v, 0 => $k, 'key' => $k);
}
function create_function($args, $code) {
    static $n = 0;
    $name = 'lambda_' . ++$n;
    eval('function ' . $name . '(' . $args . ') {' . $code . '}');
    return $name;
}
)";

class PhpFiles {
public:
    PhpFiles() {
        dir_ = std::filesystem::temp_directory_path() / ("recovery_oracle_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        write("legacy.php", LEGACY_FUNCTIONS);
    }
    ~PhpFiles() { std::filesystem::remove_all(dir_); }

    // php's standard output, or with standard error too.
    std::string run(const std::string& script, Oracle oracle) {
        const std::string file = write("file.php", script);
        std::string cmd = "php -n -d error_reporting=E_ALL -d display_errors=stderr";
        if (oracle == Oracle::Legacy) cmd.append(" -d auto_prepend_file=").append(testsupport::shell_quote(path("legacy.php")));
        cmd.append(" ").append(testsupport::shell_quote(file)).append(oracle == Oracle::EModifier ? " 2>&1" : " 2>/dev/null");
        return testsupport::run_output(cmd);
    }

private:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    std::filesystem::path dir_;
};

std::string b64(std::string_view code) { return base64::encode(code); }

// A payload that prints its marker.
std::string echo(std::string_view marker) { return "echo \"" + std::string(marker) + "\";"; }

void check_cases(const std::vector<Case>& cases) {
    const bool php = testsupport::php_available();
    PhpFiles files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (php) {
            const std::string out = files.run(c.script, c.oracle);
            if (c.oracle == Oracle::EModifier)
                EXPECT_NE(out.find("The /e modifier is no longer supported"), std::string::npos) << out;
            else
                EXPECT_NE(out.find(c.marker), std::string::npos) << "php printed: " << out;
        }
        const std::optional<std::string> view = deobfuscate_with_vm_extended(c.script, VmLimits{}, 5);
        ASSERT_TRUE(view.has_value());
        EXPECT_NE(view->find(c.marker), std::string::npos) << *view;
    }
}

}  // namespace

// The script file read as a stream: a line skipped with fgets, bytes taken
// one by one with fgetc, lines read until feof.
TEST(HiddenPayloads, SelfReadingStreams) {
    const std::string data = b64(echo("MARK_FGETS") + " @system($_GET['p']);");
    std::vector<Case> cases = {
        {"first line skipped with fgets (the reproduction)",
         "<?php $f=fopen(__FILE__,'rb');fgets($f,4096);eval(base64_decode(fread($f," + std::to_string(data.size()) +
             ")));return;?>\n" + data + "\n",
         "MARK_FGETS"},
        {"lines read until feof, the last one decoded",
         "<?php $f = fopen(__FILE__, 'r'); $last = '';\nwhile (!feof($f)) { $l = fgets($f); if ($l !== false) $last = $l; }\n"
         "eval(base64_decode(trim($last))); return; ?>\n" + data,
         "MARK_FGETS"},
        {"CRLF lines, the second one decoded",
         "<?php $f = fopen(__FILE__, 'r'); fgets($f); eval(base64_decode(trim(fgets($f)))); return; ?>\r\n" + data + "\r\n",
         "MARK_FGETS"},
        {"bytes after a marker byte gathered with fgetc",
         "<?php $f = fopen(__FILE__, 'r'); while (($c = fgetc($f)) !== false && $c !== chr(126)); $d = '';\n"
         "while (($c = fgetc($f)) !== false && $c !== \"\\n\") $d .= $c; eval(base64_decode($d)); return; ?>~" + data + "\n",
         "MARK_FGETS"},
        {"ftell after the first line gives the data offset",
         "<?php $f = fopen(__FILE__, 'r'); fgets($f); $p = ftell($f); "
         "eval(base64_decode(substr(file_get_contents(__FILE__), $p))); return; ?>\n" + data,
         "MARK_FGETS"},
    };
    check_cases(cases);
}
