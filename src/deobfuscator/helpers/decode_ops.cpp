#include "deobfuscator/helpers/decode_ops.hpp"

#include <array>
#include <cstdint>

#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::helpers::decode_ops {

namespace {

constexpr int8_t NOT_B64 = -1;

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = NOT_B64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto VALUE = make_table();

inline int8_t value_of(char c) { return VALUE[static_cast<uint8_t>(c)]; }

// Canonical base64 only: length a multiple of four, at most two "=" and only
// at the end, zero bits in the unused low bits of the last data character.
std::optional<std::string> decode_strict(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
    const std::size_t data_len = s.size() - pad;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        int8_t v = value_of(s[i]);
        if (v == NOT_B64) return std::nullopt;  // also an "=" inside the text or a third "="
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string bytes_to_latin1(std::string_view bytes) {
    if (utils::utf8::is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) utils::utf8::append_code_point(out, static_cast<uint8_t>(c));
    return out;
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
    if (auto r = decode_strict(text)) return r;
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (value_of(c) != NOT_B64 || c == '=') kept.push_back(c);
    if (kept.empty()) return std::nullopt;
    if (auto r = decode_strict(kept)) return r;
    while (!kept.empty() && kept.back() == '=') kept.pop_back();
    std::size_t rem = kept.size() % 4;
    if (rem == 0) return std::nullopt;
    kept.append(4 - rem, '=');
    return decode_strict(kept);
}

}  // namespace kestrion::deobfuscator::helpers::decode_ops
