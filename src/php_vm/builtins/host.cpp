// Fixed answers for everything a script would ask of the host. The sandbox
// plays one fictitious machine: Linux, PHP 7.4.0 on the command line, user
// and group www-data (1000), /tmp as working and temporary directory, and
// the instant 1704067200 (2024-01-01 00:00:00 UTC, a Monday). Nothing here
// reaches the real machine, reads the clock or keeps state between calls.

#include <cstdint>
#include <string>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

namespace {

// The integer clock functions in the table share this constant, but microtime, date and
// gmdate_letter spell the same moment out as literals. Changing the instant means changing all of
// them together.
constexpr int64_t FIXED_INSTANT = 1704067200;

// Built afresh on every call.
Answer machine_record(Args) {
    return record_value({
        {"sysname", PhpValue::from_bytes("Linux")},
        {"nodename", PhpValue::from_bytes("localhost")},
        {"release", PhpValue::from_bytes("5.4.0")},
        {"version", PhpValue::from_bytes("#1")},
        {"machine", PhpValue::from_bytes("x86_64")},
    });
}

// The account asked for is not looked at: any name or number, even an unknown one, yields this
// same entry. The uid and gid agree with the 1000 that posix_getuid and posix_getgid answer in the
// table.
Answer user_record(Args) {
    return record_value({
        {"name", PhpValue::from_bytes("www-data")},
        {"passwd", PhpValue::from_bytes("x")},
        {"uid", PhpValue(int64_t{1000})},
        {"gid", PhpValue(int64_t{1000})},
        {"gecos", PhpValue(PhpString::empty())},
        {"dir", PhpValue::from_bytes("/home/www-data")},
        {"shell", PhpValue::from_bytes("/bin/bash")},
    });
}

// As with the user entry, the argument plays no part. The gid matches the one in user_record, and
// the member list is an empty array.
Answer group_record(Args) {
    return record_value({
        {"name", PhpValue::from_bytes("www-data")},
        {"passwd", PhpValue::from_bytes("x")},
        {"gid", PhpValue(int64_t{1000})},
        {"members", PhpValue(PhpArray())},
    });
}

// Without arguments the call is a query and gets the encoding's name. With an argument it is a
// request to change the encoding, which is reported as done although nothing is checked or stored,
// so a later query still says "UTF-8".
Answer mb_internal_encoding(Args a) {
    if (a.empty()) return bytes_answer("UTF-8");
    return PhpValue(true);
}

// The format letters of the fixed instant; every other character, a
// backslash included, is copied.
std::string_view gmdate_letter(char c) {
    // Each value has to stay consistent with the others and with FIXED_INSTANT, since a script may
    // compare them. The returned views point at string literals and therefore remain valid after
    // the call.
    switch (c) {
        case 'Y': return "2024";
        // Day, month and ISO week all happen to be 01 on this date, so the three letters share one
        // answer.
        case 'd':
        case 'm':
        case 'W': return "01";
        case 'H':
        case 'i':
        case 's': return "00";
        case 'D': return "Mon";
        case 'l': return "Monday";
        case 'N':
        case 'j':
        case 'n': return "1";
        case 'G': return "0";
        // Midnight is 12 on the twelve-hour clock, but 0 for the 24-hour letter above.
        case 'g': return "12";
        case 'A': return "AM";
        case 'a': return "am";
        // The longest replacement, at ten bytes; the size check in gmdate_fixed has to allow for
        // it.
        case 'U': return "1704067200";
        case 'F': return "January";
        case 'M': return "Jan";
        case 't': return "31";
        // An empty view tells the caller that the character is not a format letter. This works
        // because no letter has an empty replacement.
        default: return {};
    }
}

// Expands the format for the fixed instant and takes no notice of a timestamp in the second
// argument. "D, d M Y" gives "Mon, 01 Jan 2024", and since a backslash does not escape, "\Y" gives
// "\2024".
Answer gmdate_fixed(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // Bytes of 0x80 and above are never format letters, so working on the
    // lossy text's bytes is working on its characters.
    std::string format = str_arg(a, 0).to_string_lossy();
    // Each letter may become ten bytes: a long format must not outgrow the
    // run's string limit (refused as str_repeat does).
    const uint64_t limit = VM_BUILTIN_LIMITS.max_string_size;
    std::string out;
    // Twice the format's length is only a starting guess, kept within the limit; "Ymd" reserves 6
    // bytes and grows to the 8 of "20240101".
    out.reserve(static_cast<std::size_t>(std::min<uint64_t>(format.size() * 2, limit)));
    // The limit is tested after each character, so the text passes it by at most ten bytes before
    // the call gives up.
    for (char c : format) {
        std::string_view v = gmdate_letter(c);
        if (v.empty())
            out.push_back(c);
        else
            out.append(v);
        if (out.size() > limit) return PhpValue(PhpString::empty());
    }
    return string_answer(std::move(out));
}

// The midpoint of the range, so that a script's "random" choices repeat.
Answer rand_midpoint(Args a) {
    // Missing bounds default to 0 and 2147483647. The sum is formed in unsigned arithmetic, where
    // overflow wraps instead of being undefined as it is for signed integers.
    uint64_t min = static_cast<uint64_t>(int_arg_or(a, 0, 0));
    uint64_t max = static_cast<uint64_t>(int_arg_or(a, 1, 2147483647));
    // The cast back to signed comes before the division, so negative sums are halved as negative
    // numbers. Division drops the remainder toward zero: bounds 1 and 6 give 7 / 2 = 3, and a call
    // without arguments gives 1073741823. Swapped bounds give the same answer.
    return PhpValue(static_cast<int64_t>(min + max) / 2);
}

// A fixed permutation that depends on the bytes alone (ANSI C's sample
// generator, seeded from the bytes).
Answer str_shuffle_fixed(Args a) {
    // Shuffles bytes rather than characters, so a multibyte character may be torn apart. The
    // length and the set of bytes are unchanged.
    if (!has_arg(a, 0)) return std::nullopt;
    std::string s = str_arg(a, 0).into_bytes();
    uint32_t state = 0x2545F491u;
    // Every byte is mixed into the state before the first swap, so the order depends on the whole
    // string. The unsigned arithmetic wraps at 32 bits, which the generator relies on.
    for (unsigned char b : s) state = state * 1103515245u + b;
    // Runs from the last index down to 1, each time swapping with a position at or below the
    // current one. Strings of zero or one byte never enter the loop, so s[i] is not touched for
    // them.
    for (std::size_t i = s.size(); i-- > 1;) {
        state = state * 1103515245u + 12345u;
        // For "ac" the state is even at this point, so index 1 trades places with index 0 and the
        // result is "ca". For "ab" the state is odd, the byte is swapped with itself and the
        // string stays as it was.
        std::swap(s[i], s[state % (i + 1)]);
    }
    return string_answer(std::move(s));
}

// The prefix is honoured, but the part after it never changes, so two calls with the same prefix
// return equal strings. A script that loops until it sees a new value would not get one.
Answer uniqid(Args a) {
    std::string out = has_arg(a, 0) ? str_arg(a, 0).into_bytes() : std::string();
    out += "65e5a5c3e0000";
    return string_answer(std::move(out));
}

// Picks the first key in the array's own order, whatever count the second argument asks for: the
// answer is a single key, never an array of keys. An absent argument, a value that is not an array
// and an empty array all give null.
Answer array_rand(Args a) {
    if (!has_arg(a, 0)) return PhpValue();
    const PhpArray* arr = a[0].if_array();
    if (!arr || arr->empty()) return PhpValue();
    // The emptiness test above must come first, because begin() of an empty array has no entry to
    // read.
    return arr->begin()->first.to_value();
}

// Maps each function name to its handler, grouped by the value answered. Outside the last group
// the arguments have no influence, so date ignores its format where gmdate expands it, and
// strtotime ignores its text. Several answers steer a script into its failure branch: curl_init
// and fsockopen give false, and pcntl_fork gives -1, so a script sees neither a parent nor a child
// process. Functions that report on one another should keep agreeing when an entry changes, such
// as getcwd and sys_get_temp_dir, or the user and group numbers and the records above.
constexpr BuiltinCase CASES[] = {
    // Null
    {"__halt_compiler", answer_null},
    {"clearstatcache", answer_null},
    {"curl_close", answer_null},
    {"exec", answer_null},
    {"flush", answer_null},
    {"header", answer_null},
    {"header_remove", answer_null},
    {"ini_alter", answer_null},
    {"ini_restore", answer_null},
    {"mt_srand", answer_null},
    {"ob_implicit_flush", answer_null},
    {"passthru", answer_null},
    {"popen", answer_null},
    {"proc_open", answer_null},
    {"register_shutdown_function", answer_null},
    {"set_error_handler", answer_null},
    {"set_exception_handler", answer_null},
    {"set_time_limit", answer_null},
    {"shell_exec", answer_null},
    {"socket_close", answer_null},
    {"spl_autoload_register", answer_null},
    {"spl_autoload_unregister", answer_null},
    {"srand", answer_null},
    {"stream_context_create", answer_null},
    {"system", answer_null},
    // Bool false
    {"assert_options", answer_bool<false>},
    {"checkdnsrr", answer_bool<false>},
    {"chmod", answer_bool<false>},
    {"copy", answer_bool<false>},
    {"curl_exec", answer_bool<false>},
    {"curl_init", answer_bool<false>},
    {"curl_setopt", answer_bool<false>},
    {"curl_setopt_array", answer_bool<false>},
    {"extension_loaded", answer_bool<false>},
    {"fsockopen", answer_bool<false>},
    {"func_get_arg", answer_bool<false>},
    {"get_magic_quotes_gpc", answer_bool<false>},
    {"get_magic_quotes_runtime", answer_bool<false>},
    {"getenv", answer_bool<false>},
    {"getmxrr", answer_bool<false>},
    {"headers_sent", answer_bool<false>},
    {"link", answer_bool<false>},
    {"mail", answer_bool<false>},
    {"mkdir", answer_bool<false>},
    {"move_uploaded_file", answer_bool<false>},
    {"mysql_connect", answer_bool<false>},
    {"mysql_db_query", answer_bool<false>},
    {"mysql_query", answer_bool<false>},
    {"mysql_select_db", answer_bool<false>},
    {"mysqli_connect", answer_bool<false>},
    {"mysqli_query", answer_bool<false>},
    {"mysqli_select_db", answer_bool<false>},
    {"pcntl_exec", answer_bool<false>},
    {"pfsockopen", answer_bool<false>},
    {"rename", answer_bool<false>},
    {"rmdir", answer_bool<false>},
    {"set_magic_quotes_runtime", answer_bool<false>},
    {"socket_connect", answer_bool<false>},
    {"socket_create", answer_bool<false>},
    {"socket_write", answer_bool<false>},
    {"symlink", answer_bool<false>},
    {"touch", answer_bool<false>},
    {"unlink", answer_bool<false>},
    // Bool true
    {"chdir", answer_bool<true>},
    {"date_default_timezone_set", answer_bool<true>},
    {"error_log", answer_bool<true>},
    {"mysql_close", answer_bool<true>},
    {"mysql_free_result", answer_bool<true>},
    {"mysqli_close", answer_bool<true>},
    {"mysqli_free_result", answer_bool<true>},
    {"ob_clean", answer_bool<true>},
    {"ob_end_clean", answer_bool<true>},
    {"ob_end_flush", answer_bool<true>},
    {"ob_flush", answer_bool<true>},
    {"ob_start", answer_bool<true>},
    {"pcntl_signal", answer_bool<true>},
    {"phpinfo", answer_bool<true>},
    {"putenv", answer_bool<true>},
    {"restore_error_handler", answer_bool<true>},
    {"restore_exception_handler", answer_bool<true>},
    {"session_destroy", answer_bool<true>},
    {"session_regenerate_id", answer_bool<true>},
    {"session_start", answer_bool<true>},
    {"session_write_close", answer_bool<true>},
    {"setcookie", answer_bool<true>},
    {"setrawcookie", answer_bool<true>},
    {"trigger_error", answer_bool<true>},
    {"user_error", answer_bool<true>},
    // Int 0
    {"curl_errno", answer_int<0>},
    {"error_reporting", answer_int<0>},
    {"func_num_args", answer_int<0>},
    {"ignore_user_abort", answer_int<0>},
    {"mysql_num_rows", answer_int<0>},
    {"mysqli_num_rows", answer_int<0>},
    {"ob_get_length", answer_int<0>},
    {"ob_get_level", answer_int<0>},
    {"pclose", answer_int<0>},
    {"proc_close", answer_int<0>},
    {"sleep", answer_int<0>},
    {"socket_last_error", answer_int<0>},
    {"time_nanosleep", answer_int<0>},
    {"usleep", answer_int<0>},
    // Int 1000
    {"getlastmod", answer_int<1000>},
    {"getmygid", answer_int<1000>},
    {"getmypid", answer_int<1000>},
    {"getmyuid", answer_int<1000>},
    {"posix_getegid", answer_int<1000>},
    {"posix_geteuid", answer_int<1000>},
    {"posix_getgid", answer_int<1000>},
    {"posix_getpid", answer_int<1000>},
    {"posix_getppid", answer_int<1000>},
    {"posix_getuid", answer_int<1000>},
    // Int 200
    {"http_response_code", answer_int<200>},
    // Int -1
    {"pcntl_fork", answer_int<-1>},
    {"pcntl_waitpid", answer_int<-1>},
    // Int 2097152
    {"memory_get_peak_usage", answer_int<2097152>},
    {"memory_get_usage", answer_int<2097152>},
    // Int 1704067200 (the fixed instant)
    {"gmmktime", answer_int<FIXED_INSTANT>},
    {"mktime", answer_int<FIXED_INSTANT>},
    {"strtotime", answer_int<FIXED_INSTANT>},
    {"time", answer_int<FIXED_INSTANT>},
    // Float 1704067200.0
    {"microtime", answer_float<1704067200.0>},
    // Float 10737418240.0
    {"disk_total_space", answer_float<10737418240.0>},
    // Float 1073741824.0
    {"disk_free_space", answer_float<1073741824.0>},
    {"diskfreespace", answer_float<1073741824.0>},
    // the empty string
    {"curl_error", answer_string<"">},
    {"curl_getinfo", answer_string<"">},
    {"get_cfg_var", answer_string<"">},
    {"ini_get", answer_string<"">},
    {"ini_set", answer_string<"">},
    {"ob_get_clean", answer_string<"">},
    {"ob_get_contents", answer_string<"">},
    {"ob_get_flush", answer_string<"">},
    {"session_id", answer_string<"">},
    {"session_name", answer_string<"">},
    {"socket_read", answer_string<"">},
    // "/tmp"
    {"getcwd", answer_string<"/tmp">},
    {"session_save_path", answer_string<"/tmp">},
    {"sys_get_temp_dir", answer_string<"/tmp">},
    // "/tmp/php_vm_tmp"
    {"tempnam", answer_string<"/tmp/php_vm_tmp">},
    // "127.0.0.1"
    {"gethostbyaddr", answer_string<"127.0.0.1">},
    {"gethostbyname", answer_string<"127.0.0.1">},
    {"gethostname", answer_string<"127.0.0.1">},
    // "2024-01-01"
    {"date", answer_string<"2024-01-01">},
    // "7.4.0"
    {"phpversion", answer_string<"7.4.0">},
    // "Linux"
    {"php_uname", answer_string<"Linux">},
    // "cli"
    {"php_sapi_name", answer_string<"cli">},
    // "www-data"
    {"get_current_user", answer_string<"www-data">},
    // "nocache"
    {"session_cache_limiter", answer_string<"nocache">},
    // "UTC"
    {"date_default_timezone_get", answer_string<"UTC">},
    // "Operation not permitted"
    {"socket_strerror", answer_string<"Operation not permitted">},
    // an empty Array
    {"debug_backtrace", answer_empty_array},
    {"debug_print_backtrace", answer_empty_array},
    {"dns_get_record", answer_empty_array},
    {"func_get_args", answer_empty_array},
    {"get_defined_functions", answer_empty_array},
    {"get_defined_vars", answer_empty_array},
    {"headers_list", answer_empty_array},
    // the machine record
    {"posix_uname", machine_record},
    // the user record
    {"posix_getpwnam", user_record},
    {"posix_getpwuid", user_record},
    // the group record
    {"posix_getgrgid", group_record},
    {"posix_getgrnam", group_record},
    // Answers that read their arguments
    {"mb_internal_encoding", mb_internal_encoding},
    {"gmdate", gmdate_fixed},
    {"rand", rand_midpoint},
    {"mt_rand", rand_midpoint},
    {"str_shuffle", str_shuffle_fixed},
    {"uniqid", uniqid},
    {"array_rand", array_rand},
};

}  // namespace

// The sole way into this group of functions from outside, since the handlers and the table have
// internal linkage.
BuiltinTable host_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
