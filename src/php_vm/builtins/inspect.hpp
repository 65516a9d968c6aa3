#pragma once
// Byte-string inspection: lengths, byte codes, searching, cutting,
// comparing, span counts, character classes and word counts. Positions and
// lengths count bytes; the multibyte-named functions are the byte ones.

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

Answer builtin_strlen(Args args);
Answer builtin_ord(Args args);
Answer builtin_chr(Args args);
Answer builtin_strpos(Args args);
Answer builtin_stripos(Args args);
Answer builtin_strrpos(Args args);
Answer builtin_strripos(Args args);
Answer builtin_substr(Args args);
Answer builtin_substr_count(Args args);
Answer builtin_str_word_count(Args args);

}  // namespace kestrion::php_vm::builtins
