// The sandbox's fixed host: answers that never depend on the real machine,
// and proof that asking never reaches it (files, environment, processes,
// network).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/builtin_limits.hpp"
#include "../../support/php_calls.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/builtins/mod.hpp"

namespace builtins = kestrion::php_vm::builtins;
namespace fs = std::filesystem;
using kestrion::php_vm::value::PhpValue;
using testsupport::answer_text;
using testsupport::I;
using testsupport::is;
using testsupport::L;
using testsupport::M;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Each call goes through a new registry and comes back as text: "b0" for false, "i-1" for the
// integer -1, and "unhandled" when the library has no answer. Comparing texts therefore compares
// type and value together.
std::string call(std::string_view name, std::vector<PhpValue> args) {
    return answer_text(builtins::BuiltinRegistry().call(name, args));
}

// These names are left out of the loop below because their answer does depend on what is passed:
// rand() gives 1073741823 but rand(1, 10) gives 5, uniqid puts its prefix in front, and gmdate and
// str_shuffle have no answer at all without an argument.
const std::set<std::string_view> READS_ARGUMENTS = {"mb_internal_encoding", "gmdate", "rand",      "mt_rand",
                                                    "str_shuffle",          "uniqid", "array_rand"};

}  // namespace

// Whatever the arguments, a fixed answer stays the same.
TEST(HostAnswers, FixedAnswersIgnoreTheirArguments) {
    // The names come from the library's own table, so a builtin added there is checked here
    // without a new row. One that reads its arguments has to be added to READS_ARGUMENTS, or it
    // fails here.
    for (const builtins::BuiltinCase& c : builtins::host_builtins()) {
        if (READS_ARGUMENTS.count(c.name)) continue;
        std::string none = call(c.name, {});
        // Without this check a name that is never handled would pass, since "unhandled" equals
        // "unhandled" in the two comparisons below.
        EXPECT_NE(none, "unhandled") << c.name;
        EXPECT_EQ(call(c.name, {S("/etc/passwd")}), none) << c.name;
        EXPECT_EQ(call(c.name, {I(-1), L({S("x")}), PhpValue(true)}), none) << c.name;
    }
}

// The clock stands at 1704067200, midnight UTC on 1 January 2024, and time, mktime, strtotime and
// microtime all agree on it, even for "+1 day". date gives the full day whatever format it is
// passed.
TEST(HostAnswers, TheFictitiousMachine) {
    // Both lookups, by number and by name, give this one account, even when asked for user 0 or
    // "root". Its uid and gid match the 1000 that posix_geteuid and the group entry report.
    auto user = M({{"name", S("www-data")},
                   {"passwd", S("x")},
                   {"uid", I(1000)},
                   {"gid", I(1000)},
                   {"gecos", S("")},
                   {"dir", S("/home/www-data")},
                   {"shell", S("/bin/bash")}});
    auto group = M({{"name", S("www-data")}, {"passwd", S("x")}, {"gid", I(1000)}, {"members", L({})}});
    // The types count as well as the numbers: microtime and the two disk sizes are floats, while
    // time and memory_get_usage are integers. The disk has 10 GiB in all with 1 GiB free.
    testsupport::check_builtin_cases({
        {"time", {}, is(I(1704067200))},
        {"mktime", {I(1), I(2), I(3)}, is(I(1704067200))},
        {"strtotime", {S("+1 day")}, is(I(1704067200))},
        {"microtime", {PhpValue(true)}, is(PhpValue(1704067200.0))},
        {"date", {S("Y")}, is(S("2024-01-01"))},
        {"date", {}, is(S("2024-01-01"))},
        {"phpversion", {}, is(S("7.4.0"))},
        {"php_uname", {S("a")}, is(S("Linux"))},
        {"php_sapi_name", {}, is(S("cli"))},
        {"getcwd", {}, is(S("/tmp"))},
        {"sys_get_temp_dir", {}, is(S("/tmp"))},
        {"tempnam", {S("/var"), S("x")}, is(S("/tmp/php_vm_tmp"))},
        {"gethostname", {}, is(S("127.0.0.1"))},
        {"gethostbyname", {S("example.com")}, is(S("127.0.0.1"))},
        {"get_current_user", {}, is(S("www-data"))},
        {"getmypid", {}, is(I(1000))},
        {"posix_geteuid", {}, is(I(1000))},
        {"posix_getpwuid", {I(0)}, is(user)},
        {"posix_getpwnam", {S("root")}, is(user)},
        {"posix_getgrgid", {I(0)}, is(group)},
        {"posix_uname",
         {},
         is(M({{"sysname", S("Linux")},
               {"nodename", S("localhost")},
               {"release", S("5.4.0")},
               {"version", S("#1")},
               {"machine", S("x86_64")}}))},
        {"memory_get_usage", {}, is(I(2097152))},
        {"disk_free_space", {S("/")}, is(PhpValue(1073741824.0))},
        {"disk_total_space", {S("/")}, is(PhpValue(10737418240.0))},
        {"date_default_timezone_get", {}, is(S("UTC"))},
        {"http_response_code", {I(404)}, is(I(200))},
        {"pcntl_fork", {}, is(I(-1))},
        {"socket_strerror", {I(1)}, is(S("Operation not permitted"))},
        {"session_cache_limiter", {}, is(S("nocache"))},
        {"headers_list", {}, is(L({}))},
        {"getenv", {S("PATH")}, is(PhpValue(false))},
        {"ini_get", {S("disable_functions")}, is(S(""))},
        {"extension_loaded", {S("curl")}, is(PhpValue(false))},
    });
}

