#pragma once
// --decode: prints one file's whitespace-stripped, normalised PHP text.

#include <string>

namespace kestrion::malvorn {

// Writes the text to standard output with no line end added and returns the
// exit status: 0, or 1 when the file can't be read or is not valid UTF-8
// (with "Warning: cannot read '{}': {}" on standard error).
int run_decode_mode(const std::string& path);

}  // namespace kestrion::malvorn
