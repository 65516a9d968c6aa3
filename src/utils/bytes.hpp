#pragma once
// Substring search on byte strings in time linear in the haystack and the
// needle, whatever the bytes: the standard library's find compares the whole
// needle again at every position, so a long needle that almost matches
// everywhere costs the product of the two lengths.

#include <bitset>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kestrion::utils::bytes {

inline constexpr std::size_t npos = std::string_view::npos;

// The first position at or after `from` where `needle` occurs, or npos. An
// empty needle is found at `from` when `from` is within the haystack.
std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0);
// The last position where `needle` occurs, or npos (an empty needle: the
// haystack's length).
std::size_t rfind(std::string_view hay, std::string_view needle);
// Whether `needle` occurs in `hay`.
inline bool contains(std::string_view hay, std::string_view needle) { return find(hay, needle) != npos; }
// The same with ASCII letters of either case alike.
bool contains_ascii_caseless(std::string_view hay, std::string_view needle);

// The pairs of adjacent bytes of one text: a needle whose first two bytes
// never meet in the text does not occur in it, which many needles tried on
// one long text learn without reading it again.
class PairIndex {
public:
    explicit PairIndex(std::string_view text);
    // False only when `needle` (two bytes or more) cannot occur in the text.
    bool may_contain(std::string_view needle) const {
        return needle.size() < 2 || (*pairs_)[static_cast<unsigned char>(needle[0]) * 256u + static_cast<unsigned char>(needle[1])];
    }

private:
    std::unique_ptr<std::bitset<65536>> pairs_;
};

}  // namespace kestrion::utils::bytes
