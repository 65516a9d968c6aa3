#pragma once
// Bounded bzip2 decoding over libbz2, for decompressing untrusted data: the
// output is checked after each chunk, so at most one chunk beyond the limit
// is ever decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrion::utils::bzip2 {

enum class Status : uint8_t {
    Done,      // the end of the first stream was reached
    Corrupt,   // a data error, or the input ended before the stream did
    TooLarge,  // the output passed the limit
};

struct Outcome {
    Status status = Status::Done;
    std::string data;       // the decoded bytes (only for Done)
    uint64_t produced = 0;  // bytes decoded, including the chunk that passed the limit
};

inline constexpr std::size_t CHUNK = 8192;
inline constexpr std::size_t INPUT_SLICE = 8192;

// Decodes the first stream of `input`; bytes after it are ignored.
Outcome decompress_bounded(std::string_view input, uint64_t limit);

}  // namespace kestrion::utils::bzip2
