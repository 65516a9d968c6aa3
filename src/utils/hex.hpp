#pragma once
// Lower-case hexadecimal text of bytes, high nibble first: the form in which
// digests travel to the cloud services and into the reports.

#include <string>
#include <string_view>

namespace kestrion::utils::hex {

std::string encode(std::string_view bytes);

}  // namespace kestrion::utils::hex
