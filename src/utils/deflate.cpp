#include "utils/deflate.hpp"

#include <zlib.h>

#include <climits>
#include <cstring>

namespace kestrion::utils::deflate {
namespace {

constexpr size_t CHUNK = 32 * 1024;

std::string zlib_message(const z_stream& zs, int rc) {
    if (zs.msg) return zs.msg;
    switch (rc) {
        case Z_BUF_ERROR: return "unexpected end of stream";
        case Z_MEM_ERROR: return "out of memory";
        case Z_DATA_ERROR: return "invalid data";
        default: return fmt::format("zlib error {}", rc);
    }
}

}  // namespace

Result<std::string> inflate_raw(std::string_view data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("cannot initialise the inflater");
    std::string out;
    char buffer[CHUNK];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    int rc = Z_OK;
    size_t fed = 0;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && fed < data.size()) {
            size_t n = std::min<size_t>(data.size() - fed, UINT_MAX);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == data.size()) {
            inflateEnd(&zs);
            return fail("unexpected end of deflate stream");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string message = zlib_message(zs, rc);
            inflateEnd(&zs);
            return fail(std::move(message));
        }
    }
    inflateEnd(&zs);
    return out;
}

std::string deflate_raw(std::string_view data, int level) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    char buffer[CHUNK];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    size_t fed = 0;
    int rc;
    do {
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
