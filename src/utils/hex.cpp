/*
 * Looks up each half of a byte in a digit table: 0xA7 gives "a7".
 */
#include "utils/hex.hpp"

namespace kestrion::utils::hex {

std::string encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return out;
}

}  // namespace kestrion::utils::hex
