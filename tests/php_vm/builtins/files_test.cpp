// The virtual script file: which paths reach it, reading it whole or as the
// one stream, and the pure path functions.

#include "php_vm/builtins/files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "../../support/sandbox.hpp"
#include "php_vm/builtins.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::answer_text;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// A run whose script is `source`, ended when the fixture ends.
class ScriptRun : public ::testing::Test {
protected:
    // The store keeps a source it already has, so clearing the deadline has to come first: that
    // ends the previous run and drops its script. In the other order a second start in one test
    // would go on reading the first script.
    void start(std::string_view source) {
        builtins::set_vm_deadline(std::nullopt);
        builtins::store_vm_file_source_if_empty(source);
    }
    // Runs after a failed ASSERT as well, so no script is left for the next test in the process.
    void TearDown() override { builtins::set_vm_deadline(std::nullopt); }
    // The answer is turned into text that carries its type, so one comparison covers both: "b0" is
    // false, "i1" the integer 1 and "i-1" the integer -1.
    std::string call(std::string_view name, std::vector<PhpValue> args) {
        return answer_text(builtins::call_direct(name, args));
    }
};

const PhpValue FALSE_V(false);
// The handle is a plain integer, and there is one stream for the whole run; a second fopen does
// not give a second position.
const PhpValue STREAM = I(1);

}  // namespace

