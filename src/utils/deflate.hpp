#pragma once
// Raw Deflate (no zlib or gzip header) on zlib.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::utils::deflate {

// Inflates a whole raw Deflate stream. A corrupt or truncated stream is an
// error; bytes after the end of the stream are ignored.
Result<std::string> inflate_raw(std::string_view data);

// Compresses into a raw Deflate stream (level 0 to 9).
std::string deflate_raw(std::string_view data, int level = 9);

}  // namespace kestrion::utils::deflate
