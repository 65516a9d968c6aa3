/*
 * Converts between bytes and base64 text with one alphabet string and a reverse table built from
 * it at compile time. Both decoders settle only length and padding, then pass the number of data
 * characters to one shared loop, which checks each character and rebuilds the bytes.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

namespace kestrion::utils::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t NONE = -1;

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = NONE;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto VALUES = make_values();

}  // namespace

std::string encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // The inner cast matters where char is signed: 0xFF would otherwise widen to 0xFFFFFFFF and
    // spill over the neighbouring bytes of v.
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // A lone "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, hence "TQ==".
    if (size_t rest = in.size() - i) {
        uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// Decodes the data characters; `trailing_bits` allows non-zero unused bits
// in the last one.
Result<std::string> decode_data(std::string_view s, size_t data, bool trailing_bits) {
    std::string out;
    out.reserve(data / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data; ++i) {
        int8_t v = VALUES[static_cast<uint8_t>(s[i])];
        if (v == NONE) {
            if (s[i] == '=') return failf("Invalid padding at offset {}", i);
            return failf("Invalid byte 0x{:02x} at offset {}", static_cast<uint8_t>(s[i]), i);
        }
        // acc is not cleared: old bits shift out at the top, and `bits` counts the low ones still
        // unwritten.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "TR==" leaves four bits, 0001: strict decoding rejects it, lenient decoding returns "M".
    if (!trailing_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return failf("Invalid last symbol at offset {} (non-zero trailing bits)", data - 1);
    return out;
}

}  // namespace

Result<std::string> decode(std::string_view s) {
    if (s.size() % 4 != 0) return failf("Invalid input length {}", s.size());
    size_t pad = 0;
    // At most two signs count as padding; a third stays among the data and fails there.
    if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
    return decode_data(s, s.size() - pad, false);
}

Result<std::string> decode_lenient(std::string_view s) {
    size_t pad = 0;
    while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    const size_t data = s.size() - pad;
    // One character carries six bits, too few for a byte.
    if (data % 4 == 1) return failf("Invalid input length {}", data);
    // "TQ=" fails here, as 2 + 1 is not 4.
    if (pad > 0 && (data % 4 == 0 || data % 4 + pad != 4)) return failf("Invalid padding at offset {}", data);
    return decode_data(s, data, true);
}

}  // namespace kestrion::utils::base64
