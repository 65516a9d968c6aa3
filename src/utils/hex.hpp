#pragma once
// Lower-case hexadecimal text of bytes, high nibble first: the form in which
// digests travel to the cloud services and into the reports.

#include <string>
#include <string_view>

namespace kestrion::utils::hex {

std::string encode(std::string_view bytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kestrion::utils::hex
