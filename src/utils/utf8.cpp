/*
 * Decodes, checks, repairs and trims UTF-8 in string views. Decoding rests on sequence_at, which
 * returns 0 for bytes that form no valid sequence; each caller picks its own answer to that: stop,
 * replace or step over. Validation and lossy conversion first jump over ASCII runs with
 * ascii_prefix and decode one character where a run ends. The trimming functions and first_word
 * return views into their argument, so the underlying bytes must outlive the result.
 */
#include "utils/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kestrion::utils::utf8 {
namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

inline unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// Length of the longest prefix of an invalid sequence at s[i] that could start
// a valid one (at least 1): the unit that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    unsigned char c = byte_at(s, i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes how many bytes follow and, for E0, ED, F0 and F4, narrows the second one
    // to shut out overlong forms, surrogates and values above U+10FFFF. E0 80 thus gives 1, as 80
    // is below A0, while F0 9F 98 followed by a letter gives 3.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return 1;
    std::size_t n = 1;
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        unsigned char b = byte_at(s, i + n);
        if (b < lo || b > hi) break;
        // The narrowed range applies to the second byte alone; later ones may be anything from 80
        // to BF.
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return n;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

void append_code_point(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The index must be inside the view. When 0 is returned, cp may hold a partial value and must be
// ignored.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = byte_at(s, i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t min;
    // The lead byte gives the length and the top bits of the value; min is the smallest value that
    // needs that length.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte_at(s, i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
    }
    // An overlong form such as C0 80 decodes to 0, below its minimum of 0x80, and is refused here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::size_t ascii_prefix(std::string_view s, std::size_t from) {
    std::size_t i = from;
    const std::size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // Copied rather than read through a cast pointer, since the address may be unaligned.
        std::memcpy(&w, s.data() + i, 8);
        // One of these eight bytes is not ASCII; the byte loop below finds which, and also handles
        // a tail shorter than eight.
        if (w & HIGH_BITS) break;
    }
    while (i < n && byte_at(s, i) < 0x80) ++i;
    return i;
}

std::string to_string_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = ascii_prefix(s, i);
        out.append(s.substr(i, run - i));
        i = run;
        if (i >= s.size()) break;
        char32_t cp;
        if (std::size_t n = sequence_at(s, i, cp)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            append_code_point(out, REPLACEMENT);
            // At least 1, so the loop moves on even at a stray continuation byte.
            i += maximal_subpart(s, i);
        }
    }
    return out;
}

bool is_valid(std::string_view s) { return valid_up_to(s) == s.size(); }

std::size_t valid_up_to(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        i = ascii_prefix(s, i);
        if (i == s.size()) break;
        char32_t cp;
        std::size_t n = sequence_at(s, i, cp);
        if (n == 0) return i;
        i += n;
    }
    return s.size();
}

std::string_view trim_start(std::string_view s) {
    std::size_t begin = 0;
    char32_t cp;
    while (begin < s.size()) {
        // A lone byte 85 is invalid and stops the trimming, while C2 85 is U+0085 and is removed.
        std::size_t n = sequence_at(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    return s.substr(begin);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    char32_t cp;
    while (end > 0) {
        // Back up to the lead byte of the last character (at most 4 bytes).
        std::size_t lead = end - 1;
        while (lead > 0 && end - lead < 4 && (byte_at(s, lead) & 0xC0) == 0x80) --lead;
        std::size_t n = sequence_at(s, lead, cp);
        // The decoded character must end exactly at the current end. For a space followed by a
        // stray 80, lead falls on the space, whose length of 1 does not reach the end, so nothing
        // is trimmed.
        if (n == 0 || lead + n != end || !is_white_space(cp)) break;
        end = lead;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view first_word(std::string_view s) {
    s = trim(s);
    std::size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        std::size_t n = sequence_at(s, i, cp);
        if (n && is_white_space(cp)) break;
        // An invalid byte counts as part of the word; stepping by 1 keeps the loop going.
        i += n ? n : 1;
    }
    return s.substr(0, i);
}

}  // namespace kestrion::utils::utf8
