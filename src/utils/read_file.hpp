#pragma once
// Whole-file reading for small inputs the run loads once (signature
// database, URL lists and the like).

#include <string>

#include "utils/error.hpp"

namespace kestrion::utils {

// The file's bytes; the error is the system error of open or read.
Result<std::string> read_file(const std::string& path);

}  // namespace kestrion::utils
