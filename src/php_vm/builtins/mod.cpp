/*
 * Decides which PHP function names exist and routes a call by name to the code that answers it.
 * Two indexes, each built once on first use, serve the two questions: one over the name rows for
 * the existence tests, one over the handlers of the family tables for dispatch. They are filled
 * independently, so a name can be listed without a handler, and a handler can exist for an
 * unlisted name. A registry call lower-cases the name, tries the handler, and on an empty answer
 * passes the arguments as text to the safe twin and turns the result back into bytes.
 */
#include "php_vm/builtins/mod.hpp"

#include <algorithm>
#include <vector>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

namespace safe_exec = deobfuscator::helpers::safe_exec;
namespace decode_ops = deobfuscator::helpers::decode_ops;

// A bit set: BOTH is DIRECT | KNOWN, 1 | 2 = 3, so membership is tested with & and not with ==. A
// NEITHER row keeps a name visible in name_table while both existence tests answer false for it,
// the same as for a name with no row.
enum Lists : uint8_t { NEITHER = 0, DIRECT = 1, KNOWN = 2, BOTH = 3 };

// The name must be written in lower case, because lookups compare its bytes with an already
// lowered name; a row with a capital would not be found.
struct NameRow {
    std::string_view name;
    Lists lists;
};

// Every PHP function name the library knows, with its existence lists. This is
// the only place that decides what function_exists and is_callable see.
constexpr NameRow NAME_ROWS[] = {
    // Refused host effects
    {"checkdnsrr", BOTH},
    {"chmod", BOTH},
    {"copy", BOTH},
    {"curl_close", BOTH},
    {"curl_errno", BOTH},
    {"curl_error", BOTH},
    {"curl_exec", BOTH},
    {"curl_getinfo", BOTH},
    {"curl_init", BOTH},
    {"curl_setopt", BOTH},
    {"dns_get_record", BOTH},
    {"getmxrr", BOTH},
    {"header", BOTH},
    {"header_remove", BOTH},
    {"headers_list", BOTH},
    {"headers_sent", BOTH},
    {"link", BOTH},
    {"mkdir", BOTH},
    {"mysql_close", BOTH},
    {"mysql_connect", BOTH},
    {"mysql_db_query", BOTH},
    {"mysql_free_result", BOTH},
    {"mysql_num_rows", BOTH},
    {"mysql_query", BOTH},
    {"mysql_select_db", BOTH},
    {"mysqli_close", BOTH},
    {"mysqli_connect", BOTH},
    {"mysqli_free_result", BOTH},
    {"mysqli_num_rows", BOTH},
    {"mysqli_query", BOTH},
    {"mysqli_select_db", BOTH},
    {"pcntl_exec", BOTH},
    {"pcntl_fork", BOTH},
    {"pcntl_signal", BOTH},
    {"pcntl_waitpid", BOTH},
    {"rename", BOTH},
    {"rmdir", BOTH},
    {"session_cache_limiter", BOTH},
    {"session_destroy", BOTH},
    {"session_id", BOTH},
    {"session_name", BOTH},
    {"session_regenerate_id", BOTH},
    {"session_start", BOTH},
    {"socket_close", BOTH},
    {"socket_connect", BOTH},
    {"socket_create", BOTH},
    {"socket_last_error", BOTH},
    {"socket_read", BOTH},
    {"socket_strerror", BOTH},
    {"socket_write", BOTH},
    {"stream_context_create", BOTH},
    {"symlink", BOTH},
    {"touch", BOTH},
    {"unlink", BOTH},
    {"exec", KNOWN},
    {"fsockopen", KNOWN},
    {"http_response_code", KNOWN},
    {"mail", KNOWN},
    {"move_uploaded_file", KNOWN},
    {"passthru", KNOWN},
    {"pclose", KNOWN},
    {"pfsockopen", KNOWN},
    {"popen", KNOWN},
    {"proc_close", KNOWN},
    {"proc_open", KNOWN},
    {"session_write_close", KNOWN},
    {"setcookie", KNOWN},
    {"setrawcookie", KNOWN},
    {"shell_exec", KNOWN},
    {"system", KNOWN},
    {"curl_setopt_array", DIRECT},
    // Environment and host queries
    {"chdir", BOTH},
    {"disk_free_space", BOTH},
    {"disk_total_space", BOTH},
    {"diskfreespace", BOTH},
    {"error_reporting", BOTH},
    {"getenv", BOTH},
    {"ini_get", BOTH},
    {"ini_set", BOTH},
    {"memory_get_peak_usage", BOTH},
    {"memory_get_usage", BOTH},
    {"php_sapi_name", BOTH},
    {"php_uname", BOTH},
    {"phpinfo", BOTH},
    {"phpversion", BOTH},
    {"posix_getegid", BOTH},
    {"posix_geteuid", BOTH},
    {"posix_getgid", BOTH},
    {"posix_getgrgid", BOTH},
    {"posix_getgrnam", BOTH},
    {"posix_getpid", BOTH},
    {"posix_getppid", BOTH},
    {"posix_getpwnam", BOTH},
    {"posix_getpwuid", BOTH},
    {"posix_getuid", BOTH},
    {"posix_uname", BOTH},
    {"putenv", BOTH},
    {"session_save_path", BOTH},
    {"sys_get_temp_dir", BOTH},
    {"tempnam", BOTH},
    {"clearstatcache", KNOWN},
    {"extension_loaded", KNOWN},
    {"get_cfg_var", KNOWN},
    {"get_current_user", KNOWN},
    {"get_magic_quotes_gpc", KNOWN},
    {"get_magic_quotes_runtime", KNOWN},
    {"getcwd", KNOWN},
    {"gethostbyaddr", KNOWN},
    {"gethostbyname", KNOWN},
    {"gethostname", KNOWN},
    {"getlastmod", KNOWN},
    {"getmygid", KNOWN},
    {"getmypid", KNOWN},
    {"getmyuid", KNOWN},
    {"ignore_user_abort", KNOWN},
    {"ini_alter", KNOWN},
    {"ini_restore", KNOWN},
    {"mb_internal_encoding", KNOWN},
    {"set_magic_quotes_runtime", KNOWN},
    // Date and time
    {"date", BOTH},
    {"gmdate", BOTH},
    {"microtime", BOTH},
    {"set_time_limit", BOTH},
    {"time", BOTH},
    {"gmmktime", KNOWN},
    {"mktime", KNOWN},
    {"sleep", KNOWN},
    {"strtotime", KNOWN},
    {"time_nanosleep", KNOWN},
    {"usleep", KNOWN},
    {"date_default_timezone_get", NEITHER},
    {"date_default_timezone_set", NEITHER},
    // Files, streams and paths
    {"basename", BOTH},
    {"dirname", BOTH},
    {"fclose", BOTH},
    {"fgetc", BOTH},
    {"fgets", BOTH},
    {"file_exists", BOTH},
    {"file_get_contents", BOTH},
    {"file_put_contents", BOTH},
    {"fopen", BOTH},
    {"fputs", BOTH},
    {"fread", BOTH},
    {"fwrite", BOTH},
    {"glob", BOTH},
    {"is_dir", BOTH},
    {"is_executable", BOTH},
    {"is_file", BOTH},
    {"is_link", BOTH},
    {"is_readable", BOTH},
    {"is_writable", BOTH},
    {"is_writeable", BOTH},
    {"pathinfo", BOTH},
    {"readlink", BOTH},
    {"realpath", BOTH},
    {"closedir", KNOWN},
    {"feof", KNOWN},
    {"fflush", KNOWN},
    {"file", KNOWN},
    {"fileatime", KNOWN},
    {"filectime", KNOWN},
    {"filegroup", KNOWN},
    {"filemtime", KNOWN},
    {"fileowner", KNOWN},
    {"fileperms", KNOWN},
    {"filesize", KNOWN},
    {"flock", KNOWN},
    {"fseek", KNOWN},
    {"ftell", KNOWN},
    {"ftruncate", KNOWN},
    {"is_uploaded_file", KNOWN},
    {"opendir", KNOWN},
    {"readdir", KNOWN},
    {"readfile", KNOWN},
    {"rewind", KNOWN},
    {"scandir", KNOWN},
    {"stream_get_contents", KNOWN},
    // Output buffering, errors and dumps
    {"debug_backtrace", BOTH},
    {"debug_print_backtrace", BOTH},
    {"print_r", BOTH},
    {"printf", BOTH},
    {"restore_error_handler", BOTH},
    {"restore_exception_handler", BOTH},
    {"set_error_handler", BOTH},
    {"set_exception_handler", BOTH},
    {"var_export", BOTH},
    {"assert_options", KNOWN},
    {"echo", KNOWN},
    {"flush", KNOWN},
    {"ob_end_clean", KNOWN},
    {"ob_end_flush", KNOWN},
    {"ob_flush", KNOWN},
    {"ob_get_contents", KNOWN},
    {"ob_implicit_flush", KNOWN},
    {"ob_start", KNOWN},
    {"print", KNOWN},
    {"register_shutdown_function", KNOWN},
    {"trigger_error", KNOWN},
    {"user_error", KNOWN},
    {"error_log", NEITHER},
    {"ob_clean", NEITHER},
    {"ob_get_clean", NEITHER},
    {"ob_get_flush", NEITHER},
    {"ob_get_length", NEITHER},
    {"ob_get_level", NEITHER},
    {"var_dump", NEITHER},
    // Language-level functions
    {"extract", BOTH},
    {"func_get_arg", BOTH},
    {"func_get_args", BOTH},
    {"func_num_args", BOTH},
    {"get_defined_functions", BOTH},
    {"get_defined_vars", BOTH},
    {"assert", KNOWN},
    {"call_user_func", KNOWN},
    {"call_user_func_array", KNOWN},
    {"create_function", KNOWN},
    {"define", KNOWN},
    {"defined", KNOWN},
    {"eval", KNOWN},
    {"spl_autoload_register", KNOWN},
    {"spl_autoload_unregister", KNOWN},
    {"__halt_compiler", NEITHER},
    // Strings
    {"chr", BOTH},
    {"chunk_split", BOTH},
    {"ctype_alnum", BOTH},
    {"ctype_alpha", BOTH},
    {"ctype_digit", BOTH},
    {"explode", BOTH},
    {"implode", BOTH},
    {"join", BOTH},
    {"lcfirst", BOTH},
    {"ltrim", BOTH},
    {"ord", BOTH},
    {"rtrim", BOTH},
    {"sprintf", BOTH},
    {"str_contains", BOTH},
    {"str_ends_with", BOTH},
    {"str_ireplace", BOTH},
    {"str_pad", BOTH},
    {"str_repeat", BOTH},
    {"str_replace", BOTH},
    {"str_split", BOTH},
    {"str_starts_with", BOTH},
    {"str_word_count", BOTH},
    {"strcspn", BOTH},
    {"strlen", BOTH},
    {"strpos", BOTH},
    {"strrchr", BOTH},
    {"strrev", BOTH},
    {"strrpos", BOTH},
    {"strspn", BOTH},
    {"strtok", BOTH},
    {"strtolower", BOTH},
    {"strtoupper", BOTH},
    {"strtr", BOTH},
    {"substr", BOTH},
    {"substr_count", BOTH},
    {"trim", BOTH},
    {"ucfirst", BOTH},
    {"ucwords", BOTH},
    {"wordwrap", BOTH},
    {"chop", KNOWN},
    {"mb_strlen", KNOWN},
    {"mb_strpos", KNOWN},
    {"mb_strtolower", KNOWN},
    {"mb_strtoupper", KNOWN},
    {"mb_substr", KNOWN},
    {"str_getcsv", KNOWN},
    {"strcasecmp", KNOWN},
    {"strchr", KNOWN},
    {"strcmp", KNOWN},
    {"stripos", KNOWN},
    {"stristr", KNOWN},
    {"strncasecmp", KNOWN},
    {"strncmp", KNOWN},
    {"strripos", KNOWN},
    {"strstr", KNOWN},
    {"substr_replace", KNOWN},
    {"version_compare", KNOWN},
    // Math
    {"abs", BOTH},
    {"base_convert", BOTH},
    {"bindec", BOTH},
    {"ceil", BOTH},
    {"decbin", BOTH},
    {"dechex", BOTH},
    {"decoct", BOTH},
    {"floatval", BOTH},
    {"floor", BOTH},
    {"fmod", BOTH},
    {"hexdec", BOTH},
    {"intdiv", BOTH},
    {"intval", BOTH},
    {"log", BOTH},
    {"max", BOTH},
    {"min", BOTH},
    {"mt_rand", BOTH},
    {"mt_srand", BOTH},
    {"number_format", BOTH},
    {"octdec", BOTH},
    {"pow", BOTH},
    {"rand", BOTH},
    {"round", BOTH},
    {"sqrt", BOTH},
    {"srand", BOTH},
    // Types and objects
    {"class_exists", BOTH},
    {"get_class", BOTH},
    {"get_class_methods", BOTH},
    {"get_object_vars", BOTH},
    {"get_parent_class", BOTH},
    {"gettype", BOTH},
    {"interface_exists", BOTH},
    {"is_a", BOTH},
    {"is_array", BOTH},
    {"is_bool", BOTH},
    {"is_callable", BOTH},
    {"is_double", BOTH},
    {"is_float", BOTH},
    {"is_int", BOTH},
    {"is_integer", BOTH},
    {"is_long", BOTH},
    {"is_null", BOTH},
    {"is_numeric", BOTH},
    {"is_object", BOTH},
    {"is_real", BOTH},
    {"is_string", BOTH},
    {"method_exists", BOTH},
    {"property_exists", BOTH},
    {"settype", BOTH},
    {"strval", BOTH},
    {"trait_exists", BOTH},
    {"function_exists", KNOWN},
    {"instanceof", DIRECT},
    {"is_resource", NEITHER},
    // Arrays
    {"array_chunk", BOTH},
    {"array_column", BOTH},
    {"array_combine", BOTH},
    {"array_count_values", BOTH},
    {"array_diff", BOTH},
    {"array_diff_key", BOTH},
    {"array_fill", BOTH},
    {"array_fill_keys", BOTH},
    {"array_flip", BOTH},
    {"array_intersect", BOTH},
    {"array_intersect_key", BOTH},
    {"array_key_exists", BOTH},
    {"array_key_first", BOTH},
    {"array_key_last", BOTH},
    {"array_keys", BOTH},
    {"array_map", BOTH},
    {"array_merge", BOTH},
    {"array_merge_recursive", BOTH},
    {"array_multisort", BOTH},
    {"array_pad", BOTH},
    {"array_pop", BOTH},
    {"array_product", BOTH},
    {"array_push", BOTH},
    {"array_rand", BOTH},
    {"array_replace", BOTH},
    {"array_reverse", BOTH},
    {"array_search", BOTH},
    {"array_shift", BOTH},
    {"array_slice", BOTH},
    {"array_splice", BOTH},
    {"array_sum", BOTH},
    {"array_unique", BOTH},
    {"array_unshift", BOTH},
    {"array_values", BOTH},
    {"array_walk_recursive", BOTH},
    {"arsort", BOTH},
    {"asort", BOTH},
    {"compact", BOTH},
    {"count", BOTH},
    {"in_array", BOTH},
    {"krsort", BOTH},
    {"ksort", BOTH},
    {"range", BOTH},
    {"rsort", BOTH},
    {"sizeof", BOTH},
    {"sort", BOTH},
    {"uasort", BOTH},
    {"uksort", BOTH},
    {"usort", BOTH},
    {"array_filter", KNOWN},
    {"array_walk", KNOWN},
    {"current", KNOWN},
    {"end", KNOWN},
    {"key", KNOWN},
    {"next", KNOWN},
    {"pos", KNOWN},
    {"prev", KNOWN},
    {"reset", KNOWN},
    {"each", DIRECT},
    // Regular expressions
    {"ereg", BOTH},
    {"ereg_replace", BOTH},
    {"eregi", BOTH},
    {"eregi_replace", BOTH},
    {"preg_last_error", BOTH},
    {"preg_match", BOTH},
    {"preg_match_all", BOTH},
    {"preg_quote", BOTH},
    {"preg_replace_callback", BOTH},
    {"preg_replace", KNOWN},
    {"preg_split", KNOWN},
    // Encodings, escaping, serialization and compression
    {"addcslashes", BOTH},
    {"bin2hex", BOTH},
    {"compress", BOTH},
    {"convert_uudecode", BOTH},
    {"filter_var", BOTH},
    {"gzcompress", BOTH},
    {"gzdeflate", BOTH},
    {"gzencode", BOTH},
    {"hex2bin", BOTH},
    {"http_build_query", BOTH},
    {"json_decode", BOTH},
    {"json_encode", BOTH},
    {"mysql_real_escape_string", BOTH},
    {"mysqli_real_escape_string", BOTH},
    {"nl2br", BOTH},
    {"pack", BOTH},
    {"parse_str", BOTH},
    {"parse_url", BOTH},
    {"quoted_printable_decode", BOTH},
    {"quoted_printable_encode", BOTH},
    {"rawurldecode", BOTH},
    {"rawurlencode", BOTH},
    {"serialize", BOTH},
    {"str_rot13", BOTH},
    {"stripcslashes", BOTH},
    {"strip_tags", BOTH},
    {"unserialize", BOTH},
    {"urldecode", BOTH},
    {"urlencode", BOTH},
    {"addslashes", KNOWN},
    {"base64_decode", KNOWN},
    {"base64_encode", KNOWN},
    {"convert_uuencode", KNOWN},
    {"gzdecode", KNOWN},
    {"gzinflate", KNOWN},
    {"gzuncompress", KNOWN},
    {"html_entity_decode", KNOWN},
    {"htmlentities", KNOWN},
    {"htmlspecialchars", KNOWN},
    {"htmlspecialchars_decode", KNOWN},
    {"ip2long", KNOWN},
    {"long2ip", KNOWN},
    {"mb_convert_encoding", KNOWN},
    {"mb_detect_encoding", KNOWN},
    {"stripslashes", KNOWN},
    {"unpack", KNOWN},
    // Hashes and ciphers
    {"crc32", BOTH},
    {"crypt", BOTH},
    {"md5", BOTH},
    {"openssl_decrypt", BOTH},
    {"openssl_encrypt", BOTH},
    {"sha1", BOTH},
    {"str_shuffle", BOTH},
    {"uniqid", BOTH},
    {"hash_hmac", KNOWN},
    {"hash", NEITHER},
    // Safe twins only
    {"bzdecompress", NEITHER},
    {"utf8_decode", NEITHER},
    {"utf8_encode", NEITHER},
};