// The nine bytes are "/file.php", compared with case. "file.php" is one byte short,
// "/tmp/myfile.php" ends in "yfile.php", and a backslash does not stand in for the slash.
TEST(ScriptPath, NamesTheScriptByItsLastNineBytes) {
    struct Row {
        const char* path;
        bool script;
    } rows[] = {
        {"/tmp/file.php", true},    {"/file.php", true},        {"/var/www/html/file.php", true},
        {"file.php", false},        {"/tmp/FILE.PHP", false},   {"/tmp/file.php5", false},
        {"/tmp/myfile.php", false}, {"\\tmp\\file.php", false}, {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(builtins::is_script_path(r.path), r.script) << r.path;
}

TEST_F(ScriptRun, ReadingTheWholeFile) {
    // Three bytes with no line feed at the end, so filesize must say 3 and file() must still
    // return the unfinished last line. The offset 1 given to file_get_contents below changes
    // nothing: the whole source comes back.
    start("A\nB");
    testsupport::check_builtin_cases({
        {"file_get_contents", {S("/tmp/file.php")}, is(S("A\nB"))},
        {"file_get_contents", {S("/var/www/html/file.php"), PhpValue(false), PhpValue(), I(1)}, is(S("A\nB"))},
        {"file_get_contents", {S("file.php")}, is(FALSE_V)},
        {"file_get_contents", {S("/tmp/FILE.PHP")}, is(FALSE_V)},
        {"file_get_contents", {}, is(FALSE_V)},
        {"file", {S("/tmp/file.php")}, is(L({S("A\n"), S("B")}))},
        {"file", {S("/etc/passwd")}, is(L({}))},
        {"file", {}, is(L({}))},
        {"filesize", {S("/tmp/file.php")}, is(I(3))},
        {"filesize", {S("x")}, is(FALSE_V)},
        // Only the readers know the script; the probes deny every file.
        {"file_exists", {S("/tmp/file.php")}, is(FALSE_V)},
        {"is_file", {S("/tmp/file.php")}, is(FALSE_V)},
        {"is_readable", {S("/tmp/file.php")}, is(FALSE_V)},
    });
    // The stored string itself, not a copy.
    auto whole = builtins::call_direct("file_get_contents", std::vector<PhpValue>{S("/tmp/file.php")});
    EXPECT_EQ(whole->string_value().storage(), builtins::VM_FILE_SOURCE->storage());
}

TEST_F(ScriptRun, FileKeepsLineFeedsAndMakesNoEmptyLastLine) {
    // A line ends after its line feed, so the carriage return stays inside the first line and the
    // blank line is "\n". The final line feed closes "c" and does not open a fifth line.
    start("a\r\nb\n\nc\n");
    EXPECT_EQ(call("file", {S("/tmp/file.php")}), answer_text(L({S("a\r\n"), S("b\n"), S("\n"), S("c\n")})));
    builtins::set_vm_deadline(std::nullopt);
    start("");
    EXPECT_EQ(call("file", {S("/tmp/file.php")}), answer_text(L({})));
}

TEST_F(ScriptRun, FileIsHeldToTheRunArraySize) {
    start("1\n2\n3\n");
    // Three lines just fit a limit of 3. With a fourth line the answer is false, not a shortened
    // list.
    builtins::VM_BUILTIN_LIMITS.max_array_size = 3;
    EXPECT_EQ(call("file", {S("/tmp/file.php")}), answer_text(L({S("1\n"), S("2\n"), S("3\n")})));
    builtins::set_vm_deadline(std::nullopt);
    start("1\n2\n3\n4");
    EXPECT_EQ(call("file", {S("/tmp/file.php")}), "b0");
    // The limits outlast a run: the second script above is still held to 3 after the deadline was
    // cleared. TearDown does not reset them, so it has to happen here.
    builtins::VM_BUILTIN_LIMITS = {};
}

// Without a script fopen still hands out the handle, and the calls on it differ: fread answers
// false, fseek -1, stream_get_contents an empty string and rewind true.
TEST_F(ScriptRun, NothingStoredIsNoFile) {
    builtins::set_vm_deadline(std::nullopt);
    testsupport::check_builtin_cases({
        {"file_get_contents", {S("/tmp/file.php")}, is(FALSE_V)},
        {"file", {S("/tmp/file.php")}, is(L({}))},
        {"filesize", {S("/tmp/file.php")}, is(FALSE_V)},
        {"fopen", {S("/tmp/file.php"), S("r")}, is(STREAM)},
        {"fread", {STREAM, I(10)}, is(FALSE_V)},
        {"fseek", {STREAM, I(0)}, is(I(-1))},
        {"stream_get_contents", {STREAM}, is(S(""))},
        {"rewind", {STREAM}, is(PhpValue(true))},
    });
}

TEST_F(ScriptRun, FreadWalksTheStream) {
    start("0123456789");
    // fopen looks at neither the path nor the mode; a path that is_script_path would refuse opens
    // the same stream.
    EXPECT_EQ(call("fopen", {S("/any/path"), S("w+")}), "i1");
    EXPECT_EQ(call("fread", {STREAM, I(2)}), answer_text(S("01")));
    // The length is cut to what is left, here 8 bytes. At the end the next read gives an empty
    // string, not false.
    EXPECT_EQ(call("fread", {STREAM, I(100)}), answer_text(S("23456789")));
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("")));
    // The handle is the Int 1 itself.
    EXPECT_EQ(call("fread", {S("1"), I(1)}), "b0");
    EXPECT_EQ(call("fread", {PhpValue(1.0), I(1)}), "b0");
    EXPECT_EQ(call("fread", {}), "b0");
    // Every fopen rewinds the one stream.
    call("fopen", {S("x")});
    // A negative or missing length reads nothing and leaves the position at 0. That is why "3
    // bytes", taken as the number 3, then reads "012".
    EXPECT_EQ(call("fread", {STREAM, I(-5)}), answer_text(S("")));
    EXPECT_EQ(call("fread", {STREAM}), answer_text(S("")));
    EXPECT_EQ(call("fread", {STREAM, S("3 bytes")}), answer_text(S("012")));
    EXPECT_EQ(call("ftell", {STREAM}), "i3");
    EXPECT_EQ(call("feof", {STREAM}), "b0");
    EXPECT_EQ(call("fclose", {STREAM}), "b1");
    EXPECT_EQ(call("fread", {STREAM, I(2)}), answer_text(S("34"))) << "fclose keeps the position";
    EXPECT_EQ(call("rewind", {STREAM}), "b1");
    EXPECT_EQ(call("fread", {STREAM, I(2)}), answer_text(S("01")));
}

