#pragma once
// Bounded DEFLATE decoding (raw, zlib and gzip framing) over zlib, for every
// decompression of untrusted data: output is checked after each chunk, so at
// most one chunk beyond the limit is ever decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrion::utils::inflate {

enum class Framing : uint8_t {
    Raw,   // RFC 1951, no header
    Zlib,  // RFC 1950
    Gzip,  // RFC 1952, the first member only
};

enum class Status : uint8_t {
    Done,      // end of the stream, or the input ran out
    Corrupt,   // the decoder reported a data error
    TooLarge,  // the output passed the limit
};

struct Outcome {
    Status status = Status::Done;
    std::string data;           // the decoded bytes (only for Done)
    uint64_t produced = 0;      // bytes decoded, including the chunk that passed the limit
    std::size_t consumed = 0;   // input bytes the decoder took
    bool stream_end = false;    // the stream's end was reached (not merely the input's)
};

inline constexpr std::size_t CHUNK = 8192;

Outcome inflate_bounded(std::string_view input, Framing framing, uint64_t limit);

}  // namespace kestrion::utils::inflate