// Names sorted by length, then bytes, with the start of each length's run:
// a lookup compares only against names of its own length.
template <class Entry>
class NameIndex {
public:
    // Sorts the entries and then records where each name length begins, so that find gets its
    // range from two array reads. With names of lengths 3, 3 and 5, starts_ has seven slots
    // holding 0, 0, 0, 0, 2, 2, 3: length 3 spans entries 0 to 2, length 4 is the empty range 2 to
    // 2, and length 5 spans 2 to 3.
    explicit NameIndex(std::vector<Entry> entries) : entries_(std::move(entries)) {
        // Stability matters when two entries share a name: they keep the order they were given in,
        // and find returns the first. In the dispatch index the earlier family table therefore
        // wins.
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
            return a.name < b.name;
        });
        std::size_t longest = entries_.empty() ? 0 : entries_.back().name.size();
        // The slots run from length 0 to longest + 1. The extra one at the end holds
        // entries_.size(), which closes the run of the longest names.
        starts_.assign(longest + 2, 0);
        for (std::size_t len = 0, i = 0; len <= longest + 1; ++len) {
            while (i < entries_.size() && entries_[i].name.size() < len) ++i;
            starts_[len] = i;
        }
    }

    // The first entry with exactly these bytes.
    const Entry* find(std::string_view name) const {
        // The range below reads starts_ at the name's length and at the length plus one, so both
        // must be valid slots. With a longest name of 5 there are seven slots: a name of 5 bytes
        // passes as 6 < 7, and one of 6 bytes is turned away as 7 >= 7.
        if (name.size() + 1 >= starts_.size()) return nullptr;
        auto first = entries_.begin() + static_cast<std::ptrdiff_t>(starts_[name.size()]);
        auto last = entries_.begin() + static_cast<std::ptrdiff_t>(starts_[name.size() + 1]);
        // Within one run every name has the same length, so the length-first sort order is plain
        // byte order there, and comparing the names alone is a valid search.
        auto it = std::lower_bound(first, last, name, [](const Entry& e, std::string_view n) { return e.name < n; });
        // The search stops at the first name not less than the one sought, which can be a
        // different name or the end of the run. The pointer refers into entries_, so it stays
        // valid as long as the index does.
        return it != last && it->name == name ? &*it : nullptr;
    }

