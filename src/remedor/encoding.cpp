/*
 * Converts file bytes between UTF-8 and the two byte orders of UTF-16 and UTF-32, entirely in
 * memory and with no state kept between calls. The value from detect_encoding selects the decoder
 * in to_utf8 and, after the text is changed, the encoder in from_utf8, so both must get the same
 * one. from_utf8 also needs the bytes as first read, since the decoded text no longer shows
 * whether a mark was there. bytes_to_string_byte_preserving stands apart and takes no encoding.
 */
#include "remedor/encoding.hpp"

#include "utils/utf8.hpp"

namespace kestrion::remedor::encoding {

namespace {

namespace utf8 = utils::utf8;

constexpr std::string_view BOM_UTF8 = "\xEF\xBB\xBF";
constexpr std::string_view BOM_UTF16LE = "\xFF\xFE";
constexpr std::string_view BOM_UTF16BE = "\xFE\xFF";
// The explicit length keeps the zero bytes. Measured as a C string, this mark would shrink to the
// UTF-16LE one, and the big-endian mark below would be empty and match every input.
constexpr std::string_view BOM_UTF32LE{"\xFF\xFE\x00\x00", 4};
constexpr std::string_view BOM_UTF32BE{"\x00\x00\xFE\xFF", 4};

std::string_view bom_of(TextEncoding e) {
    switch (e) {
        case TextEncoding::Utf8: return BOM_UTF8;
        case TextEncoding::Utf16Le: return BOM_UTF16LE;
        case TextEncoding::Utf16Be: return BOM_UTF16BE;
        case TextEncoding::Utf32Le: return BOM_UTF32LE;
        case TextEncoding::Utf32Be: return BOM_UTF32BE;
    }
    return {};
}

// Goes through uint8_t because plain char may be signed: 0xFF would then compare as -1 and spoil
// the shifts. The index is not checked, so callers test the size first.
inline uint8_t at(std::string_view s, std::size_t i) { return static_cast<uint8_t>(s[i]); }

void put16(std::string& out, uint16_t u, bool le) {
    if (le) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    } else {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
}

void put32(std::string& out, uint32_t u, bool le) {
    for (int i = 0; i < 4; ++i) {
        int shift = le ? 8 * i : 8 * (3 - i);
        out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
}

std::optional<std::string> utf16_to_utf8(std::string_view b, bool le) {
    if (b.size() % 2 != 0) return std::nullopt;
    // Only the mark of the chosen byte order is skipped.
    std::size_t i = b.starts_with(le ? BOM_UTF16LE : BOM_UTF16BE) ? 2 : 0;
    auto unit = [&](std::size_t k) -> uint16_t {
        return le ? static_cast<uint16_t>(at(b, k) | (at(b, k + 1) << 8))
                  : static_cast<uint16_t>((at(b, k) << 8) | at(b, k + 1));
    };
    std::string out;
    out.reserve(b.size() / 2 + b.size() / 4);
    while (i < b.size()) {
        uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The high surrogate was the last unit, so there is no second half to read.
            if (i >= b.size()) return std::nullopt;
            uint32_t lo = unit(i);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            i += 2;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        utf8::append_code_point(out, u);
    }
    return out;
}

std::string utf32_to_utf8(std::string_view b, bool le) {
    std::size_t i = b.starts_with(le ? BOM_UTF32LE : BOM_UTF32BE) ? 4 : 0;
    std::string out;
    out.reserve(b.size() / 4 + 16);
    for (; i + 4 <= b.size(); i += 4) {
        // Each byte is widened before its shift, since a byte promoted to int could be shifted
        // into the sign bit by 24.
        uint32_t u = le ? (uint32_t(at(b, i)) | uint32_t(at(b, i + 1)) << 8 | uint32_t(at(b, i + 2)) << 16 |
                           uint32_t(at(b, i + 3)) << 24)
                        : (uint32_t(at(b, i)) << 24 | uint32_t(at(b, i + 1)) << 16 | uint32_t(at(b, i + 2)) << 8 |
                           uint32_t(at(b, i + 3)));
        utf8::append_code_point(out, u);  // non-scalar units become U+FFFD
    }
    return out;
}

}  // namespace

TextEncoding detect_encoding(std::string_view b) {
    const std::size_t n = b.size();
    if (n < 2) return TextEncoding::Utf8;
    // The UTF-16LE mark is also the start of the UTF-32LE one, so the next two bytes decide.
    // UTF-16LE text whose first character after the mark is U+0000 therefore counts as UTF-32LE.
    if (at(b, 0) == 0xFF && at(b, 1) == 0xFE) {
        return (n >= 4 && at(b, 2) == 0 && at(b, 3) == 0) ? TextEncoding::Utf32Le : TextEncoding::Utf16Le;
    }
    if (n >= 4 && b.starts_with(BOM_UTF32BE)) return TextEncoding::Utf32Be;
    if (n >= 3 && b.starts_with(BOM_UTF8)) return TextEncoding::Utf8;
    if (at(b, 0) == 0xFE && at(b, 1) == 0xFF) return TextEncoding::Utf16Be;
    if (n < 4) return TextEncoding::Utf8;
    auto z = [&](std::size_t i) { return at(b, i) == 0; };
    // Without a mark, the zero positions in the first two characters decide: 41 00 42 00 is
    // UTF-16LE, 00 41 00 42 is UTF-16BE. UTF-32 needs eight bytes to show two characters, so a
    // lone 41 00 00 00 stays Utf8.
    if (!z(0) && z(1)) {
        if (n >= 8 && z(2) && z(3) && !z(4) && z(5) && z(6) && z(7)) return TextEncoding::Utf32Le;
        if (!z(2) && z(3)) return TextEncoding::Utf16Le;
    } else if (z(0) && !z(1)) {
        if (z(2) && !z(3)) return TextEncoding::Utf16Be;
    } else if (z(0) && z(1)) {
        if (n >= 8 && z(2) && !z(3) && z(4) && z(5) && z(6) && !z(7)) return TextEncoding::Utf32Be;
    }
    return TextEncoding::Utf8;
}

std::optional<std::string> to_utf8(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            if (bytes.starts_with(BOM_UTF8)) bytes.remove_prefix(3);
            return std::string(bytes);
        case TextEncoding::Utf16Le: return utf16_to_utf8(bytes, true);
        case TextEncoding::Utf16Be: return utf16_to_utf8(bytes, false);
        case TextEncoding::Utf32Le:
        case TextEncoding::Utf32Be:
            if (bytes.size() % 4 != 0) return std::nullopt;
            return utf32_to_utf8(bytes, encoding == TextEncoding::Utf32Le);
    }
    return std::nullopt;
}

std::string from_utf8(std::string_view cleaned, TextEncoding encoding, std::string_view original) {
    std::string out;
    std::string_view bom = bom_of(encoding);
    bool had_bom = original.starts_with(bom);
    // UTF-8 is copied as it stands, invalid bytes included; only the wider encodings need
    // decodable text.
    if (encoding == TextEncoding::Utf8) {
        out.reserve(cleaned.size() + 3);
        if (had_bom) out.append(bom);
        out.append(cleaned);
        return out;
    }
    const bool wide = encoding == TextEncoding::Utf32Le || encoding == TextEncoding::Utf32Be;
    const bool le = encoding == TextEncoding::Utf16Le || encoding == TextEncoding::Utf32Le;
    out.reserve(cleaned.size() * (wide ? 4 : 2) + 4);
    if (had_bom) out.append(bom);
    // Declared outside the branch because cleaned may view it until the loop ends.
    std::string lossy;
    // The loop below advances by the length sequence_at returns, which is 0 for an invalid
    // sequence, so invalid text would never let it finish.
    if (!utf8::is_valid(cleaned)) {
        lossy = utf8::to_string_lossy(cleaned);
        cleaned = lossy;
    }
    std::size_t i = 0;
    while (i < cleaned.size()) {
        char32_t cp;
        i += utf8::sequence_at(cleaned, i, cp);
        if (wide) {
            put32(out, cp, le);
        } else if (cp >= 0x10000) {
            // The reverse of the pairing in utf16_to_utf8: U+1F600 leaves v = 0xF600, written as
            // D83D and DE00.
            uint32_t v = cp - 0x10000;
            put16(out, static_cast<uint16_t>(0xD800 + (v >> 10)), le);
            put16(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), le);
        } else {
            put16(out, static_cast<uint16_t>(cp), le);
        }
    }
    return out;
}

std::string bytes_to_string_byte_preserving(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        if (std::size_t len = utf8::sequence_at(bytes, i, cp)) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // Only one byte is consumed, so a valid sequence starting at the next byte is still
            // recognised: 61 FF 62 becomes 61 C3 BF 62.
            utf8::append_code_point(out, at(bytes, i));
            ++i;
        }
    }
    return out;
}

}  // namespace kestrion::remedor::encoding
