/*
 * Builds zlib, gzip and bare Deflate output around one shared Deflate step. A PHP call goes
 * through encoder, which passes the first argument's bytes to one of the format functions. The
 * zlib and gzip ones add a header and a trailer, with the checksum taken over the uncompressed
 * data.
 */
#include "php_vm/builtins/compress.hpp"

#include <zlib.h>

#include "php_vm/builtins/args.hpp"
#include "utils/deflate.hpp"

namespace kestrion::php_vm::builtins {

namespace {

// Every encoder compresses at this level, whatever level the script asks for.
constexpr int LEVEL = 6;

void put_be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_le32(std::string& out, uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

template <std::string (*F)(std::string_view)>
Answer encoder(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(F(s.bytes()));
}

std::string raw_deflate(std::string_view data) { return utils::deflate::deflate_raw(data, LEVEL); }

constexpr BuiltinCase CASES[] = {
    {"gzcompress", encoder<zlib_compress>},
    {"compress", encoder<zlib_compress>},
    {"gzdeflate", encoder<raw_deflate>},
    {"gzencode", encoder<gzip_compress>},
};

}  // namespace

BuiltinTable compression_builtins() { return CASES; }

std::string zlib_compress(std::string_view data) {
    std::string out("\x78\x9C", 2);
    out += raw_deflate(data);
    // Adler-32 starts at 1, so empty data gives 00 00 00 01.
    put_be32(out, static_cast<uint32_t>(adler32_z(1L, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    return out;
}

std::string gzip_compress(std::string_view data) {
    // The length 10 is needed because the header holds zero bytes, at which a plain C string would
    // end.
    std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
    out += raw_deflate(data);
    put_le32(out, static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    // The cast keeps the size modulo 2^32, as gzip's trailer requires.
    put_le32(out, static_cast<uint32_t>(data.size()));
    return out;
}

}  // namespace kestrion::php_vm::builtins