private:
    std::vector<Entry> entries_;
    // Entries with names of n bytes occupy starts_[n] up to, not including, starts_[n + 1].
    std::vector<std::size_t> starts_;
};

const NameIndex<NameRow>& name_index() {
    static const NameIndex<NameRow> INDEX(std::vector<NameRow>(std::begin(NAME_ROWS), std::end(NAME_ROWS)));
    return INDEX;
}

// Gathers the cases of the family tables into one index, in the order family_tables gives them.
// The index holds copies, so the pointers that direct_case returns refer to these and not to the
// family tables.
const NameIndex<BuiltinCase>& dispatch_index() {
    static const NameIndex<BuiltinCase> INDEX([] {
        std::vector<BuiltinCase> all;
        for (BuiltinTable t : family_tables()) all.insert(all.end(), t.begin(), t.end());
        return all;
    }());
    return INDEX;
}

// Looks for ASCII capitals only; bytes of 0x80 and above do not count. The registry uses the
// result to skip making a lowered copy when the name is already canonical.
bool has_upper(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The registry's own case: which names exist for a caller that reaches the
// library instead of the evaluator. User functions are the evaluator's.
Answer builtin_function_exists(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString name = str_arg(a, 0);
    // A name that is not valid UTF-8 gets false as a handled answer, so the fallback is not tried
    // for it.
    if (!utils::utf8::is_valid(name.bytes())) return PhpValue(false);
    // Only the KNOWN bit counts here. The row for curl_setopt_array is DIRECT, so the answer for
    // it is false, while exec is KNOWN and gives true although it is not a direct builtin.
    return PhpValue(is_known_function(ascii_lowered(name.bytes())));
}

constexpr BuiltinCase REGISTRY_CASES[] = {
    {"function_exists", builtin_function_exists},
};

}  // namespace

