#pragma once
// SHA-256 digests of file contents, and the MD5 and SHA-1 digests of PHP's md5 and sha1.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace kestrion::utils {

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// MD5 (32 digits) and SHA-1 (40 digits), lower-case hexadecimal, for the PHP
// functions of those names.
std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

enum class Digest : uint8_t { Md5, Sha1, Sha256 };
// The raw digest of `bytes`: 16, 20 or 32 bytes.
std::string digest(Digest kind, std::string_view bytes);

// True for exactly 64 lower-case hexadecimal digits, the form of sha256_hex.
bool is_sha256_hex(std::string_view text);

struct StreamedHash {
    std::array<unsigned char, 32> digest{};
    uint64_t size = 0;       // bytes read
    uint64_t hashed_at = 0;  // wall clock at the start, Unix seconds
    bool is_elf = false;     // the first four bytes were 0x7F "ELF"
};

// Hashes `file` from its current position up to `limit` bytes, in 64 KiB
// chunks; the descriptor is closed on return. A read error comes back as the
// system error.
Result<StreamedHash> stream_content_hash(UniqueFd file, uint64_t limit);

}  // namespace kestrion::utils