// fgets, fgetc, feof and ftell on "ab\ncd\n", as PHP answers them (feof
// from the position: true once the reads have reached the end).
TEST_F(ScriptRun, LineAndByteReadsWalkTheStream) {
    // Six bytes: the first line takes positions 0 to 2 and the second 3 to 5.
    start("ab\ncd\n");
    call("fopen", {S("x")});
    EXPECT_EQ(call("feof", {STREAM}), "b0");
    EXPECT_EQ(call("fgets", {STREAM}), answer_text(S("ab\n")));
    EXPECT_EQ(call("ftell", {STREAM}), "i3");
    EXPECT_EQ(call("fgets", {STREAM, I(4096)}), answer_text(S("cd\n")));
    // The position is now 6, the size of the script, so feof is true without a failed read first.
    EXPECT_EQ(call("feof", {STREAM}), "b1");
    // fgets and fgetc answer false at the end, where fread gives an empty string.
    EXPECT_EQ(call("fgets", {STREAM}), "b0");
    EXPECT_EQ(call("fgetc", {STREAM}), "b0");
    call("rewind", {STREAM});
    // A length allows length - 1 bytes; a line feed still ends the line.
    EXPECT_EQ(call("fgets", {STREAM, I(2)}), answer_text(S("a")));
    // Lengths 1 and 0 leave no room for a byte, so the answer is false and the position stays at
    // 1; the fgetc below still finds "b".
    EXPECT_EQ(call("fgets", {STREAM, I(1)}), "b0");
    EXPECT_EQ(call("fgets", {STREAM, I(0)}), "b0");
    EXPECT_EQ(call("fgetc", {STREAM}), answer_text(S("b")));
    // Length 3 would allow two bytes, but the line feed at position 2 ends the read after one.
    EXPECT_EQ(call("fgets", {STREAM, I(3)}), answer_text(S("\n")));
    EXPECT_EQ(call("fread", {STREAM, I(10)}), answer_text(S("cd\n")));
    call("fseek", {STREAM, I(5)});
    EXPECT_EQ(call("fgetc", {STREAM}), answer_text(S("\n")));
    EXPECT_EQ(call("feof", {STREAM}), "b1");
    // A position past the end is kept as it is: the read fails and ftell still says 100.
    call("fseek", {STREAM, I(100)});
    EXPECT_EQ(call("fgets", {STREAM}), "b0");
    EXPECT_EQ(call("ftell", {STREAM}), "i100");
    // Only the Int 1 is the stream; without a file every read fails.
    EXPECT_EQ(call("fgets", {S("1")}), "b0");
    EXPECT_EQ(call("ftell", {S("1")}), "b0");
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_EQ(call("fgets", {STREAM}), "b0");
    // With no script stored feof is true, so a script that loops until feof comes to an end.
    EXPECT_EQ(call("feof", {STREAM}), "b1");
}

TEST_F(ScriptRun, StreamGetContentsNeedsAnFseek) {
    start("0123456789");
    call("fopen", {S("x")});
    // The position is 0 and ten bytes are waiting, yet the answer is empty: stream_get_contents
    // reads only when an fseek has been made since the last fopen.
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("")));
    EXPECT_EQ(call("fseek", {STREAM, I(5)}), "i0");
    // Reads from position 5 to the end and leaves the position there, so the same call again has
    // nothing left.
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("56789")));
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("")));
    // rewind keeps the flag; fopen clears it.
    call("rewind", {STREAM});
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("0123456789")));
    call("fopen", {S("x")});
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("")));
    EXPECT_EQ(call("stream_get_contents", {}), answer_text(S("")));
}

TEST_F(ScriptRun, FseekWhenceAndBounds) {
    start("0123456789");
    call("fopen", {S("x")});
    call("fread", {STREAM, I(3)});
    // 3 - 10 is -7, which is held to 0; the call still reports success.
    EXPECT_EQ(call("fseek", {STREAM, I(-10), I(1)}), "i0");
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("0")));
    // Whence 2 counts from the end: offset 0 is position 10, where nothing is left, and offset -2
    // is position 8, which leaves "89".
    call("fseek", {STREAM, I(0), I(2)});
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("")));
    call("fseek", {STREAM, I(-2), I(2)});
    EXPECT_EQ(call("fread", {STREAM, I(5)}), answer_text(S("89")));
    call("fseek", {STREAM, I(4)});
    call("fseek", {STREAM, I(100), I(7)});  // unknown whence: stays, but counts as a seek
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("4")));
    call("fseek", {STREAM, I(1000)});  // past the end is kept, and reads nothing
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("")));
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("")));
    // The sum overflows because the position is above 0 at this point; from 0 it would be a valid
    // position far past the end.
    call("fseek", {STREAM, I(INT64_MAX), I(1)});  // wraps below zero, which is the start
    EXPECT_EQ(call("fread", {STREAM, I(1)}), answer_text(S("0")));
    EXPECT_EQ(call("fseek", {S("1"), I(0)}), "i-1");
}

// The second run calls neither fopen nor rewind, so a clean stream can come only from the change
// of run.
TEST_F(ScriptRun, ANewRunStartsTheStreamAfresh) {
    start("first script");
    call("fopen", {S("x")});
    call("fread", {STREAM, I(6)});
    call("fseek", {STREAM, I(2)});
    builtins::set_vm_deadline(std::nullopt);
    start("second");
    // Empty because the mark left by the first run's fseek is gone.
    EXPECT_EQ(call("stream_get_contents", {STREAM}), answer_text(S("")));
    // Had the old position 2 been kept, this would read "con".
    EXPECT_EQ(call("fread", {STREAM, I(3)}), answer_text(S("sec")));
}

