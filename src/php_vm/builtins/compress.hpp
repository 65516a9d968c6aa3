#pragma once
// Compression encoders: zlib (gzcompress, compress), raw Deflate (gzdeflate)
// and gzip (gzencode), always at level 6 and with a fixed gzip header, so a
// script that packs a payload gets bytes of the right format. The decoders
// are the bounded safe functions.

#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// RFC 1950: header 78 9C, Deflate data, Adler-32 (big-endian).
std::string zlib_compress(std::string_view data);
// RFC 1952: header 1F 8B 08 00 00000000 00 FF, Deflate data, CRC-32 and size (little-endian).
std::string gzip_compress(std::string_view data);

}  // namespace kestrion::php_vm::builtins
