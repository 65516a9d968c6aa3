#pragma once
// Replacing a small output file (reports, progress file) in one step.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::utils {

// Writes `bytes` to a fresh ".tmp" + six random letters or digits file (mode
// 0600, created exclusively) in the target's directory and renames it over
// `path`. When any of that fails the temporary file is removed and `path` is
// written directly (never through a final symbolic link, only a regular
// file), keeping its mode; only that fallback's failure is returned. A
// device, FIFO or socket at `path` is never replaced nor written.
Result<void> atomic_write(const std::string& path, std::string_view bytes);

// The name such a temporary file would get, in `dir` ("" for the current
// directory): ".tmp" followed by six characters from A-Z, a-z and 0-9.
std::string temp_name_in(std::string_view dir);

}  // namespace kestrion::utils
