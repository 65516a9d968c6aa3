#include "scanner/normalize.hpp"

#include <algorithm>
#include <cstdint>

#include "scanner/php_tokenizer.hpp"
#include "utils/utf8.hpp"

namespace kestrion::scanner::normalize {

namespace {

using php_tokenizer::is_operator_byte;

// The next-side set without "!", "$" and ")".
inline bool is_prev_side_op(char c) { return c != '!' && c != '$' && c != ')' && is_operator_byte(c); }

// One code point gives one byte, so a ligature keeps only its first letter: U+00C6 gives 'A' and
// U+0153 gives 'o'.
struct Mapping {
    uint32_t cp;
    // Goes by shape where shape and sound differ: the Cyrillic U+0420 sounds like R but gives 'P'.
    // It can also be a space or punctuation, as for U+00A0.
    char ascii;
};

// Sorted by code point.
constexpr Mapping LOOKALIKES[] = {
    {0x00A0, ' '}, {0x00AB, '\"'}, {0x00B7, '.'}, {0x00BB, '\"'}, {0x00C0, 'A'}, {0x00C1, 'A'},
    {0x00C2, 'A'}, {0x00C3, 'A'}, {0x00C4, 'A'}, {0x00C5, 'A'}, {0x00C6, 'A'}, {0x00C7, 'C'}, {0x00C8, 'E'},
    {0x00C9, 'E'}, {0x00CA, 'E'}, {0x00CB, 'E'}, {0x00CC, 'I'}, {0x00CD, 'I'}, {0x00CE, 'I'}, {0x00CF, 'I'},
    {0x00D0, 'D'}, {0x00D1, 'N'}, {0x00D2, 'O'}, {0x00D3, 'O'}, {0x00D4, 'O'}, {0x00D5, 'O'}, {0x00D6, 'O'},
    {0x00D8, 'O'}, {0x00D9, 'U'}, {0x00DA, 'U'}, {0x00DB, 'U'}, {0x00DC, 'U'}, {0x00DD, 'Y'}, {0x00DE, 'P'},
    {0x00DF, 's'}, {0x00E0, 'a'}, {0x00E1, 'a'}, {0x00E2, 'a'}, {0x00E3, 'a'}, {0x00E4, 'a'}, {0x00E5, 'a'},
    {0x00E6, 'a'}, {0x00E7, 'c'}, {0x00E8, 'e'}, {0x00E9, 'e'}, {0x00EA, 'e'}, {0x00EB, 'e'}, {0x00EC, 'i'},
    {0x00ED, 'i'}, {0x00EE, 'i'}, {0x00EF, 'i'}, {0x00F0, 'd'}, {0x00F1, 'n'}, {0x00F2, 'o'}, {0x00F3, 'o'},
    {0x00F4, 'o'}, {0x00F5, 'o'}, {0x00F6, 'o'}, {0x00F8, 'o'}, {0x00F9, 'u'}, {0x00FA, 'u'}, {0x00FB, 'u'},
    {0x00FC, 'u'}, {0x00FD, 'y'}, {0x00FE, 'p'}, {0x00FF, 'y'}, {0x0100, 'A'}, {0x0101, 'a'}, {0x0102, 'A'},
    {0x0103, 'a'}, {0x0104, 'A'}, {0x0105, 'a'}, {0x0106, 'C'}, {0x0107, 'c'}, {0x0108, 'C'}, {0x0109, 'c'},
    {0x010A, 'C'}, {0x010B, 'c'}, {0x010C, 'C'}, {0x010D, 'c'}, {0x010E, 'D'}, {0x010F, 'd'}, {0x0110, 'D'},
    {0x0111, 'd'}, {0x0112, 'E'}, {0x0113, 'e'}, {0x0114, 'E'}, {0x0115, 'e'}, {0x0116, 'E'}, {0x0117, 'e'},
    {0x0118, 'E'}, {0x0119, 'e'}, {0x011A, 'E'}, {0x011B, 'e'}, {0x011C, 'G'}, {0x011D, 'g'}, {0x011E, 'G'},
    {0x011F, 'g'}, {0x0120, 'G'}, {0x0121, 'g'}, {0x0122, 'G'}, {0x0123, 'g'}, {0x0124, 'H'}, {0x0125, 'h'},
    {0x0126, 'H'}, {0x0127, 'h'}, {0x0128, 'I'}, {0x0129, 'i'}, {0x012A, 'I'}, {0x012B, 'i'}, {0x012C, 'I'},
    {0x012D, 'i'}, {0x012E, 'I'}, {0x012F, 'i'}, {0x0130, 'I'}, {0x0131, 'i'}, {0x0132, 'I'}, {0x0133, 'i'},
    {0x0134, 'J'}, {0x0135, 'j'}, {0x0136, 'K'}, {0x0137, 'k'}, {0x0138, 'k'}, {0x0139, 'L'}, {0x013A, 'l'},
    {0x013B, 'L'}, {0x013C, 'l'}, {0x013D, 'L'}, {0x013E, 'l'}, {0x013F, 'L'}, {0x0140, 'l'}, {0x0141, 'L'},
    {0x0142, 'l'}, {0x0143, 'N'}, {0x0144, 'n'}, {0x0145, 'N'}, {0x0146, 'n'}, {0x0147, 'N'}, {0x0148, 'n'},
    {0x0149, 'n'}, {0x014A, 'N'}, {0x014B, 'n'}, {0x014C, 'O'}, {0x014D, 'o'}, {0x014E, 'O'}, {0x014F, 'o'},
    {0x0150, 'O'}, {0x0151, 'o'}, {0x0152, 'O'}, {0x0153, 'o'}, {0x0154, 'R'}, {0x0155, 'r'}, {0x0156, 'R'},
    {0x0157, 'r'}, {0x0158, 'R'}, {0x0159, 'r'}, {0x015A, 'S'}, {0x015B, 's'}, {0x015C, 'S'}, {0x015D, 's'},
    {0x015E, 'S'}, {0x015F, 's'}, {0x0160, 'S'}, {0x0161, 's'}, {0x0162, 'T'}, {0x0163, 't'}, {0x0164, 'T'},
    {0x0165, 't'}, {0x0166, 'T'}, {0x0167, 't'}, {0x0168, 'U'}, {0x0169, 'u'}, {0x016A, 'U'}, {0x016B, 'u'},
    {0x016C, 'U'}, {0x016D, 'u'}, {0x016E, 'U'}, {0x016F, 'u'}, {0x0170, 'U'}, {0x0171, 'u'}, {0x0172, 'U'},
    {0x0173, 'u'}, {0x0174, 'W'}, {0x0175, 'w'}, {0x0176, 'Y'}, {0x0177, 'y'}, {0x0178, 'Y'}, {0x0179, 'Z'},
    {0x017A, 'z'}, {0x017B, 'Z'}, {0x017C, 'z'}, {0x017D, 'Z'}, {0x017E, 'z'}, {0x017F, 's'}, {0x01A0, 'O'},
    {0x01A1, 'o'}, {0x01AF, 'U'}, {0x01B0, 'u'}, {0x01CD, 'A'}, {0x01CE, 'a'}, {0x01CF, 'I'}, {0x01D0, 'i'},
    {0x01D1, 'O'}, {0x01D2, 'o'}, {0x01D3, 'U'}, {0x01D4, 'u'}, {0x01D5, 'U'}, {0x01D6, 'u'}, {0x01D7, 'U'},
    {0x01D8, 'u'}, {0x01D9, 'U'}, {0x01DA, 'u'}, {0x01DB, 'U'}, {0x01DC, 'u'}, {0x01DE, 'A'}, {0x01DF, 'a'},
    {0x01E0, 'A'}, {0x01E1, 'a'}, {0x01EA, 'O'}, {0x01EB, 'o'}, {0x01EC, 'O'}, {0x01ED, 'o'}, {0x01F4, 'G'},
    {0x01F5, 'g'}, {0x01F8, 'N'}, {0x01F9, 'n'}, {0x01FA, 'A'}, {0x01FB, 'a'}, {0x0218, 'S'}, {0x0219, 's'},
    {0x021A, 'T'}, {0x021B, 't'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'},
    {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'},
    {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'},
    {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x0405, 'S'}, {0x0406, 'I'},
    {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'},
    {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'}, {0x0430, 'a'},
    {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'},
    {0x0456, 'i'}, {0x0458, 'j'}, {0x1E60, 'S'}, {0x1E61, 's'}, {0x1E6A, 'T'}, {0x1E6B, 't'}, {0x2010, '-'},
    {0x2011, '-'}, {0x2013, '-'}, {0x2014, '-'}, {0x2018, '\''}, {0x2019, '\''}, {0x201A, ','},
    {0x201C, '\"'}, {0x201D, '\"'}, {0x201E, '\"'}, {0x2022, '*'}, {0x2026, '.'}, {0x2212, '-'},
};

// Compares each entry with the one before it; >= also turns down a code point listed twice.
constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < std::size(LOOKALIKES); ++i)
        if (LOOKALIKES[i - 1].cp >= LOOKALIKES[i].cp) return false;
    return true;
}
// An entry added out of order stops the build here; otherwise the binary search could miss entries
// without any sign.
static_assert(sorted_and_unique());

}  // namespace

// Folding works on the raw bytes and the UTF-8 repair comes after it. White space in HTML outside
// the tags is not folded, and what follows a __halt_compiler(); statement is appended as it was.
// The folded result may still borrow from content, so the repaired string is made before this
// statement ends.
std::string strip_php_whitespace(std::string_view content) {
    return utils::utf8::to_string_lossy(php_tokenizer::PhpTokenizer::normalize(content).view());
}

std::string normalize_php_content(std::string_view bytes) { return normalize_php_content_bytes(bytes); }

// Needs no valid UTF-8. Bytes are only dropped, never added, so the one reservation is enough.
std::string normalize_php_content_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        char c = s[i];
        if (c == '@') {
            ++i;
        } else if (c == ' ') {
            // Every space of a run has the same neighbours, so the run goes or stays whole.
            std::size_t j = i;
            while (j < n && s[j] == ' ') ++j;
            // Both neighbours are read from the input, not from out, so an at-sign beside the run
            // counts as its neighbour although it is dropped itself. At either end of the text
            // only the other side decides. After ")" the run goes only when an operator byte
            // follows it.
            bool drop = (j < n && is_operator_byte(s[j])) || (i > 0 && is_prev_side_op(s[i - 1]));
            // A run that stays keeps its full length; it is not folded to one space.
            if (!drop) out.append(j - i, ' ');
            i = j;
        } else {
            // Tabs and line ends come through here too: only the space character is ever weighed
            // against its neighbours.
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// The whole string is checked, not just its start: a good first character followed by a broken
// byte gives nullopt, while further valid characters are ignored.
std::optional<char32_t> decode_utf8_char(std::string_view bytes) {
    if (bytes.empty() || !utils::utf8::is_valid(bytes)) return std::nullopt;
    char32_t cp;
    utils::utf8::sequence_at(bytes, 0, cp);
    return cp;
}

// Plain ASCII input gives nullopt as well, since the table starts at U+00A0; a caller has to keep
// such a character itself.
std::optional<char> transliterate_to_latin(char32_t c) {
    uint32_t cp = c;
    // The fullwidth forms lie in the order of ASCII 0x21 to 0x7E, so a subtraction replaces table
    // entries: 0xFF21 - 0xFEE0 = 0x41, 'A'.
    if (cp >= 0xFF01 && cp <= 0xFF5E) return static_cast<char>(cp - 0xFEE0);
    auto it = std::lower_bound(std::begin(LOOKALIKES), std::end(LOOKALIKES), cp,
                               [](const Mapping& m, uint32_t v) { return m.cp < v; });
    // The search stops at the first entry not below cp, which may be another character: U+00D7 is
    // not listed and lands on U+00D8, so without the equality test it would give 'O'.
    if (it != std::end(LOOKALIKES) && it->cp == cp) return it->ascii;
    return std::nullopt;
}

}  // namespace kestrion::scanner::normalize
