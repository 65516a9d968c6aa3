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

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_caseless(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool contains_ascii_caseless(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    if (needle.size() > SHORT_NEEDLE) {
        std::string h(hay), n(needle);
        for (char& c : h) c = ascii_lower(c);
        for (char& c : n) c = ascii_lower(c);
        return contains(h, n);
    }
    // Candidates are the places of one byte of the needle, found by memchr:
    // a byte that is no letter when there is one (it has one case, and digits
    // and punctuation are rarer in text than letters), else the first letter
    // in either case. Each candidate costs at most the needle's length.
    auto is_letter = [](char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; };
    std::size_t k = 0;
    while (k < needle.size() && is_letter(needle[k])) ++k;
    if (k == needle.size()) k = 0;
    const char lower = ascii_lower(needle[k]);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    // The anchor at p means a match would start at p - k, which lies in [0, last].
    const std::size_t last = hay.size() - needle.size();
    auto next = [&](char c, std::size_t from) -> std::size_t {
        if (from > last + k) return npos;
        const void* p = std::memchr(hay.data() + from, c, last + k - from + 1);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : npos;
    };
    std::size_t at_lower = next(lower, k);
    std::size_t at_upper = upper == lower ? npos : next(upper, k);
    while (at_lower != npos || at_upper != npos) {
        const bool from_lower = at_upper == npos || (at_lower != npos && at_lower < at_upper);
        const std::size_t at = from_lower ? at_lower : at_upper;
        if (equal_ascii_caseless(hay.substr(at - k, needle.size()), needle)) return true;
        if (from_lower) at_lower = next(lower, at + 1);
        else at_upper = next(upper, at + 1);
    }
    return false;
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