BuiltinTable registry_builtins() { return REGISTRY_CASES; }

// The order of this list is the priority between families when two tables share a name. A table
// function left out of it has no effect on dispatch, since the index is filled from here alone.
std::span<const BuiltinTable> family_tables() {
    static const BuiltinTable TABLES[] = {
        registry_builtins(),           host_builtins(),         file_builtins(), string_inspection_builtins(),
        string_replacement_builtins(), string_split_builtins(),
        format_builtins(), math_builtins(), array_builtins(), array_search_builtins(), regex_builtins(),
        packing_builtins(),
        escaping_builtins(),
        serialization_builtins(),
        compression_builtins(),
        hash_builtins(),
    };
    return TABLES;
}

// Unpacks each row's bits into two flags, once, and keeps the order of the rows, unlike the sorted
// name index. The KNOWN row for exec becomes direct false and known true.
std::span<const KnownName> name_table() {
    static const std::vector<KnownName> TABLE = [] {
        std::vector<KnownName> out;
        for (const NameRow& r : NAME_ROWS) out.push_back({r.name, (r.lists & DIRECT) != 0, (r.lists & KNOWN) != 0});
        return out;
    }();
    return TABLE;
}

bool is_direct_builtin(std::string_view canonical) {
    const NameRow* r = name_index().find(canonical);
    return r && (r->lists & DIRECT);
}

