#pragma once
// A streaming zip writer on zlib: Deflate entries read from descriptors the
// caller opened, written to a descriptor the caller created, all entries with
// one UTC timestamp and by default one Unix mode, no encryption. Entries of 4 GiB or more
// are refused (no zip64 entries); zip64 end records are written only when the
// entry count or the archive's offsets outgrow the classic fields.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <zlib.h>

#include "utils/error.hpp"

namespace kestrion::utils::zip {

class Writer {
public:
    // `out` must be positioned at its start and stay open until finish().
    Writer(int out, time_t when, uint32_t unix_mode, int level);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool has(const std::string& name) const { return names_.contains(name); }
    // Streams `src` from its current position into a new entry, with its own
    // Unix mode when one is given. A name already in the archive is refused.
    Result<void> add(const std::string& name, int src, std::optional<uint32_t> unix_mode = std::nullopt);
    // Central directory and end records.
    Result<void> finish();

private:
    struct Entry {
        std::string name;
        uint64_t offset = 0;
        uint32_t flags = 0, crc = 0, csize = 0, usize = 0;
        uint32_t unix_mode = 0;
    };
    Result<void> emit(std::string_view bytes);
    Result<void> flush();

    int fd_;
    uint16_t dos_time_ = 0, dos_date_ = 0;
    uint32_t unix_mode_;
    int level_;
    uint64_t offset_ = 0;
    std::string buf_;
    std::vector<Entry> entries_;
    std::unordered_set<std::string> names_;
    z_stream z_{};
    bool z_ready_ = false;
    std::vector<unsigned char> in_, out_;
};

}  // namespace kestrion::utils::zip
