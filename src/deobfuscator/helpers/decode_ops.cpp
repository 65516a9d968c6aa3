/*
 * Converts between raw bytes and UTF-8 text that holds one character per byte, and decodes base64
 * leniently. The two directions pair up: bytes_as_latin1 widens each high byte to two, and
 * latin1_to_bytes narrows it again. bytes_to_latin1 leaves valid UTF-8 as it is, so its result
 * doesn't reveal which case applied.
 */
#include "deobfuscator/helpers/decode_ops.hpp"

#include <cstdint>

#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::helpers::decode_ops {

namespace {

inline bool is_alphabet_or_pad(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

std::optional<std::string> decode_strict(std::string_view s) {
    auto r = utils::base64::decode(s);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

std::string bytes_to_latin1(std::string_view bytes) {
    if (utils::utf8::is_valid(bytes)) return std::string(bytes);
    return bytes_as_latin1(bytes);
}

std::string bytes_as_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Byte 0xE9 becomes 0xC3 0xA9, the UTF-8 form of U+00E9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string latin1_to_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        char32_t cp;
        std::size_t n = utils::utf8::sequence_at(text, i, cp);
        if (n == 0) {
            out.push_back(text[i++]);
        } else {
            // Code points above 0xFF lose their high bits: U+20AC gives 0xAC. Bytes that don't
            // decode are copied unchanged above.
            out.push_back(static_cast<char>(cp & 0xFF));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
    // Tries the text as given, then without foreign characters, then with its padding rebuilt.
    if (auto r = decode_strict(text)) return r;
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (is_alphabet_or_pad(c)) kept.push_back(c);
    if (kept.empty()) return std::nullopt;
    if (auto r = decode_strict(kept)) return r;
    while (!kept.empty() && kept.back() == '=') kept.pop_back();
    std::size_t rem = kept.size() % 4;
    if (rem == 0) return std::nullopt;
    // "QUI" has remainder 3 and becomes "QUI=", which decodes to "AB".
    kept.append(4 - rem, '=');
    return decode_strict(kept);
}

}  // namespace kestrion::deobfuscator::helpers::decode_ops