// Only the reported outcomes are checked here; that nothing happens behind them is shown by the
// NoHostAccess tests, which watch real files, variables, processes and a socket.
TEST(HostAnswers, ActionsReportAnOutcomeAndDoNothing) {
    // The command runners give null, the file, mail and curl calls give false, and the session,
    // cookie and putenv calls claim success. Claimed success leaves no state behind: after
    // ob_start the buffer is still empty and its level is still 0.
    testsupport::check_builtin_cases({
        {"exec", {S("id"), L({})}, is(PhpValue())},
        {"system", {S("id")}, is(PhpValue())},
        {"shell_exec", {S("id")}, is(PhpValue())},
        {"passthru", {S("id")}, is(PhpValue())},
        {"mail", {S("a@b"), S("s"), S("m")}, is(PhpValue(false))},
        {"unlink", {S("/tmp/x")}, is(PhpValue(false))},
        {"mkdir", {S("/tmp/x")}, is(PhpValue(false))},
        {"session_start", {}, is(PhpValue(true))},
        {"setcookie", {S("a"), S("b")}, is(PhpValue(true))},
        {"putenv", {S("A=1")}, is(PhpValue(true))},
        {"ob_start", {}, is(PhpValue(true))},
        {"ob_get_contents", {}, is(S(""))},
        {"ob_get_level", {}, is(I(0))},
        {"set_error_handler", {S("h")}, is(PhpValue())},
        {"trigger_error", {S("boom")}, is(PhpValue(true))},
        {"func_get_args", {}, is(L({}))},
        {"srand", {I(5)}, is(PhpValue())},
        {"curl_init", {S("http://x")}, is(PhpValue(false))},
        {"curl_setopt_array", {I(1), L({})}, is(PhpValue(false))},
        {"error_log", {S("x")}, is(PhpValue(true))},
        // The evaluator's own: no answer from the library.
        {"eval", {S("1;")}, UNHANDLED},
        {"call_user_func", {S("strlen"), S("a")}, UNHANDLED},
        {"echo", {S("a")}, UNHANDLED},
    });
}

// The random functions give the middle of their range, halved toward zero: rand(1, 10) is 11 / 2 =
// 5 and mt_rand(-5, 4) is -1 / 2 = 0. A missing upper bound counts as 2147483647, so rand(10) is
// 1073741828. The sum wraps on overflow, hence INT64_MAX and 2 give half of INT64_MIN + 1.
TEST(HostAnswers, AnswersThatReadTheirArguments) {
    // In gmdate a backslash does not escape: it stays in the output and the letter after it stays
    // too if it is not a format letter. A byte that is not valid UTF-8 comes out as the
    // replacement character. array_rand gives the first key, and a single one even when two are
    // asked for. Setting mb_internal_encoding reports success, yet the next query still says
    // UTF-8.
    testsupport::check_builtin_cases({
        {"gmdate", {S("D, d M Y H:i:s")}, is(S("Mon, 01 Jan 2024 00:00:00"))},
        {"gmdate", {S("l")}, is(S("Monday"))},
        {"gmdate", {S("A")}, is(S("AM"))},
        {"gmdate", {S("Y-m-d\\TH")}, is(S("2024-01-01\\T00"))},
        {"gmdate", {S("N j n G g a U F M t W")}, is(S("1 1 1 0 12 am 1704067200 January Jan 31 01"))},
        // Inserted values are not read as format again; other letters stay.
        {"gmdate", {S("Fxz")}, is(S("Januaryxz"))},
        {"gmdate", {S("Y"), I(0)}, is(S("2024"))},
        {"gmdate", {S("\xff Y")}, is(S("\xef\xbf\xbd 2024"))},
        {"gmdate", {}, UNHANDLED},
        {"rand", {}, is(I(1073741823))},
        {"rand", {I(1), I(10)}, is(I(5))},
        {"rand", {I(10)}, is(I(1073741828))},
        {"mt_rand", {I(-5), I(4)}, is(I(0))},
        {"rand", {I(INT64_MAX), I(2)}, is(I((INT64_MIN + 1) / 2))},
        {"uniqid", {}, is(S("65e5a5c3e0000"))},
        {"uniqid", {S("x"), PhpValue(true)}, is(S("x65e5a5c3e0000"))},
        {"array_rand", {M({{"k", I(1)}, {"j", I(2)}})}, is(S("k"))},
        {"array_rand", {L({S("a"), S("b")}), I(2)}, is(I(0))},
        {"array_rand", {L({})}, is(PhpValue())},
        {"array_rand", {S("abc")}, is(PhpValue())},
        {"array_rand", {}, is(PhpValue())},
        {"mb_internal_encoding", {}, is(S("UTF-8"))},
        {"mb_internal_encoding", {S("ISO-8859-1")}, is(PhpValue(true))},
        {"mb_internal_encoding", {}, is(S("UTF-8"))},
        {"str_shuffle", {S("")}, is(S(""))},
        {"str_shuffle", {S("a")}, is(S("a"))},
        {"str_shuffle", {}, UNHANDLED},
    });
}

