#pragma once
// The one readable file of the sandbox, the script's own source (reached by
// any path ending in "/file.php"), its one stream (handle 1), fixed answers
// for every other file function, and the pure path functions.

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// Whether a path names the virtual script file.
bool is_script_path(std::string_view path);

// dirname, basename, [extension,] filename of the first argument.
Answer builtin_pathinfo(Args args);

}  // namespace kestrion::php_vm::builtins
