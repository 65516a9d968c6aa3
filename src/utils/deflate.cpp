/*
 * Runs zlib's streaming deflate over one in-memory buffer in a single call, gathering the output
 * chunk by chunk.
 */
#include "utils/deflate.hpp"

#include <zlib.h>

#include <climits>
#include <algorithm>
#include <cstring>

namespace kestrion::utils::deflate {
namespace {

constexpr size_t CHUNK = 32 * 1024;

}  // namespace

std::string deflate_raw(std::string_view data, int level) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw Deflate.
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    char buffer[CHUNK];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    size_t fed = 0;
    int rc;
    do {
        // avail_in is a uInt, so input longer than UINT_MAX goes in slices. Once the last slice is
        // handed over (at once for empty input) the calls use Z_FINISH until Z_STREAM_END.
        if (zs.avail_in == 0 && fed < data.size()) {
            size_t n = std::min<size_t>(data.size() - fed, UINT_MAX);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = ::deflate(&zs, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&zs);
    return out;
}

}  // namespace kestrion::utils::deflate