TEST(PathFunctions, BasenameDirnamePathinfo) {
    // An absent extension and an empty one are different answers: "/x/README" has no extension
    // key, while "/x/a." has one that holds an empty string.
    auto info = [](std::string_view d, std::string_view b, std::optional<std::string_view> e, std::string_view f) {
        if (!e) return M({{"dirname", S(d)}, {"basename", S(b)}, {"filename", S(f)}});
        return M({{"dirname", S(d)}, {"basename", S(b)}, {"extension", S(*e)}, {"filename", S(f)}});
    };
    // Paths are cut at the last slash or backslash, and a trailing one is not stripped first, so
    // "/a/b/" has the basename "" and the dirname "/a/b". A separator at the very start is kept as
    // the directory. The suffix of basename, the level count of dirname and the flag of pathinfo
    // have no effect. The extension starts after the last dot, so ".htaccess" is all extension
    // with an empty filename.
    testsupport::check_builtin_cases({
        {"basename", {S("/a/b/c.txt")}, is(S("c.txt")), true},
        {"basename", {S("/a/b/")}, is(S(""))},
        {"basename", {S("C:\\dir\\file.txt")}, is(S("file.txt"))},
        {"basename", {S("name")}, is(S("name")), true},
        {"basename", {S("/a/b.php"), S(".php")}, is(S("b.php"))},
        {"basename", {}, UNHANDLED},
        {"dirname", {S("/a/b/c.txt")}, is(S("/a/b")), true},
        {"dirname", {S("/a/b/")}, is(S("/a/b"))},
        {"dirname", {S("/etc")}, is(S("/")), true},
        {"dirname", {S("name")}, is(S(".")), true},
        {"dirname", {S("\\x")}, is(S("\\"))},
        {"dirname", {S("a//b")}, is(S("a/"))},
        {"dirname", {S("/a/b/c"), I(2)}, is(S("/a/b"))},
        {"dirname", {}, UNHANDLED},
        {"pathinfo", {S("/x/archive.tar.gz")}, is(info("/x", "archive.tar.gz", "gz", "archive.tar")), true},
        {"pathinfo", {S(".htaccess")}, is(info(".", ".htaccess", "htaccess", "")), true},
        {"pathinfo", {S("/x/README")}, is(info("/x", "README", std::nullopt, "README")), true},
        {"pathinfo", {S("/x/a.")}, is(info("/x", "a.", "", "a")), true},
        {"pathinfo", {S("/x/y/"), I(1)}, is(info("/x/y", "", std::nullopt, ""))},
        {"pathinfo", {}, UNHANDLED},
    });
}

// Through the interpreter: the script reads itself, also from code it hands
// to eval, and each run sees only its own script.
TEST(ScriptThroughTheInterpreter, EvalCodeReadsTheTopLevelScript) {
    // The code handed to eval is a source of its own, but the store is already filled by then, so
    // the read gives the top-level script and the output equals the whole script.
    const std::string script = "<?php echo eval('return file_get_contents(__FILE__);');";
    builtins::set_vm_deadline(std::nullopt);
    EXPECT_EQ(sandbox::run(script).out(), script);
    // Ends the first run; with its script still stored, the second would read that one instead of
    // itself.
    builtins::set_vm_deadline(std::nullopt);
    const std::string second = "<?php $h = fopen(__FILE__, 'r'); echo fread($h, 5), '|', filesize('/x/file.php');";
    // The first five bytes are "<?php", and filesize accepts another directory because the end of
    // the path is what counts.
    EXPECT_EQ(sandbox::run(second).out(), "<?php|" + std::to_string(second.size()));
    builtins::set_vm_deadline(std::nullopt);
}

// A UTF-16LE script is stored as the tokenizer's one-byte text of it.
TEST(ScriptThroughTheInterpreter, Utf16ScriptIsStoredAsItsByteText) {
    const std::string text = "<?php echo file_get_contents(__FILE__);";
    // ff fe is the byte order mark of little-endian UTF-16; the loop then adds each ASCII
    // character as its byte followed by a zero.
    std::string utf16 = "\xff\xfe";
    for (char c : text) utf16.append({c, '\0'});
    builtins::set_vm_deadline(std::nullopt);
    std::string out = sandbox::run(utf16).out();
    builtins::set_vm_deadline(std::nullopt);
    // Compares the end of the output only, which leaves room for something ahead of the text. The
    // check below makes sure that the zero bytes of the two-byte form are gone.
    EXPECT_TRUE(out.ends_with(text)) << out;
    EXPECT_EQ(out.find('\0'), std::string::npos) << out;
}