bool is_known_function(std::string_view canonical) {
    const NameRow* r = name_index().find(canonical);
    return r && (r->lists & KNOWN);
}

const BuiltinCase* direct_case(std::string_view canonical) {
    // Lengths outside 3 to 26 are turned away before the index is consulted. A handler whose name
    // falls outside that range would sit in the index without being found, so a family that adds
    // one must widen the bounds too.
    if (canonical.size() < 3 || canonical.size() > 26) return nullptr;
    return dispatch_index().find(canonical);
}

// Unlike the registry's call, this has no fallback: none comes back both when the name has no case
// and when its handler declines the arguments, and the caller cannot tell the two apart.
Answer call_direct(std::string_view canonical, Args args) {
    const BuiltinCase* c = direct_case(canonical);
    if (!c) return std::nullopt;
    return c->fn(args);
}

Answer delegate_to_safe_exec(std::string_view canonical, Args args) {
    if (vm_deadline_passed()) return std::nullopt;
    if (!safe_exec::convert_to_safe_func(canonical)) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const PhpValue& v : args) {
        const PhpString s = v.to_php_string();
        // The twin works on std::string text, so each argument goes in through the Latin-1 form of
        // its bytes and the result comes back through the opposite conversion. The two must stay
        // paired.
        texts.push_back(decode_ops::bytes_to_latin1(s.bytes()));
    }
    std::optional<std::string> text = safe_exec::execute_wrapper(canonical, texts);
    // A twin that exists but yields no text has still handled the call, so the answer is PHP false
    // and not none. This is tested before the deadline, so it holds for a late call as well.
    if (!text) return PhpValue(false);
    if (vm_deadline_passed()) return std::nullopt;
    return string_answer(decode_ops::latin1_to_bytes(*text));
}

