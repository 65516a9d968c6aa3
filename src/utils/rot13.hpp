#pragma once

#include <string>

namespace kestrion::utils {

// ROT13 over ASCII letters; every other byte is left as it is.
void rot13_in_place(std::string& bytes);

}  // namespace kestrion::utils
