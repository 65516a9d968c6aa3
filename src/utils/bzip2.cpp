/*
 * Runs libbz2's streaming decoder over an in-memory input, passing output through a fixed stack
 * buffer until the stream ends, fails or exceeds the limit.
 */
#include "utils/bzip2.hpp"

#include <algorithm>

#include <bzlib.h>

namespace kestrion::utils::bzip2 {

Outcome decompress_bounded(std::string_view input, uint64_t limit) {
    Outcome r;
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        r.status = Status::Corrupt;
        return r;
    }
    // Only a first guess, so that a small input with a large limit doesn't reserve the whole
    // limit.
    r.data.reserve(static_cast<std::size_t>(std::min<uint64_t>(limit, uint64_t{4} * input.size())));
    std::size_t fed = 0;
    char chunk[CHUNK];
    for (;;) {
        // Refilled only once the previous slice is used up; slicing also keeps the length within
        // the unsigned avail_in.
        if (bs.avail_in == 0 && fed < input.size()) {
            std::size_t n = std::min(INPUT_SLICE, input.size() - fed);
            bs.next_in = const_cast<char*>(input.data() + fed);
            bs.avail_in = static_cast<unsigned>(n);
            fed += n;
        }
        bs.next_out = chunk;
        bs.avail_out = CHUNK;
        int rc = BZ2_bzDecompress(&bs);
        std::size_t got = CHUNK - bs.avail_out;
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            r.status = Status::Corrupt;
            break;
        }
        if (got > 0) {
            r.produced += got;
            // Tested before the append, so data never outgrows the limit; output of exactly
            // `limit` bytes passes.
            if (r.produced > limit) {
                r.status = Status::TooLarge;
                break;
            }
            r.data.append(chunk, got);
        }
        if (rc == BZ_STREAM_END) break;
        // Everything fed and nothing more comes out: the stream was cut short.
        if (got == 0 && bs.avail_in == 0 && fed == input.size()) {
            r.status = Status::Corrupt;
            break;
        }
    }
    // Each way out of the loop leads here, which frees the decoder's state.
    BZ2_bzDecompressEnd(&bs);
    if (r.status != Status::Done) r.data.clear();
    return r;
}

}  // namespace kestrion::utils::bzip2
