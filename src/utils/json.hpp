#pragma once
// Reading JSON that comes from outside: the whole text must be one value,
// an object that names a key twice is refused, and nesting is bounded.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace kestrion::utils::json {

inline constexpr std::size_t MAX_DEPTH = 512;

// The error text says what was wrong and where.
Result<nlohmann::json> parse_strict(std::string_view text);

// Compact text of a value; bytes that are not UTF-8 become U+FFFD.
std::string dump_compact(const nlohmann::json& value);

}  // namespace kestrion::utils::json
