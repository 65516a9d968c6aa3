#pragma once
// The builtin library's door: the registry that the evaluator asks whether a
// PHP function exists and to run one, the dispatcher over the emulated
// functions, and the bridges to the safe decoding functions.
//
// Families: each family of builtins lives in its own source under
// php_vm/builtins/ and exposes one table of (lower-case PHP name, handler)
// through a function declared below; `call_direct` consults the tables listed
// in mod.cpp. A new family adds its table function here and in that list;
// which names exist (function_exists, is_callable) is decided only by the
// name table in mod.cpp, never by the family tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "php_vm/value.hpp"

namespace kestrion::php_vm::builtins {

// The arguments of one call, in call order. Builtins never change them.
using Args = std::span<const value::PhpValue>;
// A builtin's answer: none means "not handled here" (the caller falls back),
// any value (Null and false included) is a handled call.
using Answer = std::optional<value::PhpValue>;
using BuiltinFn = Answer (*)(Args);

struct BuiltinCase {
    std::string_view name;  // lower-case; compared byte for byte
    BuiltinFn fn;
};
using BuiltinTable = std::span<const BuiltinCase>;

// The family tables.
BuiltinTable registry_builtins();            // function_exists (mod.cpp)
BuiltinTable host_builtins();                // host.cpp: fixed sandbox answers
BuiltinTable file_builtins();                // files.cpp: the virtual script file, paths
BuiltinTable string_inspection_builtins();   // inspect.cpp
BuiltinTable string_replacement_builtins();  // replace.cpp
BuiltinTable string_split_builtins();        // split.cpp: splitting, padding, trimming, case
BuiltinTable format_builtins();              // format.cpp: sprintf, number_format
BuiltinTable math_builtins();                // math.cpp: numbers, radix conversion, type tests
BuiltinTable array_builtins();               // arrays.cpp: building and reshaping arrays
BuiltinTable array_search_builtins();        // array_search.cpp: lookups, set operations, pointers
BuiltinTable regex_builtins();               // regex.cpp: the pattern functions
BuiltinTable packing_builtins();             // packing.cpp: pack, unpack, byte codings
BuiltinTable escaping_builtins();            // escaping.cpp: escapes, URL, HTML, query strings
BuiltinTable serialization_builtins();       // serialize.cpp: unserialize, JSON, dumps
BuiltinTable compression_builtins();         // compress.cpp: zlib, Deflate and gzip encoders
BuiltinTable hash_builtins();                // hashes.cpp: digests and AES decryption

// Stateless; the evaluator keeps one.
class BuiltinRegistry {
public:
    // Whether the name (any case) is a direct builtin or has a safe twin.
    bool has(std::string_view name) const;
    // The dispatcher's answer for the name (any case), else the safe twin's.
    Answer call(std::string_view name, Args args) const;
    // The same for a canonical name whose case `direct_case` gave.
    Answer call_case(const BuiltinCase* found, std::string_view canonical, Args args) const;
};

// The case of a canonical (A-Z lower-cased) name, or null; it lives as long
// as the program.
const BuiltinCase* direct_case(std::string_view canonical);
// The canonical name's case, if any.
Answer call_direct(std::string_view canonical, Args args);
// The two fixed existence lists, on canonical names.
bool is_direct_builtin(std::string_view canonical);
bool is_known_function(std::string_view canonical);
// Runs the safe twin on the arguments' texts: none past the deadline (before
// or after the twin) or without a twin, Bool false when the twin gives no text.
Answer delegate_to_safe_exec(std::string_view canonical, Args args);
// `BuiltinRegistry::call` on text arguments (their UTF-8 bytes as strings);
// the answer's bytes as lossy text, none when unhandled.
std::optional<std::string> execute_via_vm(std::string_view name, std::span<const std::string> args);

// The family tables that call_direct consults, in its order.
std::span<const BuiltinTable> family_tables();

// Every name of the name table with its list memberships (for tests and
// diagnostics), in table order.
struct KnownName {
    std::string_view name;
    bool direct;  // is_direct_builtin
    bool known;   // is_known_function
};
std::span<const KnownName> name_table();

}  // namespace kestrion::php_vm::builtins
