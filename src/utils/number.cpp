/*
 * Parses unsigned decimal text strictly; the 32-bit form narrows the 64-bit result after a range
 * check.
 */
#include "utils/number.hpp"

#include <charconv>
#include <limits>

namespace kestrion::utils {

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Catches what is left after one "+" was removed: "+" alone and "++5" are both refused.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // Stopping early is a failure too, so "12x" gives nothing rather than 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    auto v = parse_u64(text);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

}  // namespace kestrion::utils
