#pragma once
// PHP decoding and string functions evaluated directly on text arguments,
// without the interpreter: the fallback of the builtin library, the
// evaluator's last resort for a name it does not know, and the goto
// unwrapper's literal folding.
//
// Arguments and results are UTF-8 text. A byte string travels as Latin-1
// text (each byte the character of the same value); functions that work on
// bytes read each character's code point modulo 256. A PHP array travels as
// its items joined with NUL.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::deobfuscator::helpers::safe_exec {

inline constexpr std::array<std::string_view, 57> SAFE_FUNCTIONS = {
    "base64_decode", "base64_encode", "urldecode", "rawurldecode", "htmlspecialchars_decode",
    "html_entity_decode", "convert_uudecode", "utf8_encode", "utf8_decode", "gzinflate", "gzdecode",
    "gzuncompress", "bzdecompress", "strrev", "str_rot13", "stripslashes", "stripcslashes", "str_replace",
    "str_repeat", "strtr", "substr", "str_pad", "chunk_split", "implode", "join", "preg_replace", "strtolower",
    "strtoupper", "ucfirst", "lcfirst", "strlen", "ord", "chr", "sprintf", "trim", "ltrim", "rtrim", "hex2bin",
    "bin2hex", "hexdec", "octdec", "dechex", "decoct", "base_convert", "intval", "pack", "unpack", "md5",
    "sha1", "crc32", "explode", "array_reverse", "array_map", "strstr", "stristr", "str_ireplace", "strcmp",
};

// Largest output of one decompression, per thread: 100 MiB.
extern thread_local uint64_t MAX_DECOMPRESS_SIZE;
// Largest text that a growing function (str_repeat, str_pad, str_replace,
// str_ireplace, chunk_split, implode, array_map) builds; past it, no result.
inline constexpr uint64_t MAX_RESULT_SIZE = 104'857'600;

// The table entry for a function name (lower-cased, white space trimmed,
// leading "@" removed), or none.
std::optional<std::string_view> convert_to_safe_func(std::string_view name);

// The function's result, or none: unknown name, too few arguments, or the
// function's own failure cases.
std::optional<std::string> execute_wrapper_core(std::string_view name, std::span<const std::string> args);
// For callers that passed `convert_to_safe_func` already; same result.
std::optional<std::string> execute_wrapper(std::string_view name, std::span<const std::string> args);

// The hexadecimal digits of the text (others dropped) as Latin-1 bytes;
// none for an odd count.
std::optional<std::string> hex_to_bin(std::string_view text);
// Two lower-case digits per character (its code point modulo 256).
std::string bin_to_hex(std::string_view text);

// Bounded decompressors: bytes in, Latin-1 text out; none on a decoder
// error or when the output passes `limit` (with a WARN line).
// gzinflate also refuses input of which it consumed under a tenth.
std::optional<std::string> gzinflate_bounded(std::string_view bytes, uint64_t limit);
std::optional<std::string> gzuncompress_bounded(std::string_view bytes, uint64_t limit);
std::optional<std::string> gzdecode_bounded(std::string_view bytes, uint64_t limit);
std::optional<std::string> bzdecompress_bounded(std::string_view bytes, uint64_t limit);
// The same, capped at MAX_DECOMPRESS_SIZE.
std::optional<std::string> gzinflate(std::string_view bytes);
std::optional<std::string> gzuncompress(std::string_view bytes);
std::optional<std::string> bzdecompress(std::string_view bytes);

// PHP's convert_uudecode, lenient: malformed lines are skipped or cut.
std::string uudecode(std::string_view text);
// Named entities of the HTML special characters, &apos; and &nbsp;, then
// numeric references to Unicode scalar values.
std::string html_entity_decode(std::string_view text);
// PHP's stripslashes on the byte view; Latin-1 text out.
std::string php_stripslashes(std::string_view text);

// The base64 engine of base64_decode and base64_encode: "=" padding written,
// optional when read, unused bits of the last character ignored.
struct Base64Engine {
    std::string encode(std::string_view bytes) const;
    Result<std::string> decode(std::string_view text) const;
};
inline constexpr Base64Engine BASE64{};

}  // namespace kestrion::deobfuscator::helpers::safe_exec
