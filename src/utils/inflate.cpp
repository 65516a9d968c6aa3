/*
 * Decodes one compressed stream per call. zlib is fed slices of the input and writes into a fixed
 * chunk buffer, and each chunk is counted against the limit before it joins the result. The loop
 * ends at the stream's end, on a decoder error, past the limit or when no more progress is
 * possible.
 */
#include "utils/inflate.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace kestrion::utils::inflate {

Outcome inflate_bounded(std::string_view input, Framing framing, uint64_t limit) {
    Outcome r;
    z_stream zs{};
    // zlib reads the framing from this number: with MAX_WBITS at 15, -15 means raw, 15 zlib and 31
    // gzip.
    int window = framing == Framing::Raw ? -MAX_WBITS : framing == Framing::Zlib ? MAX_WBITS : MAX_WBITS + 16;
    if (inflateInit2(&zs, window) != Z_OK) {
        r.status = Status::Corrupt;
        return r;
    }
    r.data.reserve(static_cast<std::size_t>(std::min<uint64_t>(limit, uint64_t{4} * input.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    std::size_t remaining_in = input.size();
    char chunk[CHUNK];
    for (;;) {
        // zlib counts in 32-bit units; feed huge inputs in slices.
        if (zs.avail_in == 0 && remaining_in > 0) {
            zs.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining_in, std::numeric_limits<uInt>::max()));
            remaining_in -= zs.avail_in;
        }
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = CHUNK;
        int rc = ::inflate(&zs, Z_NO_FLUSH);
        std::size_t got = CHUNK - zs.avail_out;
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            r.status = Status::Corrupt;
            break;
        }
        if (got > 0) {
            r.produced += got;
            if (r.produced > limit) {
                r.status = Status::TooLarge;
                break;
            }
            r.data.append(chunk, got);
        }
        if (rc == Z_STREAM_END) {
            r.stream_end = true;
            break;
        }
        // No progress possible: the input ran out before the stream's end.
        if (got == 0 && zs.avail_in == 0 && remaining_in == 0) break;
        if (rc == Z_BUF_ERROR && got == 0) break;
    }
    // Bytes after the stream's end don't count: 100 bytes in with 40 still unread gives 60.
    r.consumed = input.size() - remaining_in - zs.avail_in;
    inflateEnd(&zs);
    // Partial output is dropped on failure, but produced and consumed keep their counts.
    if (r.status != Status::Done) r.data.clear();
    return r;
}

}  // namespace kestrion::utils::inflate
