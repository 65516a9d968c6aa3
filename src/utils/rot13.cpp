/*
 * Rotates ASCII letters by 13 places within their case, so a second pass restores the text.
 */
#include "utils/rot13.hpp"

namespace kestrion::utils {

void rot13_in_place(std::string& bytes) {
    for (char& c : bytes) {
        if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) c = static_cast<char>(c + 13);
        else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) c = static_cast<char>(c - 13);
    }
}

}  // namespace kestrion::utils
