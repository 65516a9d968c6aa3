#pragma once
// Reading unsigned decimal numbers from text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrion::utils {

// Digits 0-9 only, with one optional leading "+": no blanks, no other sign,
// no base prefixes ("010" is ten). None on anything else or on overflow.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace kestrion::utils