// The same bytes always give the same permutation of themselves.
// Each format letter may become ten bytes: a long format is held to the
// run's string limit and refused beyond it, as str_repeat's is (three
// million U gave thirty megabytes, then a separator of gigabytes).
TEST(HostAnswers, GmdateIsBoundedByTheRunStringLimit) {
    // The first number is the string limit that the rows turn on. A hundred U expand to exactly
    // 1000 bytes and pass; 101 would need 1010 and are refused, as are 1001 letters that expand to
    // nothing longer. A refusal is an empty string, not a shortened date. The object must live
    // until the rows have run.
    testsupport::BuiltinLimitsScope limits(1000, 100'000);
    testsupport::check_builtin_cases({
        {"gmdate", {S(std::string(100, 'U'))}, is(S([] {
             std::string out;
             for (int i = 0; i < 100; ++i) out += "1704067200";
             return out;
         }()))},
        {"gmdate", {S(std::string(101, 'U'))}, is(S(""))},
        {"gmdate", {S(std::string(1001, 'x'))}, is(S(""))},
    });
}

TEST(HostAnswers, StrShuffleIsAFixedPermutation) {
    // All 36 bytes differ, so any two that change places show up in the comparison with the input.
    std::string in = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string once = call("str_shuffle", {S(in)});
    // A generator that moved on between calls would give another order here.
    EXPECT_EQ(call("str_shuffle", {S(in)}), once);
    // The raw bytes are needed for sorting, and answer_text would give an encoded form. They are
    // copied within this statement, while the temporary answer still exists.
    std::string bytes(builtins::call_direct("str_shuffle", std::vector<PhpValue>{S(in)})->string_value().bytes());
    EXPECT_NE(bytes, in);
    // Equal sorted copies prove that no byte was lost, doubled or invented, whatever the order
    // was.
    std::sort(bytes.begin(), bytes.end());
    std::string sorted = in;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(bytes, sorted);
}

// Files outside the script: a real file with known content is never read,
// changed or removed, whatever the script asks.
TEST(NoHostAccess, FilesAreNeverTouched) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    fs::path dir = fs::temp_directory_path() / fs::path("malvorn-canary-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path canary = dir / "canary.txt";
    { std::ofstream(canary) << "CANARY"; }
    // Its content differs from the script text stored below, so the answer tells which of the two
    // was read.
    fs::path script_named = dir / "file.php";
    { std::ofstream(script_named) << "DISK"; }
    builtins::set_vm_deadline(std::nullopt);
    builtins::store_vm_file_source_if_empty("SCRIPT");
    const std::string c = canary.string(), d = dir.string();

    // Both files and the directory really exist, so each of these answers is one a real lookup
    // would not give: the directory holds two entries while scandir and glob report none, and the
    // canary has six bytes while readfile reports 0.
    testsupport::check_builtin_cases({
        {"file_get_contents", {S(c)}, is(PhpValue(false))},
        {"file", {S(c)}, is(L({}))},
        {"filesize", {S(c)}, is(PhpValue(false))},
        {"file_exists", {S(c)}, is(PhpValue(false))},
        {"is_file", {S(c)}, is(PhpValue(false))},
        {"readfile", {S(c)}, is(I(0))},
        {"scandir", {S(d)}, is(L({}))},
        {"glob", {S(d + "/*")}, is(L({}))},
        // A real file named like the script is not what the script reads.
        {"file_get_contents", {S(script_named.string())}, is(S("SCRIPT"))},
    });
    // The second argument is a new path beside the canary, so a rename, copy or link that really
    // worked would leave "canary.txt.new" behind. What the calls answer does not matter here; the
    // directory is examined afterwards.
    for (const char* writer : {"unlink", "file_put_contents", "fwrite", "fputs", "touch", "chmod", "rename", "copy",
                               "symlink", "link", "ftruncate", "rmdir"})
        call(writer, {S(c), S(c + ".new")});
    call("fwrite", {I(1), S("X")});
    call("mkdir", {S(d + "/sub")});
    call("rmdir", {S(d)});
    call("tempnam", {S(d), S("x")});

    // The evidence is gathered with the standard library, not with the builtins under test.
    std::ifstream in(canary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "CANARY");
    // The other file was created the same way and was never handed to chmod, so its mode is what
    // the canary's must still be.
    EXPECT_EQ(fs::status(canary).permissions(), fs::status(script_named).permissions());
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.insert(e.path().filename().string());
    // The exact set catches removals and additions alike: a missing canary, a "sub" directory, a
    // temporary file or a ".new" copy.
    EXPECT_EQ(entries, (std::set<std::string>{"canary.txt", "file.php"}));
    builtins::set_vm_deadline(std::nullopt);
    fs::remove_all(dir);
}

TEST(NoHostAccess, EnvironmentIsNeitherReadNorChanged) {
    // The variable has to exist for real, otherwise a getenv that did reach the environment would
    // also find nothing and the test would prove nothing.
    ASSERT_EQ(setenv("MALVORN_CANARY", "secret", 1), 0);
    EXPECT_EQ(call("getenv", {S("MALVORN_CANARY")}), "b0");
    EXPECT_EQ(call("getenv", {}), "b0");
    // putenv claims success for a changed and for a new variable; the C library's getenv then
    // shows that neither reached the process.
    EXPECT_EQ(call("putenv", {S("MALVORN_CANARY=changed")}), "b1");
    EXPECT_EQ(call("putenv", {S("MALVORN_PLANTED=1")}), "b1");
    EXPECT_STREQ(getenv("MALVORN_CANARY"), "secret");
    EXPECT_EQ(getenv("MALVORN_PLANTED"), nullptr);
    // Nor does the working directory move.
    fs::path cwd = fs::current_path();
    // chdir reports true as well, so only the process's own working directory can show that it did
    // nothing.
    EXPECT_EQ(call("chdir", {S("/")}), "b1");
    EXPECT_EQ(fs::current_path(), cwd);
    unsetenv("MALVORN_CANARY");
}

TEST(NoHostAccess, NoProcessIsStarted) {
    fs::path marker = fs::temp_directory_path() / fs::path("malvorn-ran-" + std::to_string(getpid()));
    std::string cmd = "touch " + marker.string();
    // The command leaves a trace on disk if any of these runs it. The "r" is the mode popen
    // expects.
    for (const char* runner : {"exec", "system", "shell_exec", "passthru", "popen", "proc_open", "pcntl_exec"})
        call(runner, {S(cmd), S("r")});
    // -1 is php's answer for a failed fork, which sends a script down its error branch. A real
    // fork would leave two copies of this test running.
    EXPECT_EQ(call("pcntl_fork", {}), "i-1");
    // The fifth argument of mail holds extra options for the sendmail program, where -X names a
    // log file, so really sending would also create the marker.
    EXPECT_EQ(call("mail", {S("root@localhost"), S("s"), S("m"), S(""), S("-X" + marker.string())}), "b0");
    // Had anything run, the marker would exist by now (the calls return only
    // after their answer, and a real child would have been waited for).
    usleep(100 * 1000);
    EXPECT_FALSE(fs::exists(marker));
}

// A listening socket on the loopback interface never sees a connection.
TEST(NoHostAccess, NoConnectionIsMade) {
    // Non-blocking, so that the accept at the end returns at once when nobody has connected
    // instead of waiting forever.
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the system pick a free one; getsockname below reads
    // back which it chose.
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel completes connections by itself and queues them, so even a
    // short-lived one made by a builtin would wait for the accept below.
    ASSERT_EQ(listen(srv, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    call("fsockopen", {S("127.0.0.1"), I(port)});
    call("pfsockopen", {S("127.0.0.1"), I(port)});
    // The helper gives text, not a value, so the handle is rebuilt from it: false when curl_init
    // refused, null for anything else.
    call("curl_exec", {call("curl_init", {S(url)}) == "b0" ? PhpValue(false) : PhpValue()});
    call("file_get_contents", {S(url)});
    call("fopen", {S(url), S("r")});
    call("socket_connect", {I(1), S("127.0.0.1"), I(port)});
    call("dns_get_record", {S("localhost")});
    call("get_headers", {S(url)});
    usleep(100 * 1000);
    // A negative result means that the queue is empty; a connection would have given a descriptor
    // of zero or more.
    EXPECT_LT(accept(srv, nullptr, nullptr), 0) << "a builtin connected to the test listener";
    close(srv);
}
