#pragma once
// Replacing text inside byte strings: str_replace, str_ireplace, strtr,
// substr_replace, and the replace-all on bytes beneath them.

#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// Every non-overlapping occurrence of `search`, left to right, replaced;
// replaced text is not rescanned. An empty search, or one longer than the
// subject, copies the subject. Once the run's deadline has passed, the rest of
// the subject is copied unreplaced (the clock is read about every 4096
// subject bytes). None when the result would outgrow both the run's maximum
// string size and the subject.
std::optional<std::string> bytes_replace(std::string_view subject, std::string_view search,
                                         std::string_view replacement);

Answer builtin_str_replace(Args args);
Answer builtin_str_ireplace(Args args);
Answer builtin_strtr(Args args);
Answer builtin_substr_replace(Args args);

}  // namespace kestrion::php_vm::builtins