// Existence here means the DIRECT list or a safe twin. The dispatch tables are not asked, so
// adding a handler does not by itself make this true; its name needs a DIRECT row as well, unless
// a twin exists.
bool BuiltinRegistry::has(std::string_view name) const {
    if (!has_upper(name)) return is_direct_builtin(name) || safe_exec::convert_to_safe_func(name).has_value();
    std::string canonical = ascii_lowered(name);
    return is_direct_builtin(canonical) || safe_exec::convert_to_safe_func(canonical).has_value();
}

// Brings the name to its canonical form, finds its handler and leaves the rest to call_case. The
// existence lists are not consulted: a name marked NEITHER still runs if it has a handler or a
// twin.
Answer BuiltinRegistry::call(std::string_view name, Args args) const {
    // Declared outside the if because canonical may become a view of it and must stay valid until
    // call_case returns.
    std::string lowered;
    std::string_view canonical = name;
    if (has_upper(name)) canonical = lowered = ascii_lowered(name);
    return call_case(direct_case(canonical), canonical, args);
}

// The pointer must be what direct_case gives for the same canonical name, which lets a caller look
// it up once and reuse it. A null pointer goes straight to the twin.
Answer BuiltinRegistry::call_case(const BuiltinCase* found, std::string_view canonical, Args args) const {
    // The test is on whether the optional holds a value, not on the value's truth: a handler that
    // answers PHP false or null ends the call here, and only an empty answer reaches the twin.
    if (found)
        if (Answer a = found->fn(args)) return a;
    return delegate_to_safe_exec(canonical, args);
}

std::optional<std::string> execute_via_vm(std::string_view name, std::span<const std::string> args) {
    std::vector<PhpValue> values;
    values.reserve(args.size());
    for (const std::string& t : args) values.emplace_back(PhpString::from_latin1(t));
    Answer a = BuiltinRegistry().call(name, values);
    // Only an unhandled call gives none. An answer of another type, such as an integer, is turned
    // into its string form, so the PHP type is lost on this path.
    if (!a) return std::nullopt;
    return a->to_php_string().to_string_lossy();
}

}  // namespace kestrion::php_vm::builtins
