#include "utils/bytes.hpp"

#include <cstring>
#include <string>

namespace kestrion::utils::bytes {

namespace {

// Needles up to this length are searched with the plain search, whose cost
// is at most this many comparisons a position, and which stops reading at its
// match (a call that may read the rest of the haystack costs that much under
// the address sanitizer, whatever the match).
constexpr std::size_t SHORT_NEEDLE = 32;

}  // namespace

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return npos;
    if (needle.empty()) return from;
    if (needle.size() > hay.size() - from) return npos;
    if (needle.size() <= SHORT_NEEDLE) return hay.find(needle, from);
    // glibc's memmem stays linear (two-way for long needles).
    const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : npos;
}

PairIndex::PairIndex(std::string_view text) : pairs_(std::make_unique<std::bitset<65536>>()) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        pairs_->set(static_cast<unsigned char>(text[i]) * 256u + static_cast<unsigned char>(text[i + 1]));
}

std::size_t rfind(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return npos;
    if (needle.size() <= SHORT_NEEDLE) return hay.rfind(needle);
    // The last match is the first one of the reversed needle in the reversed
    // haystack.
    const std::string rev_hay(hay.rbegin(), hay.rend()), rev_needle(needle.rbegin(), needle.rend());
    const std::size_t p = find(rev_hay, rev_needle);
    return p == npos ? npos : hay.size() - needle.size() - p;
}

}  // namespace kestrion::utils::bytes
