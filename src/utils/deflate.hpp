#pragma once
// Raw Deflate compression (no zlib or gzip header) on zlib. Decoding is
// utils::inflate.

#include <string>
#include <string_view>

namespace kestrion::utils::deflate {

// Compresses into a raw Deflate stream (level 0 to 9).
std::string deflate_raw(std::string_view data, int level = 9);

}  // namespace kestrion::utils::deflate
