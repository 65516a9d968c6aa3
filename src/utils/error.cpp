#include "utils/error.hpp"

#include <cstring>

namespace kestrion {

std::string Error::chain() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error system_error(int err) {
    // Same text as the C library's strerror, with the code the way the
    // standard library of the original tooling showed it.
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace kestrion
